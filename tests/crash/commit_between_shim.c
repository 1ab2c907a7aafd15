// Preloaded into a command, syncs the file system right after a new file is
// given its hidden name, before it is renamed over the picture: what another
// program's sync, or the file system's own timed commit, does when it lands
// there. Shows what a power cut then leaves under that name.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>
#include <unistd.h>

static const char kHiddenPrefix[] = ".~tmppig.";

int linkat(int oldFolder, const char* oldPath, int newFolder, const char* newPath, int flags) {
  typedef int (*Real)(int, const char*, int, const char*, int);
  static Real real;
  if (!real) real = (Real)dlsym(RTLD_NEXT, "linkat");
  const int result = real(oldFolder, oldPath, newFolder, newPath, flags);
  const char* slash = strrchr(newPath, '/');
  const char* name = slash ? slash + 1 : newPath;
  if (result == 0 && strncmp(name, kHiddenPrefix, sizeof kHiddenPrefix - 1) == 0) {
    syncfs(newFolder);
  }
  return result;
}
