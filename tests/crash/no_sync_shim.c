// Preloaded into a command, makes its syncs succeed without effect, the
// sync command's too: what a program that never syncs would leave after a
// power cut. Starting write-back without waiting is left as it is; it
// promises nothing.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

void sync(void) {}

int fsync(int fd) {
  (void)fd;
  return 0;
}

int fdatasync(int fd) {
  (void)fd;
  return 0;
}

int syncfs(int fd) {
  (void)fd;
  return 0;
}

int sync_file_range(int fd, off64_t offset, off64_t length, unsigned int flags) {
  if (flags & (SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WAIT_AFTER)) return 0;
  typedef int (*Real)(int, off64_t, off64_t, unsigned int);
  Real real = (Real)dlsym(RTLD_NEXT, "sync_file_range");
  return real ? real(fd, offset, length, flags) : 0;
}
