/* Preloaded into watermark by its tests: at a chosen step of a batch, does
 * what another program or the user would do at that moment.
 *   WATERMARK_SEAM_APPEND="PATH\nPATH..."  before the first sync of a file
 *       system, once every new file is written beside its original and none
 *       is renamed yet, appends a line to each PATH, as another program would.
 *   WATERMARK_SEAM_SIGNAL="N SIGNAL"  sends SIGNAL to the process itself as
 *       its N-th rename begins, as a user pressing Ctrl-C then would. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static void AppendTo(const char* path) {
  static const char kLine[] = "appended by another program\n";
  int fd = REAL(open)(path, O_WRONLY | O_APPEND);
  if (fd < 0) return;
  if (write(fd, kLine, sizeof kLine - 1) < 0) perror(path);
  REAL(close)(fd);
}

int syncfs(int fd) {
  static int synced;
  const char* paths = getenv("WATERMARK_SEAM_APPEND");
  if (paths && !synced++) {
    char* list = strdup(paths);
    for (char* path = strtok(list, "\n"); path; path = strtok(NULL, "\n")) AppendTo(path);
    free(list);
  }
  return REAL(syncfs)(fd);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  static long renames;
  const char* plan = getenv("WATERMARK_SEAM_SIGNAL");
  long at = 0;
  int signal = 0;
  if (plan && sscanf(plan, "%ld %d", &at, &signal) == 2 && ++renames == at) kill(getpid(), signal);
  return REAL(renameat)(fromDir, from, toDir, to);
}
