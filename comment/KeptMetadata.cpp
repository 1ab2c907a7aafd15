#include "KeptMetadata.h"

#include <linux/capability.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr mode_t kPermissionBits = 07777;
constexpr char kCapabilities[] = "security.capability";

// Kinds of file system whose files all show the owner the mount gives them,
// or the server's account: a new file there gets what the original shows.
constexpr long kNtfsMagic = 0x5346544e;
constexpr long kNtfs3Magic = 0x7366746e;
constexpr long kMountOwned[] = {FUSE_SUPER_MAGIC, MSDOS_SUPER_MAGIC, EXFAT_SUPER_MAGIC,
                                kNtfsMagic,       kNtfs3Magic,       CIFS_SUPER_MAGIC,
                                SMB2_SUPER_MAGIC};

constexpr char kOtherOwner[] = "Cannot keep the file's owner: it belongs to another user";
constexpr char kOtherGroup[] = "Cannot keep the file's group: you are not a member of it";

// Who this process is, asked once: a batch asks for every file, and the
// answers do not change while it runs. A child of a fork (a test that drops
// its privileges) asks anew.
struct Caller {
  uid_t user;
  gid_t group;
  std::vector<gid_t> groups;
  bool mayChangeOwners;
};

std::mutex callerMutex;
std::optional<Caller> caller;
std::mutex kindsMutex;
std::map<dev_t, long> kinds;  // each file system's kind, by its device

void ForgetAfterFork() {
  caller.reset();
  kinds.clear();
}

bool AskMayChangeOwners() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
  return (data[CAP_TO_INDEX(CAP_CHOWN)].effective & CAP_TO_MASK(CAP_CHOWN)) != 0;
}

const Caller& TheCaller() {
  static const bool registered = ::pthread_atfork(nullptr, nullptr, ForgetAfterFork) == 0;
  (void)registered;
  std::lock_guard<std::mutex> lock(callerMutex);
  if (!caller) {
    Caller asked{::geteuid(), ::getegid(), {}, AskMayChangeOwners()};
    const int count = ::getgroups(0, nullptr);
    asked.groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    const int got = ::getgroups(count, asked.groups.data());
    asked.groups.resize(static_cast<std::size_t>(std::max(got, 0)));
    caller = std::move(asked);
  }
  return *caller;
}

// The new file is made in the folder, so it is the caller's, in the
// folder's group where the folder hands its group down, else the caller's.
// Where owners are the mount's, it shows what every file there shows.
std::pair<uid_t, gid_t> OwnerOfNewFile(const struct stat& folder, const struct stat& original,
                                       bool mountOwned) {
  if (mountOwned && folder.st_uid == original.st_uid && folder.st_gid == original.st_gid) {
    return {original.st_uid, original.st_gid};
  }
  return {TheCaller().user, (folder.st_mode & S_ISGID) ? folder.st_gid : TheCaller().group};
}

bool MayChangeOwners() { return TheCaller().mayChangeOwners; }

bool InGroup(gid_t group) {
  const Caller& asked = TheCaller();
  return group == asked.group ||
         std::find(asked.groups.begin(), asked.groups.end(), group) != asked.groups.end();
}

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

uid_t CallerUser() { return TheCaller().user; }

// A rename gives the file the new file's owner: a caller who could not give
// it the original's would take another user's picture over, or move it to
// their own group, where its set-group-ID bit would then apply. Found before
// anything is written, by the rules a change of owner follows; only a real
// change is refused.
void CheckOwnerKept(const struct stat& folder, const struct stat& original, bool mountOwned) {
  const auto [owner, group] = OwnerOfNewFile(folder, original, mountOwned);
  if ((owner == original.st_uid && group == original.st_gid) || MayChangeOwners()) return;
  if (owner != original.st_uid) throw std::runtime_error(kOtherOwner);
  if (!InGroup(original.st_gid)) throw std::runtime_error(kOtherGroup);
}

long FileSystemKind(int fd) {
  struct statfs st {};
  return RetryOnInterrupt([&] { return ::fstatfs(fd, &st); }) == 0 ? static_cast<long>(st.f_type)
                                                                    : 0;
}

long FileSystemKind(int fd, dev_t device) {
  {
    std::lock_guard<std::mutex> lock(kindsMutex);
    const auto known = kinds.find(device);
    if (known != kinds.end()) return known->second;
  }
  const long kind = FileSystemKind(fd);
  if (kind == 0) return kind;  // not known: asked again next time
  std::lock_guard<std::mutex> lock(kindsMutex);
  kinds[device] = kind;
  return kind;
}

bool IsMountOwned(int fd, dev_t device) {
  const long kind = FileSystemKind(fd, device);
  return std::find(std::begin(kMountOwned), std::end(kMountOwned), kind) != std::end(kMountOwned);
}

// Errors that say the file system lacks an operation, or refuses it outright.
bool IsUnsupported(int error) {
  return error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP || error == ENOTTY ||
         error == EINVAL || error == EPERM;
}

// A file's inode flags; none where its file system has no such flags.
std::optional<int> InodeFlags(int fd) {
  int flags = 0;
  if (RetryOnInterrupt([&] { return ::ioctl(fd, FS_IOC_GETFLAGS, &flags); }) == 0) return flags;
  if (IsUnsupported(errno) || errno == EBADF) return std::nullopt;  // EBADF: a folder held as a place
  ThrowOSError(errno);
}

// Flags that keep a file, or the names in a folder, as they are: no
// permission overrides them.
std::optional<int> RefuseProtected(int fd, const char* what) {
  const std::optional<int> flags = InodeFlags(fd);
  if (!flags) return flags;
  if (*flags & FS_IMMUTABLE_FL) ThrowOSErrorBecause(EPERM, std::string(what) + " is immutable (chattr +i)");
  if (*flags & FS_APPEND_FL) ThrowOSErrorBecause(EPERM, std::string(what) + " is append-only (chattr +a)");
  return flags;
}

// The kernel gives a file made in a folder with a default ACL that ACL as
// its own. A replacement carries the original's ACL, or none: a file made
// private is never opened to others by the folder it is rewritten in. Where
// the removal is refused (a file system whose files all belong to the
// mount), the file may have none to remove. A look comes first: it costs
// less than a removal, which changes the file even where there is nothing
// to remove.
void DropInheritedAcl(const PosixFile& file) {
  constexpr char kAcl[] = "system.posix_acl_access";
  if (RetryOnInterrupt([&] { return ::fgetxattr(file.Descriptor(), kAcl, nullptr, 0); }) < 0 &&
      (errno == ENODATA || errno == EOPNOTSUPP)) {
    return;
  }
  if (RetryOnInterrupt([&] { return ::fremovexattr(file.Descriptor(), kAcl); }) == 0 ||
      errno == ENODATA || errno == EOPNOTSUPP) {
    return;
  }
  const int error = errno;
  if (RetryOnInterrupt([&] { return ::fgetxattr(file.Descriptor(), kAcl, nullptr, 0); }) < 0 &&
      (errno == ENODATA || errno == EOPNOTSUPP)) {
    return;
  }
  ThrowOSError(error);
}

// The check above refuses what the rules forbid; what the system refuses
// all the same (an owner unknown to a user namespace, a file system without
// owners of its own) gets the same words. Where the new file shows the
// original's owner already, nothing is asked of the system.
void KeepOwner(const PosixFile& file, const struct stat& made, const struct stat& original) {
  const uid_t owner = original.st_uid;
  const gid_t group = original.st_gid;
  if (made.st_uid == owner && made.st_gid == group) return;
  if (RetryOnInterrupt([&] { return ::fchown(file.Descriptor(), owner, group); }) == 0) return;
  if (errno != EPERM && errno != EINVAL && errno != ENOSYS) ThrowOSError(errno);
  throw std::runtime_error(made.st_uid != owner ? kOtherOwner : kOtherGroup);
}

std::optional<std::string> CopyExtendedAttributes(const PosixFile& original,
                                                  const PosixFile& file) {
  const std::vector<char> names = AttributeNames(original.Descriptor());
  std::optional<std::string> capabilities;
  std::string value;
  for (auto at = names.begin(); at < names.end();) {
    const std::string name(&*at);
    at += static_cast<std::ptrdiff_t>(name.size() + 1);
    if (!AttributeValue(original.Descriptor(), name, value)) continue;
    if (name == kCapabilities) {
      capabilities = value;
      continue;
    }
    if (RetryOnInterrupt([&] {
          return ::fsetxattr(file.Descriptor(), name.c_str(), value.data(), value.size(), 0);
        }) == 0 ||
        MayBeLeftBehind(name, errno)) {
      continue;
    }
    ThrowOSError(errno, "Cannot keep the file's attribute " + name);
  }
  return capabilities;
}

// Set once the content, owner and mode are: a write, a truncation and a
// change of owner remove them (a change of mode does not). Only a caller
// with CAP_SETFCAP may set them; another one's replacement goes without,
// as the kernel takes them from the file on that caller's write in place.
void KeepCapabilities(const PosixFile& file, const std::optional<std::string>& capabilities) {
  if (!capabilities) return;
  if (RetryOnInterrupt([&] {
        return ::fsetxattr(file.Descriptor(), kCapabilities, capabilities->data(),
                           capabilities->size(), 0);
      }) == 0 ||
      MayBeLeftBehind(kCapabilities, errno)) {
    return;
  }
  ThrowOSError(errno, std::string("Cannot keep the file's attribute ") + kCapabilities);
}

// The new file may have flags of its own from its folder: of those kept, it
// ends with the original's alone. Where the file system cannot set one, the
// new file may have it already.
//
// Data journalling (+j) only a caller with CAP_SYS_RESOURCE may change, which
// root in a container often lacks. Where the file is refused the original's,
// it keeps the folder's: a picture is no less whole for being journalled or
// not, and refusing would keep a user from changing a picture at all in a
// folder where the journalling was changed since it was made.
std::optional<int> KeepFlags(const PosixFile& file, std::optional<int> originalFlags, int which) {
  if (!originalFlags) return std::nullopt;
  const std::optional<int> read = InodeFlags(file.Descriptor());
  const int have = read.value_or(0);
  int settled = which | (kKeptFlags & ~*originalFlags);
  const auto wanted = [&] { return (have & ~settled) | (*originalFlags & settled); };
  int flags = wanted();
  if (flags == have) return read;
  if (RetryOnInterrupt([&] { return ::ioctl(file.Descriptor(), FS_IOC_SETFLAGS, &flags); }) == 0) {
    return std::nullopt;
  }
  int error = errno;
  if (error == EPERM && ((flags ^ have) & FS_JOURNAL_DATA_FL)) {
    settled &= ~FS_JOURNAL_DATA_FL;
    flags = wanted();
    if (flags == have || RetryOnInterrupt([&] {
                           return ::ioctl(file.Descriptor(), FS_IOC_SETFLAGS, &flags);
                         }) == 0) {
      return std::nullopt;
    }
    error = errno;
  }
  const std::optional<int> after = InodeFlags(file.Descriptor());
  if (after && (*after & settled) == (*originalFlags & settled)) return std::nullopt;
  ThrowOSError(error, "Cannot keep the file's flags (chattr)");
}

// Where the file system cannot change a mode, the new file may have it already.
void KeepMode(const PosixFile& file, const struct stat& now, const struct stat& original) {
  if ((now.st_mode & kPermissionBits) == (original.st_mode & kPermissionBits)) return;
  if (RetryOnInterrupt([&] {
        return ::fchmod(file.Descriptor(), original.st_mode & kPermissionBits);
      }) == 0) {
    return;
  }
  const int error = errno;
  if (!IsUnsupported(error) ||
      (file.Stat().st_mode & kPermissionBits) != (original.st_mode & kPermissionBits)) {
    ThrowOSError(error, "Cannot keep the file's mode");
  }
}

void KeepTimes(const PosixFile& file, const struct stat& original) {
  const timespec times[] = {original.st_atim, original.st_mtim};
  if (RetryOnInterrupt([&] { return ::futimens(file.Descriptor(), times); }) != 0) {
    ThrowOSError(errno, "Cannot keep the file's times");
  }
}
