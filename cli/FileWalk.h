// Turns the paths of a command line into the files to work on. A path named
// there is taken whatever its name, through a link too; with -r, a folder is
// walked for files named *.jpg or *.jpeg in any case. The walk follows no
// symbolic link, to a file or a folder, unless asked to (-L): a link planted
// in the tree cannot lead an embed to a file outside it. It passes over
// FIFOs, devices and sockets, which a read could block on, and reports every
// folder it cannot read, a path too long among them, so that no part of a
// tree is passed over in silence. Asked to stay on one file system (-x), it
// passes over each folder on another device than the PATH named, a mount
// point, as find -xdev does, and lists it for the caller to tell. Names are
// bytes and stay bytes.
//
// The walk goes from folder to folder by descriptor, one name at a time,
// never through a link, and keeps for each file found the chain of folders
// that leads to it from the PATH named, with the identity of each. A batch
// reaches the file again along that chain, checking each folder, so that a
// tree changed under it (a folder moved, or swapped for a link) cannot lead
// it elsewhere: what is no longer what the walk found fails.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "BatchTarget.h"
#include "Options.h"
#include "PosixFile.h"

class TFileWalk {
 public:
  // Walks folders with `recursive` (-r). With `followLinks` (-L), links met
  // in a walk are followed, and each file and folder is taken once however
  // many ways lead to it, so that a link back to a folder above cannot make
  // the walk loop. With `oneFileSystem` (-x), a walk stays on the device of
  // the PATH it started from.
  explicit TFileWalk(const TOptions& options)
      : recursive_(options.recursive),
        followLinks_(options.followLinks),
        oneFileSystem_(options.oneFileSystem) {}

  // The targets in the order named, each folder's entries sorted by name.
  std::vector<TTarget> Collect(const std::vector<std::string>& paths);
  // The folders the last Collect passed over as being on another file
  // system, in the order met.
  const std::vector<std::string>& PassedOver() const { return passedOver_; }

 private:
  using FileId = std::pair<dev_t, ino_t>;
  using Chain = std::shared_ptr<const TFolderChain>;

  void AddNamed(const std::string& path);
  void Enter(int parent, const std::string& name, const std::string& path, const Chain& chain);
  void Walk(const PosixFile& folder, const std::string& path, const Chain& chain);
  void AddEntry(const PosixFile& folder, const std::string& path, const Chain& chain,
                const std::string& name, unsigned char type);
  void AddLinked(const PosixFile& folder, const std::string& path, const Chain& chain,
                 const std::string& name);
  void AddFile(const std::string& path, const struct stat& st, const Chain& chain,
               const std::string& name);

  bool recursive_;
  bool followLinks_;
  bool oneFileSystem_;
  std::set<FileId> taken_;  // with followLinks_: the files and folders taken so far
  // Without followLinks_: each file once, however often its folder is named.
  std::set<std::tuple<dev_t, ino_t, std::string>> walked_;
  std::vector<TTarget> targets_;
  std::vector<std::string> passedOver_;
};
