// Makes a tree of small camera-like pictures for the walk's benchmarks:
//   make_tree ROOT FILES [CORPUS]
// FILES pictures of 3 to 45 KB in folders of 1,000 (ROOT/d000/...), every
// other one with a comment. The pictures are copies of a few templates:
// the JPEG files of CORPUS, where it is given and holds some of that size,
// and pictures encoded with libjpeg otherwise, so that the tree can be made
// on any machine.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "JpegFixture.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFolderSize = 1000;
constexpr std::uintmax_t kSmallest = 3 * 1024;
constexpr std::uintmax_t kLargest = 45 * 1024;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> CorpusTemplates(const char* corpus) {
  std::vector<std::string> templates;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(corpus, error)) {
    if (entry.path().extension() != ".jpg" || !entry.is_regular_file()) continue;
    const std::uintmax_t size = entry.file_size();
    if (size >= kSmallest && size <= kLargest) templates.push_back(ReadAll(entry.path()));
  }
  return templates;
}

// Sizes from about 3 to 45 KB.
std::vector<std::string> EncodedTemplates() {
  std::vector<std::string> templates;
  for (const int side : {48, 64, 80, 96, 112, 128, 144, 160}) {
    templates.push_back(EncodeJpeg(side * 4 / 3, side));
  }
  return templates;
}

// The picture with a comment segment right after its start of image.
std::string WithComment(const std::string& jpeg, const std::string& comment) {
  const std::size_t length = comment.size() + 2;
  std::string segment = "\xFF\xFE";
  segment += static_cast<char>(length >> 8);
  segment += static_cast<char>(length & 0xFF);
  return jpeg.substr(0, 2) + segment + comment + jpeg.substr(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_tree ROOT FILES [CORPUS]\n");
    return 2;
  }
  const fs::path root = argv[1];
  const std::size_t files = std::strtoul(argv[2], nullptr, 10);
  std::vector<std::string> templates;
  if (argc > 3) templates = CorpusTemplates(argv[3]);
  const bool given = templates.size() >= 4;
  if (!given) templates = EncodedTemplates();
  fs::create_directories(root);
  fs::path folder;
  for (std::size_t i = 0; i < files; ++i) {
    if (i % kFolderSize == 0) {
      char name[32];
      std::snprintf(name, sizeof name, "d%03zu", i / kFolderSize);
      folder = root / name;
      fs::create_directory(folder);
    }
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%05zu.jpg", i);
    const std::string& picture = templates[i % templates.size()];
    std::ofstream out(folder / name, std::ios::binary);
    if (i % 2 == 0) {
      out << WithComment(picture, "(c) 2026 Ana Lima " + std::to_string(i));
    } else {
      out << picture;
    }
    if (!out) {
      std::perror(name);
      return 1;
    }
  }
  std::printf("%zu pictures from %zu templates (%s)\n", files, templates.size(),
              given ? "the corpus" : "encoded with libjpeg");
  return 0;
}
