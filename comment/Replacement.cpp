#include "Replacement.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "FreeSpace.h"
#include "HiddenNames.h"
#include "KeptMetadata.h"

namespace {

constexpr int kNameAttempts = 100;
// A new file under a name is private until it takes the original's mode; a
// file made anew gets what the umask leaves of this.
constexpr mode_t kPrivateMode = 0600;
constexpr mode_t kNewFileMode = 0666;
// The permissions an unnamed new file is made with, of the original's: the
// set-ID bits come once the content is written, which would clear them.
constexpr mode_t kUnnamedModeBits = 0777;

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

// The copy is about the original's size (FreeSpace.h).
void CheckSpace(int folder, off_t size) {
  if (const std::optional<TFreeSpace> space = FreeSpaceOf(folder)) space->Check(size);
}

bool IsPlaceOnly(const PosixFile& folder) {
  const int flags = RetryOnInterrupt([&] { return ::fcntl(folder.Descriptor(), F_GETFL); });
  return flags < 0 || (flags & O_PATH) != 0;
}

// A folder the caller may write in but not read can be opened only as a
// place: a change of its names could not be synced, and so might not
// survive a power cut.
void RefuseUnsyncable(const PosixFile& folder) {
  if (!IsPlaceOnly(folder)) return;
  ThrowOSErrorSaying(EACCES,
                     "The folder cannot be read, so a change in it could not be made durable; "
                     "left as it was");
}

// What is the same for every file of the folder.
struct stat CheckFolderItself(const PosixFile& folder) {
  RefuseProtected(folder.Descriptor(), "the folder");
  CheckFolderWritable(folder.Descriptor(), ".");
  RefuseUnsyncable(folder);
  return folder.Stat();
}

// Returns the folder's status.
struct stat CheckFolder(const PosixFile& folder, const struct stat& original,
                        TFolderFacts* facts = nullptr) {
  const struct stat folderStat = facts ? facts->Check(folder) : CheckFolderItself(folder);
  CheckOwnerKept(folderStat, original, IsMountOwned(folder.Descriptor(), folderStat.st_dev));
  CheckSpace(folder.Descriptor(), original.st_size);
  return folderStat;
}

// A folder the caller may write but not read is opened only as a place
// (O_PATH): its renames cannot be synced.
PosixFile OpenFolder(const std::string& folder) {
  const int fd =
      RetryOnInterrupt([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0 && errno != EACCES) ThrowOSError(errno);
  return fd >= 0 ? PosixFile(fd) : PosixFile(folder, O_PATH | O_DIRECTORY);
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

constexpr char kBeingChanged[] =
    "Being changed by another program (another run of watermark?); left as it was";

// Links what is under `from` in `folder` under a fresh hidden name for the
// replacement of `original` by `replacement`, and returns that name; empty
// where the file system has no hard links.
std::string LinkUnderHiddenName(const PosixFile& folder, const std::string& from, ino_t original,
                                ino_t replacement) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = MakeHiddenName(original, replacement);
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

TReplacement::TReplacement(const std::string& path, PosixFile original)
    : TReplacement(OpenFolder(SplitPath(path).first), SplitPath(path).second,
                   std::optional<struct stat>(original.Stat()), false) {
  const std::optional<int> flags = InodeFlags(original.Descriptor());
  TakeFromOriginal(std::move(original), flags);
}

TReplacement::TReplacement(const std::string& path, PosixFile original,
                           const TCheckedOriginal& checked)
    : TReplacement(OpenFolder(SplitPath(path).first), SplitPath(path).second, std::move(original),
                   checked) {}

TReplacement::TReplacement(PosixFile folder, const std::string& name, PosixFile original,
                           const TCheckedOriginal& checked)
    : TReplacement(std::move(folder), name, std::optional<struct stat>(checked.status), true,
                   checked.folder ? &*checked.folder : nullptr) {
  TakeFromOriginal(std::move(original), checked.flags);
}

// The new file gets what the original keeps, before its content.
void TReplacement::TakeFromOriginal(PosixFile original, std::optional<int> flags) {
  originalFlags_ = flags;
  originalFile_ = std::move(original);
  if (!userSpace_) LockOriginal();
  KeepOwner(file_, newStat_, *original_);
  DropInheritedAcl(file_);
  originalCapabilities_ = CopyExtendedAttributes(originalFile_, file_);
  newFlags_ = KeepFlags(file_, originalFlags_, kFlagsBeforeContent);
}

TReplacement TReplacement::Create(const std::string& path) {
  const auto [folder, name] = SplitPath(path);
  return TReplacement(OpenFolder(folder), name, std::nullopt, false);
}

std::optional<int> TReplacement::CheckNotProtected(const PosixFile& original) {
  return RefuseProtected(original.Descriptor(), "the file");
}

void TReplacement::CheckReplaceable(const std::string& path, const PosixFile& original) {
  CheckFolder(OpenFolder(SplitPath(path).first), original.Stat());
}

struct stat TReplacement::CheckReplaceable(const PosixFile& folder, const struct stat& original,
                                           TFolderFacts* facts) {
  return CheckFolder(folder, original, facts);
}

const struct stat& TFolderFacts::Check(const PosixFile& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!done_) {
    try {
      folder_ = CheckFolderItself(folder);
    } catch (...) {
      failure_ = std::current_exception();
    }
    done_ = true;
  }
  if (failure_) std::rethrow_exception(failure_);
  return folder_;
}

// The folder is open before anything is written, so that nothing after the
// commit can fail for want of it.
TReplacement::TReplacement(PosixFile folder, std::string name, std::optional<struct stat> original,
                           bool checked, const struct stat* folderStatus)
    : folder_(std::move(folder)), name_(std::move(name)), original_(original) {
  if (!original_) {
    RefuseUnsyncable(folder_);
  } else if (!checked) {
    CheckFolder(folder_, *original_);
  }
  folderStat_ = folderStatus ? *folderStatus : folder_.Stat();
  userSpace_ = FileSystemKind(folder_.Descriptor(), folderStat_.st_dev) == FUSE_SUPER_MAGIC;
  CreateNewFile();
  HoldHiddenFile(newStat_);
  if (original_) HoldHiddenFile(*original_);
  holding_ = true;
}

TReplacement::TReplacement(TReplacement&& other) noexcept
    : folder_(std::move(other.folder_)),
      userSpace_(other.userSpace_),
      folderStat_(other.folderStat_),
      name_(std::move(other.name_)),
      original_(other.original_),
      originalFlags_(other.originalFlags_),
      newFlags_(other.newFlags_),
      originalCapabilities_(std::move(other.originalCapabilities_)),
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
    RemoveOldCopyQuietly();
  } else {
    Discard();
  }
  if (!holding_) return;
  ReleaseHiddenFile(newStat_);
  if (original_) ReleaseHiddenFile(*original_);
}

// An unnamed file leaves nothing behind when the process dies before it is
// named; where the file system has none, a hidden named file stands in. It
// is locked at once, so that no other run takes it for a leftover. No one
// can open an unnamed file, and it gets its name once it has all the
// original keeps: it is made with the original's permissions, which then
// rarely need changing (Finish). A named one is private until then.
void TReplacement::CreateNewFile() {
  const mode_t unnamed = original_ ? original_->st_mode & kUnnamedModeBits : kNewFileMode;
  if (!CreateUnnamedFile(unnamed)) CreateNamedFile(original_ ? kPrivateMode : kNewFileMode);
  RetryOnInterrupt([&] { return ::flock(file_.Descriptor(), LOCK_EX | LOCK_NB); });
  if (RetryOnInterrupt([&] { return ::fstat(file_.Descriptor(), &newStat_); }) != 0) {
    const int error = errno;
    if (!temporaryName_.empty()) {
      RetryOnInterrupt([&] { return ::unlinkat(folder_.Descriptor(), temporaryName_.c_str(), 0); });
    }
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
  if (CallerUser() != 0 &&
      RetryOnInterrupt([&] { return ::access(byDescriptor.c_str(), F_OK); }) != 0) {
    file_ = PosixFile();
    return false;
  }
  return true;
}

// Made under a name that carries the original's number alone, since its
// own is not known before. It keeps that name: a second rename of a file
// just made is what a daemon in user space (fusefat) gets wrong first.
void TReplacement::CreateNamedFile(mode_t mode) {
  const ino_t original = original_ ? original_->st_ino : 0;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = MakeProvisionalName(original);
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

// Exclusive, so that two runs never replace one file at once: the second
// says so and leaves it. A shared lock another program holds (a reader) is
// no replacement of ours, and the run goes on beside it; either lock keeps
// the old content from any cleaner. Where the file system has no locks, the
// checks of the commit are all there is.
void TReplacement::LockOriginal() {
  const int fd = originalFile_.Descriptor();
  if (RetryOnInterrupt([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) return;
  if (errno != EWOULDBLOCK) return;
  if (RetryOnInterrupt([&] { return ::flock(fd, LOCK_SH | LOCK_NB); }) == 0) return;
  if (errno == EWOULDBLOCK) throw std::runtime_error(kBeingChanged);
}

// The mode comes last: a write by a caller without privileges clears the
// set-user-ID bit, and changing the owner may clear both set-ID bits; the
// file capabilities after it, as any write or change of owner removes them.
void TReplacement::Finish(off_t expectedSize) {
  const struct stat written = file_.Stat();
  if (written.st_size != expectedSize) {
    throw std::runtime_error("The new file came out at " + std::to_string(written.st_size) +
                             " bytes instead of " + std::to_string(expectedSize) +
                             ": the file was left as it was");
  }
  if (original_) {
    KeepMode(file_, written, *original_);
    KeepCapabilities(file_, originalCapabilities_);
    // Writing the content changes none of these: where the new file had the
    // original's already, there is nothing to ask.
    if (!newFlags_ || ((*newFlags_ ^ *originalFlags_) & kFlagsAfterContent) != 0) {
      KeepFlags(file_, originalFlags_, kFlagsAfterContent);
    }
  }
  // Every read of the original is done: in user space, it goes before the
  // syncs (see the constructor).
  if (userSpace_) originalFile_ = PosixFile();
}

void TReplacement::KeepTimes(const struct stat& original) { ::KeepTimes(file_, original); }

void TReplacement::GiveHiddenName() {
  if (!temporaryName_.empty()) return;
  bool emptyPathRefused = false;
  const ino_t original = original_ ? original_->st_ino : 0;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = MakeHiddenName(original, newStat_.st_ino);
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
// the name is the same file, the one held; a change to it moves its change
// time, and its modification time and size with it, as far as the clock can
// tell.
void TReplacement::RefuseChangedOriginal() const {
  struct stat named {};
  const bool exists = StatAt(name_, named);
  if (!exists && errno != ENOENT) ThrowOSError(errno);
  const bool unchanged = original_ ? exists && SameVersion(*original_, named) : !exists;
  if (!unchanged) throw std::runtime_error(kChangedMeanwhile);
}

bool TReplacement::StatAt(const std::string& name, struct stat& found) const {
  return RetryOnInterrupt([&] {
           return ::fstatat(folder_.Descriptor(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW);
         }) == 0;
}

void TReplacement::Commit() {
  GiveHiddenName();
  renamed_ = std::move(file_);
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
// disk. What came out under the hidden name is checked to be the original;
// where another program saved or moved the picture in the last moment, its
// file is put back (PutBack). Where the file system cannot swap, the
// original gets a second name first.
void TReplacement::Exchange() {
  if (RetryOnInterrupt([&] {
        return ::renameat2(folder_.Descriptor(), temporaryName_.c_str(), folder_.Descriptor(),
                           name_.c_str(), RENAME_EXCHANGE);
      }) != 0) {
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return LinkAndRename();
    if (errno == ENOENT) throw std::runtime_error(kChangedMeanwhile);
    ThrowOSError(errno);
  }
  PutBack();
  oldCopyName_ = std::exchange(temporaryName_, std::string());
}

// Returns where the exchange brought out the original, as it was read.
// Otherwise it brought out another program's file: a save it made over the
// picture in the last moment. That program's work wins, and ours is what
// goes: its file goes back under the picture's name where that name still
// holds our new file (or nothing), and our new file is removed. Another
// program may save again meanwhile: each step looks again at both names, so
// that the last completed save ends under the picture's name, and an earlier
// one it pushed aside, if any, under a visible name the message gives. No
// file of another program's is left under a hidden name.
void TReplacement::PutBack() {
  constexpr int kAttempts = 16;
  const int fd = folder_.Descriptor();
  int error = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct stat hidden {};
    if (!StatAt(temporaryName_, hidden)) {
      if (errno == ENOENT) break;  // nothing under our name any more
      error = errno;               // a look that failed is tried again
      continue;
    }
    // The original itself: the commit was made, whatever came after it.
    if (SameContent(*original_, hidden)) return;
    struct stat named {};
    const bool picture = StatAt(name_, named);
    if (!picture && errno != ENOENT) {
      error = errno;
      continue;
    }
    error = 0;
    if (SameFile(hidden, newStat_)) {
      Discard();
      throw std::runtime_error(kChangedMeanwhile);
    }
    if (picture && SameFile(named, newStat_)) {
      // Our new file stands under the picture's name: swap once more.
      if (RetryOnInterrupt([&] {
            return ::renameat2(fd, temporaryName_.c_str(), fd, name_.c_str(), RENAME_EXCHANGE);
          }) != 0 &&
          errno != ENOENT) {
        const int failure = errno;
        ThrowOSError(failure,
                     "Changed by another program while the comment was being written, "
                     "and its version could not be put back; it is kept as " +
                         KeepAside());
      }
      continue;
    }
    if (!picture) {
      if (RenameToFreeName(folder_, temporaryName_, name_)) {
        temporaryName_.clear();
        throw std::runtime_error(kChangedMeanwhile);
      }
      continue;
    }
    // The picture's name holds a later save of the other program's: the one
    // we hold is an earlier one, and it stays beside it.
    throw std::runtime_error(
        "Changed by another program while the comment was being written; left as it was, "
        "and an earlier version it saved is kept as " +
        KeepAside());
  }
  if (error != 0) ThrowOSError(error, "Cannot tell what the exchange of names brought out");
  temporaryName_.clear();
  throw std::runtime_error(kChangedMeanwhile);
}

// Moves another program's file from our hidden name to a visible one beside
// the picture, and returns that name; the hidden name where none could be
// taken.
std::string TReplacement::KeepAside() {
  const std::string kept = KeepBeside(folder_, temporaryName_, name_);
  const std::string hidden = std::exchange(temporaryName_, std::string());
  return kept.empty() ? hidden : kept;
}

// A file system in user space may number a second name as another file
// (sshfs without use_ino): there the new file is renamed over the original,
// as a file system without hard links has it.
void TReplacement::LinkAndRename() {
  if (!userSpace_) {
    oldCopyName_ = LinkUnderHiddenName(folder_, name_, original_->st_ino, newStat_.st_ino);
  }
  if (!oldCopyName_.empty()) RefuseChangedLink();
  if (RetryOnInterrupt([&] {
        return ::renameat(folder_.Descriptor(), temporaryName_.c_str(), folder_.Descriptor(),
                          name_.c_str());
      }) != 0) {
    const int error = errno;
    RemoveOldCopyQuietly();
    ThrowOSError(error);
  }
  temporaryName_.clear();
}

// The second name has to be the original's, as it was read. Otherwise it is
// removed (the file keeps the name it had) and this throws.
void TReplacement::RefuseChangedLink() {
  struct stat found {};
  if (StatAt(oldCopyName_, found) && SameContent(*original_, found)) return;
  if (found.st_nlink > 1 && IsOurs(oldCopyName_, found)) {
    RetryOnInterrupt([&] { return ::unlinkat(folder_.Descriptor(), oldCopyName_.c_str(), 0); });
  }
  oldCopyName_.clear();
  throw std::runtime_error(kChangedMeanwhile);
}

// Only the file this replacement put under a hidden name is ever removed.
bool TReplacement::IsOurs(const std::string& name, const struct stat& file) const noexcept {
  struct stat found {};
  return !name.empty() && StatAt(name, found) && SameFile(found, file);
}

// A new file takes a name that nothing holds: a file another program made
// under it meanwhile stays.
void TReplacement::RenameNew() {
  if (!RenameToFreeName(folder_, temporaryName_, name_)) {
    throw std::runtime_error(kChangedMeanwhile);
  }
  temporaryName_.clear();
}

// The commit stands, and the file holds its new content; what failed is its
// way to the disk.
void TReplacement::SyncFolder() {
  if (RetryOnInterrupt([&] { return ::fsync(folder_.Descriptor()); }) == 0) return;
  ThrowOSError(errno,
               "Written, but the folder could not be synced, so the change may not survive a "
               "power cut");
}

// The original is let go after its name: where it was the last, its blocks
// are freed once, on the close, and not inside the unlink. A look or a
// removal that fails is tried once more, as a failure of the disk may pass.
bool TReplacement::RemoveOldCopy() {
  const std::string name = std::exchange(oldCopyName_, std::string());
  int error = 0;
  for (int attempt = 0; original_ && !name.empty() && attempt < 2; ++attempt) {
    struct stat found {};
    if (!StatAt(name, found)) {
      if (errno == ENOENT) break;
      error = errno;
      continue;
    }
    if (!SameFile(found, *original_)) break;  // not ours: it stays
    if (!SameContent(*original_, found)) {
      // A program that held the picture open wrote to it after the
      // exchange: what it wrote stays in sight.
      temporaryName_ = name;
      originalFile_ = PosixFile();
      const std::string kept = KeepAside();
      throw std::runtime_error(
          "Written, but another program wrote to the old content meanwhile; its version is "
          "kept as " +
          kept);
    }
    if (RetryOnInterrupt([&] { return ::unlinkat(folder_.Descriptor(), name.c_str(), 0); }) == 0) {
      originalFile_ = PosixFile();
      return true;
    }
    if (errno == ENOENT) break;
    error = errno;
  }
  originalFile_ = PosixFile();
  if (error == 0) return false;
  ThrowOSError(error, "Written, but the old content is left as " + name +
                          " (the next run in this folder removes it)");
}

void TReplacement::RemoveOldCopyQuietly() noexcept {
  try {
    RemoveOldCopy();
  } catch (const std::exception&) {
    // The next run in the folder removes it.
  }
}

TLeftovers TReplacement::RemoveLeftovers(bool look) const {
  return ::RemoveLeftovers(folder_, look);
}

void TReplacement::Discard() noexcept {
  if (!committed_ && IsOurs(temporaryName_, newStat_)) {
    RetryOnInterrupt([&] { return ::unlinkat(folder_.Descriptor(), temporaryName_.c_str(), 0); });
  }
  if (!committed_) temporaryName_.clear();
}
