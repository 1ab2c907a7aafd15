// A share that stops answering: a read-only view of a folder in which the
// opening of any file whose name begins with "stall" waits, as a call to a
// server that has gone away does, until a file named RELEASE exists; every
// other call answers at once.
//   stall_fs SOURCE RELEASE MOUNTPOINT [FUSE OPTIONS]
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char* source;
static const char* release;

static void SourcePath(char* into, const char* path) { snprintf(into, PATH_MAX, "%s%s", source, path); }

static int GetAttributes(const char* path, struct stat* attributes, struct fuse_file_info* info) {
  (void)info;
  char real[PATH_MAX];
  SourcePath(real, path);
  return lstat(real, attributes) == 0 ? 0 : -errno;
}

static int ReadFolder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info* info, enum fuse_readdir_flags flags) {
  (void)offset;
  (void)info;
  (void)flags;
  char real[PATH_MAX];
  SourcePath(real, path);
  DIR* folder = opendir(real);
  if (!folder) return -errno;
  for (struct dirent* entry; (entry = readdir(folder));) {
    struct stat attributes;
    memset(&attributes, 0, sizeof attributes);
    attributes.st_ino = entry->d_ino;
    attributes.st_mode = (mode_t)DTTOIF(entry->d_type);
    fill(buffer, entry->d_name, &attributes, 0, 0);
  }
  closedir(folder);
  return 0;
}

static int Open(const char* path, struct fuse_file_info* info) {
  const char* name = strrchr(path, '/') + 1;
  if (strncmp(name, "stall", 5) == 0) {
    while (access(release, F_OK) != 0) usleep(10000);
  }
  if ((info->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  char real[PATH_MAX];
  SourcePath(real, path);
  const int fd = open(real, O_RDONLY);
  if (fd < 0) return -errno;
  info->fh = (uint64_t)fd;
  return 0;
}

static int Read(const char* path, char* buffer, size_t size, off_t offset,
                struct fuse_file_info* info) {
  (void)path;
  const ssize_t done = pread((int)info->fh, buffer, size, offset);
  return done < 0 ? -errno : (int)done;
}

static int Release(const char* path, struct fuse_file_info* info) {
  (void)path;
  close((int)info->fh);
  return 0;
}

static const struct fuse_operations kOperations = {
    .getattr = GetAttributes,
    .readdir = ReadFolder,
    .open = Open,
    .read = Read,
    .release = Release,
};

int main(int argc, char* argv[]) {
  if (argc < 4) {
    fprintf(stderr, "usage: stall_fs SOURCE RELEASE MOUNTPOINT [FUSE OPTIONS]\n");
    return 2;
  }
  source = realpath(argv[1], NULL);
  release = argv[2];
  if (!source) {
    perror(argv[1]);
    return 1;
  }
  argv[2] = argv[0];
  return fuse_main(argc - 2, argv + 2, &kOperations, NULL);
}
