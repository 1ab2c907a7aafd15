#include "PosixFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "JPGComment.h"

namespace {

constexpr int kFileNotFound = 2;
constexpr int kInvalidFilename = 3;
constexpr int kTooManyOpenFiles = 4;
constexpr int kAccessDenied = 5;
constexpr int kReadBeyondEnd = 100;
constexpr int kDiskFull = 101;

// The system errors that have a code and a message of their own; any other
// errno is its own code.
struct KnownError {
  int error;
  int code;
};
constexpr KnownError kKnownErrors[] = {
    {ENOENT, kFileNotFound},     {ENOTDIR, kInvalidFilename}, {EMFILE, kTooManyOpenFiles},
    {ENFILE, kTooManyOpenFiles}, {EACCES, kAccessDenied},     {EPERM, kAccessDenied},
    {EROFS, kAccessDenied},      {ENOSPC, kDiskFull},         {EDQUOT, kDiskFull},
};

const KnownError* FindKnownError(int error) {
  for (const KnownError& known : kKnownErrors) {
    if (known.error == error) return &known;
  }
  return nullptr;
}

int ErrorCodeOf(int error) {
  const KnownError* known = FindKnownError(error);
  return known ? known->code : error;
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

// The system's own words for `error`, whichever strerror_r the C library has.
[[maybe_unused]] const char* Described(int result, const char* buffer) {
  return result == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char* Described(const char* result, const char*) { return result; }

// Messages follow the errno, not the code: an errno without a message of its
// own is named by its number and the system's words, so that EIO (5) never
// reads as code 5, "File access denied".
std::string MessageOfError(int error) {
  if (const KnownError* known = FindKnownError(error)) return MessageOf(known->code);
  char buffer[256];
  return "I/O error " + std::to_string(error) + " (" +
         Described(::strerror_r(error, buffer, sizeof buffer), buffer) + ")";
}

// How much one copy_file_range call is asked to move; the kernel moves what
// it can and the loop goes on.
constexpr std::size_t kKernelCopyChunk = std::size_t{1} << 30;
// How much one splice call is asked to move; a pipe takes what it holds.
constexpr std::size_t kSpliceChunk = std::size_t{1} << 20;
// The fallback copy's block size, when the kernel cannot copy between the
// two files itself.
constexpr std::size_t kCopyBlock = 1000000;

}  // namespace

EInOutError::EInOutError(int errorCode)
    : std::runtime_error(MessageOf(errorCode)), ErrorCode(errorCode) {}

EInOutError::EInOutError(int errorCode, const std::string& message)
    : std::runtime_error(message), ErrorCode(errorCode) {}

void ThrowOSError(int error) { throw EInOutError(ErrorCodeOf(error), MessageOfError(error)); }

void ThrowOSError(int error, const std::string& doing) {
  throw EInOutError(ErrorCodeOf(error), doing + ": " + MessageOfError(error));
}

void ThrowOSErrorBecause(int error, const std::string& cause) {
  throw EInOutError(ErrorCodeOf(error), MessageOfError(error) + ": " + cause);
}

void ThrowOSErrorSaying(int error, const std::string& message) {
  throw EInOutError(ErrorCodeOf(error), message);
}

PosixFile::PosixFile(const std::string& path, int flags, mode_t mode)
    : PosixFile(AT_FDCWD, path, flags, mode) {}

PosixFile::PosixFile(int directory, const std::string& path, int flags, mode_t mode) {
  fd_ =
      RetryOnInterrupt([&] { return ::openat(directory, path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd_ < 0) ThrowOSError(errno);
}

namespace {

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// A socket, or a device without a driver, cannot be opened at all (ENXIO):
// it is no regular file either.
PosixFile RegularOrRefused(int fd, struct stat* found = nullptr) {
  if (fd < 0 && errno == ENXIO) throw std::invalid_argument("Not a regular file");
  if (fd < 0) ThrowOSError(errno);
  PosixFile file(fd);
  const struct stat st = file.Stat();
  if (!S_ISREG(st.st_mode)) throw std::invalid_argument("Not a regular file");
  if (found) *found = st;
  return file;
}

// O_NOATIME is for the file's owner (or a privileged caller) only; anyone
// else reads it the ordinary way.
PosixFile OpenUntouched(int folder, const std::string& name, int flags,
                        struct stat* found = nullptr) {
  int fd = RetryOnInterrupt(
      [&] { return ::openat(folder, name.c_str(), kReadFlags | O_NOATIME | flags); });
  if (fd < 0 && errno == EPERM) {
    fd = RetryOnInterrupt([&] { return ::openat(folder, name.c_str(), kReadFlags | flags); });
  }
  return RegularOrRefused(fd, found);
}

}  // namespace

// Resolves links, so that through a symbolic link the file it points to is
// the one replaced and the link stays. False when nothing is there.
bool ResolvePath(const std::string& path, std::string& resolved) {
  std::unique_ptr<char, decltype(&std::free)> real(nullptr, &std::free);
  // A network or FUSE file system may interrupt any of the lookups.
  do {
    real.reset(::realpath(path.c_str(), nullptr));
  } while (!real && errno == EINTR);
  if (!real && errno == ENOENT) return false;
  if (!real) ThrowOSError(errno);
  resolved = real.get();
  return true;
}

std::string ResolvedPath(const std::string& path) {
  std::string resolved;
  if (!ResolvePath(path, resolved)) ThrowOSError(ENOENT);
  return resolved;
}

// The folder its links lead to, where the file is replaced.
PosixFile OpenFolderOf(const std::string& path) {
  std::string folder = ResolvedPath(path);
  folder.erase(std::max<std::size_t>(folder.rfind('/'), 1));
  return PosixFile(folder, O_RDONLY | O_DIRECTORY);
}

PosixFile PosixFile::OpenRegular(const std::string& path) {
  return RegularOrRefused(RetryOnInterrupt([&] { return ::open(path.c_str(), kReadFlags); }));
}

PosixFile PosixFile::OpenRegular(const std::string& path, struct stat& found) {
  return RegularOrRefused(RetryOnInterrupt([&] { return ::open(path.c_str(), kReadFlags); }),
                          &found);
}

PosixFile PosixFile::OpenRegularUntouched(const std::string& path) {
  return OpenUntouched(AT_FDCWD, path, 0);
}

PosixFile PosixFile::OpenRegularUntouchedIn(int folder, const std::string& name) {
  return OpenUntouched(folder, name, O_NOFOLLOW);
}

PosixFile PosixFile::OpenRegularUntouchedIn(int folder, const std::string& name,
                                            struct stat& found) {
  return OpenUntouched(folder, name, O_NOFOLLOW, &found);
}

PosixFile PosixFile::Duplicate() const {
  const int fd = RetryOnInterrupt([&] { return ::fcntl(fd_, F_DUPFD_CLOEXEC, 0); });
  if (fd < 0) ThrowOSError(errno);
  return PosixFile(fd);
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

std::size_t PosixFile::ReadAt(void* buffer, std::size_t count, off_t offset) const {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd_, out + done, count - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowOSError(errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void PosixFile::Rewind() {
  if (RetryOnInterrupt([&] { return ::lseek(fd_, 0, SEEK_SET); }) < 0) ThrowOSError(errno);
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
    if (n == 0) {
      // The kernel says the end is reached; where that is not the file's end
      // (a file-system fault), the rest is copied through memory.
      if (Position() < Stat().st_size) break;
      return;
    }
    if (errno == EINTR) continue;
    // Across file systems, or where the kernel or file system cannot do it
    // (EBADF: an output opened for appending), copy through memory instead;
    // nothing has been moved by the failed call.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
        errno == EBADF) {
      break;
    }
    ThrowOSError(errno);
  }
  CopyThroughMemory(out);
}

void PosixFile::StreamRestTo(PosixFile& out) {
  const mode_t in = Stat().st_mode, to = out.Stat().st_mode;
  if (S_ISREG(in) && S_ISREG(to)) return CopyRestTo(out);
  if ((S_ISFIFO(in) || S_ISFIFO(to)) && SpliceRestTo(out)) return;
  CopyThroughMemory(out);
}

// False when the kernel cannot splice between the two files (an output opened
// for appending, a file system without it), known before anything has moved.
bool PosixFile::SpliceRestTo(PosixFile& out) {
  for (bool moved = false;; moved = true) {
    const ssize_t n = RetryOnInterrupt(
        [&] { return ::splice(fd_, nullptr, out.fd_, nullptr, kSpliceChunk, SPLICE_F_MOVE); });
    if (n == 0) return true;
    if (n > 0) continue;
    if (!moved && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) return false;
    ThrowOSError(errno);
  }
}

void PosixFile::CopyThroughMemory(PosixFile& out) {
  std::vector<char> block(kCopyBlock);
  while (std::size_t n = Read(block.data(), block.size())) out.WriteAll(block.data(), n);
}

off_t PosixFile::Position() const {
  const off_t position = RetryOnInterrupt([&] { return ::lseek(fd_, 0, SEEK_CUR); });
  if (position < 0) ThrowOSError(errno);
  return position;
}

struct stat PosixFile::Stat() const {
  struct stat st {};
  if (RetryOnInterrupt([&] { return ::fstat(fd_, &st); }) != 0) ThrowOSError(errno);
  return st;
}

void PosixFile::Truncate(off_t length) {
  if (RetryOnInterrupt([&] { return ::ftruncate(fd_, length); }) != 0) ThrowOSError(errno);
}

void PosixFile::StartWriteBack() {
  // Only a hint: what it cannot start, Sync does later.
  RetryOnInterrupt([&] { return ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE); });
}

void PosixFile::Sync() {
  if (RetryOnInterrupt([&] { return ::fsync(fd_); }) != 0) ThrowOSError(errno);
}

// A file system without a journal (ext4 so made, FAT) may write the last of
// its own blocks (inode tables, folders, bitmaps, kept for the block device)
// after the sync's flush of the disk's cache: they are written but not yet
// durable when the call returns. A second call flushes them.
void PosixFile::SyncFileSystem() {
  for (int pass = 0; pass < 2; ++pass) {
    if (RetryOnInterrupt([&] { return ::syncfs(fd_); }) != 0) ThrowOSError(errno);
  }
}

void PosixFile::Close() {
  int fd = std::exchange(fd_, -1);
  // The descriptor is gone after close() whatever it returns, EINTR included.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) ThrowOSError(errno);
}

ByteReader::ByteReader(PosixFile& file, off_t size, std::vector<char>& buffer)
    : file_(file), buffer_(buffer), size_(size) {
  if (buffer_.empty()) buffer_.resize(kBufferSize);
}

ByteReader::ByteReader(PosixFile& file, off_t size, std::vector<char>& buffer, THeld)
    : file_(file), buffer_(buffer), size_(size) {
  if (size_ < 0 || static_cast<std::size_t>(size_) > buffer_.size()) {
    throw std::logic_error("The buffer does not hold the whole file");
  }
  end_ = static_cast<std::size_t>(size_);
  read_ = size_;
  fromMemory_ = true;
}

bool ByteReader::Fill() {
  begin_ = 0;
  std::size_t wanted = buffer_.size();
  if (size_ >= 0)
    wanted = static_cast<std::size_t>(
        std::min<off_t>(size_ - std::min(read_, size_), static_cast<off_t>(wanted)));
  end_ = wanted == 0 ? 0 : file_.Read(buffer_.data(), wanted);
  read_ += static_cast<off_t>(end_);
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
  ++written_;
}

void ByteWriter::Put(const std::string& bytes) {
  written_ += static_cast<off_t>(bytes.size());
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
