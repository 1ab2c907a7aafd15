// The region decoder against libjpeg decoding the whole picture: the same
// bytes for the region, for every kind of JPEG, whole, cut short or damaged.
#include <gtest/gtest.h>
#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "JpegFixture.h"
#include "TempDir.h"
#include "platform/JpegRegion.h"

namespace {

constexpr int kBytesPerPixel = 4;
constexpr J_COLOR_SPACE kRgb32 =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? JCS_EXT_BGRX : JCS_EXT_XRGB;

struct Jump {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// What libjpeg makes of a whole file, kept only for the region.
struct WholeDecode {
  int errorCode = 0;  // 0 when it decoded
  std::vector<unsigned char> region;
};

// Decodes every row of `bytes` as a plain libjpeg client would, in the
// layout the region decoder gives, and keeps the top-left region.
WholeDecode DecodeWhole(const std::string& bytes, int columns, int rows) {
  WholeDecode result;
  jpeg_decompress_struct cinfo{};
  Jump errors{};
  cinfo.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = [](j_common_ptr c) {
    std::longjmp(reinterpret_cast<Jump*>(c->err)->jump, 1);
  };
  errors.pub.output_message = [](j_common_ptr) {};
  if (setjmp(errors.jump) != 0) {
    result.errorCode = errors.pub.msg_code;
    jpeg_destroy_decompress(&cinfo);
    return result;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  const bool ink = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = ink ? JCS_CMYK : kRgb32;
  jpeg_start_decompress(&cinfo);
  const int kept = std::min<int>(columns, static_cast<int>(cinfo.output_width)) * kBytesPerPixel;
  const int keptRows = std::min<int>(rows, static_cast<int>(cinfo.output_height));
  // From libjpeg's pool, which a jump to the error handler does not leak.
  JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                              cinfo.output_width * kBytesPerPixel, 1);
  while (cinfo.output_scanline < cinfo.output_height) {
    const auto y = static_cast<int>(cinfo.output_scanline);
    jpeg_read_scanlines(&cinfo, row, 1);
    if (y < keptRows) result.region.insert(result.region.end(), row[0], row[0] + kept);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return result;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

JpegOutcome DecodeRegionOf(const TempDir& dir, const std::string& bytes, int columns, int rows,
                           JpegRegion* region) {
  const std::string path = dir / "picture.jpg";
  WriteFile(path, bytes);
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  return DecodeJpegRegion(file.get(), columns, rows, nullptr, region);
}

// Where the region first differs from the full decode's, or "" where it does not.
std::string FirstDifference(const std::vector<unsigned char>& region,
                            const std::vector<unsigned char>& whole, int columns) {
  if (region.size() != whole.size()) {
    return "sizes " + std::to_string(region.size()) + " and " + std::to_string(whole.size());
  }
  for (size_t i = 0; i < region.size(); ++i) {
    if (region[i] != whole[i]) {
      const size_t pixel = i / kBytesPerPixel;
      return "pixel (" + std::to_string(pixel % columns) + "," + std::to_string(pixel / columns) +
             ") byte " + std::to_string(i % kBytesPerPixel) + " is " + std::to_string(region[i]) +
             ", full decode has " + std::to_string(whole[i]);
    }
  }
  return "";
}

// Noise on every channel, so that each pixel of the region has colours of its own.
void InkPixels(int x, int y, JSAMPLE* cmyk) {
  for (int channel = 0; channel < 4; ++channel) {
    cmyk[channel] =
        static_cast<JSAMPLE>((x * (channel + 1) + y * 3 + 4 * Noise(x, y, channel)) & 0xFF);
  }
}

void GreyPixels(int x, int y, JSAMPLE* grey) {
  grey[0] = static_cast<JSAMPLE>((x * 2 + y + 2 * Noise(x, y, 0)) & 0xFF);
}

struct Kind {
  const char* name;
  Encoding encoding;
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

// A colour picture taller and wider than the panel at twice the scale, its
// sides no multiple of any MCU.
Encoding Colour(Coding coding, int lumaH, int lumaV, int width = 333, int height = 701) {
  return Sampled(width, height, coding, lumaH, lumaV);
}

Encoding WithRestarts(Encoding e, unsigned interval) {
  e.restartInterval = interval;
  return e;
}

Encoding Grey(Coding coding) {
  Encoding e = Colour(coding, 1, 1);
  e.input = JCS_GRAYSCALE;
  e.stored = JCS_GRAYSCALE;
  return e;
}

Encoding Ink(Coding coding, J_COLOR_SPACE stored, bool adobeMarker) {
  Encoding e = Colour(coding, 1, 1);
  e.input = JCS_CMYK;
  e.stored = stored;
  e.adobeMarker = adobeMarker;
  return e;
}

const Kind kKinds[] = {
    {"Baseline420", Colour(Coding::Baseline, 2, 2)},
    {"Baseline422", Colour(Coding::Baseline, 2, 1)},
    {"Baseline440", Colour(Coding::Baseline, 1, 2)},
    {"Baseline444", Colour(Coding::Baseline, 1, 1)},
    {"Progressive420", Colour(Coding::Progressive, 2, 2)},
    {"Progressive422", Colour(Coding::Progressive, 2, 1)},
    {"Progressive440", Colour(Coding::Progressive, 1, 2)},
    {"Progressive444", Colour(Coding::Progressive, 1, 1)},
    {"Arithmetic420", Colour(Coding::Arithmetic, 2, 2)},
    {"Arithmetic440", Colour(Coding::Arithmetic, 1, 2)},
    {"ArithmeticProgressive420", Colour(Coding::ArithmeticProgressive, 2, 2)},
    {"ArithmeticProgressive422", Colour(Coding::ArithmeticProgressive, 2, 1)},
    {"ArithmeticProgressive440", Colour(Coding::ArithmeticProgressive, 1, 2)},
    {"ArithmeticProgressive444", Colour(Coding::ArithmeticProgressive, 1, 1)},
    {"SeparateScans420", Colour(Coding::SeparateScans, 2, 2)},
    {"SeparateScans440", Colour(Coding::SeparateScans, 1, 2)},
    {"GreyBaseline", Grey(Coding::Baseline)},
    {"GreyProgressive", Grey(Coding::Progressive)},
    {"GreyArithmeticProgressive", Grey(Coding::ArithmeticProgressive)},
    {"AdobeCmykBaseline", Ink(Coding::Baseline, JCS_CMYK, true)},
    {"AdobeCmykProgressive", Ink(Coding::Progressive, JCS_CMYK, true)},
    {"PlainCmykProgressive", Ink(Coding::Progressive, JCS_CMYK, false)},
    {"YcckBaseline", Ink(Coding::Baseline, JCS_YCCK, true)},
    {"YcckProgressive", Ink(Coding::Progressive, JCS_YCCK, true)},
    {"RestartsBaseline420", WithRestarts(Colour(Coding::Baseline, 2, 2), 7)},
    {"RestartsProgressive420", WithRestarts(Colour(Coding::Progressive, 2, 2), 5)},
    {"RestartsProgressive444", WithRestarts(Colour(Coding::Progressive, 1, 1), 1)},
    {"RestartsArithmeticProgressive", WithRestarts(Colour(Coding::ArithmeticProgressive, 2, 2), 3)},
    {"RestartsSeparateScans", WithRestarts(Colour(Coding::SeparateScans, 2, 2), 4)},
    // A restart after each row of MCUs, as cameras write: the region's
    // frame ends on a restart marker.
    {"RestartsEveryRowProgressive420", WithRestarts(Colour(Coding::Progressive, 2, 2), 21)},
    {"SidesOnTheMcu", Colour(Coding::Progressive, 2, 2, 320, 704)},
    {"NarrowerThanThePanel", Colour(Coding::Progressive, 2, 2, 100, 701)},
    {"ShorterThanThePanel", Colour(Coding::Progressive, 2, 2, 333, 150)},
    {"SmallerThanThePanel", Colour(Coding::Progressive, 2, 2, 40, 30)},
    {"OneRowTall", Colour(Coding::Progressive, 2, 2, 333, 1)},
    {"ShorterThanTheMargin", Colour(Coding::Progressive, 2, 2, 333, 240)},
};

std::string Encode(const Encoding& e) {
  if (e.input == JCS_CMYK) return EncodeJpeg(e, InkPixels);
  if (e.input == JCS_GRAYSCALE) return EncodeJpeg(e, GreyPixels);
  return EncodeJpeg(e, PhotoPixels);
}

// The region a view shows.
struct Panel {
  const char* name;
  int columns;
  int rows;
};

void PrintTo(const Panel& panel, std::ostream* os) { *os << panel.name; }

const Panel kPanels[] = {
    {"Panel", 149, 210},
    {"PanelAtScale2", 298, 420},
    // The bottom of the region on the bottom of an iMCU row of every
    // sampling, where the rows below matter most.
    {"EndingOnAnImcuRow", 160, 224},
};

class JpegRegionKindTest : public ::testing::TestWithParam<std::tuple<Kind, Panel>> {
 protected:
  TempDir dir_;
};

TEST_P(JpegRegionKindTest, RegionIsTheTopLeftOfAFullDecode) {
  const Encoding& e = std::get<0>(GetParam()).encoding;
  const int columns = std::get<1>(GetParam()).columns;
  const int rows = std::get<1>(GetParam()).rows;
  const std::string bytes = Encode(e);

  JpegRegion region;
  const JpegOutcome outcome = DecodeRegionOf(dir_, bytes, columns, rows, &region);

  ASSERT_EQ(JpegEnd::Decoded, outcome.end) << "JPEG error #" << outcome.errorCode;
  EXPECT_EQ(e.width, region.frameWidth);
  EXPECT_EQ(e.height, region.frameHeight);
  EXPECT_EQ(std::min(columns, e.width), region.columns);
  EXPECT_EQ(std::min(rows, e.height), region.rows);
  const WholeDecode whole = DecodeWhole(bytes, columns, rows);
  ASSERT_EQ(0, whole.errorCode);
  EXPECT_EQ("", FirstDifference(region.pixels, whole.region, region.columns));
}

INSTANTIATE_TEST_SUITE_P(Kinds, JpegRegionKindTest,
                         ::testing::Combine(::testing::ValuesIn(kKinds),
                                            ::testing::ValuesIn(kPanels)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "In" +
                                  std::get<1>(info.param).name;
                         });

// The offsets of each scan's coded data, from after its header to the
// marker that ends it.
std::vector<std::pair<size_t, size_t>> ScanData(const std::string& bytes) {
  constexpr unsigned char kPrefix = 0xFF;
  constexpr unsigned char kSos = 0xDA;
  constexpr unsigned char kRst0 = 0xD0;
  constexpr unsigned char kRst7 = 0xD7;
  const auto at = [&bytes](size_t i) { return static_cast<unsigned char>(bytes.at(i)); };
  std::vector<std::pair<size_t, size_t>> scans;
  size_t i = 2;
  while (i + 4 <= bytes.size() && at(i) == kPrefix) {
    const size_t end = i + 2 + (at(i + 2) << 8 | at(i + 3));
    if (at(i + 1) != kSos) {
      i = end;
      continue;
    }
    i = end;
    while (!(at(i) == kPrefix && at(i + 1) != 0 && (at(i + 1) < kRst0 || at(i + 1) > kRst7))) ++i;
    scans.emplace_back(end, i);
  }
  return scans;
}

// Two bytes of coded data `fraction` of the way through a scan, overwritten
// with `damage`, in scan `scan` or, where it is -1, in every scan.
std::string Damaged(const std::string& bytes, int scan, double fraction,
                    const std::string& damage) {
  const auto data = [&bytes](size_t i) { return static_cast<unsigned char>(bytes.at(i)); };
  const std::vector<std::pair<size_t, size_t>> scans = ScanData(bytes);
  std::string damaged = bytes;
  for (size_t i = 0; i < scans.size(); ++i) {
    if (scan >= 0 && i != static_cast<size_t>(scan)) continue;
    const auto [begin, end] = scans[i];
    auto at = begin + static_cast<size_t>(fraction * static_cast<double>(end - begin));
    while (data(at - 1) == 0xFF || data(at) == 0xFF || data(at + 1) == 0xFF) ++at;
    damaged.replace(at, damage.size(), damage);
  }
  return damaged;
}

struct Harm {
  const char* name;
  std::function<std::string(const std::string&)> apply;
};

void PrintTo(const Harm& harm, std::ostream* os) { *os << harm.name; }

std::string CutTo(const std::string& bytes, double fraction) {
  return bytes.substr(0, static_cast<size_t>(fraction * static_cast<double>(bytes.size())));
}

// The third scan of a progressive file is its first AC scan; 0.9 of the way
// through a scan is below the region, 0.1 inside it.
const Harm kHarms[] = {
    {"CutInTheRegion", [](const std::string& b) { return CutTo(b, 0.02); }},
    {"CutBelowTheRegion", [](const std::string& b) { return CutTo(b, 0.3); }},
    {"CutLate", [](const std::string& b) { return CutTo(b, 0.7); }},
    {"CutBeforeTheEnd", [](const std::string& b) { return CutTo(b, 0.98); }},
    {"NoMarkerBelowTheRegion", [](const std::string& b) { return Damaged(b, 2, 0.9, "\xFF\x13"); }},
    {"NoMarkersBelowTheRegion",
     [](const std::string& b) { return Damaged(b, -1, 0.9, "\xFF\x13"); }},
    {"NoMarkerInTheRegion", [](const std::string& b) { return Damaged(b, 2, 0.1, "\xFF\x13"); }},
    {"EndOfImageBelowTheRegion",
     [](const std::string& b) { return Damaged(b, 2, 0.9, "\xFF\xD9"); }},
    {"ScanBelowTheRegion", [](const std::string& b) { return Damaged(b, 0, 0.9, "\xFF\xDA"); }},
    {"RestartBelowTheRegion", [](const std::string& b) { return Damaged(b, 2, 0.9, "\xFF\xD3"); }},
    {"TemBelowTheRegion", [](const std::string& b) { return Damaged(b, 2, 0.9, "\xFF\x01"); }},
    {"GarbageBelowTheRegion", [](const std::string& b) { return Damaged(b, 1, 0.9, "\x5A\xA5"); }},
    {"GarbageInTheRegion", [](const std::string& b) { return Damaged(b, 1, 0.1, "\x5A\xA5"); }},
};

const Kind kHarmedKinds[] = {
    {"Progressive420", Colour(Coding::Progressive, 2, 2)},
    {"Progressive444", Colour(Coding::Progressive, 1, 1)},
    {"ArithmeticProgressive440", Colour(Coding::ArithmeticProgressive, 1, 2)},
    {"RestartsProgressive420", WithRestarts(Colour(Coding::Progressive, 2, 2), 5)},
    {"RestartsEveryRowProgressive420", WithRestarts(Colour(Coding::Progressive, 2, 2), 21)},
    {"SeparateScans420", Colour(Coding::SeparateScans, 2, 2)},
};

class JpegRegionHarmTest : public ::testing::TestWithParam<std::tuple<Kind, Harm>> {
 protected:
  TempDir dir_;
};

// A file cut short or damaged previews as a full decode shows it, or is
// refused with the same error. A progressive file missing some of its
// coefficients is smoothed across blocks, two rows of blocks deep.
TEST_P(JpegRegionHarmTest, RegionIsWhatAFullDecodeMakesOfIt) {
  const Panel panel = kPanels[0];
  const std::string bytes = std::get<1>(GetParam()).apply(Encode(std::get<0>(GetParam()).encoding));

  JpegRegion region;
  const JpegOutcome outcome = DecodeRegionOf(dir_, bytes, panel.columns, panel.rows, &region);

  const WholeDecode whole = DecodeWhole(bytes, panel.columns, panel.rows);
  if (whole.errorCode != 0) {
    EXPECT_EQ(JpegEnd::Refused, outcome.end);
    EXPECT_EQ(whole.errorCode, outcome.errorCode);
    return;
  }
  ASSERT_EQ(JpegEnd::Decoded, outcome.end) << "JPEG error #" << outcome.errorCode;
  EXPECT_EQ("", FirstDifference(region.pixels, whole.region, region.columns));
}

INSTANTIATE_TEST_SUITE_P(Harms, JpegRegionHarmTest,
                         ::testing::Combine(::testing::ValuesIn(kHarmedKinds),
                                            ::testing::ValuesIn(kHarms)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
