// What the file system keeps with a file besides its bytes, and running a
// piece of a test as a user without privileges.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

constexpr uid_t kNobody = 65534;

// Every extended attribute of `path` (ACLs included), by name.
inline std::map<std::string, std::string> Attributes(const std::string& path) {
  std::map<std::string, std::string> attributes;
  std::vector<char> names(64 * 1024);
  const ssize_t size = ::listxattr(path.c_str(), names.data(), names.size());
  for (ssize_t at = 0; at < size;) {
    const std::string name(names.data() + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    std::string value(64 * 1024, '\0');
    const ssize_t length = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (length >= 0) attributes[name] = value.substr(0, static_cast<size_t>(length));
  }
  return attributes;
}

// Owner, group and mode bits.
struct Ownership {
  uid_t owner;
  gid_t group;
  mode_t mode;
  bool operator==(const Ownership& other) const {
    return owner == other.owner && group == other.group && mode == other.mode;
  }
};

inline Ownership OwnershipOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// Whether this process holds CAP_DAC_OVERRIDE, with which permission bits do
// not refuse it a write, whoever it runs as.
inline bool OverridesPermissionBits() {
  constexpr unsigned long long kDacOverride = 1ull << 1;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) & kDacOverride) != 0;
  }
  return false;
}

// Runs `body` in a child process as `uid` (in group `gid` alone): root ignores
// permission bits. Returns the child's exit status, or nullopt when
// privileges cannot be dropped.
template <typename Body>
std::optional<int> AsUser(uid_t uid, gid_t gid, Body body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
      ::_exit(255);
    }
    if (::geteuid() != uid || OverridesPermissionBits()) ::_exit(255);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return std::nullopt;
  return WEXITSTATUS(status);
}

template <typename Body>
std::optional<int> AsUnprivilegedUser(Body body) {
  return AsUser(kNobody, kNobody, body);
}

// Runs `body` in a child process for which permission bits hold: as nobody
// when run as root, as the caller otherwise (a mode-0 file refuses its own
// owner). Returns nullopt where they cannot be made to hold.
template <typename Body>
std::optional<int> WherePermissionBitsHold(Body body) {
  return ::geteuid() == 0 ? AsUnprivilegedUser(body) : AsUser(::geteuid(), ::getegid(), body);
}
