// Writes the seed corpora: libjpeg's own output in several codings, and
// hand-made headers with the edge cases of the walk. Usage: make_seeds DIR;
// DIR/comment and DIR/picture receive the files.
#include <filesystem>
#include <fstream>
#include <string>

#include "JpegFixture.h"

namespace {

// `input` is the colour space of the samples handed to the encoder and `stored` the one asked for
// in the file; where they differ, the encoder converts.
struct Seed {
  const char* name;
  J_COLOR_SPACE input;
  J_COLOR_SPACE stored;
  Coding coding;
  unsigned restartInterval;
};

// 19 by 13 is no multiple of 8 either way, so the last blocks of each row and column are only
// partly covered by the image.
std::string Encode(const Seed& seed) {
  Encoding e;
  e.width = 19;
  e.height = 13;
  e.input = seed.input;
  e.stored = seed.stored;
  e.coding = seed.coding;
  e.restartInterval = seed.restartInterval;
  e.quality = 75;
  e.comment = "seed";
  return EncodeJpeg(e, [&](int x, int y, JSAMPLE* samples) {
    for (int c = 0; c < ComponentsOf(seed.input); ++c) samples[c] = Noise(x, y, c) * 4;
  });
}

// Takes ints so that byte values and character literals mix in one list; a zero byte is kept,
// where a C string would end at it.
std::string Hex(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

void Save(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path comment = std::filesystem::path(argv[1]) / "comment";
  const std::filesystem::path picture = std::filesystem::path(argv[1]) / "picture";
  std::filesystem::create_directories(comment);
  std::filesystem::create_directories(picture);

  const Seed seeds[] = {
      {"baseline", JCS_RGB, JCS_YCbCr, Coding::Baseline, 0},
      {"progressive", JCS_RGB, JCS_YCbCr, Coding::Progressive, 0},
      {"arithmetic", JCS_RGB, JCS_YCbCr, Coding::Arithmetic, 0},
      {"arithmetic-progressive", JCS_RGB, JCS_YCbCr, Coding::ArithmeticProgressive, 0},
      {"separate-scans", JCS_RGB, JCS_YCbCr, Coding::SeparateScans, 0},
      {"restart", JCS_RGB, JCS_YCbCr, Coding::Baseline, 1},
      {"gray", JCS_GRAYSCALE, JCS_GRAYSCALE, Coding::Baseline, 0},
      {"cmyk", JCS_CMYK, JCS_CMYK, Coding::Baseline, 0},
      {"ycck-progressive", JCS_CMYK, JCS_YCCK, Coding::Progressive, 0},
  };
  // The walk's input starts with the comment's length and the comment.
  const std::string prefix = Hex({5}) + "hello";
  // The length byte must match the text after it, or the walk's target would cut the JPEG at the
  // wrong place. The picture target takes the bare file.
  for (const Seed& seed : seeds) {
    const std::string jpeg = Encode(seed);
    Save(picture / (std::string(seed.name) + ".jpg"), jpeg);
    Save(comment / (std::string(seed.name) + ".bin"), prefix + jpeg);
  }

  // A segment's length counts its own two bytes: 0x0003 leaves one byte of payload, so in `scan`
  // 0x11 is already scan data, ended by FF D9.
  const std::string soi = Hex({0xFF, 0xD8}), frame = Hex({0xFF, 0xC0, 0x00, 0x03, 0x05}),
                    scan = Hex({0xFF, 0xDA, 0x00, 0x03, 0x07, 0x11, 0xFF, 0xD9});
  // In order: comments before and after the frame header; stray bytes, then fill bytes before a
  // marker; lengths 0 and 1, below the minimum, then 2, an empty segment; a table segment with one
  // byte; a comment claiming 14 bytes where the file ends after 2; a scan with no frame header.
  const std::string headers[] = {
      soi + Hex({0xFF, 0xFE, 0x00, 0x04, 'o', 'n'}) + frame + Hex({0xFF, 0xFE, 0x00, 0x03, 't'}) +
          scan,
      soi + Hex({0x00, 0x11, 0xFF, 0xFF, 0xFF}) + frame + scan,
      soi + Hex({0xFF, 0xE1, 0x00, 0x00, 0xFF, 0xE2, 0x00, 0x01, 0xFF, 0xE3, 0x00, 0x02}) + frame +
          scan,
      soi + Hex({0xFF, 0xC4, 0x00, 0x03, 0x00}) + frame + scan,
      soi + frame + Hex({0xFF, 0xFE, 0x00, 0x10, 'a', 'b'}),
      soi + Hex({0xFF, 0xE0, 0x00, 0x04, 0x01, 0x02}) + scan,
  };
  int n = 0;
  for (const std::string& header : headers) {
    Save(comment / ("header" + std::to_string(n++) + ".bin"), prefix + header);
  }
  return 0;
}
