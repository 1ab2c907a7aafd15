// Writes the seed corpora: libjpeg's own output in several codings, and
// hand-made headers with the edge cases of the walk. Usage: make_seeds DIR;
// DIR/comment and DIR/picture receive the files.
#include <jpeglib.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Coding {
  const char* name;
  J_COLOR_SPACE space;
  int components;
  bool progressive, arithmetic, restart;
};

std::string Encode(const Coding& c, int width, int height) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = c.components;
  cinfo.in_color_space = c.space;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 75, TRUE);
  if (c.progressive) jpeg_simple_progression(&cinfo);
  cinfo.arith_code = c.arithmetic;
  if (c.restart) cinfo.restart_interval = 1;
  jpeg_start_compress(&cinfo, TRUE);
  const char* note = "seed";
  jpeg_write_marker(&cinfo, JPEG_COM, reinterpret_cast<const JOCTET*>(note), 4);
  std::vector<JSAMPLE> row(static_cast<size_t>(width) * c.components);
  while (cinfo.next_scanline < cinfo.image_height) {
    for (size_t i = 0; i < row.size(); ++i)
      row[i] = static_cast<JSAMPLE>(i * 7 + cinfo.next_scanline * 13);
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string bytes(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  return bytes;
}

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

  const Coding codings[] = {
      {"baseline", JCS_RGB, 3, false, false, false},
      {"progressive", JCS_RGB, 3, true, false, false},
      {"arithmetic", JCS_RGB, 3, false, true, false},
      {"restart", JCS_RGB, 3, false, false, true},
      {"gray", JCS_GRAYSCALE, 1, false, false, false},
      {"cmyk", JCS_CMYK, 4, false, false, false},
      {"ycck-progressive", JCS_CMYK, 4, true, false, false},
  };
  // The walk's input starts with the comment's length and the comment.
  const std::string prefix = Hex({5}) + "hello";
  for (const Coding& c : codings) {
    const std::string jpeg = Encode(c, 19, 13);
    Save(picture / (std::string(c.name) + ".jpg"), jpeg);
    Save(comment / (std::string(c.name) + ".bin"), prefix + jpeg);
  }

  const std::string soi = Hex({0xFF, 0xD8}), frame = Hex({0xFF, 0xC0, 0x00, 0x03, 0x05}),
                    scan = Hex({0xFF, 0xDA, 0x00, 0x03, 0x07, 0x11, 0xFF, 0xD9});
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
