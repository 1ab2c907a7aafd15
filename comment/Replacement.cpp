#include "Replacement.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "HiddenNames.h"
#include "KeptMetadata.h"

namespace {

constexpr int kNameAttempts = 100;
// A new file is private until it takes the original's mode; a file made
// anew gets what the umask leaves of this.
constexpr mode_t kPrivateMode = 0600;
constexpr mode_t kNewFileMode = 0666;

// The copy leaves at least this share of its file system free, up to a cap:
// a file whose header claims gigabytes of holes cannot fill the disk.
constexpr unsigned long long kSpaceMarginDivisor = 100;
constexpr unsigned long long kSpaceMarginCap = 64ull << 20;
constexpr unsigned long long kMegabyte = 1000000;

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The new file is made in the folder `name` of `at`: the same refusal the
// making would meet, with its cause.
void CheckFolderWritable(int at, const char* name) {
  if (RetryOnInterrupt([&] { return ::faccessat(at, name, W_OK | X_OK, AT_EACCESS); }) == 0) return;
  if (errno == EACCES) ThrowOSErrorBecause(errno, "no permission to write in the folder");
  if (errno == EROFS) ThrowOSErrorBecause(errno, "the file system is read-only");
  ThrowOSError(errno);
}

// The copy is about the original's size. The free space counted is what
// anyone may use: a batch run by root does not eat the reserve either.
void CheckSpace(int folder, off_t size) {
  struct statvfs disk {};
  if (RetryOnInterrupt([&] { return ::fstatvfs(folder, &disk); }) != 0) {
    if (IsUnsupported(errno)) return;
    ThrowOSError(errno);
  }
  if (disk.f_blocks == 0) return;  // a file system that does not say
  const unsigned long long unit = disk.f_frsize ? disk.f_frsize : disk.f_bsize;
  const unsigned long long free = disk.f_bavail * unit;
  const unsigned long long margin =
      std::min(disk.f_blocks * unit / kSpaceMarginDivisor, kSpaceMarginCap);
  const unsigned long long needed = static_cast<unsigned long long>(size) + margin;
  if (free >= needed) return;
  ThrowOSErrorSaying(ENOSPC, "Not enough space: the new copy needs " +
                                std::to_string((needed + kMegabyte - 1) / kMegabyte) + " MB, " +
                                std::to_string(free / kMegabyte) + " MB are free");
}

void CheckFolder(const PosixFile& folder, const struct stat& original) {
  RefuseProtected(folder.Descriptor(), "the folder");
  CheckFolderWritable(folder.Descriptor(), ".");
  CheckOwnerKept(folder.Stat(), original, IsMountOwned(folder.Descriptor()));
  CheckSpace(folder.Descriptor(), original.st_size);
}

// A folder the caller may write but not read is opened only as a place
// (O_PATH): its renames cannot be synced.
PosixFile OpenFolder(const std::string& folder) {
  const int fd =
      RetryOnInterrupt([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0 && errno != EACCES) ThrowOSError(errno);
  return fd >= 0 ? PosixFile(fd) : PosixFile(folder, O_PATH | O_DIRECTORY);
}

bool IsPlaceOnly(const PosixFile& folder) {
  const int flags = RetryOnInterrupt([&] { return ::fcntl(folder.Descriptor(), F_GETFL); });
  return flags < 0 || (flags & O_PATH) != 0;
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The same file with the same content, as far as the clock can tell. A
// rename moves a file's change time, so this is what is left to compare once
// it has been renamed.
bool SameContent(const struct stat& a, const struct stat& b) {
  return SameFile(a, b) && a.st_size == b.st_size && SameTime(a.st_mtim, b.st_mtim);
}

// A change to a file moves its change time, and its modification time and
// size with it.
bool SameVersion(const struct stat& a, const struct stat& b) {
  return SameContent(a, b) && SameTime(a.st_ctim, b.st_ctim);
}

std::string ProcessFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

constexpr char kChangedMeanwhile[] =
    "Changed by another program while the comment was being written; left as it was";

// Links what is under `from` in `folder` under a fresh hidden name there,
// and returns that name; empty where the file system has no hard links.
std::string LinkUnderHiddenName(const PosixFile& folder, const std::string& from) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = MakeHiddenName();
    if (RetryOnInterrupt([&] {
          return ::linkat(folder.Descriptor(), from.c_str(), folder.Descriptor(), name.c_str(), 0);
        }) == 0) {
      return name;
    }
    if (errno == EPERM || errno == ENOSYS || errno == EOPNOTSUPP || errno == EMLINK) return {};
    if (errno == ENOENT) throw std::runtime_error(kChangedMeanwhile);
    if (errno != EEXIST) ThrowOSError(errno);
  }
  ThrowOSError(EEXIST);
}

}  // namespace

TReplacement::TReplacement(const std::string& path, const PosixFile& original)
    : TReplacement(OpenFolder(SplitPath(path).first), SplitPath(path).second, original) {}

TReplacement::TReplacement(PosixFile folder, const std::string& name, const PosixFile& original)
    : TReplacement(std::move(folder), name, std::optional<struct stat>(original.Stat())) {
  originalFlags_ = InodeFlags(original.Descriptor());
  if (!userSpace_) {
    originalFile_ = original.Duplicate();
    // Shared, so that other runs may read it too; a lock another program
    // holds already keeps the old content from any cleaner all the same.
    RetryOnInterrupt([&] { return ::flock(originalFile_.Descriptor(), LOCK_SH | LOCK_NB); });
  }
  KeepOwner(file_, newStat_, *original_);
  DropInheritedAcl(file_);
  CopyExtendedAttributes(original, file_);
  KeepFlags(file_, originalFlags_, kFlagsBeforeContent);
}

TReplacement TReplacement::Create(const std::string& path) {
  const auto [folder, name] = SplitPath(path);
  return TReplacement(OpenFolder(folder), name, std::nullopt);
}

void TReplacement::CheckNotProtected(const PosixFile& original) {
  RefuseProtected(original.Descriptor(), "the file");
}

void TReplacement::CheckReplaceable(const std::string& path, const PosixFile& original) {
  CheckFolder(OpenFolder(SplitPath(path).first), original.Stat());
}

void TReplacement::CheckReplaceable(const PosixFile& folder, const PosixFile& original) {
  CheckFolder(folder, original.Stat());
}

// The folder is open before anything is written, so that nothing after the
// commit can fail for want of it.
TReplacement::TReplacement(PosixFile folder, std::string name, std::optional<struct stat> original)
    : folder_(std::move(folder)), name_(std::move(name)), original_(original) {
  folderSyncable_ = !IsPlaceOnly(folder_);
  folderStat_ = folder_.Stat();
  userSpace_ = FileSystemKind(folder_.Descriptor()) == FUSE_SUPER_MAGIC;
  if (original_) CheckFolder(folder_, *original_);
  CreateNewFile(original_ ? kPrivateMode : kNewFileMode);
  HoldHiddenFile(newStat_);
  if (original_) HoldHiddenFile(*original_);
  holding_ = true;
}

TReplacement::TReplacement(TReplacement&& other) noexcept
    : folder_(std::move(other.folder_)),
      folderSyncable_(other.folderSyncable_),
      userSpace_(other.userSpace_),
      folderStat_(other.folderStat_),
      name_(std::move(other.name_)),
      original_(other.original_),
      originalFlags_(other.originalFlags_),
      originalFile_(std::move(other.originalFile_)),
      file_(std::move(other.file_)),
      newStat_(other.newStat_),
      renamed_(std::move(other.renamed_)),
      temporaryName_(std::exchange(other.temporaryName_, std::string())),
      oldCopyName_(std::exchange(other.oldCopyName_, std::string())),
      committed_(other.committed_),
      holding_(std::exchange(other.holding_, false)) {}

TReplacement::~TReplacement() {
  if (committed_) {
    RemoveOldCopy();
  } else {
    Discard();
  }
  if (!holding_) return;
  ReleaseHiddenFile(newStat_);
  if (original_) ReleaseHiddenFile(*original_);
}

// An unnamed file leaves nothing behind when the process dies before it is
// named; where the file system has none, a hidden named file stands in. It
// is locked at once, so that no other run takes it for a leftover.
void TReplacement::CreateNewFile(mode_t mode) {
  if (!CreateUnnamedFile(mode)) CreateNamedFile(mode);
  RetryOnInterrupt([&] { return ::flock(file_.Descriptor(), LOCK_EX | LOCK_NB); });
  if (RetryOnInterrupt([&] { return ::fstat(file_.Descriptor(), &newStat_); }) != 0) {
    const int error = errno;
    if (!temporaryName_.empty()) ::unlinkat(folder_.Descriptor(), temporaryName_.c_str(), 0);
    ThrowOSError(error);
  }
}

bool TReplacement::CreateUnnamedFile(mode_t mode) {
  const int fd = RetryOnInterrupt(
      [&] { return ::openat(folder_.Descriptor(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode); });
  if (fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return false;
    ThrowOSError(errno);
  }
  file_ = PosixFile(fd);
  // Without privileges the file can only be named through /proc.
  const std::string byDescriptor = ProcessFdPath(fd);
  if (::geteuid() != 0 &&
      RetryOnInterrupt([&] { return ::access(byDescriptor.c_str(), F_OK); }) != 0) {
    file_ = PosixFile();
    return false;
  }
  return true;
}

void TReplacement::CreateNamedFile(mode_t mode) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = MakeHiddenName();
    const int fd = RetryOnInterrupt([&] {
      return ::openat(folder_.Descriptor(), name.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    });
    if (fd >= 0) {
      file_ = PosixFile(fd);
      temporaryName_ = std::move(name);
      return;
    }
    if (errno != EEXIST) ThrowOSError(errno);
  }
  ThrowOSError(EEXIST);
}

// The mode comes last: a write by a caller without privileges clears the
// set-user-ID bit, and changing the owner may clear both set-ID bits.
void TReplacement::Finish(off_t expectedSize) {
  if (original_) {
    KeepMode(file_, *original_);
    KeepFlags(file_, originalFlags_, kFlagsAfterContent);
  }
  const off_t size = file_.Stat().st_size;
  if (size != expectedSize) {
    throw std::runtime_error("The new file came out at " + std::to_string(size) +
                             " bytes instead of " + std::to_string(expectedSize) +
                             ": the file was left as it was");
  }
  // Every read of the original is done: in user space, it goes before the
  // syncs (see the constructor).
  if (userSpace_) originalFile_ = PosixFile();
}

void TReplacement::KeepTimes(const struct stat& original) { ::KeepTimes(file_, original); }

void TReplacement::GiveHiddenName() {
  if (!temporaryName_.empty()) return;
  bool emptyPathRefused = false;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = MakeHiddenName();
    const auto link = [&] {
      if (!emptyPathRefused) {
        return ::linkat(file_.Descriptor(), "", folder_.Descriptor(), name.c_str(), AT_EMPTY_PATH);
      }
      return ::linkat(AT_FDCWD, ProcessFdPath(file_.Descriptor()).c_str(), folder_.Descriptor(),
                      name.c_str(), AT_SYMLINK_FOLLOW);
    };
    int result = RetryOnInterrupt(link);
    // Naming a file by its descriptor alone needs a privilege; /proc does not.
    if (result != 0 && errno == ENOENT && !emptyPathRefused) {
      emptyPathRefused = true;
      result = RetryOnInterrupt(link);
    }
    if (result == 0) {
      temporaryName_ = std::move(name);
      return;
    }
    if (errno != EEXIST) ThrowOSError(errno);
  }
  ThrowOSError(EEXIST);
}

void TReplacement::Sync() {
  GiveHiddenName();
  file_.Sync();
}

void TReplacement::SyncFileSystem() {
  if (!committed_) GiveHiddenName();
  (file_.IsOpen() ? file_ : renamed_).SyncFileSystem();
}

// A held file's inode cannot be reused, so the same device and inode under
// the name is the same file; a change to it moves its change time, and its
// modification time and size with it, as far as the clock can tell.
void TReplacement::RefuseChangedOriginal() const {
  struct stat named {};
  const bool exists =
      RetryOnInterrupt([&] {
        return ::fstatat(folder_.Descriptor(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW);
      }) == 0;
  if (!exists && errno != ENOENT) ThrowOSError(errno);
  bool unchanged = original_ ? exists && SameVersion(*original_, named) : !exists;
  if (unchanged && originalFile_.IsOpen()) {
    unchanged = SameVersion(*original_, originalFile_.Stat());
  }
  if (!unchanged) throw std::runtime_error(kChangedMeanwhile);
}

void TReplacement::Commit() {
  GiveHiddenName();
  renamed_ = file_.Duplicate();
  file_.Close();
  RefuseChangedOriginal();
  if (original_) {
    Exchange();
  } else {
    RenameNew();
  }
  committed_ = true;
}

// One call swaps the two names: the original is never without one, so it
// cannot be released before the folder that names the new file is on the
// disk. What came out under the hidden name is checked to be the original,
// so that a file another program put under the name in the last moment is
// put back. Where the file system cannot swap, the original gets a second
// name first.
void TReplacement::Exchange() {
  if (RetryOnInterrupt([&] {
        return ::renameat2(folder_.Descriptor(), temporaryName_.c_str(), folder_.Descriptor(),
                           name_.c_str(), RENAME_EXCHANGE);
      }) != 0) {
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return LinkAndRename();
    if (errno == ENOENT) throw std::runtime_error(kChangedMeanwhile);
    ThrowOSError(errno);
  }
  oldCopyName_ = std::exchange(temporaryName_, std::string());
  RefuseChanged(oldCopyName_.c_str(), true);
}

// A file system in user space may number a second name as another file
// (sshfs without use_ino): there the new file is renamed over the original,
// as a file system without hard links has it.
void TReplacement::LinkAndRename() {
  if (!userSpace_) oldCopyName_ = LinkUnderHiddenName(folder_, name_);
  if (!oldCopyName_.empty()) RefuseChanged(oldCopyName_.c_str(), false);
  if (RetryOnInterrupt([&] {
        return ::renameat(folder_.Descriptor(), temporaryName_.c_str(), folder_.Descriptor(),
                          name_.c_str());
      }) != 0) {
    const int error = errno;
    RemoveOldCopy();
    ThrowOSError(error);
  }
  temporaryName_.clear();
}

// What now stands under `hiddenName` has to be the original as it was read.
// Otherwise the names are put back as they were (swapped again, or the
// second name removed) and this throws; a file that cannot be put back stays
// under the hidden name, and the message says so.
void TReplacement::RefuseChanged(const char* hiddenName, bool swappedIn) {
  struct stat found {};
  if (::fstatat(folder_.Descriptor(), hiddenName, &found, AT_SYMLINK_NOFOLLOW) == 0 &&
      SameContent(*original_, found)) {
    return;
  }
  if (!swappedIn) {
    // A second name only: the file keeps the one it had.
    if (found.st_nlink > 1 && IsOurs(hiddenName, found)) {
      ::unlinkat(folder_.Descriptor(), hiddenName, 0);
    }
    oldCopyName_.clear();
    throw std::runtime_error(kChangedMeanwhile);
  }
  if (RetryOnInterrupt([&] {
        return ::renameat2(folder_.Descriptor(), hiddenName, folder_.Descriptor(), name_.c_str(),
                           RENAME_EXCHANGE);
      }) == 0) {
    temporaryName_ = std::exchange(oldCopyName_, std::string());
    throw std::runtime_error(kChangedMeanwhile);
  }
  const std::string kept = std::exchange(oldCopyName_, std::string());
  committed_ = true;  // nothing of this is to be removed
  throw std::runtime_error(
      "Changed by another program while the comment was being written; its version is kept as " +
      kept);
}

// Only the file this replacement put under a hidden name is ever removed.
bool TReplacement::IsOurs(const std::string& name, const struct stat& file) const noexcept {
  struct stat found {};
  return !name.empty() &&
         ::fstatat(folder_.Descriptor(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameFile(found, file);
}

// A new file takes a name that nothing holds: a file another program made
// under it meanwhile stays.
void TReplacement::RenameNew() {
  if (RetryOnInterrupt([&] {
        return ::renameat2(folder_.Descriptor(), temporaryName_.c_str(), folder_.Descriptor(),
                           name_.c_str(), RENAME_NOREPLACE);
      }) == 0) {
    temporaryName_.clear();
    return;
  }
  if (errno == EEXIST) throw std::runtime_error(kChangedMeanwhile);
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) ThrowOSError(errno);
  if (RetryOnInterrupt([&] {
        return ::renameat(folder_.Descriptor(), temporaryName_.c_str(), folder_.Descriptor(),
                          name_.c_str());
      }) != 0) {
    ThrowOSError(errno);
  }
  temporaryName_.clear();
}

void TReplacement::SyncFolder() noexcept {
  if (folderSyncable_) RetryOnInterrupt([&] { return ::fsync(folder_.Descriptor()); });
}

// The original is let go after its name: where it was the last, its blocks
// are freed once, on the close, and not inside the unlink.
bool TReplacement::RemoveOldCopy() noexcept {
  const bool removed = original_ && IsOurs(oldCopyName_, *original_) &&
                       RetryOnInterrupt([&] {
                         return ::unlinkat(folder_.Descriptor(), oldCopyName_.c_str(), 0);
                       }) == 0;
  oldCopyName_.clear();
  originalFile_ = PosixFile();
  return removed;
}

std::vector<std::string> TReplacement::RemoveLeftovers() const { return ::RemoveLeftovers(folder_); }

void TReplacement::Discard() noexcept {
  if (!committed_ && IsOurs(temporaryName_, newStat_)) {
    RetryOnInterrupt([&] { return ::unlinkat(folder_.Descriptor(), temporaryName_.c_str(), 0); });
  }
  if (!committed_) temporaryName_.clear();
}
