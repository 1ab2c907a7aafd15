#include "PosixFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "JPGComment.h"

namespace {

constexpr int kFileNotFound = 2;
constexpr int kInvalidFilename = 3;
constexpr int kTooManyOpenFiles = 4;
constexpr int kAccessDenied = 5;
constexpr int kReadBeyondEnd = 100;
constexpr int kDiskFull = 101;

int ErrorCodeOf(int error) {
  switch (error) {
    case ENOENT: return kFileNotFound;
    case ENOTDIR: return kInvalidFilename;
    case EMFILE:
    case ENFILE: return kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS: return kAccessDenied;
    case ENOSPC:
    case EDQUOT: return kDiskFull;
    default: return error;
  }
}

std::string MessageOf(int code) {
  switch (code) {
    case kFileNotFound: return "File not found";
    case kInvalidFilename: return "Invalid filename";
    case kTooManyOpenFiles: return "Too many open files";
    case kAccessDenied: return "File access denied";
    case kReadBeyondEnd: return "Read beyond end of file";
    case kDiskFull: return "Disk full";
    default: return "I/O error " + std::to_string(code);
  }
}

// How much one copy_file_range call is asked to move; the kernel moves what
// it can and the loop goes on.
constexpr std::size_t kKernelCopyChunk = std::size_t{1} << 30;
// The fallback copy's block size, when the kernel cannot copy between the
// two files itself.
constexpr std::size_t kCopyBlock = 1000000;

}  // namespace

EInOutError::EInOutError(int errorCode)
    : std::runtime_error(MessageOf(errorCode)), ErrorCode(errorCode) {}

void ThrowOSError(int error) { throw EInOutError(ErrorCodeOf(error)); }

PosixFile::PosixFile(const std::string& path, int flags, mode_t mode) {
  do {
    fd_ = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) ThrowOSError(errno);
}

PosixFile::PosixFile(PosixFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PosixFile& PosixFile::operator=(PosixFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PosixFile::~PosixFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t PosixFile::Read(void* buffer, std::size_t count) {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::read(fd_, out + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowOSError(errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void PosixFile::WriteAll(const void* data, std::size_t count) {
  const auto* in = static_cast<const char*>(data);
  while (count > 0) {
    ssize_t n = ::write(fd_, in, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowOSError(errno);
    if (n == 0) throw EInOutError(kDiskFull);
    in += n;
    count -= static_cast<std::size_t>(n);
  }
}

void PosixFile::CopyRestTo(PosixFile& out) {
  for (;;) {
    ssize_t n = ::copy_file_range(fd_, nullptr, out.fd_, nullptr, kKernelCopyChunk, 0);
    if (n > 0) continue;
    if (n == 0) return;
    if (errno == EINTR) continue;
    // Across file systems, or where the kernel or file system cannot do it,
    // copy through memory instead; nothing has been moved by the failed call.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    ThrowOSError(errno);
  }
  std::vector<char> block(kCopyBlock);
  while (std::size_t n = Read(block.data(), block.size())) out.WriteAll(block.data(), n);
}

struct stat PosixFile::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) ThrowOSError(errno);
  return st;
}

void PosixFile::Truncate(off_t length) {
  while (::ftruncate(fd_, length) != 0) {
    if (errno != EINTR) ThrowOSError(errno);
  }
}

void PosixFile::Sync() {
  if (::fsync(fd_) != 0) ThrowOSError(errno);
}

void PosixFile::Close() {
  int fd = std::exchange(fd_, -1);
  // The descriptor is gone after close() whatever it returns, EINTR included.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) ThrowOSError(errno);
}

bool ByteReader::Fill() {
  begin_ = 0;
  end_ = file_.Read(buffer_.data(), buffer_.size());
  return end_ > 0;
}

unsigned char ByteReader::ReadByte() {
  if (begin_ == end_ && !Fill()) throw EInOutError(kReadBeyondEnd);
  return static_cast<unsigned char>(buffer_[begin_++]);
}

bool ByteReader::AtEnd() { return begin_ == end_ && !Fill(); }

void ByteReader::ReadUpTo(std::size_t count, std::string& out) {
  while (count > 0 && !AtEnd()) {
    std::size_t n = std::min(count, end_ - begin_);
    out.append(buffer_.data() + begin_, n);
    begin_ += n;
    count -= n;
  }
}

void ByteReader::SkipUpTo(std::size_t count) {
  while (count > 0 && !AtEnd()) {
    std::size_t n = std::min(count, end_ - begin_);
    begin_ += n;
    count -= n;
  }
}

void ByteReader::TakeBuffered(std::string& out) {
  out.append(buffer_.data() + begin_, end_ - begin_);
  begin_ = end_ = 0;
}

void ByteWriter::Put(unsigned char byte) {
  if (buffer_.size() >= kBufferSize) Flush();
  buffer_.push_back(static_cast<char>(byte));
}

void ByteWriter::Put(const std::string& bytes) {
  if (buffer_.size() + bytes.size() > kBufferSize) Flush();
  if (bytes.size() >= kBufferSize) {
    file_.WriteAll(bytes.data(), bytes.size());
  } else {
    buffer_ += bytes;
  }
}

void ByteWriter::Flush() {
  file_.WriteAll(buffer_.data(), buffer_.size());
  buffer_.clear();
}
