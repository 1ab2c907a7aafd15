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

// Makes a fresh folder named after `program` under the system's temporary
// folder; empty when it cannot. Its removal is registered with atexit, so
// that it also happens when libjpeg gives up with exit().
inline std::string MakeWorkDirectory(const std::string& program) {
  std::string pattern = (std::filesystem::temp_directory_path() / (program + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return {};
  WorkDirectory() = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(WorkDirectory(), ignored);
  });
  return pattern;
}
