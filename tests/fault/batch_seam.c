/* Preloaded into watermark by its tests: at a chosen step of a batch, does
 * what another program or the user would do at that moment.
 *   WATERMARK_SEAM_APPEND="PATH\nPATH..."  before the first sync (of a file
 *       system, or of a new file in a small group), once every new file is
 *       written beside its original and none is renamed yet, appends a line
 *       to each PATH, as another program would.
 *   WATERMARK_SEAM_SIGNAL="N SIGNAL"  sends SIGNAL to the process itself as
 *       its N-th rename (or exchange of names) begins, as a user pressing Ctrl-C
 *       then would.
 *   WATERMARK_SEAM_BEFORE="N COMMAND"  right before the N-th rename (or
 *       exchange) and after every check the batch makes before it, pauses
 *       while `sh -c COMMAND` runs, as another program saving the picture
 *       in that last moment would.
 *   WATERMARK_SEAM_AFTER="N COMMAND"  once the N-th rename is done (the last
 *       of a group), pauses the batch while `sh -c COMMAND` runs, as another
 *       user changing the tree between two groups would; COMMAND runs
 *       without the seam.
 *   WATERMARK_SEAM_FOLDER_SYNC_FAILS=1  every fsync of a folder fails with
 *       EIO, as on a disk going bad.
 *   WATERMARK_SEAM_ENTER="NAME COMMAND"  the first time a folder called NAME
 *       is about to be opened, which the walk does right after it has listed
 *       the folder above, pauses while `sh -c COMMAND` runs, as another user
 *       changing the tree between that listing and that opening would.
 *   WATERMARK_SEAM_LOOK="NAME COMMAND"  the first time the status of a file
 *       called NAME is asked for (fstatat), pauses while `sh -c COMMAND`
 *       runs, as another run removing it right after a listing would.
 *   WATERMARK_SEAM_READ="PATH COMMAND"  once the file at PATH has been read
 *       from for the first time, pauses while `sh -c COMMAND` runs, as
 *       another program writing to the picture right after its check read
 *       it would. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static void AppendTo(const char* path) {
  static const char kLine[] = "appended by another program\n";
  int fd = REAL(open)(path, O_WRONLY | O_APPEND);
  if (fd < 0) return;
  if (write(fd, kLine, sizeof kLine - 1) < 0) perror(path);
  REAL(close)(fd);
}

/* The syncs of single files run on several threads: one of them appends. */
static void AppendBeforeFirstSync(void) {
  static int synced;
  const char* paths = getenv("WATERMARK_SEAM_APPEND");
  if (paths && __atomic_fetch_add(&synced, 1, __ATOMIC_SEQ_CST) == 0) {
    char* list = strdup(paths);
    char* rest = NULL;
    for (char* path = strtok_r(list, "\n", &rest); path; path = strtok_r(NULL, "\n", &rest)) {
      AppendTo(path);
    }
    free(list);
  }
}

int syncfs(int fd) {
  AppendBeforeFirstSync();
  return REAL(syncfs)(fd);
}

int fsync(int fd) {
  AppendBeforeFirstSync();
  struct stat st;
  if (getenv("WATERMARK_SEAM_FOLDER_SYNC_FAILS") && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  return REAL(fsync)(fd);
}

/* The command's environment is the process's, without the seam. */
static void RunWithoutSeam(const char* command) {
  size_t count = 0;
  while (environ[count]) ++count;
  char** variables = calloc(count + 1, sizeof *variables);
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    if (strncmp(environ[i], "LD_PRELOAD=", 11) != 0) variables[kept++] = environ[i];
  }
  const pid_t child = fork();
  if (child == 0) {
    char* const args[] = {"sh", "-c", (char*)command, NULL};
    execve("/bin/sh", args, variables);
    _exit(127);
  }
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "seam: the command between groups failed\n");
  }
  free(variables);
}

static void BeforeOpening(const char* name, int flags) {
  static int entered;
  const char* plan = getenv("WATERMARK_SEAM_ENTER");
  const char* space = plan ? strchr(plan, ' ') : NULL;
  if (space && (flags & O_DIRECTORY) && strlen(name) == (size_t)(space - plan) &&
      strncmp(name, plan, (size_t)(space - plan)) == 0 &&
      __atomic_fetch_add(&entered, 1, __ATOMIC_SEQ_CST) == 0) {
    RunWithoutSeam(space + 1);
  }
}

int openat(int dir, const char* name, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  BeforeOpening(name, flags);
  return REAL(openat)(dir, name, flags, mode);
}

/* What a build with _FORTIFY_SOURCE calls for an openat without a mode. */
int __openat_2(int dir, const char* name, int flags);
int __openat_2(int dir, const char* name, int flags) {
  BeforeOpening(name, flags);
  return REAL(__openat_2)(dir, name, flags);
}

static void BeforeLooking(const char* name) {
  static int looked;
  const char* plan = getenv("WATERMARK_SEAM_LOOK");
  const char* space = plan ? strchr(plan, ' ') : NULL;
  if (space && name && strlen(name) == (size_t)(space - plan) &&
      strncmp(name, plan, (size_t)(space - plan)) == 0 &&
      __atomic_fetch_add(&looked, 1, __ATOMIC_SEQ_CST) == 0) {
    const int error = errno;
    RunWithoutSeam(space + 1);
    errno = error;
  }
}

static void AfterReading(int fd, ssize_t got) {
  static int done;
  const char* plan = getenv("WATERMARK_SEAM_READ");
  const char* space = plan ? strchr(plan, ' ') : NULL;
  if (!space || got <= 0 || __atomic_load_n(&done, __ATOMIC_SEQ_CST)) return;
  const int error = errno;
  char* path = strndup(plan, (size_t)(space - plan));
  struct stat file, named;
  if (path && fstat(fd, &file) == 0 && stat(path, &named) == 0 && file.st_dev == named.st_dev &&
      file.st_ino == named.st_ino && __atomic_fetch_add(&done, 1, __ATOMIC_SEQ_CST) == 0) {
    RunWithoutSeam(space + 1);
  }
  free(path);
  errno = error;
}

ssize_t read(int fd, void* buffer, size_t count) {
  const ssize_t got = REAL(read)(fd, buffer, count);
  AfterReading(fd, got);
  return got;
}

int fstatat(int dir, const char* name, struct stat* st, int flags) {
  BeforeLooking(name);
  return REAL(fstatat)(dir, name, st, flags);
}

int fstatat64(int dir, const char* name, struct stat64* st, int flags) {
  BeforeLooking(name);
  return REAL(fstatat64)(dir, name, st, flags);
}

/* Runs the command of `variable` ("N COMMAND") when `rename` is its N. */
static void RunAt(const char* variable, long rename) {
  const char* plan = getenv(variable);
  long at = 0;
  int skipped = 0;
  if (plan && sscanf(plan, "%ld %n", &at, &skipped) == 1 && skipped > 0 && rename == at) {
    const int error = errno;
    RunWithoutSeam(plan + skipped);
    errno = error;
  }
}

/* A rename puts a new file in place; so does an exchange of two names. */
static long BeginRename(void) {
  static long renames;
  const long rename = __atomic_add_fetch(&renames, 1, __ATOMIC_SEQ_CST);
  const char* plan = getenv("WATERMARK_SEAM_SIGNAL");
  long at = 0;
  int signal = 0;
  if (plan && sscanf(plan, "%ld %d", &at, &signal) == 2 && rename == at) kill(getpid(), signal);
  RunAt("WATERMARK_SEAM_BEFORE", rename);
  return rename;
}

static void EndRename(long rename) { RunAt("WATERMARK_SEAM_AFTER", rename); }

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  const long rename = BeginRename();
  const int result = REAL(renameat)(fromDir, from, toDir, to);
  EndRename(rename);
  return result;
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  const long rename = BeginRename();
  const int result = REAL(renameat2)(fromDir, from, toDir, to, flags);
  EndRename(rename);
  return result;
}
