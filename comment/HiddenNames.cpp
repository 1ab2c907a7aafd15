#include "HiddenNames.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "CopyOfPicture.h"

namespace {

constexpr char kPrefix[] = ".~tmppig.";
constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
constexpr std::size_t kSuffixLength = 6;
constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kMaxNumberDigits = 16;  // an inode number, in hex
// A run makes a new file under a provisional name, then locks it: an empty
// file younger than this may be one between the two.
constexpr time_t kLockingTime = 60;

bool IsLetter(char c) { return c != '\0' && std::strchr(kLetters, c) != nullptr; }

std::string Hex(ino_t number) {
  char digits[kMaxNumberDigits + 1];
  std::snprintf(digits, sizeof digits, "%llx", static_cast<unsigned long long>(number));
  return digits;
}

std::string Suffix() {
  thread_local std::minstd_rand random(static_cast<unsigned>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^ ::getpid()));
  std::uniform_int_distribution<std::size_t> letter(0, sizeof kLetters - 2);
  std::string suffix;
  for (std::size_t i = 0; i < kSuffixLength; ++i) suffix += kLetters[letter(random)];
  return suffix;
}

// What a hidden name says: the numbers of its replacement's files.
struct Parsed {
  ino_t original = 0;
  std::optional<ino_t> replacement;  // none in a provisional name
};

// One number in lowercase hex, without leading zeros, ending at a dot.
bool ReadNumber(const std::string& name, std::size_t& at, ino_t& number) {
  const std::size_t dot = name.find('.', at);
  if (dot == std::string::npos || dot == at || dot - at > kMaxNumberDigits) return false;
  if (name[at] == '0' && dot - at > 1) return false;
  unsigned long long value = 0;
  for (std::size_t i = at; i < dot; ++i) {
    const char c = name[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  number = static_cast<ino_t>(value);
  at = dot + 1;
  return true;
}

std::optional<Parsed> Parse(const std::string& name) {
  if (name.compare(0, kPrefixLength, kPrefix) != 0) return std::nullopt;
  Parsed parsed;
  std::size_t at = kPrefixLength;
  if (!ReadNumber(name, at, parsed.original)) return std::nullopt;
  ino_t replacement = 0;
  std::size_t after = at;
  if (ReadNumber(name, after, replacement)) {
    parsed.replacement = replacement;
    at = after;
  }
  if (name.size() != at + kSuffixLength) return std::nullopt;
  for (std::size_t i = at; i < name.size(); ++i) {
    if (!IsLetter(name[i])) return std::nullopt;
  }
  return parsed;
}

// The names in a folder: the hidden ones, and the others where a hidden one
// has the original's number alone. Empty where the folder cannot be read.
struct Names {
  std::vector<std::string> hidden;
  std::vector<std::string> others;
};

struct ListingCloser {
  void operator()(DIR* listing) const { ::closedir(listing); }
};
using Listing = std::unique_ptr<DIR, ListingCloser>;

// The names in `folder`, read through a descriptor of their own so that the
// caller's is left where it was; none where it cannot be read.
Listing ListingOf(const PosixFile& folder) {
  const int fd = RetryOnInterrupt(
      [&] { return ::openat(folder.Descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return nullptr;
  Listing listing(::fdopendir(fd));
  if (!listing) ::close(fd);
  return listing;
}

Names NamesIn(const PosixFile& folder) {
  const Listing listing = ListingOf(folder);
  if (!listing) return {};
  Names names;
  bool oneNumber = false;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::optional<Parsed> parsed = Parse(entry->d_name);
    if (parsed) {
      names.hidden.emplace_back(entry->d_name);
      oneNumber = oneNumber || !parsed->replacement;
    } else if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.others.emplace_back(entry->d_name);
    }
  }
  if (!oneNumber) names.others.clear();
  return names;
}

using FileId = std::pair<dev_t, ino_t>;

std::mutex heldMutex;
std::multiset<FileId> held;

bool IsHeldHere(const struct stat& file) {
  std::lock_guard<std::mutex> lock(heldMutex);
  return held.count({file.st_dev, file.st_ino}) > 0;
}

// The numbers of the files in `folder` under names that are not hidden ones:
// the pictures a new file under a name with one number may be a copy of.
std::set<ino_t> PictureNumbers(const PosixFile& folder, const std::vector<std::string>& names) {
  std::set<ino_t> numbers;
  for (const std::string& name : names) {
    struct stat st {};
    if (RetryOnInterrupt([&] {
          return ::fstatat(folder.Descriptor(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        }) == 0 &&
        S_ISREG(st.st_mode)) {
      numbers.insert(st.st_ino);
    }
  }
  return numbers;
}

// Whether the file `named` is one the name says this program put there: one
// of the two files of its replacement; or, under a name with the original's
// number alone, a new copy of a picture that is still there under that
// number, or an empty file a minute old.
bool IsShownOurs(const Parsed& parsed, const struct stat& named, const std::set<ino_t>& pictures) {
  if (!parsed.replacement) {
    if (named.st_size == 0) return std::time(nullptr) - named.st_ctime >= kLockingTime;
    return parsed.original != 0 && named.st_ino != parsed.original &&
           pictures.count(parsed.original) > 0;
  }
  return (parsed.original != 0 && named.st_ino == parsed.original) ||
         named.st_ino == *parsed.replacement;
}

enum class Verdict { Leftover, NotOurs, SwappedOut, Live };

// Whether `name` is a leftover no live run holds. The lock is only a look:
// it is let go before the name is removed, as a file system in user space
// keeps a file that is open when its name goes under a name of its own
// (.fuse_hidden).
// Where the file system numbers its files anew on each mount (a card taken
// out and put back), a new file under a name with one number is shown to be
// a copy in the making of one of the pictures beside it by its bytes.
bool IsCopyOfAPictureHere(const PosixFile& folder, const PosixFile& file, const struct stat& named,
                          const std::vector<std::string>& pictures) {
  constexpr off_t kLongestComment = 65537;  // a comment segment, marker and all
  for (const std::string& name : pictures) {
    struct stat st {};
    if (RetryOnInterrupt([&] {
          return ::fstatat(folder.Descriptor(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        }) != 0 ||
        !S_ISREG(st.st_mode) || st.st_size + kLongestComment < named.st_size) {
      continue;
    }
    const int fd = RetryOnInterrupt([&] {
      return ::openat(folder.Descriptor(), name.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    });
    if (fd < 0) continue;
    const PosixFile picture(fd);
    try {
      if (IsCopyInTheMaking(file, picture)) return true;
    } catch (const std::exception&) {
      // A picture that cannot be read shows nothing.
    }
  }
  return false;
}

// Whether the open file `fd` was made after `moment`, as far as its file
// system tells when it was made; false where it does not.
bool MadeAfter(int fd, const timespec& moment) {
  struct statx made {};
  if (RetryOnInterrupt([&] {
        return ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_BTIME, &made);
      }) != 0 ||
      !(made.stx_mask & STATX_BTIME)) {
    return false;
  }
  return made.stx_btime.tv_sec > moment.tv_sec ||
         (made.stx_btime.tv_sec == moment.tv_sec &&
          made.stx_btime.tv_nsec > static_cast<unsigned>(moment.tv_nsec));
}

// The visible name in `folder` of the regular file numbered `number` that no
// live run holds, should there be one: the new file of a run cut off after
// it exchanged names with a picture, whose other file is `swapped`. Empty
// otherwise. The exchange moved the change time of what it swapped out: a
// file made after that took the number of a new file gone since (the
// picture saved over once more), and is no picture of that save's.
std::string UnheldPictureNumbered(const PosixFile& folder, ino_t number,
                                  const struct stat& swapped) {
  const Listing listing = ListingOf(folder);
  if (!listing) return {};
  while (const dirent* entry = ::readdir(listing.get())) {
    if (entry->d_ino != number || Parse(entry->d_name)) continue;
    // Nothing but a regular file is opened: a device's open may act.
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    const std::string name = entry->d_name;
    PosixFile picture;
    struct stat st {};
    try {
      picture = PosixFile::OpenRegularUntouchedIn(folder.Descriptor(), name, st);
    } catch (const std::exception&) {
      continue;  // gone, or no regular file
    }
    if (st.st_ino != number || IsHeldHere(st) || MadeAfter(picture.Descriptor(), swapped.st_ctim))
      continue;
    // A live run holds an exclusive lock on its new file until it is done
    // with it. A shared one is only a look: a run that locks the picture at
    // this moment takes it for a reader's, and goes on.
    if (RetryOnInterrupt([&] { return ::flock(picture.Descriptor(), LOCK_SH | LOCK_NB); }) != 0)
      continue;
    return name;
  }
  return {};
}

Verdict Judge(const PosixFile& folder, const std::string& name, const Names& names,
              const std::set<ino_t>& pictures, struct stat& found, std::string& swappedWith) {
  struct stat named {};
  if (RetryOnInterrupt([&] {
        return ::fstatat(folder.Descriptor(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW);
      }) != 0) {
    return Verdict::Live;  // gone meanwhile, or not to be looked at: left alone
  }
  if (!S_ISREG(named.st_mode)) return Verdict::NotOurs;
  if (IsHeldHere(named)) return Verdict::Live;
  const std::optional<Parsed> parsed = Parse(name);
  const bool oneNumber = parsed && !parsed->replacement;
  const int fd = RetryOnInterrupt([&] {
    return ::openat(folder.Descriptor(), name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  });
  if (fd < 0) return Verdict::Live;
  PosixFile file(fd);
  if (RetryOnInterrupt([&] { return ::fstat(fd, &found); }) != 0 || !SameFile(found, named)) {
    return Verdict::Live;
  }
  bool ours = parsed && IsShownOurs(*parsed, named, pictures);
  if (!ours && oneNumber && named.st_size > 0) {
    ours = IsCopyOfAPictureHere(folder, file, named, names.others);
  }
  if (!ours) {
    // An empty one may be a live run's, between its making and its lock.
    if (oneNumber && named.st_size == 0) return Verdict::Live;
    // Where the picture's name holds the run's new file, what the hidden
    // name holds is what that name held at the exchange: a save another
    // program made just before it, which the run, cut off, never put back.
    if (parsed && parsed->replacement && *parsed->replacement != 0) {
      swappedWith = UnheldPictureNumbered(folder, *parsed->replacement, found);
      if (!swappedWith.empty()) return Verdict::SwappedOut;
    }
    return Verdict::NotOurs;
  }
  if (RetryOnInterrupt([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) return Verdict::Live;
  return Verdict::Leftover;
}

}  // namespace

// Names are created exclusively and never followed, so guessing one gains an
// attacker nothing; they only need to rarely collide.
std::string MakeHiddenName(ino_t original, ino_t replacement) {
  return kPrefix + Hex(original) + "." + Hex(replacement) + "." + Suffix();
}

std::string MakeProvisionalName(ino_t original) { return kPrefix + Hex(original) + "." + Suffix(); }

bool IsHiddenName(const std::string& name) { return Parse(name).has_value(); }

// Renames `from` to `to` in `folder` where nothing holds `to`; false where
// something does.
bool RenameToFreeName(const PosixFile& folder, const std::string& from, const std::string& to) {
  const int fd = folder.Descriptor();
  if (RetryOnInterrupt(
          [&] { return ::renameat2(fd, from.c_str(), fd, to.c_str(), RENAME_NOREPLACE); }) == 0) {
    return true;
  }
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) ThrowOSError(errno);
  // Without that flag, a look before the rename. (A second name then the
  // removal of the first would leave a file system in user space keeping the
  // open file under a name of its own.)
  struct stat there {};
  if (RetryOnInterrupt([&] { return ::fstatat(fd, to.c_str(), &there, AT_SYMLINK_NOFOLLOW); }) ==
      0) {
    return false;
  }
  if (errno != ENOENT) ThrowOSError(errno);
  if (RetryOnInterrupt([&] { return ::renameat(fd, from.c_str(), fd, to.c_str()); }) != 0) {
    ThrowOSError(errno);
  }
  return true;
}

// "photo.jpg" kept as "photo (kept 1).jpg": a visible name beside it, with
// its extension, so that it opens as a picture. A name that would be longer
// than the file systems take loses the end of its stem, between characters
// of UTF-8: otherwise no kept name could be made beside the longest names.
std::string KeptName(const std::string& name, int number) {
  constexpr std::size_t kLongestName = 255;  // NAME_MAX
  const std::size_t dot = name.rfind('.');
  std::size_t stem = dot == std::string::npos || dot == 0 ? name.size() : dot;
  const std::string mark = " (kept " + std::to_string(number) + ")";
  if (name.size() - stem + mark.size() >= kLongestName) stem = name.size();
  const std::string extension = name.substr(stem);
  const std::size_t room = kLongestName - mark.size() - extension.size();
  std::size_t kept = std::min(stem, room);
  while (kept > 0 && kept < stem && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) {
    --kept;
  }
  return name.substr(0, kept) + mark + extension;
}

std::string KeepBeside(const PosixFile& folder, const std::string& from,
                       const std::string& picture) {
  constexpr int kKeptNames = 100;
  for (int number = 1; number <= kKeptNames; ++number) {
    const std::string kept = KeptName(picture, number);
    try {
      if (RenameToFreeName(folder, from, kept)) return kept;
    } catch (const std::exception&) {
      break;
    }
  }
  return {};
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

TLeftovers RemoveLeftovers(const PosixFile& folder, bool look) {
  TLeftovers leftovers;
  const Names names = NamesIn(folder);
  const std::set<ino_t> pictures = PictureNumbers(folder, names.others);
  for (const std::string& name : names.hidden) {
    struct stat found {};
    std::string picture;
    const Verdict verdict = Judge(folder, name, names, pictures, found, picture);
    if (verdict == Verdict::NotOurs) leftovers.kept.push_back(name);
    if (verdict != Verdict::Leftover && verdict != Verdict::SwappedOut) continue;
    if (look) {
      if (verdict == Verdict::Leftover)
        leftovers.removed.push_back(name);
      else
        leftovers.broughtBack.push_back({name, picture, {}});
      continue;
    }
    // Only the file looked at goes, should the name have changed meanwhile.
    struct stat now {};
    if (RetryOnInterrupt([&] {
          return ::fstatat(folder.Descriptor(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW);
        }) != 0 ||
        !SameFile(now, found)) {
      continue;
    }
    if (verdict == Verdict::SwappedOut) {
      leftovers.broughtBack.push_back({name, picture, KeepBeside(folder, name, picture)});
      continue;
    }
    if (RetryOnInterrupt([&] { return ::unlinkat(folder.Descriptor(), name.c_str(), 0); }) == 0) {
      leftovers.removed.push_back(name);
    }
  }
  return leftovers;
}
