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

struct FolderCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The entries of the open folder, or false with errno set.
template <typename Entries>
bool ReadFolder(const PosixFile& folder, Entries& entries) {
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

TFileWalk::TFileWalk(const TOptions& options, std::vector<std::string> paths, bool lookAtFiles)
    : recursive_(options.recursive),
      followLinks_(options.followLinks),
      oneFileSystem_(options.oneFileSystem),
      lookAtFiles_(lookAtFiles || options.followLinks),
      paths_(std::move(paths)) {}

std::optional<TTarget> TFileWalk::Next() {
  std::shared_ptr<const PosixFile> folder;
  return Next(folder);
}

// An interruption stops a long walk too: nothing is done with what it would
// find.
std::optional<TTarget> TFileWalk::Next(std::shared_ptr<const PosixFile>& folder) {
  folder.reset();
  while (!Interrupted()) {
    std::optional<TTarget> target;
    foundIn_.reset();
    if (frames_.empty()) {
      if (nextPath_ == paths_.size()) return std::nullopt;
      target = Named(paths_[nextPath_++]);
    } else if (frames_.back().next == frames_.back().entries.size()) {
      frames_.pop_back();
    } else {
      // Entering a folder adds a frame: the entry is taken out of its own first.
      Frame& frame = frames_.back();
      const Entry entry = std::move(frame.entries[frame.next++]);
      target = FromEntry(frames_.back(), entry);
    }
    if (target) {
      folder = std::move(foundIn_);
      return target;
    }
  }
  return std::nullopt;
}

// A named link is followed, to a folder too. Anything else named, a missing
// path included, goes to the command, which reports what is wrong with it in
// the component's words.
std::optional<TTarget> TFileWalk::Named(const std::string& path) {
  struct stat st {};
  if (!StatOf(AT_FDCWD, path, true, st)) return TTarget(path, "");
  if (!S_ISDIR(st.st_mode)) {
    if (!followLinks_ || taken_.insert({st.st_dev, st.st_ino}).second) return TTarget(path, "");
    return std::nullopt;
  }
  if (recursive_) return Enter(AT_FDCWD, path, path, nullptr);
  return TTarget(path, "Is a folder (-r walks folders)");
}

// Opens the folder `name` of `parent` and lists it for the walk; `chain`
// leads to `parent`, none for a PATH named. A path longer than the system
// takes is reported as such: no other command could reach what lies below
// it. A folder the listing showed that is gone, or no folder any more, when
// it is opened was moved or replaced meanwhile, as it would be later in the
// batch.
std::optional<TTarget> TFileWalk::Enter(int parent, const std::string& name,
                                        const std::string& path, const Chain& chain) {
  if (path.size() >= PATH_MAX) return TTarget(path, std::strerror(ENAMETOOLONG));
  const int follow = !chain || followLinks_ ? 0 : O_NOFOLLOW;
  const int fd = RetryOnInterrupt(
      [&] { return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow); });
  if (fd < 0)
    return TTarget(path, chain && IsMoved(errno) ? kMovedOrReplaced : std::strerror(errno));
  auto folder = std::make_shared<const PosixFile>(fd);
  const struct stat st = folder->Stat();
  if (oneFileSystem_ && chain && st.st_dev != chain->steps.front().device) {
    if (tellPassedOver_) tellPassedOver_(path);
    return std::nullopt;
  }
  std::set<FileId>& seen = followLinks_ ? taken_ : walked_;
  if (!seen.insert({st.st_dev, st.st_ino}).second) return std::nullopt;
  auto inner = std::make_shared<TFolderChain>(chain ? *chain : TFolderChain{path, {}});
  inner->steps.push_back({chain ? name : "", st.st_dev, st.st_ino});
  Frame frame{folder, path, std::move(inner), {}, 0};
  if (!ReadFolder(*folder, frame.entries)) return TTarget(path, std::strerror(errno));
  std::sort(frame.entries.begin(), frame.entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  frames_.push_back(std::move(frame));
  return std::nullopt;
}

// The type readdir gives saves a look at folders and other names; a picture
// is looked at, without following it, for what the batch will check it by,
// where the walk is asked to.
std::optional<TTarget> TFileWalk::FromEntry(const Frame& frame, const Entry& entry) {
  const std::string& name = entry.name;
  unsigned char type = entry.type;
  const bool picture = IsPictureName(name);
  const bool mayBeTaken =
      type == DT_UNKNOWN || type == DT_DIR || type == DT_LNK || (type == DT_REG && picture);
  if (!mayBeTaken) return std::nullopt;
  const std::string path = Join(frame.path, name);
  struct stat st {};
  if (type == DT_UNKNOWN || (type == DT_REG && lookAtFiles_)) {
    // A picture the listing showed that is gone, or no regular file any
    // more, by the time the walk looks at it was moved or replaced since.
    const bool listed = type == DT_REG;
    if (!StatOf(frame.folder->Descriptor(), name, false, st)) {
      return TTarget(path, listed && IsMoved(errno) ? kMovedOrReplaced : std::strerror(errno));
    }
    type = EntryType(st.st_mode);
    if (listed && type != DT_REG) return TTarget(path, kMovedOrReplaced);
  }
  if (type == DT_DIR) {
    // The frame is the last one: it is copied from before the new one comes.
    const int parent = frame.folder->Descriptor();
    const Chain chain = frame.chain;
    return Enter(parent, name, path, chain);
  }
  if (type == DT_LNK) return followLinks_ ? Linked(frame, path, name) : std::nullopt;
  if (type == DT_REG && picture) return File(path, st, &frame, name);
  return std::nullopt;
}

// A link that leads nowhere has nothing to follow.
std::optional<TTarget> TFileWalk::Linked(const Frame& frame, const std::string& path,
                                         const std::string& name) {
  struct stat st {};
  const int parent = frame.folder->Descriptor();
  if (!StatOf(parent, name, true, st)) {
    if (errno != ENOENT) return TTarget(path, std::strerror(errno));
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) {
    const Chain chain = frame.chain;
    return Enter(parent, name, path, chain);
  }
  if (S_ISREG(st.st_mode) && IsPictureName(name)) return File(path, st, nullptr, name);
  return std::nullopt;
}

// Followed links lead anywhere, as asked: such a file is reached again by its
// path. Without them, it is reached along its chain, or in its folder's
// handle; its folder is walked once, and so the file is taken once.
std::optional<TTarget> TFileWalk::File(const std::string& path, const struct stat& st,
                                       const Frame* frame, const std::string& name) {
  if (followLinks_) {
    if (taken_.insert({st.st_dev, st.st_ino}).second) return TTarget(path, "");
    return std::nullopt;
  }
  TTarget target(path);
  target.folder = frame->chain;
  target.name = name;
  target.found = st;
  foundIn_ = frame->folder;
  return target;
}
