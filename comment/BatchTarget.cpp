#include "BatchTarget.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "JPGComment.h"

namespace {

// EInOutError's code for a name that holds nothing.
constexpr int kFileNotFoundCode = 2;

bool IsMoved(int error) { return error == ENOENT || error == ELOOP || error == ENOTDIR; }

[[noreturn]] void ThrowMoved() { throw std::runtime_error(kMovedOrReplaced); }

bool SameId(const struct stat& st, dev_t device, ino_t inode) {
  return st.st_dev == device && st.st_ino == inode;
}

// A folder only passed through is opened as a place; the file's own folder
// is read too, so that its renames can be synced, where the caller may.
int OpenStep(int parent, const char* name, bool last, int follow) {
  const int flags = O_DIRECTORY | O_CLOEXEC | follow;
  int fd =
      RetryOnInterrupt([&] { return ::openat(parent, name, flags | (last ? O_RDONLY : O_PATH)); });
  if (fd < 0 && last && errno == EACCES) {
    fd = RetryOnInterrupt([&] { return ::openat(parent, name, flags | O_PATH); });
  }
  return fd;
}

}  // namespace

const char kMovedOrReplaced[] = "Moved or replaced while the batch ran; left as it was";

PosixFile ReopenFolder(const TFolderChain& chain) {
  PosixFile folder;
  for (std::size_t i = 0; i < chain.steps.size(); ++i) {
    const TFolderStep& step = chain.steps[i];
    const bool named = i == 0;  // followed as named, through a link too
    const int fd = OpenStep(named ? AT_FDCWD : folder.Descriptor(),
                            named ? chain.root.c_str() : step.name.c_str(),
                            i + 1 == chain.steps.size(), named ? 0 : O_NOFOLLOW);
    if (fd < 0 && IsMoved(errno)) ThrowMoved();
    if (fd < 0) ThrowOSError(errno);
    folder = PosixFile(fd);
    if (!SameId(folder.Stat(), step.device, step.inode)) ThrowMoved();
  }
  return folder;
}

// A name that holds a link, a folder or nothing any more was moved or
// replaced.
PosixFile ReopenFile(const PosixFile& folder, const TTarget& target,
                     const std::set<std::pair<dev_t, ino_t>>& replaced, struct stat* opened) {
  PosixFile file;
  struct stat now {};
  try {
    file = PosixFile::OpenRegularUntouchedIn(folder.Descriptor(), target.name, now);
  } catch (const EInOutError& error) {
    if (error.ErrorCode == kFileNotFoundCode || error.ErrorCode == ELOOP) ThrowMoved();
    throw;
  } catch (const std::invalid_argument&) {
    ThrowMoved();
  }
  const struct stat& found = target.found;
  if (!SameId(now, found.st_dev, found.st_ino) &&
      replaced.count({found.st_dev, found.st_ino}) == 0) {
    ThrowMoved();
  }
  if (opened) *opened = now;
  return file;
}

std::optional<TTarget> TTargetList::Next() {
  if (next_ == targets_.size()) return std::nullopt;
  return std::move(targets_[next_++]);
}
