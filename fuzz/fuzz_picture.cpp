// Fuzzes the picture loader with arbitrary bytes as a ".jpg" file: it loads
// or fails with its message, whatever sizes the header claims.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/Picture.h"

// A file held as coefficients may make the decoder take those of the rows
// shown, at the width its header claims, even when tiny (arithmetic coding
// gives no bound from the length): 117 MB for four components 65,500 pixels
// wide. The sanitizer's quarantine, 256 MB by default, would hold such a
// load's freed blocks while the next allocates, passing the runs' RSS limit
// of 512 MB with no fault in the program; a smaller one still keeps
// thousands of a load's small blocks.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=64"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const QString path = [] {
    std::string pattern = "/tmp/fuzz-picture-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    static const std::string dir = pattern;
    std::atexit([] { std::filesystem::remove_all(dir); });
    return QString::fromStdString(pattern + "/in.jpg");
  }();
  {
    std::ofstream out(path.toStdString(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  TPicture picture;
  try {
    picture.LoadFromFile(path, QSize(149, 210));
  } catch (const std::runtime_error&) {
    return 0;
  }
  const QImage& image = picture.Image();
  if (image.width() > 149 || image.height() > 210 || image.width() > picture.Width() ||
      image.height() > picture.Height()) {
    std::abort();
  }
  return 0;
}
