// Preloaded into a command, removes or moves one of its persistence points,
// so that a crash-state run can show that the point is needed: a mutant of
// the command made without rebuilding it. CRASH_MUTANT holds rules, split by
// commas:
//   skip:CALL[:SELECTOR...]    the chosen calls succeed without effect
//   defer:CALL[:SELECTOR...]   the chosen calls are made later: just before
//                              the first sync that follows a rename, or at exit
//   refuse:exchange            renameat2 with RENAME_EXCHANGE fails (EINVAL)
//   refuse:link                linkat fails (EPERM), as without hard links
//   refuse:tmpfile             open with O_TMPFILE fails (EOPNOTSUPP), as on
//                              file systems without unnamed files
// CALL: fsync, fdatasync, syncfs, sync, sync_file_range (those that wait),
// write-back (a sync_file_range that only starts the writing: skip only),
// unlink (unlink and unlinkat of a file).
// SELECTOR: file or folder (what the descriptor is), before-rename or
// after-rename (the process's first rename), N (the N-th call that the other
// selectors let through, from 1). With CRASH_MUTANT_LOG set, the number of
// calls changed is written to that file at exit, so that a rule that matched
// nothing is told apart from a point that does not matter.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

enum Action { kSkip, kDefer };
enum Kind { kAny, kFile, kFolder };
enum Phase { kAnyPhase, kBeforeRename, kAfterRename };

typedef struct {
  enum Action action;
  char call[32];
  enum Kind kind;
  enum Phase phase;
  long nth;      // 0: every matching call
  long matched;  // calls that passed the other selectors so far
} Rule;

enum { kMaxRules = 16, kMaxDeferred = 1024 };
static Rule rules[kMaxRules];
static int ruleCount;
static int refuseExchange;
static int refuseLink;
static int refuseTmpfile;
static int renamed;
static int exiting;
static long changed;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

// A deferred sync keeps a descriptor of its own: the caller may close its
// descriptor before the renames that the sync is moved behind.
typedef struct {
  char call[32];
  int fd;
} Deferred;
static Deferred deferred[kMaxDeferred];
static int deferredCount;

static void* Real(const char* name) { return dlsym(RTLD_NEXT, name); }

static void Renamed(void) {
  pthread_mutex_lock(&lock);
  renamed = 1;
  pthread_mutex_unlock(&lock);
}

static void ParseRule(char* text) {
  if (strcmp(text, "refuse:exchange") == 0) {
    refuseExchange = 1;
    return;
  }
  if (strcmp(text, "refuse:link") == 0) {
    refuseLink = 1;
    return;
  }
  if (strcmp(text, "refuse:tmpfile") == 0) {
    refuseTmpfile = 1;
    return;
  }
  if (ruleCount == kMaxRules) return;
  Rule* rule = &rules[ruleCount];
  memset(rule, 0, sizeof *rule);
  char* save = NULL;
  const char* action = strtok_r(text, ":", &save);
  const char* call = strtok_r(NULL, ":", &save);
  if (!action || !call) return;
  if (strcmp(action, "skip") == 0) {
    rule->action = kSkip;
  } else if (strcmp(action, "defer") == 0) {
    rule->action = kDefer;
  } else {
    fprintf(stderr, "mutant_shim: unknown action %s\n", action);
    abort();
  }
  snprintf(rule->call, sizeof rule->call, "%s", call);
  for (const char* selector; (selector = strtok_r(NULL, ":", &save));) {
    if (strcmp(selector, "file") == 0) {
      rule->kind = kFile;
    } else if (strcmp(selector, "folder") == 0) {
      rule->kind = kFolder;
    } else if (strcmp(selector, "before-rename") == 0) {
      rule->phase = kBeforeRename;
    } else if (strcmp(selector, "after-rename") == 0) {
      rule->phase = kAfterRename;
    } else if (selector[0] >= '1' && selector[0] <= '9') {
      rule->nth = strtol(selector, NULL, 10);
    } else {
      fprintf(stderr, "mutant_shim: unknown selector %s\n", selector);
      abort();
    }
  }
  ++ruleCount;
}

static void RunDeferred(void);

static void AtExit(void) {
  exiting = 1;
  RunDeferred();
  const char* path = getenv("CRASH_MUTANT_LOG");
  if (!path) return;
  FILE* log = fopen(path, "a");
  if (!log) return;
  fprintf(log, "%ld\n", changed);
  fclose(log);
}

__attribute__((constructor)) static void Start(void) {
  const char* setting = getenv("CRASH_MUTANT");
  if (!setting) return;
  char* copy = strdup(setting);
  char* save = NULL;
  for (char* text = strtok_r(copy, ",", &save); text; text = strtok_r(NULL, ",", &save)) {
    ParseRule(text);
  }
  free(copy);
  atexit(AtExit);
}

static enum Kind KindOf(int fd) {
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) return kAny;
  return S_ISDIR(status.st_mode) ? kFolder : kFile;
}

// The rule that changes this call, or NULL where it is made as asked.
static Rule* Chosen(const char* call, int fd) {
  Rule* chosen = NULL;
  pthread_mutex_lock(&lock);
  for (int i = 0; i < ruleCount && !chosen; ++i) {
    Rule* rule = &rules[i];
    if (strcmp(rule->call, call) != 0) continue;
    if (rule->kind != kAny && rule->kind != KindOf(fd)) continue;
    if (rule->phase == kBeforeRename && renamed) continue;
    if (rule->phase == kAfterRename && !renamed) continue;
    ++rule->matched;
    if (rule->nth == 0 || rule->nth == rule->matched) chosen = rule;
  }
  if (chosen) {
    ++changed;
    if (chosen->action == kDefer && deferredCount < kMaxDeferred) {
      Deferred* later = &deferred[deferredCount++];
      snprintf(later->call, sizeof later->call, "%s", call);
      later->fd = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    }
  }
  pthread_mutex_unlock(&lock);
  return chosen;
}

static void RunDeferred(void) {
  typedef int (*SyncCall)(int);
  pthread_mutex_lock(&lock);
  if (!renamed && !exiting) {
    pthread_mutex_unlock(&lock);
    return;
  }
  const int count = deferredCount;
  Deferred pending[kMaxDeferred];
  memcpy(pending, deferred, sizeof(Deferred) * (size_t)count);
  deferredCount = 0;
  pthread_mutex_unlock(&lock);
  for (int i = 0; i < count; ++i) {
    const char* call = pending[i].call;
    if (strcmp(call, "sync") == 0) {
      ((void (*)(void))Real("sync"))();
    } else if (strcmp(call, "sync_file_range") == 0) {
      ((SyncCall)Real("fsync"))(pending[i].fd);
    } else {
      ((SyncCall)Real(call))(pending[i].fd);
    }
    if (pending[i].fd >= 0) close(pending[i].fd);
  }
}

int fsync(int fd) {
  if (Chosen("fsync", fd)) return 0;
  RunDeferred();
  return ((int (*)(int))Real("fsync"))(fd);
}

int fdatasync(int fd) {
  if (Chosen("fdatasync", fd)) return 0;
  RunDeferred();
  return ((int (*)(int))Real("fdatasync"))(fd);
}

int syncfs(int fd) {
  if (Chosen("syncfs", fd)) return 0;
  RunDeferred();
  return ((int (*)(int))Real("syncfs"))(fd);
}

void sync(void) {
  if (Chosen("sync", -1)) return;
  RunDeferred();
  ((void (*)(void))Real("sync"))();
}

// Starting write-back without waiting promises nothing; only a waiting call
// is a persistence point.
int sync_file_range(int fd, off64_t offset, off64_t length, unsigned int flags) {
  typedef int (*Call)(int, off64_t, off64_t, unsigned int);
  const unsigned waits = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WAIT_AFTER;
  if (flags & waits) {
    if (Chosen("sync_file_range", fd)) return 0;
    RunDeferred();
  } else if (Chosen("write-back", fd)) {
    return 0;
  }
  return ((Call)Real("sync_file_range"))(fd, offset, length, flags);
}

int unlink(const char* path) {
  if (Chosen("unlink", -1)) return 0;
  return ((int (*)(const char*))Real("unlink"))(path);
}

int unlinkat(int folder, const char* path, int flags) {
  if (!(flags & AT_REMOVEDIR) && Chosen("unlink", -1)) return 0;
  return ((int (*)(int, const char*, int))Real("unlinkat"))(folder, path, flags);
}

static void CountRefusal(void) {
  pthread_mutex_lock(&lock);
  ++changed;
  pthread_mutex_unlock(&lock);
}

static int OpenAt(const char* name, int folder, const char* path, int flags, va_list rest) {
  typedef int (*Call)(int, const char*, int, ...);
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) mode = va_arg(rest, mode_t);
  if (refuseTmpfile && (flags & O_TMPFILE) == O_TMPFILE) {
    CountRefusal();
    errno = EOPNOTSUPP;
    return -1;
  }
  return ((Call)Real(name))(folder, path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const int fd = OpenAt("openat", folder, path, flags, rest);
  va_end(rest);
  return fd;
}

int openat64(int folder, const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const int fd = OpenAt("openat64", folder, path, flags, rest);
  va_end(rest);
  return fd;
}

int linkat(int oldFolder, const char* oldPath, int newFolder, const char* newPath, int flags) {
  typedef int (*Call)(int, const char*, int, const char*, int);
  if (refuseLink) {
    CountRefusal();
    errno = EPERM;
    return -1;
  }
  return ((Call)Real("linkat"))(oldFolder, oldPath, newFolder, newPath, flags);
}

int rename(const char* from, const char* to) {
  const int result = ((int (*)(const char*, const char*))Real("rename"))(from, to);
  if (result == 0) Renamed();
  return result;
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
  typedef int (*Call)(int, const char*, int, const char*);
  const int result = ((Call)Real("renameat"))(fromFolder, from, toFolder, to);
  if (result == 0) Renamed();
  return result;
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
  typedef int (*Call)(int, const char*, int, const char*, unsigned);
  if (refuseExchange && (flags & RENAME_EXCHANGE)) {
    CountRefusal();
    errno = EINVAL;
    return -1;
  }
  const int result = ((Call)Real("renameat2"))(fromFolder, from, toFolder, to, flags);
  if (result == 0) Renamed();
  return result;
}
