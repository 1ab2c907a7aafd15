// Checked file I/O on POSIX descriptors. Every call that can fail is checked
// where it happens and reported as an EInOutError; short reads and writes are
// looped and interrupted calls retried.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

// Throws the EInOutError for `error` (an errno value).
[[noreturn]] void ThrowOSError(int error);
// The same, its message led by what was being done: "<doing>: <message>".
[[noreturn]] void ThrowOSError(int error, const std::string& doing);
// The same, its message followed by the cause found: "<message>: <cause>".
[[noreturn]] void ThrowOSErrorBecause(int error, const std::string& cause);
// The same, with words of its own in place of the system's.
[[noreturn]] void ThrowOSErrorSaying(int error, const std::string& message);

// Whether two statuses are of one file: the same device and inode.
// Resolves `path`'s links into `resolved`, as realpath does; false when
// nothing is there.
bool ResolvePath(const std::string& path, std::string& resolved);
// The same, where nothing there is an error.
std::string ResolvedPath(const std::string& path);

inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Calls `call` again for as long as it fails with EINTR.
template <typename Call>
auto RetryOnInterrupt(Call call) {
  auto result = call();
  while (result == -1 && errno == EINTR) result = call();
  return result;
}

class PosixFile {
 public:
  PosixFile() = default;
  PosixFile(const std::string& path, int flags, mode_t mode = 0);
  // Opens `path` relative to the open folder `directory`.
  PosixFile(int directory, const std::string& path, int flags, mode_t mode = 0);
  // Takes over an open descriptor.
  explicit PosixFile(int fd) : fd_(fd) {}
  PosixFile(PosixFile&& other) noexcept;
  PosixFile& operator=(PosixFile&& other) noexcept;
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;
  ~PosixFile();  // closes without throwing

  // Opens `path` for reading. The open never blocks, so a FIFO or a device
  // under the name is refused at once, before a byte is read: anything but a
  // regular file fails with std::invalid_argument.
  static PosixFile OpenRegular(const std::string& path);
  // The same, giving the status it checked the file by in `found`.
  static PosixFile OpenRegular(const std::string& path, struct stat& found);
  // The same, and where the caller may, reading it leaves its access time as
  // it was: a look at a file changes none of its times.
  static PosixFile OpenRegularUntouched(const std::string& path);
  // The same for the entry `name` of the open folder `folder`, never through
  // a symbolic link: a link under the name fails with ELOOP.
  static PosixFile OpenRegularUntouchedIn(int folder, const std::string& name);
  // The same, giving the status it checked the file by in `found`.
  static PosixFile OpenRegularUntouchedIn(int folder, const std::string& name, struct stat& found);

  // A second descriptor on the same open file.
  PosixFile Duplicate() const;

  int Descriptor() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }

  // Reads up to `count` bytes; fewer only at the end of the file.
  std::size_t Read(void* buffer, std::size_t count);
  // The same from `offset`, leaving the file's position where it is.
  std::size_t ReadAt(void* buffer, std::size_t count, off_t offset) const;
  // Back to the first byte, for a second pass over the file.
  void Rewind();
  void WriteAll(const void* data, std::size_t count);
  // Copies everything from this file's position to its end onto `out`'s
  // position, in the kernel where it can.
  void CopyRestTo(PosixFile& out);
  // The same where either may be a pipe or anything else read front to back:
  // spliced in the kernel where one is a pipe, through memory where neither
  // is and not both are regular files.
  void StreamRestTo(PosixFile& out);
  struct stat Stat() const;
  void Truncate(off_t length);
  // Starts writing the file's data to the disk without waiting for it.
  void StartWriteBack();
  void Sync();
  // Writes out everything of the file system this file is on, and waits
  // until it is durable.
  void SyncFileSystem();
  void Close();

 private:
  off_t Position() const;
  void CopyThroughMemory(PosixFile& out);
  bool SpliceRestTo(PosixFile& out);

  int fd_ = -1;
};

// The folder that holds the file `path` leads to through its links, open
// for reading its names.
PosixFile OpenFolderOf(const std::string& path);

// Reads a file front to back through one buffer: the walk over a JPEG header
// asks for single bytes, the system is asked for large blocks.
class ByteReader {
 public:
  explicit ByteReader(PosixFile& file) : file_(file), own_(kBufferSize), buffer_(own_) {}
  // Reads a regular file of `size` bytes from its start through `buffer`,
  // which the caller keeps from file to file, as it is: it is never cleared.
  // The system is asked for no more than the file holds, so a file that fits
  // the buffer is read with one call, and its end is known without another.
  ByteReader(PosixFile& file, off_t size, std::vector<char>& buffer);
  // The same where `buffer` holds the whole file already, as an earlier
  // reader of it left it (HoldsWhole): the file is read from memory, and
  // never asked for a byte.
  struct THeld {};
  ByteReader(PosixFile& file, off_t size, std::vector<char>& buffer, THeld);

  // The next byte; at the end of the file fails with "Read beyond end of file".
  unsigned char ReadByte();
  bool AtEnd();
  // Appends up to `count` bytes to `out` (fewer at the end of the file).
  void ReadUpTo(std::size_t count, std::string& out);
  void SkipUpTo(std::size_t count);
  // Hands over what is buffered but not yet read, for a copy of the rest.
  void TakeBuffered(std::string& out);
  // How many bytes of the file have been handed out so far.
  off_t Consumed() const { return read_ - static_cast<off_t>(end_ - begin_); }
  // Whether the buffer holds every byte of the file of known size, from its
  // first: a file that fits it, read with one call.
  bool HoldsWhole() const { return size_ >= 0 && read_ == size_ && static_cast<off_t>(end_) == read_; }
  // Whether it was made over a buffer that held the whole file (THeld).
  bool FromMemory() const { return fromMemory_; }
  // The size the file was read as; -1 where it was not told.
  off_t Size() const { return size_; }

 private:
  static constexpr std::size_t kBufferSize = 64 * 1024;
  bool Fill();

  PosixFile& file_;
  std::vector<char> own_;
  std::vector<char>& buffer_;
  off_t size_ = -1;  // the file's size where it is known
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  off_t read_ = 0;
  bool fromMemory_ = false;
};

// Collects small writes and hands them to the file in large blocks.
class ByteWriter {
 public:
  explicit ByteWriter(PosixFile& file) : file_(file) { buffer_.reserve(kBufferSize); }

  void Put(unsigned char byte);
  void Put(const std::string& bytes);
  void Flush();
  // How many bytes have been put so far, flushed or not.
  off_t Written() const { return written_; }

 private:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  PosixFile& file_;
  std::string buffer_;
  off_t written_ = 0;
};
