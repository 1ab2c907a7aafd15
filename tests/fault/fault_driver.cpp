// Runs one WriteComment under the fault shim and says how it ended:
//   fault_driver PATH COMMENT FAIL_AT ERRNO EVERY_OTHER COPY_STOPS_SHORT
// prints "calls N", then "ok" or "error MESSAGE", then "leaked" when the
// operation left a descriptor open.
#include <dirent.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "JPGComment.h"

namespace {

int OpenDescriptors() {
  int count = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return -1;
  while (::readdir(fds)) ++count;
  ::closedir(fds);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s PATH COMMENT FAIL_AT ERRNO EVERY_OTHER SHORT\n", argv[0]);
    return 2;
  }
  using Arm = void (*)(long, int, int, int);
  using Disarm = long (*)();
  auto arm = reinterpret_cast<Arm>(::dlsym(RTLD_DEFAULT, "FaultShimArm"));
  auto disarm = reinterpret_cast<Disarm>(::dlsym(RTLD_DEFAULT, "FaultShimDisarm"));
  if (!arm || !disarm) {
    std::fprintf(stderr, "the fault shim is not preloaded\n");
    return 2;
  }
  TJPGComment jpg;
  jpg.FileName = argv[1];
  jpg.Comment = argv[2];
  std::string outcome = "ok";
  const int descriptors = OpenDescriptors();
  arm(std::atol(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
  try {
    jpg.WriteComment();
  } catch (const std::exception& error) {
    outcome = std::string("error ") + error.what();
  }
  const long calls = disarm();
  std::printf("calls %ld\n%s\n", calls, outcome.c_str());
  if (OpenDescriptors() != descriptors) std::printf("leaked\n");
  return 0;
}
