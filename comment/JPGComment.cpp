#include "JPGComment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <optional>

#include "PosixFile.h"

namespace {

// Marker codes: the byte that follows an FF prefix.
constexpr unsigned char kMarkerPrefix = 0xFF;
constexpr unsigned char kStartOfImage = 0xD8;  // SOI: the first marker of every JPEG file
constexpr unsigned char kComment = 0xFE;       // COM: comment segment
constexpr unsigned char kStartOfScan = 0xDA;   // SOS: entropy-coded data follows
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

template <typename Out>
void PutSegment(Out& out, const SegmentHeader& header, const std::string& body) {
  out.Put(kMarkerPrefix);
  out.Put(header.marker);
  out.Put(header.lengthHigh);
  out.Put(header.lengthLow);
  out.Put(body);
}

template <typename Out>
void PutComment(Out& out, const std::string& comment) {
  std::size_t length = comment.size() + kLengthFieldSize;
  SegmentHeader header{kComment, static_cast<unsigned char>(length / 256),
                       static_cast<unsigned char>(length % 256)};
  PutSegment(out, header, comment);
}

// Tells whether the bytes put into it are the first bytes of `file`: then a
// copy made of them and the rest of the file is the file itself.
class SameBytes {
 public:
  explicit SameBytes(const PosixFile& file) : file_(file) {}

  void Put(unsigned char byte) { Put(std::string(1, static_cast<char>(byte))); }
  void Put(const std::string& bytes) {
    pending_ += bytes;
    if (pending_.size() >= kBlock) Compare();
  }
  off_t Written() const { return compared_ + static_cast<off_t>(pending_.size()); }
  bool Same() {
    Compare();
    return same_;
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;

  void Compare() {
    if (same_ && !pending_.empty()) {
      std::string read(pending_.size(), '\0');
      same_ = file_.ReadAt(read.data(), read.size(), compared_) == read.size() && read == pending_;
    }
    compared_ += static_cast<off_t>(pending_.size());
    pending_.clear();
  }

  const PosixFile& file_;
  std::string pending_;
  off_t compared_ = 0;
  bool same_ = true;
};

void CheckCommentLength(const std::string& comment) {
  if (comment.size() > TJPGComment::MaxCommentLength) {
    throw std::length_error("Comment too long: a JPEG comment holds at most " +
                            std::to_string(TJPGComment::MaxCommentLength) +
                            " bytes, this one has " + std::to_string(comment.size()));
  }
}

// Puts the header read from `in`, past its start of image, into `out` (a
// ByteWriter, or SameBytes for a look) without its COM segments; a non-empty
// `comment` goes in as a new COM segment before the first segment of the C0
// to CF group. Stops after the start of scan's segment, so that the rest can
// be copied as it is.
template <typename Out>
void PutHeaderWithComment(ByteReader& in, Out& out, const std::string& comment) {
  out.Put(kMarkerPrefix);
  out.Put(kStartOfImage);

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
}

// The bytes read past the header but not yet handed out go first, then the
// rest is copied without passing through the walk.
void PutBuffered(ByteReader& in, ByteWriter& out) {
  std::string buffered;
  in.TakeBuffered(buffered);
  out.Put(buffered);
  out.Flush();
}

// Copies `source`, read through `in` past its start of image, onto
// `destination` with its comment replaced (see PutHeaderWithComment); from the
// start of scan on, bytes are copied as they are. Returns the size the copy
// must come to. Where `in` reads from a buffer that holds the whole file as
// it still is, the copy is made from memory, at the size it was read at.
off_t CopyWithComment(PosixFile& source, ByteReader& in, PosixFile& destination,
                      const std::string& comment) {
  const bool whole = in.FromMemory();
  const off_t sourceSize = whole ? in.Size() : source.Stat().st_size;
  ByteWriter out(destination);
  PutHeaderWithComment(in, out, comment);
  const off_t expectedSize = out.Written() + (sourceSize - in.Consumed());
  PutBuffered(in, out);
  if (!whole) source.CopyRestTo(destination);
  return expectedSize;
}

// Whether the copy would differ from `source` at all: the header's walk,
// read through `in` past its start of image, without writing anything.
bool CopyWouldDiffer(PosixFile& source, ByteReader& in, const std::string& comment) {
  SameBytes out(source);
  PutHeaderWithComment(in, out, comment);
  const bool same = out.Written() == in.Consumed() && out.Same();
  return !same;
}

// The body of the last COM segment before the start of scan, "" when there is
// none; `in` is past the start of image.
std::string LastComment(ByteReader& in) {
  std::string comment;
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
  return comment;
}

void RefuseSameFile(const struct stat& source, const struct stat& destination,
                    const std::string& path) {
  if (SameFile(source, destination)) {
    throw std::invalid_argument("Cannot write the comment into " + path +
                                ": it is the file being read");
  }
}

// Renaming over a file only needs a writable folder; a file its owner made
// read-only stays untouched. `name` is looked up in `folder`, a link not
// followed where `flags` say so.
void RefuseReadOnly(int folder, const std::string& name, int flags = 0) {
  if (RetryOnInterrupt(
          [&] { return ::faccessat(folder, name.c_str(), W_OK, AT_EACCESS | flags); }) != 0) {
    ThrowOSError(errno);
  }
}

void RefuseReadOnly(const std::string& path) { RefuseReadOnly(AT_FDCWD, path); }

// An existing destination is replaced the way WriteComment replaces its file,
// keeping what the file system keeps with it; a missing one is made anew.
TReplacement ReplacementFor(const std::string& destination, const struct stat& source) {
  std::string target;
  if (!ResolvePath(destination, target)) return TReplacement::Create(destination);
  PosixFile existing = PosixFile::OpenRegular(target);
  RefuseSameFile(source, existing.Stat(), destination);
  RefuseReadOnly(target);
  return TReplacement(target, std::move(existing));
}

// The buffer the reads of a file to be rewritten in place go through, kept
// from file to file by each thread.
std::vector<char>& InPlaceBuffer() {
  thread_local std::vector<char> buffer;
  return buffer;
}

// A file about to be rewritten in place, opened, checked and looked at.
struct InPlaceFile {
  std::string path;  // links resolved; empty for a file reached through its folder
  PosixFile source;
  struct stat before {};  // taken before the first read, which may move the access time
  bool changes = false;
  // The check read the whole file with one call: the thread's buffer
  // (InPlaceBuffer) holds it, and the copy is made from there once the file
  // is seen to hold just that still (StillAsRead).
  bool held = false;
  std::optional<int> flags;          // the file's inode flags, as its check found them
  std::optional<struct stat> folder;  // its folder, for a file reached through it
};

// Everything an in-place write checks before it writes, in its order, once
// the comment is checked and the file open: the file, its permission, its
// folder, owner and group, and its header, which tells whether the file
// would change at all. `checkPlace` makes the checks of permission and folder.
template <typename CheckPlace>
void CheckOpened(InPlaceFile& file, const std::string& comment, const struct stat* opened,
                 CheckPlace checkPlace) {
  file.before = opened ? *opened : file.source.Stat();
  ByteReader in(file.source, file.before.st_size, InPlaceBuffer());
  ReadStartOfImage(in);
  checkPlace();
  file.changes = CopyWouldDiffer(file.source, in, comment);
  file.held = in.HoldsWhole();
}

InPlaceFile CheckInPlace(const std::string& fileName, const std::string& comment) {
  CheckCommentLength(comment);
  InPlaceFile file;
  file.path = ResolvedPath(fileName);
  file.source = PosixFile::OpenRegularUntouched(file.path);
  CheckOpened(file, comment, nullptr, [&] {
    file.flags = TReplacement::CheckNotProtected(file.source);
    RefuseReadOnly(file.path);
    TReplacement::CheckReplaceable(file.path, file.source);
  });
  return file;
}

// The same for a file already open, found as `name` in `folder`: nothing is
// looked up by path, and no link is followed.
InPlaceFile CheckInFolder(const PosixFile& folder, const std::string& name, PosixFile source,
                          const std::string& comment, TFolderFacts* facts,
                          const struct stat* opened) {
  CheckCommentLength(comment);
  InPlaceFile file;
  file.source = std::move(source);
  CheckOpened(file, comment, opened, [&] {
    file.flags = TReplacement::CheckNotProtected(file.source);
    RefuseReadOnly(folder.Descriptor(), name, AT_SYMLINK_NOFOLLOW);
    file.folder = TReplacement::CheckReplaceable(folder, file.before, facts);
  });
  return file;
}

// The names under which other programs' files came back in sight.
std::vector<std::string> KeptNames(const TLeftovers& leftovers) {
  std::vector<std::string> names;
  for (const TLeftovers::TBroughtBack& back : leftovers.broughtBack) {
    if (!back.kept.empty()) names.push_back(back.kept);
  }
  return names;
}

// Where nothing is written, what an earlier replacement cut off in the
// file's folder goes all the same; the kept names, as KeptNames gives them.
// A folder that cannot be opened is left to the next run.
std::vector<std::string> CleanFolderOf(const std::string& fileName) {
  try {
    return KeptNames(RemoveLeftovers(OpenFolderOf(fileName)));
  } catch (const std::exception&) {
    return {};
  }
}

// The steps of a replacement, for one file (see Replacement.h).
// The removal of the old copy needs no sync of its own to be safe: an old
// copy that a power cut brings back is a leftover the next run removes.
void PutInPlace(TReplacement& replacement) {
  replacement.Sync();
  replacement.Commit();
  replacement.SyncFolder();
  if (!replacement.RemoveOldCopy()) return;
  try {
    replacement.SyncFolder();
  } catch (const std::exception&) {
  }
}

}  // namespace

// An empty or cut file is no JPEG file either: "Read beyond end of file" would
// suggest a damaged picture.
void ReadStartOfImage(ByteReader& in) {
  for (const unsigned char expected : {kMarkerPrefix, kStartOfImage}) {
    if (in.AtEnd() || in.ReadByte() != expected) throw std::invalid_argument("Not a JPEG file");
  }
}

void TJPGComment::ReadComment() {
  PosixFile file = PosixFile::OpenRegular(FileName);
  ByteReader in(file);
  ReadStartOfImage(in);
  std::string comment = LastComment(in);
  file.Close();
  Comment = std::move(comment);
}

void TJPGComment::ReadCommentStream(PosixFile& source) {
  ByteReader in(source);
  ReadStartOfImage(in);
  Comment = LastComment(in);
}

void TJPGComment::ReadCommentStream(PosixFile& source, off_t size, std::vector<char>& buffer) {
  ByteReader in(source, size, buffer);
  ReadStartOfImage(in);
  Comment = LastComment(in);
}

void TJPGComment::WriteCommentTo(const std::string& destination) {
  CheckCommentLength(Comment);
  PosixFile source = PosixFile::OpenRegular(FileName);
  ByteReader in(source);
  ReadStartOfImage(in);
  TReplacement replacement = ReplacementFor(destination, source.Stat());
  replacement.Finish(CopyWithComment(source, in, replacement.File(), Comment));
  source.Close();
  PutInPlace(replacement);
}

bool TJPGComment::CheckWriteComment() const { return CheckInPlace(FileName, Comment).changes; }

bool TJPGComment::CheckWriteCommentIn(const PosixFile& folder, const std::string& name,
                                      PosixFile file, TFolderFacts* facts,
                                      const struct stat* opened) const {
  return CheckInFolder(folder, name, std::move(file), Comment, facts, opened).changes;
}

std::optional<TReplacement> TJPGComment::WriteCommentBeside() {
  InPlaceFile file = CheckInPlace(FileName, Comment);
  if (!file.changes) return std::nullopt;
  const TCheckedOriginal found{file.before, file.flags, std::nullopt};
  return WriteChecked(TReplacement(file.path, std::move(file.source), found), file.before,
                      file.held);
}

std::optional<TReplacement> TJPGComment::WriteCommentBesideIn(PosixFile folder,
                                                              const std::string& name,
                                                              PosixFile file, TFolderFacts* facts,
                                                              const struct stat* opened) {
  InPlaceFile checked = CheckInFolder(folder, name, std::move(file), Comment, facts, opened);
  if (!checked.changes) return std::nullopt;
  const TCheckedOriginal found{checked.before, checked.flags, checked.folder};
  return WriteChecked(TReplacement(std::move(folder), name, std::move(checked.source), found),
                      checked.before, checked.held);
}

namespace {

// Whether `source` holds, from its start, exactly the `size` bytes the check
// read into the thread's buffer: one read, made where a second reading of
// the file would be.
bool StillAsRead(const PosixFile& source, off_t size) {
  thread_local std::vector<char> again;
  const std::size_t wanted = static_cast<std::size_t>(size) + 1;  // and nothing past them
  if (again.size() < wanted) again.resize(wanted);
  const ssize_t got =
      RetryOnInterrupt([&] { return ::pread(source.Descriptor(), again.data(), wanted, 0); });
  return got == size &&
         std::memcmp(again.data(), InPlaceBuffer().data(), static_cast<std::size_t>(size)) == 0;
}

}  // namespace

// A file the check read whole is copied from what it read, once a look shows
// that it still holds just that; another one is read again from its start,
// and whatever lies past the size it had when it was opened is copied all the
// same (CopyRestTo). A change the file's times show is refused at the commit;
// one they cannot show (the same size, within one tick of the clock, or of a
// second where the file system keeps no more) is in the copy, as the content
// is taken after the new file is made, as close to the commit as it can be.
TReplacement TJPGComment::WriteChecked(TReplacement replacement, const struct stat& before,
                                       bool held) const {
  PosixFile& source = replacement.OriginalFile();
  if (held && !StillAsRead(source, before.st_size)) held = false;
  std::optional<ByteReader> reader;
  if (held) {
    reader.emplace(source, before.st_size, InPlaceBuffer(), ByteReader::THeld{});
  } else {
    source.Rewind();
    reader.emplace(source, before.st_size, InPlaceBuffer());
  }
  ByteReader& in = *reader;
  ReadStartOfImage(in);
  replacement.Finish(CopyWithComment(source, in, replacement.File(), Comment));
  if (KeepTimes) replacement.KeepTimes(before);
  replacement.GiveHiddenName();
  return replacement;
}

// What an earlier embed cut off in this folder left goes with this one,
// synced with its folder.
void TJPGComment::WriteComment() {
  BroughtBack.clear();
  std::optional<TReplacement> replacement = WriteCommentBeside();
  if (!replacement) {
    BroughtBack = CleanFolderOf(FileName);
    return;
  }
  BroughtBack = KeptNames(replacement->RemoveLeftovers());
  PutInPlace(*replacement);
}

void TJPGComment::WriteCommentStream(PosixFile& source, PosixFile& destination) {
  CheckCommentLength(Comment);
  const struct stat sourceStat = source.Stat();
  if (S_ISREG(sourceStat.st_mode)) RefuseSameFile(sourceStat, destination.Stat(), "the output");
  ByteReader in(source);
  ReadStartOfImage(in);
  ByteWriter out(destination);
  PutHeaderWithComment(in, out, Comment);
  PutBuffered(in, out);
  source.StreamRestTo(destination);
}
