#include "Replacement.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

// Hidden, and never ending in a picture's extension, so that no file list
// takes a file left by a crash for a picture.
constexpr char kTemporaryPrefix[] = ".~tmppig.";
constexpr int kSuffixLength = 6;
constexpr int kNameAttempts = 100;
// A new file is private until it takes the original's mode; a file made
// anew gets what the umask leaves of this.
constexpr mode_t kPrivateMode = 0600;
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kPermissionBits = 07777;

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Names are created exclusively and never followed, so guessing one gains an
// attacker nothing; they only need to rarely collide.
std::string TemporaryName() {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::minstd_rand random(static_cast<unsigned>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^ ::getpid()));
  std::uniform_int_distribution<std::size_t> letter(0, sizeof kLetters - 2);
  std::string name = kTemporaryPrefix;
  for (int i = 0; i < kSuffixLength; ++i) name += kLetters[letter(random)];
  return name;
}

constexpr char kOtherOwner[] = "Cannot keep the file's owner: it belongs to another user";
constexpr char kOtherGroup[] = "Cannot keep the file's group: you are not a member of it";

// The new file is made in the folder, so it is the caller's, in the
// folder's group where the folder hands its group down, else the caller's.
std::pair<uid_t, gid_t> OwnerOfNewFile(const struct stat& folder) {
  return {::geteuid(), (folder.st_mode & S_ISGID) ? folder.st_gid : ::getegid()};
}

bool MayChangeOwners() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
  return (data[CAP_TO_INDEX(CAP_CHOWN)].effective & CAP_TO_MASK(CAP_CHOWN)) != 0;
}

bool InGroup(gid_t group) {
  if (group == ::getegid()) return true;
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(count, 0)));
  const int got = ::getgroups(count, groups.data());
  return std::find(groups.begin(), groups.begin() + std::max(got, 0), group) !=
         groups.begin() + std::max(got, 0);
}

// A rename gives the file the new file's owner: a caller who could not give
// it the original's would take another user's picture over, or move it to
// their own group, where its set-group-ID bit would then apply. Found before
// anything is written, by the rules a change of owner follows.
void CheckOwnerKept(const struct stat& folder, const struct stat& original) {
  const auto [owner, group] = OwnerOfNewFile(folder);
  if ((owner == original.st_uid && group == original.st_gid) || MayChangeOwners()) return;
  if (owner != original.st_uid) throw std::runtime_error(kOtherOwner);
  if (!InGroup(original.st_gid)) throw std::runtime_error(kOtherGroup);
}

// The new file is made in the folder `name` of `at`: the same refusal the
// making would meet.
void CheckFolderWritable(int at, const char* name) {
  if (RetryOnInterrupt([&] { return ::faccessat(at, name, W_OK | X_OK, AT_EACCESS); }) != 0) {
    ThrowOSError(errno);
  }
}

void CheckFolderWritable(const PosixFile& folder) { CheckFolderWritable(folder.Descriptor(), "."); }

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

// The kernel gives a file made in a folder with a default ACL that ACL as
// its own. A replacement carries the original's ACL, or none: a file made
// private is never opened to others by the folder it is rewritten in.
void DropInheritedAcl(const PosixFile& file) {
  if (RetryOnInterrupt(
          [&] { return ::fremovexattr(file.Descriptor(), "system.posix_acl_access"); }) != 0 &&
      errno != ENODATA && errno != EOPNOTSUPP) {
    ThrowOSError(errno);
  }
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool SameVersion(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         SameTime(a.st_mtim, b.st_mtim) && SameTime(a.st_ctim, b.st_ctim);
}

std::string ProcessFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Attributes that a caller without privileges may not set are the system's
// business; every other attribute, an ACL above all, has to come along.
bool MayBeLeftBehind(const std::string& name, int error) {
  const bool systemOwned = StartsWith(name, "security.") || StartsWith(name, "trusted.");
  return systemOwned && (error == EPERM || error == EACCES || error == ENOTSUP);
}

std::vector<char> AttributeNames(int fd) {
  for (;;) {
    const ssize_t size = RetryOnInterrupt([&] { return ::flistxattr(fd, nullptr, 0); });
    if (size < 0 && errno == ENOTSUP) return {};
    if (size < 0) ThrowOSError(errno);
    if (size == 0) return {};
    std::vector<char> names(static_cast<std::size_t>(size));
    const ssize_t got =
        RetryOnInterrupt([&] { return ::flistxattr(fd, names.data(), names.size()); });
    if (got >= 0) return std::vector<char>(names.begin(), names.begin() + got);
    if (errno != ERANGE) ThrowOSError(errno);  // ERANGE: it grew meanwhile
  }
}

// False when the attribute went away since it was listed.
bool AttributeValue(int fd, const std::string& name, std::string& value) {
  for (;;) {
    const ssize_t size =
        RetryOnInterrupt([&] { return ::fgetxattr(fd, name.c_str(), nullptr, 0); });
    if (size < 0 && errno == ENODATA) return false;
    if (size < 0) ThrowOSError(errno);
    value.resize(static_cast<std::size_t>(size));
    if (size == 0) return true;
    const ssize_t got =
        RetryOnInterrupt([&] { return ::fgetxattr(fd, name.c_str(), value.data(), value.size()); });
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno == ENODATA) return false;
    if (errno != ERANGE) ThrowOSError(errno);
  }
}

}  // namespace

TReplacement::TReplacement(const std::string& path, const PosixFile& original)
    : TReplacement(OpenFolder(SplitPath(path).first), SplitPath(path).second, original) {}

TReplacement::TReplacement(PosixFile folder, const std::string& name, const PosixFile& original)
    : TReplacement(std::move(folder), name, std::optional<struct stat>(original.Stat())) {
  originalFile_ = original.Duplicate();
  KeepOwner();
  CopyExtendedAttributes(original);
}

TReplacement TReplacement::Create(const std::string& path) {
  const auto [folder, name] = SplitPath(path);
  return TReplacement(OpenFolder(folder), name, std::nullopt);
}

void TReplacement::CheckReplaceable(const std::string& path, const struct stat& original) {
  const std::string folder = SplitPath(path).first;
  struct stat folderStat {};
  if (RetryOnInterrupt([&] { return ::stat(folder.c_str(), &folderStat); }) != 0) {
    ThrowOSError(errno);
  }
  CheckFolderWritable(AT_FDCWD, folder.c_str());
  CheckOwnerKept(folderStat, original);
}

void TReplacement::CheckReplaceable(const PosixFile& folder, const struct stat& original) {
  CheckFolderWritable(folder);
  CheckOwnerKept(folder.Stat(), original);
}

// The folder is open before anything is written, so that nothing after the
// rename can fail for want of it.
TReplacement::TReplacement(PosixFile folder, std::string name, std::optional<struct stat> original)
    : folder_(std::move(folder)), name_(std::move(name)), original_(original) {
  folderSyncable_ = !IsPlaceOnly(folder_);
  folderStat_ = folder_.Stat();
  if (original_) {
    CheckFolderWritable(folder_);
    CheckOwnerKept(folderStat_, *original_);
  }
  CreateNewFile(original_ ? kPrivateMode : kNewFileMode);
  if (original_) DropInheritedAcl(file_);
}

TReplacement::TReplacement(TReplacement&& other) noexcept
    : folder_(std::move(other.folder_)),
      folderSyncable_(other.folderSyncable_),
      folderStat_(other.folderStat_),
      name_(std::move(other.name_)),
      original_(other.original_),
      originalFile_(std::move(other.originalFile_)),
      file_(std::move(other.file_)),
      renamed_(std::move(other.renamed_)),
      temporaryName_(std::exchange(other.temporaryName_, std::string())),
      committed_(other.committed_) {}

TReplacement::~TReplacement() { Discard(); }

// An unnamed file leaves nothing behind when the process dies before the
// commit; where the file system has none, a hidden named file stands in.
void TReplacement::CreateNewFile(mode_t mode) {
  if (!CreateUnnamedFile(mode)) CreateNamedFile(mode);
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
    std::string name = TemporaryName();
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

// The check above refuses what the rules forbid; what the system refuses
// all the same (an owner unknown to a user namespace) gets the same words.
void TReplacement::KeepOwner() {
  const struct stat created = file_.Stat();
  const uid_t owner = original_->st_uid;
  const gid_t group = original_->st_gid;
  if (created.st_uid == owner && created.st_gid == group) return;
  if (RetryOnInterrupt([&] { return ::fchown(file_.Descriptor(), owner, group); }) == 0) return;
  if (errno != EPERM && errno != EINVAL) ThrowOSError(errno);
  throw std::runtime_error(created.st_uid != owner ? kOtherOwner : kOtherGroup);
}

void TReplacement::CopyExtendedAttributes(const PosixFile& original) {
  const std::vector<char> names = AttributeNames(original.Descriptor());
  std::string value;
  for (auto at = names.begin(); at < names.end();) {
    const std::string name(&*at);
    at += static_cast<std::ptrdiff_t>(name.size() + 1);
    if (!AttributeValue(original.Descriptor(), name, value)) continue;
    if (RetryOnInterrupt([&] {
          return ::fsetxattr(file_.Descriptor(), name.c_str(), value.data(), value.size(), 0);
        }) == 0 ||
        MayBeLeftBehind(name, errno)) {
      continue;
    }
    ThrowOSError(errno, "Cannot keep the file's attribute " + name);
  }
}

// The mode comes last: a write by a caller without privileges clears the
// set-user-ID bit, and changing the owner may clear both set-ID bits.
void TReplacement::Finish(off_t expectedSize) {
  if (original_ && RetryOnInterrupt([&] {
                     return ::fchmod(file_.Descriptor(), original_->st_mode & kPermissionBits);
                   }) != 0) {
    ThrowOSError(errno);
  }
  const off_t size = file_.Stat().st_size;
  if (size != expectedSize) {
    throw std::runtime_error("The new file came out at " + std::to_string(size) +
                             " bytes instead of " + std::to_string(expectedSize) +
                             ": the file was left as it was");
  }
}

void TReplacement::KeepTimes(const struct stat& original) {
  const timespec times[] = {original.st_atim, original.st_mtim};
  if (RetryOnInterrupt([&] { return ::futimens(file_.Descriptor(), times); }) != 0) {
    ThrowOSError(errno);
  }
}

void TReplacement::GiveName() {
  bool emptyPathRefused = false;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = TemporaryName();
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
  const bool unchanged = original_ ? exists && SameVersion(*original_, named) &&
                                         SameVersion(*original_, originalFile_.Stat())
                                   : !exists;
  if (!unchanged) {
    throw std::runtime_error(
        "Changed by another program while the comment was being written; left as it was");
  }
}

void TReplacement::Commit() {
  if (temporaryName_.empty()) GiveName();
  renamed_ = file_.Duplicate();
  file_.Close();
  RefuseChangedOriginal();
  originalFile_.Close();
  if (RetryOnInterrupt([&] {
        return ::renameat(folder_.Descriptor(), temporaryName_.c_str(), folder_.Descriptor(),
                          name_.c_str());
      }) != 0) {
    ThrowOSError(errno);
  }
  committed_ = true;
  temporaryName_.clear();
}

void TReplacement::SyncFolder() noexcept {
  SyncRenamedFile();
  if (folderSyncable_) RetryOnInterrupt([&] { return ::fsync(folder_.Descriptor()); });
}

void TReplacement::SyncRenamedFile() noexcept {
  if (renamed_.IsOpen()) RetryOnInterrupt([&] { return ::fsync(renamed_.Descriptor()); });
  renamed_ = PosixFile();
}

void TReplacement::Discard() noexcept {
  if (!committed_ && !temporaryName_.empty() && folder_.IsOpen()) {
    RetryOnInterrupt([&] { return ::unlinkat(folder_.Descriptor(), temporaryName_.c_str(), 0); });
  }
}
