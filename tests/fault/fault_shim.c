/* Preloaded into the fault driver: makes one chosen call among the system
 * calls the comment component makes fail with a chosen errno, or every other
 * one, or makes the kernel's copy stop short. Counting starts when the driver
 * arms the shim, so only the calls of the operation under test count. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

/* Counts the calls passing through its wrappers while armed, and lets each either reach the real
   function or fail without reaching it; close and copy_file_range depart from this pattern. The
   driver arms it just before the operation and disarms it right after, so its own work is not
   counted. The state below is per process and set afresh by each arming. A fault is addressed only
   by its position in the sequence of calls, so a run without faults tells the tests how many
   positions there are to try. */
static int armed;
static long calls;
static long failAt;        /* the call that fails, counted from 1; 0 for none */
static int failError;
/* When set, failAt is ignored. */
static int failEveryOther; /* every odd-numbered call fails instead */
static int copyStopsShort; /* copy_file_range moves a little, then says "end" */
/* Kernel copies let through since arming; advances only while copyStopsShort is set. */
static int copies;

/* The driver finds this by name through dlsym and casts it to its own function type, so the name,
   the parameter order and the types must match there. */
void FaultShimArm(long at, int error, int everyOther, int stopsShort) {
  calls = 0;
  copies = 0;
  failAt = at;
  failError = error;
  failEveryOther = everyOther;
  copyStopsShort = stopsShort;
  armed = 1;
}

/* The count includes calls made to fail. The test fixture takes it from a run with failAt 0 as the
   upper bound of its loop. */
long FaultShimDisarm(void) {
  armed = 0;
  return calls;
}

/* Each wrapper must ask exactly once per call, since asking advances the count. Counting starts at
   1, so failAt 0 never matches. With failEveryOther, calls 1, 3 and 5 fail, so an immediate retry
   of call 1 is call 2 and goes through. */
static int Fails(void) {
  if (!armed) return 0;
  ++calls;
  if (failEveryOther) return calls % 2 == 1;
  return calls == failAt;
}

/* RTLD_NEXT finds the definition after this library's; calling the plain name would enter the
   wrapper again. */
#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))
/* Returns from the enclosing function on both paths, so cleanup such as va_end must come before
   it. The expression is evaluated only when the call is let through, so a failed write or rename
   has changed nothing. */
#define FAIL_OR(expression)  \
  do {                       \
    if (Fails()) {           \
      errno = failError;     \
      return -1;             \
    }                        \
    return expression;       \
  } while (0)

/* The mode may be read only when the caller passed one. O_TMPFILE contains the O_DIRECTORY bit, so
   all its bits are compared; otherwise a plain folder open would read a missing argument. */
static mode_t ModeOf(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeOf(flags, args);
  va_end(args);
  FAIL_OR(REAL(open)(path, flags, mode));
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeOf(flags, args);
  va_end(args);
  FAIL_OR(REAL(open64)(path, flags, mode));
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeOf(flags, args);
  va_end(args);
  FAIL_OR(REAL(openat)(dir, path, flags, mode));
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeOf(flags, args);
  va_end(args);
  FAIL_OR(REAL(openat64)(dir, path, flags, mode));
}

/* The descriptor is gone whatever close() says, as on Linux. */
int close(int fd) {
  int fails = Fails();
  /* Closes even when a failure is due; otherwise the driver would report a leak the caller did not
     cause. errno is set afterwards so that this call cannot overwrite it. */
  int result = REAL(close)(fd);
  if (fails) {
    errno = failError;
    return -1;
  }
  return result;
}

ssize_t read(int fd, void* buffer, size_t count) { FAIL_OR(REAL(read)(fd, buffer, count)); }
ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  FAIL_OR(REAL(pread)(fd, buffer, count, offset));
}
ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
  FAIL_OR(REAL(pread64)(fd, buffer, count, offset));
}
ssize_t write(int fd, const void* data, size_t count) { FAIL_OR(REAL(write)(fd, data, count)); }
off_t lseek(int fd, off_t offset, int whence) { FAIL_OR(REAL(lseek)(fd, offset, whence)); }
off64_t lseek64(int fd, off64_t offset, int whence) { FAIL_OR(REAL(lseek64)(fd, offset, whence)); }
int fstat(int fd, struct stat* st) { FAIL_OR(REAL(fstat)(fd, st)); }
int fstatat(int dir, const char* path, struct stat* st, int flags) {
  FAIL_OR(REAL(fstatat)(dir, path, st, flags));
}
int fstatat64(int dir, const char* path, struct stat64* st, int flags) {
  FAIL_OR(REAL(fstatat64)(dir, path, st, flags));
}
int fstat64(int fd, struct stat64* st) { FAIL_OR(REAL(fstat64)(fd, st)); }
int ftruncate(int fd, off_t length) { FAIL_OR(REAL(ftruncate)(fd, length)); }
int fsync(int fd) { FAIL_OR(REAL(fsync)(fd)); }
int syncfs(int fd) { FAIL_OR(REAL(syncfs)(fd)); }
int sync_file_range(int fd, off64_t offset, off64_t count, unsigned int flags) {
  FAIL_OR(REAL(sync_file_range)(fd, offset, count, flags));
}
int fchmod(int fd, mode_t mode) { FAIL_OR(REAL(fchmod)(fd, mode)); }
int fchown(int fd, uid_t owner, gid_t group) { FAIL_OR(REAL(fchown)(fd, owner, group)); }
int faccessat(int dir, const char* path, int mode, int flags) {
  FAIL_OR(REAL(faccessat)(dir, path, mode, flags));
}
int access(const char* path, int mode) { FAIL_OR(REAL(access)(path, mode)); }
ssize_t flistxattr(int fd, char* list, size_t size) { FAIL_OR(REAL(flistxattr)(fd, list, size)); }
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  FAIL_OR(REAL(fgetxattr)(fd, name, value, size));
}
int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  FAIL_OR(REAL(fsetxattr)(fd, name, value, size, flags));
}
int fremovexattr(int fd, const char* name) { FAIL_OR(REAL(fremovexattr)(fd, name)); }
int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  FAIL_OR(REAL(linkat)(fromDir, from, toDir, to, flags));
}
int renameat(int fromDir, const char* from, int toDir, const char* to) {
  FAIL_OR(REAL(renameat)(fromDir, from, toDir, to));
}
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  FAIL_OR(REAL(renameat2)(fromDir, from, toDir, to, flags));
}
/* An injected failure leaves the name in place, which the fixture's look at the folder notices
   unless the caller tries again. */
int unlinkat(int dir, const char* path, int flags) { FAIL_OR(REAL(unlinkat)(dir, path, flags)); }
int flock(int fd, int operation) { FAIL_OR(REAL(flock)(fd, operation)); }
int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  FAIL_OR(REAL(ioctl)(fd, request, argument));
}
int fstatfs(int fd, struct statfs* st) { FAIL_OR(REAL(fstatfs)(fd, st)); }
int fstatfs64(int fd, struct statfs64* st) { FAIL_OR(REAL(fstatfs64)(fd, st)); }
int fstatvfs(int fd, struct statvfs* st) { FAIL_OR(REAL(fstatvfs)(fd, st)); }
int fstatvfs64(int fd, struct statvfs64* st) { FAIL_OR(REAL(fstatvfs64)(fd, st)); }

ssize_t copy_file_range(int in, off64_t* inOffset, int out, off64_t* outOffset, size_t count,
                        unsigned int flags) {
  if (Fails()) {
    errno = failError;
    return -1;
  }
  /* The first copy passes because copies is still 0; later ones report the end. For a 5000-byte
     picture, at most 1000 bytes move and the next call returns 0, leaving the caller to notice the
     missing 4000. */
  if (armed && copyStopsShort && copies++ > 0) return 0;
  if (armed && copyStopsShort && count > 1000) count = 1000;
  return REAL(copy_file_range)(in, inOffset, out, outOffset, count, flags);
}
