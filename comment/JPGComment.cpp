#include "JPGComment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "PosixFile.h"

namespace {

// Marker codes: the byte that follows an FF prefix.
constexpr unsigned char kMarkerPrefix = 0xFF;
constexpr unsigned char kComment = 0xFE;      // COM: comment segment
constexpr unsigned char kStartOfScan = 0xDA;  // SOS: entropy-coded data follows
// C0 to CF: frame headers and the Huffman (C4) and arithmetic (CC) tables
// that belong with them. A new comment goes before the first of these.
constexpr unsigned char kFrameGroupMask = 0xF0;
constexpr unsigned char kFrameGroup = 0xC0;

// The length field counts its own two bytes.
constexpr std::size_t kLengthFieldSize = 2;

struct SegmentHeader {
  unsigned char marker;
  unsigned char lengthHigh;
  unsigned char lengthLow;

  std::size_t BodyLength() const {
    std::size_t length = lengthHigh * 256u + lengthLow;
    return length > kLengthFieldSize ? length - kLengthFieldSize : 0;
  }
};

// Bytes before the FF prefix belong to no segment and are passed over. Any
// further FF bytes after the prefix are fill bytes, which may stand before
// every marker; the first other byte is the marker code.
unsigned char NextMarker(ByteReader& in) {
  while (in.ReadByte() != kMarkerPrefix) {
  }
  unsigned char code = in.ReadByte();
  while (code == kMarkerPrefix) code = in.ReadByte();
  return code;
}

// Every marker is taken to carry a length, so a walk over a header always
// moves from one segment to the next by lengths: an FF inside a body is data.
SegmentHeader ReadSegmentHeader(ByteReader& in) {
  SegmentHeader header{};
  header.marker = NextMarker(in);
  header.lengthHigh = in.ReadByte();
  header.lengthLow = in.ReadByte();
  return header;
}

bool EndsHeader(const SegmentHeader& header, ByteReader& in) {
  return header.marker == kStartOfScan || in.AtEnd();
}

void PutSegment(ByteWriter& out, const SegmentHeader& header, const std::string& body) {
  out.Put(kMarkerPrefix);
  out.Put(header.marker);
  out.Put(header.lengthHigh);
  out.Put(header.lengthLow);
  out.Put(body);
}

void PutComment(ByteWriter& out, const std::string& comment) {
  std::size_t length = comment.size() + kLengthFieldSize;
  SegmentHeader header{kComment, static_cast<unsigned char>(length / 256),
                       static_cast<unsigned char>(length % 256)};
  PutSegment(out, header, comment);
}

void CheckCommentLength(const std::string& comment) {
  if (comment.size() > TJPGComment::MaxCommentLength) {
    throw std::length_error("Comment too long: a JPEG comment holds at most " +
                            std::to_string(TJPGComment::MaxCommentLength) +
                            " bytes, this one has " + std::to_string(comment.size()));
  }
}

// Copies `source` onto `destination` without the COM segments of its header;
// a non-empty `comment` goes in as a new COM segment before the first segment
// of the C0 to CF group. From the start of scan on, bytes are copied as they are.
void CopyWithComment(PosixFile& source, PosixFile& destination, const std::string& comment) {
  ByteReader in(source);
  ByteWriter out(destination);
  out.Put(in.ReadByte());  // start of image, taken as it is
  out.Put(in.ReadByte());

  bool commentPending = !comment.empty();
  std::string body;
  SegmentHeader header{};
  do {
    header = ReadSegmentHeader(in);
    body.clear();
    in.ReadUpTo(header.BodyLength(), body);  // a body cut short by the end of the file stays short
    if (commentPending && (header.marker & kFrameGroupMask) == kFrameGroup) {
      PutComment(out, comment);
      commentPending = false;
    }
    if (header.marker != kComment) PutSegment(out, header, body);
  } while (!EndsHeader(header, in));

  if (commentPending) {
    throw std::runtime_error(
        "No frame header (marker C0 to CF) before the start of scan: the comment was not written");
  }
  std::string buffered;
  in.TakeBuffered(buffered);
  out.Put(buffered);
  out.Flush();
  source.CopyRestTo(destination);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void RefuseSameFile(const struct stat& source, const struct stat& destination,
                    const std::string& path) {
  if (SameFile(source, destination)) {
    throw std::invalid_argument("Cannot write the comment into " + path +
                                ": it is the file being read");
  }
}

std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) ThrowOSError(errno);
  return resolved.get();
}

std::string DirectoryOf(const std::string& absolutePath) {
  std::size_t slash = absolutePath.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : absolutePath.substr(0, slash);
}

// A file created exclusively under a fresh name beside the target, removed
// again unless it has been renamed over the target.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& directory) : path_(directory + "/.~tmppig.XXXXXX") {
    int fd = ::mkostemp(path_.data(), O_CLOEXEC);
    if (fd < 0) ThrowOSError(errno);
    file_ = PosixFile(fd);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!renamed_) ::unlink(path_.c_str());
  }

  PosixFile& File() { return file_; }

  void RenameOver(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) ThrowOSError(errno);
    renamed_ = true;
  }

 private:
  std::string path_;
  PosixFile file_;
  bool renamed_ = false;
};

// Gives the new file the old one's permission bits and, where allowed, its
// owner; a user who is not root keeps the file as their own.
void CopyAttributes(PosixFile& file, const struct stat& from) {
  if (::fchown(file.Descriptor(), from.st_uid, from.st_gid) != 0 && errno != EPERM) {
    ThrowOSError(errno);
  }
  // After the owner: changing it may clear the set-user and set-group bits.
  if (::fchmod(file.Descriptor(), from.st_mode & 07777) != 0) ThrowOSError(errno);
}

// Makes the rename itself durable.
void SyncDirectory(const std::string& directory) {
  PosixFile dir(directory, O_RDONLY | O_DIRECTORY);
  // Some file systems cannot sync a directory; the rename stands all the same.
  if (::fsync(dir.Descriptor()) != 0 && errno != EINVAL) ThrowOSError(errno);
  dir.Close();
}

}  // namespace

void TJPGComment::ReadComment() {
  PosixFile file(FileName, O_RDONLY);
  ByteReader in(file);
  in.ReadByte();  // start of image, not checked
  in.ReadByte();

  std::string comment;  // the last COM segment before the start of scan wins
  SegmentHeader header{};
  do {
    header = ReadSegmentHeader(in);
    if (header.marker == kComment) {
      comment.clear();
      in.ReadUpTo(header.BodyLength(), comment);
    } else {
      in.SkipUpTo(header.BodyLength());
    }
  } while (!EndsHeader(header, in));
  file.Close();
  Comment = std::move(comment);
}

void TJPGComment::WriteCommentTo(const std::string& destination) {
  CheckCommentLength(Comment);
  PosixFile source(FileName, O_RDONLY);
  const struct stat sourceStat = source.Stat();
  struct stat existing {};
  if (::stat(destination.c_str(), &existing) == 0)
    RefuseSameFile(sourceStat, existing, destination);

  // Opened without truncation, so that a destination that became the source
  // since the check above is still refused before anything is lost.
  PosixFile out(destination, O_WRONLY | O_CREAT, 0666);
  RefuseSameFile(sourceStat, out.Stat(), destination);
  out.Truncate(0);
  CopyWithComment(source, out, Comment);
  out.Close();
  source.Close();
}

void TJPGComment::WriteComment() {
  CheckCommentLength(Comment);
  // Through a symbolic link, the file it points to is the one replaced.
  const std::string target = RealPath(FileName);
  PosixFile source(target, O_RDONLY);
  const struct stat sourceStat = source.Stat();
  // Renaming over a file only needs a writable folder; a file its owner made
  // read-only stays untouched.
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) ThrowOSError(errno);

  const std::string directory = DirectoryOf(target);
  TemporaryFile temporary(directory);
  CopyWithComment(source, temporary.File(), Comment);
  CopyAttributes(temporary.File(), sourceStat);
  temporary.File().Sync();
  temporary.File().Close();
  source.Close();
  temporary.RenameOver(target);
  SyncDirectory(directory);
}
