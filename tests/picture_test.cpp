#include "platform/Picture.h"

#include <gtest/gtest.h>
#include <jerror.h>
#include <jpeglib.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "JpegFixture.h"
#include "StripedJpeg.h"
#include "TempDir.h"

#if defined(__SANITIZE_ADDRESS__)
#define PICTURE_TEST_ASAN
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PICTURE_TEST_ASAN
#endif
#endif

namespace {

constexpr int kHugeSide = 65500;
constexpr long kHugeLoadBudgetKiB = 64 * 1024;
constexpr rlim_t kAddressSpaceHeadroom = rlim_t{1} << 30;
constexpr unsigned char kMarkerPrefix = 0xFF;
constexpr unsigned char kSof0 = 0xC0;
constexpr unsigned char kSof2 = 0xC2;
constexpr unsigned char kSof9 = 0xC9;
constexpr unsigned char kSof10 = 0xCA;
constexpr unsigned char kSos = 0xDA;
// Offsets inside a frame header segment, counted from its 0xFF.
constexpr int kFramePrecision = 4;
constexpr int kFrameHeight = 5;
constexpr int kFrameWidth = 7;

void GrayPixels(int x, int y, JSAMPLE* gray) {
  gray[0] = static_cast<JSAMPLE>((x * 2 + y + Noise(x, y, 0)) & 0xFF);
}

// Decodes every row as a plain libjpeg client would, for comparison, and
// keeps the top-left `region` of the picture (all of it where `region` is
// empty): the rows of a tall picture go by one at a time.
QImage DecodeTopLeft(const std::string& bytes, QSize region = QSize()) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const QSize whole(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height));
  QImage image(region.isEmpty() ? whole : region.boundedTo(whole), QImage::Format_RGB888);
  std::vector<JSAMPLE> row(static_cast<size_t>(cinfo.output_width) * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    const auto y = static_cast<int>(cinfo.output_scanline);
    JSAMPROW rows[] = {row.data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
    if (y < image.height()) std::memcpy(image.scanLine(y), row.data(), image.width() * 3);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return image;
}

QImage DecodeWhole(const std::string& bytes) { return DecodeTopLeft(bytes); }

// Empty when `image` equals the top-left of `whole`, else where they first differ.
std::string FirstDifference(const QImage& image, const QImage& whole) {
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) != whole.pixel(x, y)) {
        return "pixel (" + std::to_string(x) + "," + std::to_string(y) + ") is " +
               std::to_string(image.pixel(x, y)) + ", full decode has " +
               std::to_string(whole.pixel(x, y));
      }
    }
  }
  return {};
}

// Offset of the first segment with `marker`, walking the segments from SOI.
size_t SegmentOffset(const std::string& bytes, unsigned char marker) {
  size_t at = 2;
  while (at + 4 <= bytes.size() && static_cast<unsigned char>(bytes[at]) == kMarkerPrefix) {
    if (static_cast<unsigned char>(bytes[at + 1]) == marker) {
      return at;
    }
    const auto high = static_cast<unsigned char>(bytes[at + 2]);
    const auto low = static_cast<unsigned char>(bytes[at + 3]);
    at += 2 + (high << 8 | low);
  }
  ADD_FAILURE() << "no segment 0x" << std::hex << int{marker};
  return 0;
}

void PutBigEndian16(std::string& bytes, size_t at, int value) {
  bytes[at] = static_cast<char>(value >> 8);
  bytes[at + 1] = static_cast<char>(value & 0xFF);
}

std::string WithClaimedSize(std::string bytes, unsigned char frameMarker, int width, int height) {
  const size_t frame = SegmentOffset(bytes, frameMarker);
  PutBigEndian16(bytes, frame + kFrameHeight, height);
  PutBigEndian16(bytes, frame + kFrameWidth, width);
  return bytes;
}

QString QPath(const TempDir& dir, const std::string& name) {
  return QString::fromStdString(dir / name);
}

int OpenDescriptorCount() {
  const std::filesystem::directory_iterator fds("/proc/self/fd");
  return static_cast<int>(std::distance(begin(fds), end(fds)));
}

// A count from /proc/self/io for this process so far ("rchar:" for the bytes
// read through system calls, "syscr:" for the calls), or -1 if unknown.
long long ReadSoFar(const std::string& counter) {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == counter) {
      return value;
    }
  }
  return -1;
}

struct RegionCase {
  const char* name;
  Encoding encoding;
  QSize visible;
};

void PrintTo(const RegionCase& c, std::ostream* os) { *os << c.name; }


Encoding Gray(int width, int height) {
  Encoding e;
  e.width = width;
  e.height = height;
  e.input = JCS_GRAYSCALE;
  e.stored = JCS_GRAYSCALE;
  return e;
}

const RegionCase kRegionCases[] = {
    {"Baseline420", Sampled(203, 157, Coding::Baseline), QSize(149, 120)},
    {"Baseline420RegionEndsOnMcu", Sampled(203, 157, Coding::Baseline), QSize(64, 48)},
    {"Baseline422", Sampled(90, 41, Coding::Baseline, 2, 1), QSize(34, 17)},
    {"Baseline444", Sampled(70, 50, Coding::Baseline, 1, 1), QSize(31, 20)},
    {"Progressive420", Sampled(203, 157, Coding::Progressive), QSize(149, 120)},
    {"Arithmetic420", Sampled(203, 157, Coding::Arithmetic), QSize(149, 120)},
    {"ArithmeticProgressive420", Sampled(203, 157, Coding::ArithmeticProgressive), QSize(149, 120)},
    {"SeparateScans420", Sampled(203, 157, Coding::SeparateScans), QSize(149, 120)},
    {"Grayscale", Gray(203, 157), QSize(100, 61)},
    {"SmallerThanVisible", Sampled(40, 30, Coding::Baseline), QSize(149, 210)},
};

class PictureRegionTest : public ::testing::TestWithParam<RegionCase> {
 protected:
  TempDir dir_;
};

TEST_P(PictureRegionTest, DecodesTopLeftOfFullDecode) {
  const RegionCase& c = GetParam();
  const std::string bytes = EncodeJpeg(
      c.encoding, c.encoding.input == JCS_GRAYSCALE ? Pixels(GrayPixels) : Pixels(PhotoPixels));
  WriteFile(dir_ / "photo.jpg", bytes);

  TPicture picture;
  picture.LoadFromFile(QPath(dir_, "photo.jpg"), c.visible);

  ASSERT_FALSE(picture.Empty());
  EXPECT_EQ(c.encoding.width, picture.Width());
  EXPECT_EQ(c.encoding.height, picture.Height());
  const QSize region = QSize(c.encoding.width, c.encoding.height).boundedTo(c.visible);
  ASSERT_EQ(region, picture.Image().size());
  EXPECT_EQ("", FirstDifference(picture.Image(), DecodeWhole(bytes)));
}

INSTANTIATE_TEST_SUITE_P(Codings, PictureRegionTest, ::testing::ValuesIn(kRegionCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct InkCase {
  const char* name;
  J_COLOR_SPACE stored;
  bool adobeMarker;
  JSAMPLE samples[4];
  QRgb expected;
};

void PrintTo(const InkCase& c, std::ostream* os) { *os << c.name; }

// With the Adobe marker the samples are inverted ink (255 = none), without it plain ink.
const InkCase kInkCases[] = {
    {"AdobeCmyk", JCS_CMYK, true, {250, 125, 62, 204}, qRgb(200, 100, 50)},
    {"AdobeYcck", JCS_YCCK, true, {250, 125, 62, 204}, qRgb(200, 100, 50)},
    {"PlainCmyk", JCS_CMYK, false, {55, 155, 205, 51}, qRgb(160, 80, 40)},
};

class PictureInkTest : public ::testing::TestWithParam<InkCase> {
 protected:
  TempDir dir_;
};

TEST_P(PictureInkTest, ConvertsFlatColourToRgb) {
  constexpr int kTolerance = 4;
  const InkCase& c = GetParam();
  Encoding e;
  e.width = 48;
  e.height = 32;
  e.input = JCS_CMYK;
  e.stored = c.stored;
  e.adobeMarker = c.adobeMarker;
  WriteFile(dir_ / "ink.jpg",
            EncodeJpeg(e, [&c](int, int, JSAMPLE* s) { std::memcpy(s, c.samples, 4); }));

  TPicture picture;
  picture.LoadFromFile(QPath(dir_, "ink.jpg"), QSize(20, 20));

  ASSERT_EQ(QSize(20, 20), picture.Image().size());
  for (const QPoint at : {QPoint(0, 0), QPoint(19, 19)}) {
    const QRgb got = picture.Image().pixel(at);
    EXPECT_NEAR(qRed(c.expected), qRed(got), kTolerance);
    EXPECT_NEAR(qGreen(c.expected), qGreen(got), kTolerance);
    EXPECT_NEAR(qBlue(c.expected), qBlue(got), kTolerance);
  }
}

INSTANTIATE_TEST_SUITE_P(Inks, PictureInkTest, ::testing::ValuesIn(kInkCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PictureTest, ReadsOnlyTheDataOfTheVisibleRows) {
  TempDir dir;
  const std::string bytes = EncodeJpeg(1024, 2048);
  WriteFile(dir / "tall.jpg", bytes);
  const long long before = ReadSoFar("rchar:");
  if (before < 0) {
    GTEST_SKIP() << "/proc/self/io is not available";
  }

  TPicture picture;
  picture.LoadFromFile(QPath(dir, "tall.jpg"), QSize(149, 64));

  EXPECT_LT(ReadSoFar("rchar:") - before, static_cast<long long>(bytes.size() / 4));
  EXPECT_EQ(QSize(149, 64), picture.Image().size());
}

// A comment segment that claims 65,286 bytes in a file that ends after 3: the
// skip over it meets the end once, not once for every 2 bytes it skips.
TEST(PictureTest, SkipPastTheEndOfFileReadsItOnce) {
  constexpr long long kFewReadCalls = 16;
  TempDir dir;
  WriteFile(dir / "cut.jpg", std::string("\xFF\xD8\xFF\xFE\xFF\x08"
                                         "cut",
                                         9));
  const long long before = ReadSoFar("syscr:");
  if (before < 0) {
    GTEST_SKIP() << "/proc/self/io is not available";
  }

  TPicture picture;
  try {
    picture.LoadFromFile(QPath(dir, "cut.jpg"), QSize(149, 210));
    ADD_FAILURE() << "loaded";
  } catch (const EJPEG& e) {
    EXPECT_EQ(JERR_NO_IMAGE, e.ErrorCode);
  }

  EXPECT_LT(ReadSoFar("syscr:") - before, kFewReadCalls);
}

TEST(PictureTest, TruncatedImageDataStillLoads) {
  TempDir dir;
  const std::string bytes = EncodeJpeg(203, 157);
  const size_t scan = SegmentOffset(bytes, kSos);
  WriteFile(dir / "cut-late.jpg", bytes.substr(0, bytes.size() * 6 / 10));
  WriteFile(dir / "cut-early.jpg", bytes.substr(0, scan + 20));

  TPicture late;
  late.LoadFromFile(QPath(dir, "cut-late.jpg"), QSize(149, 48));
  EXPECT_EQ("", FirstDifference(late.Image(), DecodeWhole(bytes)));

  TPicture early;
  early.LoadFromFile(QPath(dir, "cut-early.jpg"), QSize(149, 210));
  EXPECT_EQ(QSize(203, 157), QSize(early.Width(), early.Height()));
  EXPECT_EQ(QSize(149, 157), early.Image().size());
}

TEST(PictureTest, AcceptsJpegExtensionsInAnyCase) {
  TempDir dir;
  const std::string bytes = EncodeJpeg(30, 20);
  for (const char* name : {"a.jpg", "b.JPG", "c.Jpeg", "d.jpeg", "e.x.JpG"}) {
    SCOPED_TRACE(name);
    WriteFile(dir / name, bytes);
    TPicture picture;
    picture.LoadFromFile(QPath(dir, name), QSize(10, 10));
    EXPECT_EQ(30, picture.Width());
    EXPECT_EQ(QSize(10, 10), picture.Image().size());
  }
}

TEST(PictureTest, RejectsUnknownExtensionsByName) {
  TempDir dir;
  std::filesystem::create_directory(dir / "album.jpg");
  const struct {
    const char* name;
    const char* message;
  } cases[] = {
      {"photo.jpgx", "Unknown picture file extension (.jpgx)"},
      {"photo.JpgX", "Unknown picture file extension (.JpgX)"},
      {"photo.jpg.txt", "Unknown picture file extension (.txt)"},
      {"photo", "Unknown picture file extension (.)"},
      {"album.jpg/photo", "Unknown picture file extension (.)"},
  };
  const std::string bytes = EncodeJpeg(30, 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / c.name, bytes);
    TPicture picture;
    try {
      picture.LoadFromFile(QPath(dir, c.name), QSize(10, 10));
      ADD_FAILURE() << "loaded";
    } catch (const EInvalidGraphic& e) {
      EXPECT_STREQ(c.message, e.what());
    }
    EXPECT_TRUE(picture.Empty());
  }
}

class FakeGraphic : public TGraphic {
 public:
  void LoadFromFile(const QByteArray& fileName, QSize visible) override {
    QImage image(visible, QImage::Format_RGB32);
    image.fill(Qt::green);
    SetPicture(static_cast<int>(fileName.size()), 7, image);
  }
};

TEST(PictureTest, RegisteredFormatIsChosenByExtension) {
  TPicture::RegisterFileFormat(QStringLiteral("Fake"), QStringLiteral("Fake picture"),
                               [] { return std::make_unique<FakeGraphic>(); });
  TPicture picture;
  picture.LoadFromFile(QStringLiteral("/nowhere/x.fAKE"), QSize(3, 2));

  EXPECT_EQ(QStringLiteral("/nowhere/x.fAKE").size(), picture.Width());
  EXPECT_EQ(7, picture.Height());
  ASSERT_EQ(QSize(3, 2), picture.Image().size());
  EXPECT_EQ(QColor(Qt::green).rgb(), picture.Image().pixel(2, 1));
}

struct RejectedCase {
  const char* name;
  std::function<std::string()> bytes;
  int errorCode;
};

void PrintTo(const RejectedCase& c, std::ostream* os) { *os << c.name; }

const RejectedCase kRejectedCases[] = {
    {"TextFile", [] { return std::string("just some text, not a picture\n"); }, JERR_NO_SOI},
    {"EmptyFile", [] { return std::string(); }, JERR_INPUT_EMPTY},
    {"NoFrame", [] { return std::string("\xFF\xD8\xFF\xD9", 4); }, JERR_NO_IMAGE},
    {"TwelveBitPrecision",
     [] {
       std::string bytes = EncodeJpeg(30, 20);
       bytes[SegmentOffset(bytes, kSof0) + kFramePrecision] = 12;
       return bytes;
     },
     JERR_BAD_PRECISION},
};

class PictureRejectTest : public ::testing::TestWithParam<RejectedCase> {
 protected:
  TempDir dir_;
};

TEST_P(PictureRejectTest, ThrowsLibjpegCodeAndKeepsPreviousPicture) {
  const RejectedCase& c = GetParam();
  WriteFile(dir_ / "good.jpg", EncodeJpeg(40, 30));
  WriteFile(dir_ / "bad.jpg", c.bytes());
  TPicture picture;
  picture.LoadFromFile(QPath(dir_, "good.jpg"), QSize(20, 10));
  const QImage shown = picture.Image();
  const int descriptors = OpenDescriptorCount();

  try {
    picture.LoadFromFile(QPath(dir_, "bad.jpg"), QSize(149, 210));
    ADD_FAILURE() << "loaded";
  } catch (const EJPEG& e) {
    EXPECT_EQ(c.errorCode, e.ErrorCode);
    EXPECT_EQ("JPEG error #" + std::to_string(c.errorCode), e.what());
  }

  EXPECT_EQ(descriptors, OpenDescriptorCount());
  EXPECT_EQ(40, picture.Width());
  EXPECT_EQ(30, picture.Height());
  EXPECT_EQ(shown, picture.Image());
}

INSTANTIATE_TEST_SUITE_P(Files, PictureRejectTest, ::testing::ValuesIn(kRejectedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A load told to stop ends at its first break, in every coding, before any
// of its picture shows; one never told loads as without the flag.
TEST(PictureTest, RaisedStopFlagEndsTheLoadAndKeepsPreviousPicture) {
  TempDir dir;
  WriteFile(dir / "good.jpg", EncodeJpeg(40, 30));
  TPicture picture;
  picture.LoadFromFile(QPath(dir, "good.jpg"), QSize(20, 10));
  const QImage shown = picture.Image();
  const int descriptors = OpenDescriptorCount();
  const std::atomic<bool> raised{true};
  for (const Coding coding : {Coding::Baseline, Coding::Progressive, Coding::SeparateScans}) {
    SCOPED_TRACE(static_cast<int>(coding));
    WriteFile(dir / "next.jpg", EncodeJpeg(300, 200, coding));
    EXPECT_THROW(
        picture.LoadFromFile(QFile::encodeName(QPath(dir, "next.jpg")), QSize(149, 210), &raised),
        ELoadStopped);
    EXPECT_EQ(descriptors, OpenDescriptorCount());
    EXPECT_EQ(40, picture.Width());
    EXPECT_EQ(shown, picture.Image());
  }
  const std::atomic<bool> lowered{false};
  picture.LoadFromFile(QFile::encodeName(QPath(dir, "next.jpg")), QSize(149, 210), &lowered);
  EXPECT_EQ(300, picture.Width());
  EXPECT_EQ(QSize(149, 200), picture.Image().size());
}

TEST(PictureTest, MissingFileReportsSystemErrorAndKeepsPreviousPicture) {
  TempDir dir;
  WriteFile(dir / "good.jpg", EncodeJpeg(40, 30));
  TPicture picture;
  picture.LoadFromFile(QPath(dir, "good.jpg"), QSize(20, 10));

  try {
    picture.LoadFromFile(QPath(dir, "missing.jpg"), QSize(20, 10));
    ADD_FAILURE() << "loaded";
  } catch (const EJPEG&) {
    ADD_FAILURE() << "reported as a JPEG error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("missing.jpg"));
    EXPECT_NE(std::string::npos, std::string(e.what()).find(std::strerror(ENOENT)));
  }
  EXPECT_EQ(40, picture.Width());
  EXPECT_EQ(QSize(20, 10), picture.Image().size());
}

// A FIFO (with no writer, so a blocking open would wait for ever), a link to
// one, a device and a folder, each under a picture's name.
TEST(PictureTest, SpecialFilesAreRefusedAtOnce) {
  TempDir dir;
  WriteFile(dir / "good.jpg", EncodeJpeg(40, 30));
  ASSERT_EQ(::mkfifo((dir / "fifo.jpg").c_str(), 0644), 0);
  std::filesystem::create_symlink(dir / "fifo.jpg", dir / "link.jpg");
  std::filesystem::create_symlink("/dev/zero", dir / "zero.jpg");
  std::filesystem::create_directory(dir / "folder.jpg");
  TPicture picture;
  picture.LoadFromFile(QPath(dir, "good.jpg"), QSize(20, 10));

  for (const char* name : {"fifo.jpg", "link.jpg", "zero.jpg", "folder.jpg"}) {
    SCOPED_TRACE(name);
    try {
      picture.LoadFromFile(QPath(dir, name), QSize(20, 10));
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(name)) << e.what();
      EXPECT_NE(std::string::npos, std::string(e.what()).find("not a regular file")) << e.what();
    }
    EXPECT_EQ(40, picture.Width());
  }
}

// Latin-1 names, as old archives, cameras and Windows copies have them: the
// loader opens the very bytes it is given and never a decoded copy of them.
TEST(PictureTest, PathBytesThatAreNotUtf8ReachTheFile) {
  TempDir dir;
  const struct {
    const char* name;
    const char* missing;  // the message when the file is not there; "" when it is
    const char* unknown;  // the message for an extension the loader does not know
  } cases[] = {
      {"caf\xE9.jpg", "", ""},
      {"\xE9t\xE9.JPG", "", ""},
      {"gone\xE9.jpg", "gone\uFFFD.jpg", ""},
      {"photo.jp\xE9", "", "Unknown picture file extension (.jp\uFFFD)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.missing == '\0') WriteFile(dir / c.name, EncodeJpeg(40, 30));
    TPicture picture;
    try {
      picture.LoadFromFile(QByteArray::fromStdString(dir / c.name), QSize(20, 10));
      EXPECT_TRUE(*c.missing == '\0' && *c.unknown == '\0') << "loaded";
      EXPECT_EQ(40, picture.Width());
      EXPECT_EQ(QSize(20, 10), picture.Image().size());
    } catch (const EInvalidGraphic& e) {
      EXPECT_STREQ(c.unknown, e.what());
    } catch (const std::runtime_error& e) {
      EXPECT_NE(*c.missing, '\0') << e.what();
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.missing)) << e.what();
      EXPECT_NE(std::string::npos, std::string(e.what()).find(std::strerror(ENOENT)));
    }
  }
}

long PeakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Keeps a runaway allocation from reaching the machine's memory. AddressSanitizer
// reserves terabytes of address space up front, so it has to go without.
void LimitAddressSpaceGrowth() {
#ifndef PICTURE_TEST_ASAN
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  statm >> pages;
  const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + kAddressSpaceHeadroom;
  const rlimit bound{limit, limit};
  setrlimit(RLIMIT_AS, &bound);
#endif
}

// Runs in a child process, so that the peak memory measured is this load's and
// the limits set stay there. The exit code tells what went wrong.
int LoadClaimingHugeSize(const QString& path, int claimedSide, int requiredError) {
  LimitAddressSpaceGrowth();
  const long before = PeakResidentKiB();
  TPicture picture;
  try {
    picture.LoadFromFile(path, QSize(149, 210));
    if (requiredError != 0) {
      std::fprintf(stderr, "loaded\n");
      return 2;
    }
    if (picture.Width() != claimedSide || picture.Image().size() != QSize(149, 210)) {
      std::fprintf(stderr, "loaded with the wrong size\n");
      return 3;
    }
  } catch (const EJPEG& e) {
    if (requiredError != 0 && e.ErrorCode != requiredError) {
      std::fprintf(stderr, "%s\n", e.what());
      return 4;
    }
  }
  const long grown = PeakResidentKiB() - before;
  if (grown >= kHugeLoadBudgetKiB) {
    std::fprintf(stderr, "peak memory grew by %ld KiB\n", grown);
    return 1;
  }
  return 0;
}

struct HugeCase {
  const char* name;
  Coding coding;
  unsigned char frameMarker;
  int claimedSide;
  int requiredError;  // 0 when a preview of the little data there is will do as well
};

void PrintTo(const HugeCase& c, std::ostream* os) { *os << c.name; }

// A file decoded row by row needs a few rows; one held as coefficients those
// of the rows the preview shows, at the claimed width. A Huffman-coded file
// of a few hundred bytes cannot code the blocks of such a size in a bit each
// and is refused before; an arithmetic-coded one can, and previews in grey.
const HugeCase kHugeCases[] = {
    {"Baseline", Coding::Baseline, kSof0, kHugeSide, 0},
    {"Arithmetic", Coding::Arithmetic, kSof9, kHugeSide, 0},
    {"Progressive", Coding::Progressive, kSof2, kHugeSide, JERR_INPUT_EOF},
    {"Progressive40000", Coding::Progressive, kSof2, 40000, JERR_INPUT_EOF},
    {"SeparateScans", Coding::SeparateScans, kSof0, kHugeSide, JERR_INPUT_EOF},
    {"ArithmeticProgressive", Coding::ArithmeticProgressive, kSof10, kHugeSide, 0},
};

class PictureHugeDeathTest : public ::testing::TestWithParam<HugeCase> {
 protected:
  TempDir dir_;
};

TEST_P(PictureHugeDeathTest, ClaimedSizeDoesNotAllocateMuch) {
  const HugeCase& c = GetParam();
  WriteFile(dir_ / "huge.jpg", WithClaimedSize(EncodeJpeg(16, 16, c.coding), c.frameMarker,
                                               c.claimedSide, c.claimedSide));
  const QString path = QPath(dir_, "huge.jpg");
  EXPECT_EXIT(std::_Exit(LoadClaimingHugeSize(path, c.claimedSide, c.requiredError)),
              ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Headers, PictureHugeDeathTest, ::testing::ValuesIn(kHugeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A 2048 x 2048 picture at 4:2:0 has 256 x 256 luma blocks and 128 x 128 of
// each chroma component; a file held whole needs a byte for every 8 of them.
constexpr int kCutSide = 2048;
constexpr size_t kCutBlocks = 256 * 256 + 2 * 128 * 128;
constexpr size_t kBytesForEveryBlock = kCutBlocks / 8;

struct CutCase {
  const char* name;
  Coding coding;
  size_t length;
  bool loads;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

// Cut off files preview as far as their data goes, except a file held whole
// that is too short to code a bit for each block of its size. Arithmetic
// coding can take less than a bit a block, so there the length says nothing.
const CutCase kCutCases[] = {
    {"ProgressiveOneByteShort", Coding::Progressive, kBytesForEveryBlock - 1, false},
    {"ProgressiveJustLongEnough", Coding::Progressive, kBytesForEveryBlock, true},
    {"SeparateScansOneByteShort", Coding::SeparateScans, kBytesForEveryBlock - 1, false},
    {"SeparateScansJustLongEnough", Coding::SeparateScans, kBytesForEveryBlock, true},
    {"BaselineOneByteShort", Coding::Baseline, kBytesForEveryBlock - 1, true},
    {"ArithmeticProgressiveOneByteShort", Coding::ArithmeticProgressive, kBytesForEveryBlock - 1,
     true},
};

class PictureCutTest : public ::testing::TestWithParam<CutCase> {
 protected:
  TempDir dir_;
};

TEST_P(PictureCutTest, FileHeldWholeNeedsABitForEveryBlock) {
  const CutCase& c = GetParam();
  const std::string bytes =
      EncodeJpegRows(Sampled(kCutSide, kCutSide, c.coding), GradientRows(kCutSide));
  ASSERT_GT(bytes.size(), c.length);
  WriteFile(dir_ / "cut.jpg", bytes.substr(0, c.length));

  TPicture picture;
  try {
    picture.LoadFromFile(QPath(dir_, "cut.jpg"), QSize(149, 210));
    EXPECT_TRUE(c.loads) << "loaded";
    EXPECT_EQ(QSize(kCutSide, kCutSide), QSize(picture.Width(), picture.Height()));
    EXPECT_EQ(QSize(149, 210), picture.Image().size());
  } catch (const EJPEG& e) {
    EXPECT_FALSE(c.loads) << e.what();
    EXPECT_EQ(JERR_INPUT_EOF, e.ErrorCode);
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, PictureCutTest, ::testing::ValuesIn(kCutCases),
                         [](const auto& info) { return std::string(info.param.name); });

long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long total = 0;
  long resident = 0;
  statm >> total >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Coefficient arrays of a few MB: once a larger one is freed, glibc serves
// such sizes from its heap instead of fresh mappings, and keeps them there.
TEST(PictureTest, GivesTheDecodersMemoryBackAfterEachLoad) {
#ifdef PICTURE_TEST_ASAN
  GTEST_SKIP() << "AddressSanitizer holds freed memory in quarantine";
#endif
  constexpr long kKeptKiB = 4 * 1024;
  const Encoding pictures[] = {
      Sampled(3000, 2000, Coding::Progressive),   Sampled(2500, 2500, Coding::Progressive, 1, 1),
      Sampled(1200, 900, Coding::Progressive),    Sampled(4000, 3000, Coding::Progressive),
      Sampled(3000, 2000, Coding::SeparateScans), Sampled(2500, 2500, Coding::Progressive, 1, 1),
  };
  TempDir dir;
  std::vector<QString> paths;
  for (const Encoding& e : pictures) {
    paths.push_back(QPath(dir, std::to_string(paths.size()) + ".jpg"));
    WriteFile(paths.back().toStdString(), EncodeJpegRows(e, GradientRows(e.width)));
  }
  // What the encoder freed is not the loader's to give back.
  ::malloc_trim(0);
  const long before = ResidentKiB();

  for (const QString& path : paths) {
    SCOPED_TRACE(path.toStdString());
    {
      TPicture picture;
      picture.LoadFromFile(path, QSize(149, 210));
      ASSERT_EQ(QSize(149, 210), picture.Image().size());
    }
    EXPECT_LT(ResidentKiB() - before, kKeptKiB);
  }
}

constexpr int kPanoramaSide = 10000;
// Quality 90 and 4:2:0 move a smooth ramp by a few steps at most.
constexpr int kGradientTolerance = 8;

// The largest difference of any channel between `image` and GradientPixels.
int LargestGradientDifference(const QImage& image) {
  int largest = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      JSAMPLE rgb[3];
      GradientPixels(x, y, rgb);
      const QRgb got = image.pixel(x, y);
      largest = std::max({largest, std::abs(qRed(got) - rgb[0]), std::abs(qGreen(got) - rgb[1]),
                          std::abs(qBlue(got) - rgb[2])});
    }
  }
  return largest;
}

TEST(PictureBigTest, ProgressivePanoramaPreviewsWithItsSize) {
  TempDir dir;
  const Encoding panorama = Sampled(kPanoramaSide, kPanoramaSide, Coding::Progressive);
  WriteFile(dir / "panorama.jpg", EncodeJpegRows(panorama, GradientRows(kPanoramaSide)));

  TPicture picture;
  picture.LoadFromFile(QPath(dir, "panorama.jpg"), QSize(149, 210));

  EXPECT_EQ(QSize(kPanoramaSide, kPanoramaSide), QSize(picture.Width(), picture.Height()));
  ASSERT_EQ(QSize(149, 210), picture.Image().size());
  EXPECT_LE(LargestGradientDifference(picture.Image()), kGradientTolerance);
}

// Tall enough that a full decode's top rows for the panel at twice the scale
// are those of any taller picture with the same coded rows.
constexpr int kShortHeight = 512;
constexpr int kDetailColumns = 512;
// The peak memory of a load up to this width; wider, in proportion.
constexpr int kBudgetWidth = 20000;

// Noise where the panel shows it, one flat colour beyond, which codes in a
// few bits a block: every 8 rows alike.
Rows StripedRows(int width) {
  return [width](int y, JSAMPLE* rgb) {
    const int row = y % striped::kPeriod;
    for (int x = 0; x < width; ++x) {
      if (x < kDetailColumns) {
        PhotoPixels(x, row, rgb + 3 * x);
      } else {
        GradientPixels(kDetailColumns, 0, rgb + 3 * x);
      }
    }
  };
}

// The top-left `region` of decoding every row of the file at `path`.
QImage DecodeWholeTopLeft(const std::string& path, QSize region) {
  std::ifstream in(path, std::ios::binary);
  return DecodeTopLeft(
      std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), region);
}

// Runs in a child process, as LoadClaimingHugeSize does.
int LoadTall(const QString& path, QSize size, const QImage& expected, QSize visible) {
  LimitAddressSpaceGrowth();
  const long before = PeakResidentKiB();
  TPicture picture;
  try {
    picture.LoadFromFile(path, visible);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  if (QSize(picture.Width(), picture.Height()) != size || picture.Image().size() != visible) {
    std::fprintf(stderr, "loaded with the wrong size\n");
    return 3;
  }
  const std::string difference = FirstDifference(picture.Image(), expected);
  if (!difference.empty()) {
    std::fprintf(stderr, "%s\n", difference.c_str());
    return 4;
  }
  const long grown = PeakResidentKiB() - before;
  if (grown >= kHugeLoadBudgetKiB * std::max(1, size.width() / kBudgetWidth)) {
    std::fprintf(stderr, "peak memory grew by %ld KiB\n", grown);
    return 1;
  }
  return 0;
}

// Pictures whose coefficients whole would take 5.4 and 12.9 GB, the second
// as large as libjpeg reads: their previews are the top rows of a picture of
// the same coded rows that is short enough to decode whole.
TEST(PictureTallDeathTest, PreviewsAsAFullDecodeOfItsTopRows) {
  const QSize sizes[] = {QSize(30000, 60000), QSize(kHugeSide, kHugeSide)};
  for (const QSize size : sizes) {
    SCOPED_TRACE(std::to_string(size.width()) + " x " + std::to_string(size.height()));
    TempDir dir;
    const Encoding e = Sampled(size.width(), 0, Coding::Progressive);
    striped::WriteStripedJpeg(e, size.height(), StripedRows(size.width()), dir / "tall.jpg");
    striped::WriteStripedJpeg(e, kShortHeight, StripedRows(size.width()), dir / "short.jpg");
    const QImage expected = DecodeWholeTopLeft(dir / "short.jpg", QSize(298, 420));
    for (const QSize visible : {QSize(149, 210), QSize(298, 420)}) {
      const QString path = QPath(dir, "tall.jpg");
      EXPECT_EXIT(std::_Exit(LoadTall(path, size, expected, visible)), ::testing::ExitedWithCode(0),
                  "");
    }
  }
}

}  // namespace
