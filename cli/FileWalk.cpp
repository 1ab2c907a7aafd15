#include "FileWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "Interruption.h"
#include "JPGComment.h"
#include "PosixFile.h"

namespace {

constexpr const char* kPictureExtensions[] = {".jpg", ".jpeg"};

bool EndsWithIgnoringCase(const std::string& name, const std::string& suffix) {
  if (name.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), name.end() - suffix.size(), [](char a, char b) {
    // Only ASCII letters fold: the other bytes of a name may be anything.
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

bool IsPictureName(const std::string& name) {
  return std::any_of(std::begin(kPictureExtensions), std::end(kPictureExtensions),
                     [&](const char* extension) { return EndsWithIgnoringCase(name, extension); });
}

std::string Join(const std::string& folder, const std::string& name) {
  return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Through a link when `follow`; false, with errno set, when the path cannot be reached.
bool StatOf(int folder, const std::string& name, bool follow, struct stat& st) {
  return RetryOnInterrupt([&] {
           return ::fstatat(folder, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
         }) == 0;
}

unsigned char EntryType(mode_t mode) {
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISLNK(mode)) return DT_LNK;
  if (S_ISREG(mode)) return DT_REG;
  return DT_UNKNOWN;  // anything else is passed over
}

struct Entry {
  std::string name;
  unsigned char type;  // as readdir gives it; DT_UNKNOWN where the file system does not say
};

struct FolderCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The entries of the open folder, or false with errno set.
bool ReadFolder(const PosixFile& folder, std::vector<Entry>& entries) {
  const int fd = RetryOnInterrupt([&] { return ::fcntl(folder.Descriptor(), F_DUPFD_CLOEXEC, 0); });
  if (fd < 0) return false;
  std::unique_ptr<DIR, FolderCloser> dir(::fdopendir(fd));
  if (!dir) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return false;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) return errno == 0;
    const std::string name = entry->d_name;
    if (name != "." && name != "..") entries.push_back({name, entry->d_type});
  }
}

bool IsMoved(int error) { return error == ENOENT || error == ELOOP || error == ENOTDIR; }

}  // namespace

std::vector<TTarget> TFileWalk::Collect(const std::vector<std::string>& paths) {
  targets_.clear();
  passedOver_.clear();
  taken_.clear();
  walked_.clear();
  for (const std::string& path : paths) AddNamed(path);
  return std::move(targets_);
}

// A named link is followed, to a folder too. Anything else named, a missing
// path included, goes to the command, which reports what is wrong with it in
// the component's words.
void TFileWalk::AddNamed(const std::string& path) {
  struct stat st {};
  if (!StatOf(AT_FDCWD, path, true, st)) {
    targets_.push_back({path, ""});
  } else if (!S_ISDIR(st.st_mode)) {
    if (!followLinks_ || taken_.insert({st.st_dev, st.st_ino}).second) {
      targets_.push_back({path, ""});
    }
  } else if (recursive_) {
    Enter(AT_FDCWD, path, path, nullptr);
  } else {
    targets_.push_back({path, "Is a folder (-r walks folders)"});
  }
}

// Opens the folder `name` of `parent` and walks it; `chain` leads to
// `parent`, none for a PATH named. A path longer than the system takes is
// reported as such: no other command could reach what lies below it. A
// folder the listing showed that is gone, or no folder any more, when it is
// opened was moved or replaced meanwhile, as it would be later in the batch.
void TFileWalk::Enter(int parent, const std::string& name, const std::string& path,
                      const Chain& chain) {
  if (path.size() >= PATH_MAX) {
    targets_.push_back({path, std::strerror(ENAMETOOLONG)});
    return;
  }
  const int follow = !chain || followLinks_ ? 0 : O_NOFOLLOW;
  const int fd = RetryOnInterrupt(
      [&] { return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow); });
  if (fd < 0) {
    targets_.push_back({path, chain && IsMoved(errno) ? kMovedOrReplaced : std::strerror(errno)});
    return;
  }
  const PosixFile folder(fd);
  const struct stat st = folder.Stat();
  if (oneFileSystem_ && chain && st.st_dev != chain->steps.front().device) {
    passedOver_.push_back(path);
    return;
  }
  if (followLinks_ && !taken_.insert({st.st_dev, st.st_ino}).second) return;
  auto inner = std::make_shared<TFolderChain>(chain ? *chain : TFolderChain{path, {}});
  inner->steps.push_back({chain ? name : "", st.st_dev, st.st_ino});
  Walk(folder, path, inner);
}

// An interruption stops a long walk too: nothing is done with what it found.
void TFileWalk::Walk(const PosixFile& folder, const std::string& path, const Chain& chain) {
  if (Interrupted()) return;
  std::vector<Entry> entries;
  if (!ReadFolder(folder, entries)) {
    targets_.push_back({path, std::strerror(errno)});
    return;
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (const Entry& entry : entries) AddEntry(folder, path, chain, entry.name, entry.type);
}

// The type readdir gives saves a look at folders and other names; a picture
// is looked at, without following it, for what the batch will check it by.
void TFileWalk::AddEntry(const PosixFile& folder, const std::string& folderPath, const Chain& chain,
                         const std::string& name, unsigned char type) {
  const bool picture = IsPictureName(name);
  const bool mayBeTaken =
      type == DT_UNKNOWN || type == DT_DIR || type == DT_LNK || (type == DT_REG && picture);
  if (!mayBeTaken) return;
  const std::string path = Join(folderPath, name);
  struct stat st {};
  if (type == DT_UNKNOWN || type == DT_REG) {
    if (!StatOf(folder.Descriptor(), name, false, st)) {
      targets_.push_back({path, std::strerror(errno)});
      return;
    }
    type = EntryType(st.st_mode);
  }
  if (type == DT_DIR) {
    Enter(folder.Descriptor(), name, path, chain);
  } else if (type == DT_LNK) {
    if (followLinks_) AddLinked(folder, path, chain, name);
  } else if (type == DT_REG && picture) {
    AddFile(path, st, chain, name);
  }
}

// A link that leads nowhere has nothing to follow.
void TFileWalk::AddLinked(const PosixFile& folder, const std::string& path, const Chain& chain,
                          const std::string& name) {
  struct stat st {};
  if (!StatOf(folder.Descriptor(), name, true, st)) {
    if (errno != ENOENT) targets_.push_back({path, std::strerror(errno)});
  } else if (S_ISDIR(st.st_mode)) {
    Enter(folder.Descriptor(), name, path, chain);
  } else if (S_ISREG(st.st_mode) && IsPictureName(name)) {
    AddFile(path, st, chain, name);
  }
}

// Followed links lead anywhere, as asked: such a file is reached again by its
// path. Without them, it is reached along its chain.
void TFileWalk::AddFile(const std::string& path, const struct stat& st, const Chain& chain,
                        const std::string& name) {
  if (followLinks_) {
    if (taken_.insert({st.st_dev, st.st_ino}).second) targets_.push_back({path, ""});
    return;
  }
  const TFolderStep& folder = chain->steps.back();
  if (walked_.insert({folder.device, folder.inode, name}).second) {
    TTarget& target = targets_.emplace_back(path);
    target.folder = chain;
    target.name = name;
    target.found = st;
  }
}
