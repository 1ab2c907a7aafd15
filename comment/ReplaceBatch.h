// One comment (empty for a remove) put into many files, as `watermark embed`
// and `remove` and the window's Embbed of many do it, each file durable and holding its old or its
// new content in whole at every moment, as a single embed promises.
//
// The single embed pays for durability per file: an fsync of the new file
// and two of its folder (see Replacement.h). A batch orders the same steps so
// that it pays once: in groups of files, it writes every new file beside its
// original under a hidden name (on a few threads, starting each one's
// write-back at once), makes them all durable with one sync of each file
// system, swaps each with its original, syncs each folder once, removes the
// old copies and syncs each folder again. A file takes its name only after
// its new content is durable, and the original keeps a name until the folder
// is. Groups keep the open descriptors and the disk space of the pending
// copies bounded, and that space within what each file system has free, so
// that no file fails for the room the others' copies take. A group of a few
// files syncs each of them instead: a sync of the file system would also
// wait for every other program's writes. On fusefat a group is one file.
//
// A dry run makes every check of the same steps that writes nothing, in the
// same groups, counting the room the run's copies would take, and lists the
// files that would change.
//
// A file with other names (hard links) gets a new inode under the name it
// was reached by; a note says how many names keep the old content.
//
// The old copies are removed, and their originals let go, on several
// threads: the last reference to a replaced file frees its blocks, and where
// the file system discards freed blocks at once, that wait, made one file at
// a time, would cost the batch more than all of its writing.
//
// The first file worked on in each folder, changed or not, removes what an
// earlier run cut off there left under a hidden name (HiddenNames.h); the
// reporter is told of each.
//
// A file found by a walk is reached again, when its group comes, through its
// folder's handle along the chain the walk kept (see BatchTarget.h), and its new
// file is made, checked and renamed inside that handle: a folder moved or
// swapped for a link between the walk and the write fails with a message,
// and leads nowhere.
//
// A stop asked for by the caller (an interruption, a Cancel) ends the batch
// between two steps: the rename under way is finished, and the new files not
// yet renamed are discarded.
//
// The batch prints nothing: each front end renders its progress and results
// through a reporter of its own.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "BatchTarget.h"
#include "FreeSpace.h"
#include "JPGComment.h"
#include "MountTypes.h"
#include "PosixFile.h"
#include "Replacement.h"

struct TBatchSettings {
  std::string comment;  // the bytes an embed stores; empty for a remove
  unsigned jobs = 1;
  bool dryRun = false;
  bool keepTimes = false;  // each new file gets its original's times
};

enum class TOutcome { Changed, Unchanged, Failed };

// The error of a file that a stop left as it was, before its new content
// took its name.
extern const char kStoppedBeforeWritten[];  // Changed: or would, in a dry run

struct TFileResult {
  std::string path;
  TOutcome outcome;
  std::string error;  // for a file that failed
};

// What a batch tells of its work. Progress, Result, Note and Warning come on the
// thread that runs the batch; StopRequested may be asked on any of its
// threads.
class TBatchReporter {
 public:
  virtual ~TBatchReporter() = default;
  // The batch begins; `total` is 0 where the number is not known yet.
  virtual void Started(std::size_t total) { (void)total; }
  // `done` files are through; `current` is the one being worked on.
  virtual void Progress(std::size_t done, const std::string& current) {
    (void)done;
    (void)current;
  }
  // Each file's result, in the order the targets came, once its group is done.
  virtual void Result(const TFileResult& result) = 0;
  // What is worth telling about a file beside its result.
  virtual void Note(const std::string& path, const std::string& message) {
    (void)path;
    (void)message;
  }
  // What the user has to be told, whatever else is shown: another
  // program's file brought back in sight under a new name.
  virtual void Warning(const std::string& path, const std::string& message) {
    (void)path;
    (void)message;
  }
  // Asked between steps: true ends the batch there, each file old or new.
  virtual bool StopRequested() { return false; }
};

class TReplaceBatch {
 public:
  struct TCounts {
    std::size_t changed = 0;
    std::size_t unchanged = 0;
    std::size_t failed = 0;
    bool stopped = false;
  };

  TReplaceBatch(TBatchSettings settings, TBatchReporter& reporter);

  // Works through every target; a file that failed is left as it was and
  // reported.
  TCounts Run(TTargetSource& targets);

 private:
  struct TPending {
    TTarget target;
    std::string error;       // set once the file has failed
    bool unchanged = false;  // it already holds what it would get
    std::optional<TReplacement> replacement;
    std::vector<std::string> leftovers;  // removed from its folder, shown as paths
    std::vector<std::string> strays;     // under hidden names there, not shown to be leftovers
    std::vector<TLeftovers::TBroughtBack> broughtBack;  // another program's files, back in sight
    // Where its file system tells its free space: what is left of it once
    // the copies of the files before it in the group are made.
    std::optional<TFreeSpace> room;
    struct stat status {};   // the file as its group found it; none for a target that failed
    nlink_t otherNames = 0;  // the original's names but the one it is changed under
    bool committed = false;  // its new content has its name
  };

  bool NextGroup(TTargetSource& targets, std::vector<TPending>& group);
  bool OneAtATime(dev_t device);
  std::optional<TFreeSpace> RoomAt(const std::string& path, dev_t device) const;
  unsigned long long CopyTakes(const struct stat& original, const TFreeSpace& space) const;
  bool Stopping();
  void RunGroup(std::vector<TPending>& group);
  template <typename Step>
  void ForEachPending(std::vector<TPending>& group, Step step);
  TJPGComment CommentFor(const TPending& pending) const;
  struct TReopened {
    PosixFile folder;
    PosixFile file;
    TFolderFacts* facts;
    struct stat opened;  // the file as it was opened
  };
  struct TFolder {
    PosixFile handle;
    std::unique_ptr<TFolderFacts> facts;
  };

  TReopened Reopen(const TTarget& target) const;
  PosixFile FolderFor(const TFolderChain& chain, TFolderFacts** facts) const;
  std::optional<TReplacement> WriteOne(const TPending& pending) const;
  void CheckEach(std::vector<TPending>& group);
  void WriteBeside(std::vector<TPending>& group);
  static std::map<dev_t, std::vector<TPending*>> ByFileSystem(std::vector<TPending>& group);
  bool SyncedAsOne(std::vector<TPending*>& pendings) const;
  void MakeDurable(std::vector<TPending>& group);
  void SyncEach(std::vector<TPending*>& pendings);
  void CleanFolder(TPending& pending);
  bool FirstVisit(std::pair<dev_t, ino_t> folder);
  void CommitEach(std::vector<TPending>& group);
  void SyncFolders(std::vector<TPending>& group, bool afterCommits);
  void RemoveOldCopies(std::vector<TPending>& group);
  void Release(std::vector<TPending>& group);
  void Report(const std::vector<TPending>& group);

  TBatchSettings settings_;
  TBatchReporter& reporter_;
  unsigned jobs_;
  std::size_t groupFiles_;
  std::size_t syncFileSystemFrom_;  // files on one file system in a group
  std::size_t done_ = 0;            // files written beside or failed, over all groups
  TCounts counts_;
  std::optional<TTarget> held_;                 // a target that opens the next group
  std::set<std::pair<dev_t, ino_t>> replaced_;  // the originals renamed over so far
  mutable std::mutex foldersMutex_;
  mutable std::map<const TFolderChain*, TFolder> folders_;  // the group's folders, reached
  std::mutex cleanedMutex_;
  std::set<std::pair<dev_t, ino_t>> cleaned_;  // the folders rid of leftovers so far
  TMountTypes mountTypes_;
  // In a dry run, the room the files that would change would take on each
  // file system beyond their originals': what the disk has left in the run.
  std::map<dev_t, long long> dryRunTaken_;
};
