// Turns the paths of a command line into the files to work on. A path named
// there is taken whatever its name; with -r, a folder is walked for files
// named *.jpg or *.jpeg in any case. The walk follows no link to a folder (so
// it never loops) and passes over FIFOs, devices and sockets, which a read
// could block on. Names are bytes and stay bytes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// A file to work on, or a path that fails before any work.
struct TTarget {
  std::string path;
  std::string error;  // empty for a file to work on
};

class TFileWalk {
 public:
  explicit TFileWalk(bool recursive) : recursive_(recursive) {}

  // The targets in the order named, each folder's files sorted by name.
  std::vector<TTarget> Collect(const std::vector<std::string>& paths);

 private:
  void AddNamed(const std::string& path);
  void Walk(const std::filesystem::path& folder);
  void AddEntry(const std::filesystem::directory_entry& entry);

  bool recursive_;
  std::vector<TTarget> targets_;
};
