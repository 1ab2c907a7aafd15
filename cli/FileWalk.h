// Turns the paths of a command line into the files to work on. A path named
// there is taken whatever its name, through a link too; with -r, a folder is
// walked for files named *.jpg or *.jpeg in any case. The walk follows no
// symbolic link, to a file or a folder, unless asked to (-L): a link planted
// in the tree cannot lead an embed to a file outside it. It passes over
// FIFOs, devices and sockets, which a read could block on, and reports every
// folder it cannot read, a path too long among them, so that no part of a
// tree is passed over in silence. Names are bytes and stay bytes.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

// A file to work on, or a path that fails before any work.
struct TTarget {
  std::string path;
  std::string error;  // empty for a file to work on
};

class TFileWalk {
 public:
  // With `followLinks`, links met in a walk are followed, and each file and
  // folder is taken once however many ways lead to it, so that a link back
  // to a folder above cannot make the walk loop.
  TFileWalk(bool recursive, bool followLinks) : recursive_(recursive), followLinks_(followLinks) {}

  // The targets in the order named, each folder's entries sorted by name.
  std::vector<TTarget> Collect(const std::vector<std::string>& paths);

 private:
  using FileId = std::pair<dev_t, ino_t>;

  void AddNamed(const std::string& path);
  void Walk(const std::string& folder);
  void AddEntry(const std::string& path, const std::string& name, unsigned char type);
  void AddLinked(const std::string& path, const std::string& name);
  void AddFile(const std::string& path, const struct stat& st);
  void WalkOnce(const std::string& folder, const struct stat& st);

  bool recursive_;
  bool followLinks_;
  std::set<FileId> taken_;  // with followLinks_: the files and folders taken so far
  std::vector<TTarget> targets_;
};
