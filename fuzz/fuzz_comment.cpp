// Fuzzes the comment walk. Input: one byte n, then n bytes of comment, then
// the file. ReadComment and WriteCommentTo must never crash or hang; where a
// non-empty comment is written, reading the output gives it back, and writing
// the same comment into the output again gives the same bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "JPGComment.h"

namespace {

const std::string& WorkDir() {
  static const std::string dir = [] {
    // On a tmpfs where there is one: every write replaces its destination
    // durably, and syncs there cost nothing.
    std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/fuzz-comment-XXXXXX"
                                                                    : "/tmp/fuzz-comment-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
  }();
  // Registered after `dir` is built, so it runs before `dir` is destroyed.
  static const bool removedAtExit =
      std::atexit([] { std::filesystem::remove_all(WorkDir()); }) == 0;
  (void)removedAtExit;
  return dir;
}

void Write(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the walk may raise on bad input; anything else is a fault.
template <typename Operation>
bool Succeeds(Operation operation) {
  try {
    operation();
    return true;
  } catch (const EInOutError&) {
  } catch (const std::runtime_error&) {     // no frame header for the comment
  } catch (const std::invalid_argument&) {  // not a JPEG file
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t commentSize = std::min<size_t>(data[0], size - 1);
  const std::string comment(reinterpret_cast<const char*>(data + 1), commentSize);
  const std::string in = WorkDir() + "/in.jpg", out = WorkDir() + "/out.jpg",
                    again = WorkDir() + "/again.jpg";
  Write(in, data + 1 + commentSize, size - 1 - commentSize);

  TJPGComment jpg;
  jpg.FileName = in;
  Succeeds([&] { jpg.ReadComment(); });
  jpg.Comment = comment;
  if (!Succeeds([&] { jpg.WriteCommentTo(out); }) || comment.empty()) return 0;

  TJPGComment written;
  written.FileName = out;
  written.ReadComment();
  if (written.Comment != comment) std::abort();
  written.WriteCommentTo(again);
  if (Read(again) != Read(out)) std::abort();
  return 0;
}
