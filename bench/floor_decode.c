/* The floor under `watermark decode -r`: what any reader of JPEG comments
 * must do at least, in plain C. It walks the tree (each folder opened once,
 * in its parent's handle), and for each *.jpg or *.jpeg opens it in its
 * folder, looks at its status, reads its first 64 KB in one call, finds the
 * last comment segment before the start of scan and prints "path: comment".
 * No sorting, no checks beyond the marker walk, no escaping.
 *   floor_decode [-j THREADS] PATH...
 * With -j, the walk gathers the files first and the threads share them, each
 * printing into its own buffer, written out at the end. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kHeader = 64 * 1024 };

struct File {
  int folder;
  char* path;
  const char* name;
};

static struct File* files;
static size_t count, capacity;
static atomic_size_t next;

static int IsPicture(const char* name) {
  const char* dot = strrchr(name, '.');
  return dot && (strcasecmp(dot, ".jpg") == 0 || strcasecmp(dot, ".jpeg") == 0);
}

/* The body of the last COM before SOS in `data`, or an empty one. */
static void LastComment(const unsigned char* data, size_t size, const unsigned char** body,
                        size_t* length) {
  *body = data;
  *length = 0;
  if (size < 2 || data[0] != 0xFF || data[1] != 0xD8) return;
  size_t at = 2;
  while (at + 4 <= size) {
    if (data[at] != 0xFF) return;
    const unsigned char marker = data[at + 1];
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    const size_t segment = (size_t)data[at + 2] << 8 | data[at + 3];
    if (marker == 0xFE && at + 2 + segment <= size) {
      *body = data + at + 4;
      *length = segment - 2;
    }
    if (marker == 0xDA) return;
    at += 2 + segment;
  }
}

static void ReadOne(const struct File* file, unsigned char* buffer, FILE* out) {
  const int fd = openat(file->folder, file->name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    perror(file->path);
    return;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return;
  }
  const ssize_t n = read(fd, buffer, kHeader);
  close(fd);
  if (n < 0) return;
  const unsigned char* body;
  size_t length;
  LastComment(buffer, (size_t)n, &body, &length);
  fprintf(out, "%s: %.*s\n", file->path, (int)length, (const char*)body);
}

static void Add(int folder, const char* path, const char* name) {
  if (count == capacity) {
    capacity = capacity ? 2 * capacity : 1024;
    files = realloc(files, capacity * sizeof *files);
  }
  const size_t length = strlen(path);
  char* whole = malloc(length + 1 + strlen(name) + 1);
  sprintf(whole, "%s/%s", path, name);
  files[count].folder = folder;
  files[count].path = whole;
  files[count].name = whole + length + 1;
  ++count;
}

/* Serial: each file read as the walk meets it. Threaded: gathered. */
static void Walk(int parent, const char* name, const char* path, int gather, unsigned char* buffer) {
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    perror(path);
    return;
  }
  DIR* dir = fdopendir(dup(fd));
  if (!dir) return;
  struct dirent* entry;
  while ((entry = readdir(dir))) {
    if (entry->d_name[0] == '.') continue;
    if (entry->d_type == DT_DIR) {
      char* inner = malloc(strlen(path) + strlen(entry->d_name) + 2);
      sprintf(inner, "%s/%s", path, entry->d_name);
      Walk(fd, entry->d_name, inner, gather, buffer);
      free(inner);
    } else if (entry->d_type == DT_REG && IsPicture(entry->d_name)) {
      if (gather) {
        Add(fd, path, entry->d_name);
      } else {
        char* whole = malloc(strlen(path) + strlen(entry->d_name) + 2);
        sprintf(whole, "%s/%s", path, entry->d_name);
        const struct File file = {fd, whole, entry->d_name};
        ReadOne(&file, buffer, stdout);
        free(whole);
      }
    }
  }
  closedir(dir);
  if (!gather) close(fd); /* gathered files keep their folder open */
}

static void* Reader(void* stream) {
  unsigned char* buffer = malloc(kHeader);
  for (size_t i = atomic_fetch_add(&next, 1); i < count; i = atomic_fetch_add(&next, 1)) {
    ReadOne(&files[i], buffer, stream);
  }
  free(buffer);
  return NULL;
}

int main(int argc, char** argv) {
  int threads = 0;
  int first = 1;
  if (argc > 2 && strcmp(argv[1], "-j") == 0) {
    threads = atoi(argv[2]);
    first = 3;
  }
  unsigned char* buffer = malloc(kHeader);
  for (int i = first; i < argc; ++i) Walk(AT_FDCWD, argv[i], argv[i], threads > 0, buffer);
  if (threads == 0) return 0;
  pthread_t* ids = calloc((size_t)threads, sizeof *ids);
  char** texts = calloc((size_t)threads, sizeof *texts);
  size_t* sizes = calloc((size_t)threads, sizeof *sizes);
  FILE** streams = calloc((size_t)threads, sizeof *streams);
  for (int t = 0; t < threads; ++t) {
    streams[t] = open_memstream(&texts[t], &sizes[t]);
    pthread_create(&ids[t], NULL, Reader, streams[t]);
  }
  for (int t = 0; t < threads; ++t) {
    pthread_join(ids[t], NULL);
    fclose(streams[t]);
    fwrite(texts[t], 1, sizes[t], stdout);
  }
  return 0;
}
