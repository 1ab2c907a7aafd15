// A new version of a file, written beside it in the same folder and put in its
// place by one exchange of names, so that the name holds the old or the new
// content in whole at every moment, through a power cut too, with or without
// a journal.
//
// The steps, in their order:
//   1. the new file is made, unnamed where the file system allows, locked,
//      given what the original keeps (owner, attributes, flags) and written;
//   2. it is named under a hidden name (HiddenNames.h);
//   3. it is made durable, with its name and link count (Sync, or one sync
//      of the file system for many);
//   4. it takes the original's name, and the original the hidden name, in one
//      exchange (Commit);
//   5. the folder is made durable (SyncFolder);
//   6. the hidden name, now the old content's, is removed (RemoveOldCopy);
//   7. the folder is made durable again.
// Until 5, the original keeps its inode and a name: a file system without a
// journal may write the release of a file before the folder that no longer
// names it, and its check would then drop the name with the file. Until 3,
// the new file has its link count on the disk before any folder names it.
//
// The steps are separate so that a batch can order them for many files: write
// each new file, make them durable together, then commit each and sync each
// folder once.
#pragma once

#include <sys/stat.h>

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "HiddenNames.h"
#include "PosixFile.h"

// What the checks of one folder found, for the files of a batch in it: the
// folder's flags, permission and whether it can be synced are asked once,
// the first time, and a failure is thrown again for each file there.
class TFolderFacts {
 public:
  // The folder's status, once its checks have passed.
  const struct stat& Check(const PosixFile& folder);

 private:
  std::mutex mutex_;
  bool done_ = false;
  std::exception_ptr failure_;
  struct stat folder_ {};
};

// What the checks before a replacement found out about the original and its
// folder, so that the replacement asks none of it again.
struct TCheckedOriginal {
  struct stat status {};     // the original, as taken before any read of it
  std::optional<int> flags;  // its inode flags, where its file system has them
  // Its folder, whose checks passed on the handle the replacement is given;
  // none where they were made on another (a folder opened by its path).
  std::optional<struct stat> folder;
};

class TReplacement {
 public:
  // Begins replacing `path`, the regular file open as `original` (a path with
  // its links resolved, so that a link stays a link). The new file gets the
  // original's owner and group, then its extended attributes (its ACL among
  // them), and no ACL but the original's: none, where the folder would hand
  // its default ACL down; and exactly the original's inode flags of those its
  // owner may set (chattr, KeptMetadata.h), none of them from the folder. Its
  // file capabilities come once the content is written (Finish). When these
  // cannot be kept, or the copy would not fit on the disk, nothing is
  // written and this throws.
  // The replacement takes the original over (OriginalFile), and holds it
  // open, and locked, until its old content is removed (step 6), except on
  // a file system in user space, where a file still open when its name goes
  // is kept under a name of the system's own (.fuse_hidden): there it is
  // let go once its content is read (Finish).
  TReplacement(const std::string& path, PosixFile original);
  // The same once CheckNotProtected and CheckReplaceable passed, which are
  // not made again, with what they found and the original's status as the
  // caller took it before any read of it: a change after that is then a
  // change by another program.
  TReplacement(const std::string& path, PosixFile original, const TCheckedOriginal& checked);
  // The same for the file `name` in the open folder `folder`, whose checks
  // passed: the new file is made, checked and renamed in that folder,
  // whatever its path has become.
  TReplacement(PosixFile folder, const std::string& name, PosixFile original,
               const TCheckedOriginal& checked);
  // Begins creating `path`, which does not exist yet.
  static TReplacement Create(const std::string& path);

  // Finds, without writing anything, what would keep the regular file open
  // as `original` from being replaced. The file's own flags first (immutable,
  // append-only), which no permission overrides; returns them, where its file
  // system has them:
  static std::optional<int> CheckNotProtected(const PosixFile& original);
  // Then its folder (`path`'s, or `folder`): one the caller may not write in,
  // or made immutable or append-only, an owner or group the new file could
  // not be given. Throws what the replacement would; a replacement makes
  // these checks first. The second returns the folder's status.
  static void CheckReplaceable(const std::string& path, const PosixFile& original);
  static struct stat CheckReplaceable(const PosixFile& folder, const struct stat& original,
                                      TFolderFacts* facts = nullptr);

  TReplacement(TReplacement&& other) noexcept;
  TReplacement& operator=(TReplacement&&) = delete;
  TReplacement(const TReplacement&) = delete;
  TReplacement& operator=(const TReplacement&) = delete;
  // A replacement that was never committed leaves nothing behind; one whose
  // old content was not removed yet removes it.
  ~TReplacement();

  // Where the new content goes.
  PosixFile& File() { return file_; }
  // The original, to read the content from until Finish.
  PosixFile& OriginalFile() { return originalFile_; }
  // Once the content is written: gives the new file the original's mode,
  // file capabilities and remaining flags, and checks that it holds
  // `expectedSize` bytes.
  void Finish(off_t expectedSize);
  // Once the content is written: gives the new file the access and
  // modification times of `original`, to the nanosecond. The original's are
  // taken before it is read, as a read may move its access time.
  void KeepTimes(const struct stat& original);
  // Once the content, mode and times are set: names the new file under a
  // hidden name beside the original (step 2). The syncs name it too.
  void GiveHiddenName();

  // Starts the new file's write-back without waiting for it.
  void StartWriteBack() { file_.StartWriteBack(); }
  // Makes the new file durable with its hidden name (step 3).
  void Sync();
  // Makes everything on the new file's file system durable: one call for
  // many replacements on it, each named first.
  void SyncFileSystem();
  // Puts the new file in the original's place (step 4). Another program's
  // change to the original since it was opened (a write in place, a file put
  // under its name; for a new file, any file under its name) would be lost:
  // then the new file is discarded and this throws, leaving the original as
  // it is. Once this returns, nothing can fail any more.
  void Commit();
  // Makes the exchange, or the removal, in this folder durable (steps 5 and
  // 7). The commit stands even where that fails; what this throws then says
  // that the change may not survive a power cut.
  void SyncFolder();
  // Once the folder is synced after the commit: removes the hidden name that
  // keeps the old content, and lets go of the original (step 6). True when
  // there was one, and the folder is to be synced again. Throws where the
  // name cannot be removed; the next run in the folder removes it.
  bool RemoveOldCopy();

  // Removes the new file, named or not, where it was not committed; for a
  // caller that makes the removal durable with its folder. Also done when a
  // replacement that was not committed goes.
  void Discard() noexcept;

  // Removes what earlier runs left in this folder under hidden names and no
  // live run holds (see HiddenNames.h); a `look` only lists it. The folder is
  // synced with this replacement's own steps.
  TLeftovers RemoveLeftovers(bool look = false) const;

  // The original's status when it was opened.
  const struct stat& Original() const { return *original_; }
  // Whether the commit was made.
  bool Committed() const { return committed_; }
  // Whether a sync of the whole file system reaches its disk. A file system
  // in user space that is no block device's (sshfs, fusefat) is never told
  // of one: only a sync of each file or folder reaches its daemon.
  bool FileSystemSyncs() const { return !userSpace_; }
  // Tells folders apart, so that a batch syncs each one once.
  std::pair<dev_t, ino_t> FolderId() const { return {folderStat_.st_dev, folderStat_.st_ino}; }

 private:
  TReplacement(PosixFile folder, std::string name, std::optional<struct stat> original,
               bool checked, const struct stat* folderStatus = nullptr);
  void TakeFromOriginal(PosixFile original, std::optional<int> flags);
  void CreateNewFile();
  bool CreateUnnamedFile(mode_t mode);
  void CreateNamedFile(mode_t mode);
  void LockOriginal();
  bool StatAt(const std::string& name, struct stat& found) const;
  void RefuseChangedOriginal() const;
  void Exchange();
  void LinkAndRename();
  void RenameNew();
  void PutBack();
  std::string KeepAside();
  void RefuseChangedLink();
  void RemoveOldCopyQuietly() noexcept;
  bool IsOurs(const std::string& name, const struct stat& file) const noexcept;

  PosixFile folder_;
  bool userSpace_ = false;  // a file system in user space (FUSE)
  struct stat folderStat_ {};
  std::string name_;                                 // the file's name in the folder
  std::optional<struct stat> original_;              // none when the file is new
  std::optional<int> originalFlags_;                 // where the file system has inode flags
  std::optional<int> newFlags_;  // the new file's, where they were read and left as they were
  std::optional<std::string> originalCapabilities_;  // set once the content is written
  PosixFile originalFile_;  // the original, held until its old content goes
  PosixFile file_;
  struct stat newStat_ {};     // the new file, as made
  PosixFile renamed_;          // the new file, from its commit on
  std::string temporaryName_;  // the new file's hidden name; empty while it has none
  std::string oldCopyName_;    // the hidden name of the old content, from the commit on
  bool committed_ = false;
  bool holding_ = false;  // the new file and the original are held from this process's cleaning
};
