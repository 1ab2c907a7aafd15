// What a replaced file keeps of its original: owner and group, mode,
// extended attributes (its ACL among them, and no ACL but its own), inode
// flags and, on request, times. The new file is made in the original's
// folder, so some of these it gets from the folder and not the original: a
// default ACL, inherited flags, the folder's group. Each is set to the
// original's, or the replacement is refused before it takes the name.
#pragma once

#include <linux/fs.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "PosixFile.h"

// The inode flags an owner may set and a replacement keeps (chattr): every
// one a regular file may get from its folder (ext4, btrfs, XFS, F2FS), so
// that the new file gains none from it and loses none of the original's.
// Those that decide where and how the data goes are set while the file is
// empty (btrfs takes no-copy-on-write only on an empty file; a change of
// direct access or of journalling flushes what the file holds); the others
// once it is written, so that the copy itself is not made synchronous.
// Secure deletion, undeletion and no tail merging (+s, +u, +t) ext4 only
// records, and takes on a file with data.
constexpr int kFlagsBeforeContent =
    FS_NOCOW_FL | FS_COMPR_FL | FS_NOCOMP_FL | FS_DAX_FL | FS_JOURNAL_DATA_FL;
constexpr int kFlagsAfterContent =
    FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_SECRM_FL | FS_UNRM_FL | FS_NOTAIL_FL;
constexpr int kKeptFlags = kFlagsBeforeContent | kFlagsAfterContent;

// The kind of file system `fd` is on (statfs's magic); 0 where it does not say.
long FileSystemKind(int fd);
// The same, asked once for each file system (`device`, as fstat gives it).
long FileSystemKind(int fd, dev_t device);
// Whether every file there shows the owner the mount or the server gives it.
bool IsMountOwned(int fd, dev_t device);
// Errors that say the file system lacks an operation, or refuses it outright.
bool IsUnsupported(int error);
// The effective user of this process, asked once, and again in a child.
uid_t CallerUser();
// A file's inode flags; none where its file system has no such flags.
std::optional<int> InodeFlags(int fd);

// Throws, with the cause, where a file made in `folder` could not be given
// `original`'s owner and group.
void CheckOwnerKept(const struct stat& folder, const struct stat& original, bool mountOwned);
// Throws where `fd` is immutable or append-only; `what` names it. Returns
// its flags, where its file system has them.
std::optional<int> RefuseProtected(int fd, const char* what);

// Each gives `file`, made as `made`, what `original` has.
void KeepOwner(const PosixFile& file, const struct stat& made, const struct stat& original);
void DropInheritedAcl(const PosixFile& file);
// Copies every attribute but the file capabilities (security.capability),
// which the kernel removes from a file on every write and change of owner:
// those it returns, for KeepCapabilities once the content is written.
std::optional<std::string> CopyExtendedAttributes(const PosixFile& original, const PosixFile& file);
void KeepCapabilities(const PosixFile& file, const std::optional<std::string>& capabilities);
// Gives `file` the original's flags among `which`, and takes from it at once
// every kept flag the original lacks (those it had from its folder).
// Returns the file's flags where it had the wanted ones already, as read;
// none where they were changed, or not read.
std::optional<int> KeepFlags(const PosixFile& file, std::optional<int> originalFlags, int which);
// `now` is the file's status once its content is written: where it shows the
// original's mode already, nothing is asked of the system.
void KeepMode(const PosixFile& file, const struct stat& now, const struct stat& original);
void KeepTimes(const PosixFile& file, const struct stat& original);
