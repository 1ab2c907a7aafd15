#include "FileWalk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "Interruption.h"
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
bool StatOf(const std::string& path, bool follow, struct stat& st) {
  return RetryOnInterrupt(
             [&] { return follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st); }) == 0;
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

// The folder's entries, or false with errno set.
bool ReadFolder(const std::string& folder, std::vector<Entry>& entries) {
  std::unique_ptr<DIR, FolderCloser> dir;
  do {
    dir.reset(::opendir(folder.c_str()));
  } while (!dir && errno == EINTR);
  if (!dir) return false;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) return errno == 0;
    const std::string name = entry->d_name;
    if (name != "." && name != "..") entries.push_back({name, entry->d_type});
  }
}

}  // namespace

std::vector<TTarget> TFileWalk::Collect(const std::vector<std::string>& paths) {
  targets_.clear();
  taken_.clear();
  for (const std::string& path : paths) AddNamed(path);
  return std::move(targets_);
}

// A named link is followed, to a folder too. Anything else named, a missing
// path included, goes to the command, which reports what is wrong with it in
// the component's words.
void TFileWalk::AddNamed(const std::string& path) {
  struct stat st {};
  if (!StatOf(path, true, st)) {
    targets_.push_back({path, ""});
  } else if (!S_ISDIR(st.st_mode)) {
    AddFile(path, st);
  } else if (recursive_) {
    WalkOnce(path, st);
  } else {
    targets_.push_back({path, "Is a folder (-r walks folders)"});
  }
}

// An interruption stops a long walk too: nothing is done with what it found.
void TFileWalk::Walk(const std::string& folder) {
  if (Interrupted()) return;
  std::vector<Entry> entries;
  if (!ReadFolder(folder, entries)) {
    targets_.push_back({folder, std::strerror(errno)});
    return;
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (const Entry& entry : entries) AddEntry(Join(folder, entry.name), entry.name, entry.type);
}

// The type readdir gives saves a look at each entry; where it gives none, or
// where a file must be told from the others by its identity (-L), the entry
// is looked at without following it.
void TFileWalk::AddEntry(const std::string& path, const std::string& name, unsigned char type) {
  const bool mayBeTaken = type == DT_UNKNOWN || type == DT_DIR || type == DT_LNK ||
                          (type == DT_REG && IsPictureName(name));
  if (!mayBeTaken) return;
  struct stat st {};
  if (type == DT_UNKNOWN || (followLinks_ && type != DT_LNK)) {
    if (!StatOf(path, false, st)) {
      targets_.push_back({path, std::strerror(errno)});
      return;
    }
    type = EntryType(st.st_mode);
  }
  if (type == DT_DIR) {
    WalkOnce(path, st);
  } else if (type == DT_LNK) {
    if (followLinks_) AddLinked(path, name);
  } else if (type == DT_REG && IsPictureName(name)) {
    AddFile(path, st);
  }
}

// A link that leads nowhere has nothing to follow.
void TFileWalk::AddLinked(const std::string& path, const std::string& name) {
  struct stat st {};
  if (!StatOf(path, true, st)) {
    if (errno != ENOENT) targets_.push_back({path, std::strerror(errno)});
  } else if (S_ISDIR(st.st_mode)) {
    WalkOnce(path, st);
  } else if (S_ISREG(st.st_mode) && IsPictureName(name)) {
    AddFile(path, st);
  }
}

void TFileWalk::AddFile(const std::string& path, const struct stat& st) {
  if (!followLinks_ || taken_.insert({st.st_dev, st.st_ino}).second) targets_.push_back({path, ""});
}

void TFileWalk::WalkOnce(const std::string& folder, const struct stat& st) {
  if (!followLinks_ || taken_.insert({st.st_dev, st.st_ino}).second) Walk(folder);
}
