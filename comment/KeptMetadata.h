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

#include "PosixFile.h"

// The inode flags an owner may set and a replacement keeps (chattr). Those
// that decide where and how the data goes are set while the file is empty (a
// file system may refuse no-copy-on-write on a file with data); the others
// once it is written, so that the copy itself is not made synchronous.
constexpr int kFlagsBeforeContent = FS_NOCOW_FL | FS_COMPR_FL | FS_NOCOMP_FL;
constexpr int kFlagsAfterContent = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL;

// The kind of file system `fd` is on (statfs's magic); 0 where it does not say.
long FileSystemKind(int fd);
// Whether every file there shows the owner the mount or the server gives it.
bool IsMountOwned(int fd);
// Errors that say the file system lacks an operation, or refuses it outright.
bool IsUnsupported(int error);
// A file's inode flags; none where its file system has no such flags.
std::optional<int> InodeFlags(int fd);

// Throws, with the cause, where a file made in `folder` could not be given
// `original`'s owner and group.
void CheckOwnerKept(const struct stat& folder, const struct stat& original, bool mountOwned);
// Throws where `fd` is immutable or append-only; `what` names it.
void RefuseProtected(int fd, const char* what);

// Each gives `file`, made as `made`, what `original` has.
void KeepOwner(const PosixFile& file, const struct stat& made, const struct stat& original);
void DropInheritedAcl(const PosixFile& file);
void CopyExtendedAttributes(const PosixFile& original, const PosixFile& file);
void KeepFlags(const PosixFile& file, std::optional<int> originalFlags, int which);
void KeepMode(const PosixFile& file, const struct stat& original);
void KeepTimes(const PosixFile& file, const struct stat& original);
