// Reads and replaces the text comment (COM segment) of a JPEG file.
//
// The component works on the file's raw bytes and never decodes the image:
// it walks the marker segments of the header up to the start of scan, reads
// or rewrites the COM segments found there, and copies everything from the
// start of scan on unchanged.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Replacement.h"

// A failed file operation. ErrorCode is 2 (file not found), 3 (invalid
// filename), 4 (too many open files), 5 (access denied), 100 (read beyond
// end of file), 101 (disk full) or, for any other system error, its errno.
// The message follows the system error, so that an errno that shares its
// number with a code (EIO is 5) is not shown as that code's message.
class EInOutError : public std::runtime_error {
 public:
  explicit EInOutError(int errorCode);  // the code's own message
  EInOutError(int errorCode, const std::string& message);
  int ErrorCode;
};

class TJPGComment {
 public:
  // The longest comment one COM segment holds: its 16-bit length field
  // counts the two length bytes too.
  static constexpr std::size_t MaxCommentLength = 65533;

  std::string FileName;  // path of the JPEG file to work on
  std::string Comment;   // raw bytes of the comment, any byte value
  // When set, WriteComment and WriteCommentBeside give the new file the
  // original's access and modification times, to the nanosecond; otherwise
  // it is modified now, as any write would leave it.
  bool KeepTimes = false;
  // After WriteComment: the names, in FileName's folder, under which it put
  // back in sight files of other programs that a replacement cut off had
  // left under hidden names (see HiddenNames.h). Usually none.
  std::vector<std::string> BroughtBack;

  // Sets Comment to the body of the last COM segment before the start of
  // scan, or to "" when there is none. On failure Comment is unchanged.
  void ReadComment();

  // Writes to `destination` a copy of FileName without its COM segments
  // (before the start of scan) and, when Comment is not empty, with one new
  // COM segment right before the first segment with a marker C0 to CF. An
  // existing destination is replaced as WriteComment replaces FileName: on
  // failure it is left as it was.
  void WriteCommentTo(const std::string& destination);

  // Replaces FileName's comment in place. The file holds either its old or
  // its new content at every moment and keeps its owner, mode, extended
  // attributes and flags; on failure it is left as it was. A file that
  // already holds the content it would get is left alone. What an earlier
  // replacement cut off left in the folder under a hidden name goes with it
  // (see HiddenNames.h).
  void WriteComment();

  // The first step of WriteComment: FileName's new content, written beside
  // it and not yet in its place; nothing when the file would not change. A
  // batch makes many durable together, then commits each (see TReplacement).
  std::optional<TReplacement> WriteCommentBeside();

  // What WriteComment would do, found without writing anything: makes every
  // check it makes before it writes (the file, its permission, its folder,
  // owner and group, its header) and throws as it would; true when the
  // file's bytes would change. Leaves the file's times as they were where
  // the caller owns it.
  bool CheckWriteComment() const;

  // WriteCommentBeside and CheckWriteComment for the file `name` in the open
  // folder `folder`, open as `file` (see PosixFile::OpenRegularUntouchedIn),
  // in place of FileName: the new file is made, checked and renamed inside
  // that folder, and no name is looked up through a symbolic link, so that
  // a folder moved or swapped for a link meanwhile cannot lead the write
  // elsewhere.
  // `facts`, where given, holds what the checks of that folder found for the
  // files before (see TFolderFacts); `opened`, the file's status as it was
  // opened, before any read of it, where the caller took it then.
  std::optional<TReplacement> WriteCommentBesideIn(PosixFile folder, const std::string& name,
                                                   PosixFile file, TFolderFacts* facts = nullptr,
                                                   const struct stat* opened = nullptr);
  bool CheckWriteCommentIn(const PosixFile& folder, const std::string& name, PosixFile file,
                           TFolderFacts* facts = nullptr,
                           const struct stat* opened = nullptr) const;

  // Filters: the picture is read front to back from `source`, which may be a
  // pipe (a regular file is read from its position on). Only the header is
  // walked; the rest is copied on as it comes, so a picture of any size needs
  // no more memory than its header.

  // As ReadComment, from `source`, which is read up to the start of scan.
  void ReadCommentStream(PosixFile& source);
  // The same from the start of the regular file `source` of `size` bytes
  // (as its status says), through `buffer`, which the caller keeps from file
  // to file: a header that fits the buffer costs one read (see ByteReader).
  void ReadCommentStream(PosixFile& source, off_t size, std::vector<char>& buffer);

  // Writes to `destination` the picture read from `source` with its comment
  // replaced as WriteCommentTo does. On failure part of the picture may have
  // been written already: a header is held in memory only up to 64 KB.
  void WriteCommentStream(PosixFile& source, PosixFile& destination);

  // Anything but a regular file (a FIFO, a device, a folder) is refused at
  // once by every operation, with std::invalid_argument; so is a file that
  // does not start as a JPEG file does (see ReadStartOfImage), before
  // anything is written.

 private:
  TReplacement WriteChecked(TReplacement replacement, const struct stat& before,
                            bool held) const;
};

// Every JPEG file starts with the start-of-image marker, FF D8. Reads the
// first two bytes of `in` and refuses anything else, an empty or one-byte
// file too, with std::invalid_argument("Not a JPEG file"). It reads through
// the buffer only, so a pipe is checked as well as a file.
void ReadStartOfImage(ByteReader& in);
