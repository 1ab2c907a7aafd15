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

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BatchTarget.h"
#include "Options.h"
#include "PosixFile.h"

// The walk is a stream: a folder is listed, and its entries sorted, when the
// walk reaches it, and what it holds for the rest of the walk does not grow
// with the tree (the open folders on the way down, their entries and chains),
// so that a tree of any size is walked in the same memory. Only -L keeps
// something per file: the identity of each, so that it is taken once.
class TFileWalk : public TTargetSource {
 public:
  // Walks folders with `recursive` (-r). With `followLinks` (-L), links met
  // in a walk are followed, and each file and folder is taken once however
  // many ways lead to it, so that a link back to a folder above cannot make
  // the walk loop. With `oneFileSystem` (-x), a walk stays on the device of
  // the PATH it started from. With `lookAtFiles`, each picture found is
  // looked at (its status, for what a batch checks it by); a reader that
  // opens each file in the folder's handle, and checks it there, does
  // without, which saves a call per file. -L looks at every file it takes.
  TFileWalk(const TOptions& options, std::vector<std::string> paths, bool lookAtFiles = true);

  // The next target, in the order named, each folder's entries sorted by
  // name; none at the end, or once an interruption has come.
  std::optional<TTarget> Next() override;
  // The same, with the folder the file was found in, open and as the walk
  // found it, for a file found without following a link; none otherwise.
  std::optional<TTarget> Next(std::shared_ptr<const PosixFile>& folder);

  // Called with each folder passed over as being on another file system,
  // as the walk meets it.
  void OnPassedOver(std::function<void(const std::string&)> tell) {
    tellPassedOver_ = std::move(tell);
  }

 private:
  using FileId = std::pair<dev_t, ino_t>;
  using Chain = std::shared_ptr<const TFolderChain>;

  struct Entry {
    std::string name;
    unsigned char type;  // as readdir gives it; DT_UNKNOWN where the file system does not say
  };
  // A folder being walked: its entries, sorted, and the next one to look at.
  struct Frame {
    std::shared_ptr<const PosixFile> folder;
    std::string path;
    Chain chain;
    std::vector<Entry> entries;
    std::size_t next = 0;
  };

  std::optional<TTarget> Named(const std::string& path);
  std::optional<TTarget> Enter(int parent, const std::string& name, const std::string& path,
                               const Chain& chain);
  std::optional<TTarget> FromEntry(const Frame& frame, const Entry& entry);
  std::optional<TTarget> Linked(const Frame& frame, const std::string& path,
                                const std::string& name);
  std::optional<TTarget> File(const std::string& path, const struct stat& st, const Frame* frame,
                              const std::string& name);

  bool recursive_;
  bool followLinks_;
  bool oneFileSystem_;
  bool lookAtFiles_;
  std::vector<std::string> paths_;
  std::size_t nextPath_ = 0;
  std::vector<Frame> frames_;                 // the folders on the way down to the one being walked
  std::shared_ptr<const PosixFile> foundIn_;  // the folder of the target just made
  std::set<FileId> taken_;  // with followLinks_: the files and folders taken so far
  // Without followLinks_: each folder walked once, however often it is named,
  // and so each of its files.
  std::set<FileId> walked_;
  std::function<void(const std::string&)> tellPassedOver_;
};
