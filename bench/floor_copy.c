/* The floor under `watermark embed -r`: a batched durable copy in plain C.
 * It walks the tree, copies each *.jpg beside itself (one new file in the
 * same folder, written with copy_file_range), syncs the file system once,
 * renames each copy over its original and syncs each folder once: the
 * system calls any tool needs to replace files so that each holds its old
 * or its new content after a crash. Nothing is parsed or checked.
 *   floor_copy PATH... */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

struct Copy {
  int folder;
  char* name;
};

static struct Copy* copies;
static size_t count, capacity;
static int* folders;
static size_t folderCount, folderCapacity;

static int IsPicture(const char* name) {
  const char* dot = strrchr(name, '.');
  return dot && (strcasecmp(dot, ".jpg") == 0 || strcasecmp(dot, ".jpeg") == 0);
}

static void CopyBeside(int folder, const char* name) {
  const int in = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return;
  struct stat st;
  fstat(in, &st);
  char temporary[300];
  snprintf(temporary, sizeof temporary, ".%s.new", name);
  const int out = openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    close(in);
    return;
  }
  off_t left = st.st_size;
  while (left > 0) {
    const ssize_t n = copy_file_range(in, NULL, out, NULL, (size_t)left, 0);
    if (n <= 0) break;
    left -= n;
  }
  close(in);
  close(out);
  if (count == capacity) {
    capacity = capacity ? 2 * capacity : 1024;
    copies = realloc(copies, capacity * sizeof *copies);
  }
  copies[count].folder = folder;
  copies[count].name = strdup(name);
  ++count;
}

static void Walk(int parent, const char* name) {
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (folderCount == folderCapacity) {
    folderCapacity = folderCapacity ? 2 * folderCapacity : 64;
    folders = realloc(folders, folderCapacity * sizeof *folders);
  }
  folders[folderCount++] = fd;
  DIR* dir = fdopendir(dup(fd));
  if (!dir) return;
  struct dirent* entry;
  while ((entry = readdir(dir))) {
    if (entry->d_name[0] == '.') continue;
    if (entry->d_type == DT_DIR) {
      Walk(fd, entry->d_name);
    } else if (entry->d_type == DT_REG && IsPicture(entry->d_name)) {
      CopyBeside(fd, entry->d_name);
    }
  }
  closedir(dir);
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) Walk(AT_FDCWD, argv[i]);
  if (folderCount > 0) syncfs(folders[0]);
  for (size_t i = 0; i < count; ++i) {
    char temporary[300];
    snprintf(temporary, sizeof temporary, ".%s.new", copies[i].name);
    renameat(copies[i].folder, temporary, copies[i].folder, copies[i].name);
  }
  for (size_t i = 0; i < folderCount; ++i) fsync(folders[i]);
  return 0;
}
