#include "HiddenNames.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <utility>

namespace {

constexpr char kPrefix[] = ".~tmppig.";
constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
constexpr std::size_t kSuffixLength = 6;
constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// A run makes its new file, then locks it: an empty file younger than this
// may be one between the two.
constexpr time_t kLockingTime = 60;

bool IsLetter(char c) { return c != '\0' && std::strchr(kLetters, c) != nullptr; }

// The names in `folder`, read through a descriptor of their own so that the
// caller's is left where it was. Empty where the folder cannot be read.
std::vector<std::string> HiddenNamesIn(const PosixFile& folder) {
  const int fd = RetryOnInterrupt([&] {
    return ::openat(folder.Descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  });
  if (fd < 0) return {};
  struct Closer {
    void operator()(DIR* listing) const { ::closedir(listing); }
  };
  std::unique_ptr<DIR, Closer> listing(::fdopendir(fd));
  if (!listing) {
    ::close(fd);
    return {};
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (IsHiddenName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  return names;
}

using FileId = std::pair<dev_t, ino_t>;

std::mutex heldMutex;
std::multiset<FileId> held;

bool IsHeldHere(const struct stat& file) {
  std::lock_guard<std::mutex> lock(heldMutex);
  return held.count({file.st_dev, file.st_ino}) > 0;
}

// Whether `name` is a leftover no live run holds: a regular file that no one
// has locked, and not an empty one in the middle of being made. The lock is
// only a look: it is let go before the name is removed, as a file system in
// user space keeps a file that is open when its name goes under a name of
// its own (.fuse_hidden).
bool IsAbandoned(const PosixFile& folder, const std::string& name, struct stat& found) {
  struct stat named {};
  if (::fstatat(folder.Descriptor(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(named.st_mode) || IsHeldHere(named)) {
    return false;
  }
  const int fd = RetryOnInterrupt([&] {
    return ::openat(folder.Descriptor(), name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  });
  if (fd < 0) return false;
  PosixFile file(fd);
  if (::fstat(fd, &found) != 0 || !SameFile(found, named)) return false;
  if (RetryOnInterrupt([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) return false;
  const bool beingMade = found.st_size == 0 && std::time(nullptr) - found.st_ctime < kLockingTime;
  return !beingMade;
}

}  // namespace

// Names are created exclusively and never followed, so guessing one gains an
// attacker nothing; they only need to rarely collide.
std::string MakeHiddenName() {
  thread_local std::minstd_rand random(static_cast<unsigned>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^ ::getpid()));
  std::uniform_int_distribution<std::size_t> letter(0, sizeof kLetters - 2);
  std::string name = kPrefix;
  for (std::size_t i = 0; i < kSuffixLength; ++i) name += kLetters[letter(random)];
  return name;
}

bool IsHiddenName(const std::string& name) {
  if (name.size() != kPrefixLength + kSuffixLength || name.compare(0, kPrefixLength, kPrefix) != 0) {
    return false;
  }
  for (std::size_t i = kPrefixLength; i < name.size(); ++i) {
    if (!IsLetter(name[i])) return false;
  }
  return true;
}

void HoldHiddenFile(const struct stat& file) {
  std::lock_guard<std::mutex> lock(heldMutex);
  held.insert({file.st_dev, file.st_ino});
}

void ReleaseHiddenFile(const struct stat& file) {
  std::lock_guard<std::mutex> lock(heldMutex);
  const auto at = held.find({file.st_dev, file.st_ino});
  if (at != held.end()) held.erase(at);
}

std::vector<std::string> RemoveLeftovers(const PosixFile& folder) {
  std::vector<std::string> removed;
  for (const std::string& name : HiddenNamesIn(folder)) {
    struct stat found {};
    if (!IsAbandoned(folder, name, found)) continue;
    // Only the file looked at goes, should the name have changed meanwhile.
    struct stat now {};
    if (::fstatat(folder.Descriptor(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameFile(now, found)) {
      continue;
    }
    if (RetryOnInterrupt([&] { return ::unlinkat(folder.Descriptor(), name.c_str(), 0); }) == 0) {
      removed.push_back(name);
    }
  }
  return removed;
}
