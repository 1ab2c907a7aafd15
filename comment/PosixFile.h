// Checked file I/O on POSIX descriptors. Every call that can fail is checked
// where it happens and reported as an EInOutError; short reads and writes are
// looped and interrupted calls retried.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// Throws the EInOutError for `error` (an errno value).
[[noreturn]] void ThrowOSError(int error);

class PosixFile {
 public:
  PosixFile() = default;
  PosixFile(const std::string& path, int flags, mode_t mode = 0);
  // Takes over an open descriptor.
  explicit PosixFile(int fd) : fd_(fd) {}
  PosixFile(PosixFile&& other) noexcept;
  PosixFile& operator=(PosixFile&& other) noexcept;
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;
  ~PosixFile();  // closes without throwing

  int Descriptor() const { return fd_; }

  // Reads up to `count` bytes; fewer only at the end of the file.
  std::size_t Read(void* buffer, std::size_t count);
  void WriteAll(const void* data, std::size_t count);
  // Copies everything from this file's position to its end onto `out`'s
  // position, in the kernel where it can.
  void CopyRestTo(PosixFile& out);
  struct stat Stat() const;
  void Truncate(off_t length);
  void Sync();
  void Close();

 private:
  int fd_ = -1;
};

// Reads a file front to back through one buffer: the walk over a JPEG header
// asks for single bytes, the system is asked for large blocks.
class ByteReader {
 public:
  explicit ByteReader(PosixFile& file) : file_(file), buffer_(kBufferSize) {}

  // The next byte; at the end of the file fails with "Read beyond end of file".
  unsigned char ReadByte();
  bool AtEnd();
  // Appends up to `count` bytes to `out` (fewer at the end of the file).
  void ReadUpTo(std::size_t count, std::string& out);
  void SkipUpTo(std::size_t count);
  // Hands over what is buffered but not yet read, for a copy of the rest.
  void TakeBuffered(std::string& out);

 private:
  static constexpr std::size_t kBufferSize = 64 * 1024;
  bool Fill();

  PosixFile& file_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Collects small writes and hands them to the file in large blocks.
class ByteWriter {
 public:
  explicit ByteWriter(PosixFile& file) : file_(file) { buffer_.reserve(kBufferSize); }

  void Put(unsigned char byte);
  void Put(const std::string& bytes);
  void Flush();

 private:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  PosixFile& file_;
  std::string buffer_;
};
