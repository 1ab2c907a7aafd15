// The folder a benchmark program makes its pictures in, removed when the
// program ends.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

inline std::string& WorkDirectory() {
  static std::string directory;
  return directory;
}

// The folder named by WATERMARK_BENCH_DIR, for a benchmark of the disk it
// lies on (a camera card, a stick, a share), else the system's temporary one.
inline std::filesystem::path WorkParent() {
  const char* chosen = std::getenv("WATERMARK_BENCH_DIR");
  return chosen && *chosen ? std::filesystem::path(chosen) : std::filesystem::temp_directory_path();
}

// Makes a fresh folder named after `program` under WorkParent(); empty when
// it cannot. Its removal is registered with atexit, so that it also happens
// when libjpeg gives up with exit().
inline std::string MakeWorkDirectory(const std::string& program) {
  std::string pattern = (WorkParent() / (program + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return {};
  WorkDirectory() = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(WorkDirectory(), ignored);
  });
  return pattern;
}
