// The files a batch works on, as a walk of folders or a list of paths hands
// them out. A file found by a walk keeps the chain of folders that leads to
// it from the PATH named, with the identity of each: the batch reaches the
// file again along that chain, checking each folder, so that a tree changed
// under it (a folder moved, or swapped for a link) cannot lead it elsewhere.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "PosixFile.h"

// One folder on the way from a PATH named to a file, as the walk found it.
struct TFolderStep {
  std::string name;  // in the folder before it; empty for the PATH named
  dev_t device;
  ino_t inode;
};

struct TFolderChain {
  std::string root;  // the PATH named, taken as named (through a link too)
  std::vector<TFolderStep> steps;
};

// A file to work on, or a path that fails before any work.
struct TTarget {
  TTarget(std::string shown, std::string failure = "")
      : path(std::move(shown)), error(std::move(failure)) {}

  std::string path;
  std::string error;  // empty for a file to work on
  // For a file found by a walk that follows no link: its folder, its name
  // there, and what the walk found under that name.
  std::shared_ptr<const TFolderChain> folder;
  std::string name;
  struct stat found {};
};

// The words for a file or folder that is no longer what the walk found.
extern const char kMovedOrReplaced[];

// Opens the folder of `target` again along its chain: the PATH named as
// named, then each name below it without following a link, each folder
// checked against the walk's. Throws kMovedOrReplaced where one differs.
PosixFile ReopenFolder(const TFolderChain& chain);
// Opens `target`'s file in `folder`, without following a link; throws
// kMovedOrReplaced where the name holds no regular file any more, or another
// than the walk found. A file under the name that took the place of one of
// `replaced` (device and inode), a file the caller replaced itself, passes.
// `opened`, where given, gets the file's status as it was opened.
PosixFile ReopenFile(const PosixFile& folder, const TTarget& target,
                     const std::set<std::pair<dev_t, ino_t>>& replaced = {},
                     struct stat* opened = nullptr);

// Targets handed out one at a time, in order, so that a batch holds only
// those of the group it works on: a walk is one source, a list another.
class TTargetSource {
 public:
  virtual ~TTargetSource() = default;
  // The next target; none once every one was given.
  virtual std::optional<TTarget> Next() = 0;
};

class TTargetList : public TTargetSource {
 public:
  explicit TTargetList(std::vector<TTarget> targets) : targets_(std::move(targets)) {}
  std::optional<TTarget> Next() override;

 private:
  std::vector<TTarget> targets_;
  std::size_t next_ = 0;
};
