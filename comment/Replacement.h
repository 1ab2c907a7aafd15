// A new version of a file, written beside it in the same folder and put in its
// place by one rename, so that the file holds its old or its new content in
// whole at every moment.
//
// The steps are separate so that a batch can order them for many files: write
// each new file, make them durable together, then commit each and sync each
// folder once.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>

#include "PosixFile.h"

class TReplacement {
 public:
  // Begins replacing `path`, the regular file open as `original` (a path with
  // its links resolved, so that a link stays a link). The new file gets the
  // original's owner and group, then its extended attributes (its ACL among
  // them), and no ACL but the original's: none, where the folder would hand
  // its default ACL down. When they cannot be kept, nothing is written and
  // this throws.
  // The original is held open until the commit, which checks that it is
  // still the file it was: the content is to be read after this.
  TReplacement(const std::string& path, const PosixFile& original);
  // The same for the file `name` in the open folder `folder`: the new file is
  // made, checked and renamed in that folder, whatever its path has become.
  TReplacement(PosixFile folder, const std::string& name, const PosixFile& original);
  // Begins creating `path`, which does not exist yet.
  static TReplacement Create(const std::string& path);
  // Finds, without writing anything, what would keep `path` (the regular
  // file of status `original`) from being replaced: a folder the caller may
  // not write in, an owner or group the new file could not be given. Throws
  // what the replacement would; a replacement makes these checks first.
  static void CheckReplaceable(const std::string& path, const struct stat& original);
  // The same for a file in the open folder `folder`.
  static void CheckReplaceable(const PosixFile& folder, const struct stat& original);

  TReplacement(TReplacement&& other) noexcept;
  TReplacement& operator=(TReplacement&&) = delete;
  TReplacement(const TReplacement&) = delete;
  TReplacement& operator=(const TReplacement&) = delete;
  // A replacement that was never committed leaves nothing behind.
  ~TReplacement();

  // Where the new content goes.
  PosixFile& File() { return file_; }
  // Once the content is written: gives the new file the original's mode and
  // checks that it holds `expectedSize` bytes.
  void Finish(off_t expectedSize);
  // Once the content is written: gives the new file the access and
  // modification times of `original`, to the nanosecond. The original's are
  // taken before it is read, as a read may move its access time.
  void KeepTimes(const struct stat& original);

  // Starts the new file's write-back without waiting for it.
  void StartWriteBack() { file_.StartWriteBack(); }
  // Makes the new file's content durable.
  void Sync() { file_.Sync(); }
  // Makes everything on the new file's file system durable: one call for
  // many replacements on it, before their commits or after them.
  void SyncFileSystem() { (file_.IsOpen() ? file_ : renamed_).SyncFileSystem(); }
  // Puts the new file in the original's place. Another program's change to
  // the original since it was opened (a write in place, a file put under its
  // name; for a new file, any file under its name) would be lost: then the
  // new file is discarded and this throws, leaving the original as it is.
  // The original is let go before the rename. Once the rename is done,
  // nothing can fail any more.
  void Commit();
  // Makes the renames done in this folder durable, this one's new file with
  // them. The rename stands even where that cannot be done, so this never
  // fails.
  void SyncFolder() noexcept;
  // The original's status when it was opened.
  const struct stat& Original() const { return *original_; }
  // A descriptor of the original's own, for a caller that lets go of the
  // replaced file later, once the rename is done.
  PosixFile HoldOriginal() const { return originalFile_.Duplicate(); }
  // Makes the committed new file's link durable, for a batch that syncs its
  // folder through another replacement. Without a journal, a folder's sync
  // writes its names but not the link count that naming the new file gave it
  // after its content was synced: a power cut then leaves a name that e2fsck
  // drops with the file. The file system is synced through the new file:
  // SyncFileSystem comes before this, not after.
  void SyncRenamedFile() noexcept;
  // Tells folders apart, so that a batch syncs each one once.
  std::pair<dev_t, ino_t> FolderId() const { return {folderStat_.st_dev, folderStat_.st_ino}; }

 private:
  TReplacement(PosixFile folder, std::string name, std::optional<struct stat> original);
  void CreateNewFile(mode_t mode);
  bool CreateUnnamedFile(mode_t mode);
  void CreateNamedFile(mode_t mode);
  void KeepOwner();
  void CopyExtendedAttributes(const PosixFile& original);
  void GiveName();
  void RefuseChangedOriginal() const;
  void Discard() noexcept;

  PosixFile folder_;
  bool folderSyncable_ = false;
  struct stat folderStat_ {};
  std::string name_;                     // the file's name in the folder
  std::optional<struct stat> original_;  // none when the file is new
  PosixFile originalFile_;               // the original, held from its read to the commit
  PosixFile file_;
  PosixFile renamed_;          // the new file, from its commit until its link is synced
  std::string temporaryName_;  // empty while the new file has no name
  bool committed_ = false;
};
