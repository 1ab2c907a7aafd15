// Fuzzes the comment walk. Input: one byte n, then n bytes of comment, then
// the file. ReadComment and WriteCommentTo must never crash or hang; where a
// non-empty comment is written, reading the output gives it back, and writing
// the same comment into the output again gives the same bytes.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "JPGComment.h"

namespace {

std::string workDir;

// Where to work: TMPDIR when it is set, else /dev/shm, a tmpfs where there is
// one (every write replaces its destination durably, and syncs there cost
// nothing), else /tmp. A folder that cannot be made (a container or chroot
// whose /dev/shm is read-only) gives way to the next; where none can, the
// target says which and why, and exits before fuzzing, so that the machine is
// not taken for a fault of the program.
std::string MakeWorkDir() {
  std::vector<std::string> candidates;
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir && *tmpdir) candidates.push_back(tmpdir);
  candidates.insert(candidates.end(), {"/dev/shm", "/tmp"});
  std::string refusals;
  for (const std::string& folder : candidates) {
    std::string pattern = folder + "/fuzz-comment-XXXXXX";
    if (::mkdtemp(pattern.data())) {
      if (!refusals.empty())
        std::fprintf(stderr, "fuzz_comment: %s; working in %s\n", refusals.c_str(),
                     pattern.c_str());
      return pattern;
    }
    refusals += (refusals.empty() ? "" : "; ") + folder + ": " + std::strerror(errno);
  }
  std::fprintf(stderr, "fuzz_comment: no folder to work in: %s\n", refusals.c_str());
  std::exit(1);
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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  workDir = MakeWorkDir();
  std::atexit([] { std::filesystem::remove_all(workDir); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t commentSize = std::min<size_t>(data[0], size - 1);
  const std::string comment(reinterpret_cast<const char*>(data + 1), commentSize);
  const std::string in = workDir + "/in.jpg", out = workDir + "/out.jpg",
                    again = workDir + "/again.jpg";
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
