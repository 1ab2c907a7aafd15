// A file system of one file, "image", kept in a backing file. It logs every
// write that reaches it (offset, length, bytes) and every sync, in the order
// they arrive, so that what a disk might hold after a power cut can be built
// again from the first image and the log.
//   write_log_fs BACKING LOG MOUNTPOINT [FUSE OPTIONS]
// Log records: a kind byte ('W' a write, 'S' a sync), then the offset (8
// bytes) and the length (4 bytes), little-endian, then for a write its bytes.
// Run single-threaded (-s) so that the log order is the order of replies.
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char kImagePath[] = "/image";
static int backing = -1;
static int logFile = -1;

static int WriteAll(int fd, const void* data, size_t size) {
  const char* at = data;
  while (size > 0) {
    const ssize_t done = write(fd, at, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return -1;
    at += done;
    size -= (size_t)done;
  }
  return 0;
}

// A record that cannot be logged would make every state built later a lie:
// the file system stops there.
static void Log(char kind, uint64_t offset, uint32_t length, const void* data) {
  unsigned char header[13];
  header[0] = (unsigned char)kind;
  for (int i = 0; i < 8; ++i) header[1 + i] = (unsigned char)(offset >> (8 * i));
  for (int i = 0; i < 4; ++i) header[9 + i] = (unsigned char)(length >> (8 * i));
  if (WriteAll(logFile, header, sizeof header) != 0 ||
      (kind == 'W' && WriteAll(logFile, data, length) != 0)) {
    perror("write_log_fs: log");
    abort();
  }
}

static void* Init(struct fuse_conn_info* connection, struct fuse_config* config) {
  (void)connection;
  // Every write goes through to the daemon: no write-back cache of its own.
  config->direct_io = 0;
  config->kernel_cache = 0;
  return NULL;
}

static int GetAttributes(const char* path, struct stat* attributes, struct fuse_file_info* info) {
  (void)info;
  memset(attributes, 0, sizeof *attributes);
  if (strcmp(path, "/") == 0) {
    attributes->st_mode = S_IFDIR | 0755;
    attributes->st_nlink = 2;
    return 0;
  }
  if (strcmp(path, kImagePath) != 0) return -ENOENT;
  struct stat backingStat;
  if (fstat(backing, &backingStat) != 0) return -errno;
  attributes->st_mode = S_IFREG | 0600;
  attributes->st_nlink = 1;
  attributes->st_size = backingStat.st_size;
  attributes->st_blocks = backingStat.st_blocks;
  return 0;
}

static int ReadFolder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info* info, enum fuse_readdir_flags flags) {
  (void)offset;
  (void)info;
  (void)flags;
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buffer, ".", NULL, 0, 0);
  fill(buffer, "..", NULL, 0, 0);
  fill(buffer, kImagePath + 1, NULL, 0, 0);
  return 0;
}

static int Open(const char* path, struct fuse_file_info* info) {
  (void)info;
  return strcmp(path, kImagePath) == 0 ? 0 : -ENOENT;
}

static int Read(const char* path, char* buffer, size_t size, off_t offset,
                struct fuse_file_info* info) {
  (void)path;
  (void)info;
  const ssize_t done = pread(backing, buffer, size, offset);
  return done < 0 ? -errno : (int)done;
}

static int Write(const char* path, const char* data, size_t size, off_t offset,
                 struct fuse_file_info* info) {
  (void)path;
  (void)info;
  const ssize_t done = pwrite(backing, data, size, offset);
  if (done < 0) return -errno;
  Log('W', (uint64_t)offset, (uint32_t)done, data);
  return (int)done;
}

// The loop device turns a flush of the disk's cache into an fsync of the file.
static int Sync(const char* path, int dataOnly, struct fuse_file_info* info) {
  (void)path;
  (void)dataOnly;
  (void)info;
  Log('S', 0, 0, NULL);
  return 0;
}

static int Truncate(const char* path, off_t size, struct fuse_file_info* info) {
  (void)path;
  (void)size;
  (void)info;
  return -EPERM;
}

static const struct fuse_operations kOperations = {
    .init = Init,
    .getattr = GetAttributes,
    .readdir = ReadFolder,
    .open = Open,
    .read = Read,
    .write = Write,
    .fsync = Sync,
    .truncate = Truncate,
};

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s BACKING LOG MOUNTPOINT [FUSE OPTIONS]\n", argv[0]);
    return 2;
  }
  backing = open(argv[1], O_RDWR | O_CLOEXEC);
  logFile = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (backing < 0 || logFile < 0) {
    perror("write_log_fs");
    return 1;
  }
  char* fuseArguments[64] = {argv[0], "-f", "-s", argv[3]};
  int count = 4;
  for (int i = 4; i < argc && count < 63; ++i) fuseArguments[count++] = argv[i];
  return fuse_main(count, fuseArguments, &kOperations, NULL);
}
