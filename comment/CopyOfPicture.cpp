#include "CopyOfPicture.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr unsigned char kMarkerPrefix = 0xFF;
constexpr unsigned char kStartOfImage = 0xD8;
constexpr unsigned char kStartOfScan = 0xDA;
constexpr unsigned char kComment = 0xFE;
// Markers that stand alone, with no length after them: TEM, the restarts
// and the start and end of the image.
bool StandsAlone(unsigned char code) {
  return code == 0x01 || (code >= 0xD0 && code <= 0xD9);
}
// A header larger than this is no picture of a camera's: the files are not
// compared.
constexpr std::size_t kHeaderCap = 4u << 20;
constexpr std::size_t kChunk = 64u << 10;

// A file read front to back by offset, through a buffer of its own.
class Bytes {
 public:
  explicit Bytes(const PosixFile& file) : file_(file) {}
  bool Next(unsigned char& byte) {
    if (at_ == size_) {
      buffer_.resize(kChunk);
      size_ = file_.ReadAt(buffer_.data(), buffer_.size(), offset_);
      offset_ += static_cast<off_t>(size_);
      at_ = 0;
      if (size_ == 0) return false;
    }
    byte = buffer_[at_++];
    return true;
  }

 private:
  const PosixFile& file_;
  std::vector<unsigned char> buffer_;
  std::size_t size_ = 0, at_ = 0;
  off_t offset_ = 0;
};

// The header up to the start of scan, its comment segments left out, then
// every byte after it as it comes. A segment body is taken by its length, as
// an FF inside it is no marker; fill bytes before a marker are kept.
class WithoutComments {
 public:
  explicit WithoutComments(const PosixFile& file) : in_(file) {}

  // False at the end of the file, or past a header too long or not a JPEG.
  bool Next(unsigned char& byte) {
    while (pending_.empty() || at_ == pending_.size()) {
      pending_.clear();
      at_ = 0;
      if (scanning_) return in_.Next(byte);
      if (!NextSegment()) return false;
    }
    byte = pending_[at_++];
    return true;
  }
  bool Valid() const { return valid_; }

 private:
  // The next marker with its segment into `pending_`, a comment's left out.
  bool NextSegment() {
    unsigned char byte = 0;
    if (!started_) {
      started_ = true;
      unsigned char second = 0;
      if (!in_.Next(byte) || !in_.Next(second) || byte != kMarkerPrefix || second != kStartOfImage) {
        valid_ = false;
        return false;
      }
      pending_ = {byte, second};
      return true;
    }
    if (!in_.Next(byte)) return false;
    if (byte != kMarkerPrefix) {
      valid_ = false;
      return false;
    }
    pending_.push_back(byte);
    unsigned char code = kMarkerPrefix;
    while (code == kMarkerPrefix) {
      if (!in_.Next(code)) return true;  // cut between fill bytes
      pending_.push_back(code);
    }
    if (code == kStartOfScan) {
      scanning_ = true;
      return true;
    }
    if (StandsAlone(code)) return true;
    unsigned char high = 0, low = 0;
    if (!in_.Next(high)) return true;
    pending_.push_back(high);
    if (!in_.Next(low)) return true;
    pending_.push_back(low);
    const std::size_t length = (static_cast<std::size_t>(high) << 8) | low;
    read_ += length + 2;
    if (length < 2 || read_ > kHeaderCap) {
      valid_ = false;
      return false;
    }
    for (std::size_t i = 2; i < length && in_.Next(byte); ++i) pending_.push_back(byte);
    if (code == kComment) pending_.clear();
    return true;
  }

  Bytes in_;
  std::vector<unsigned char> pending_;
  std::size_t at_ = 0;
  std::size_t read_ = 0;
  bool started_ = false;
  bool scanning_ = false;
  bool valid_ = true;
};

}  // namespace

bool IsCopyInTheMaking(const PosixFile& copy, const PosixFile& picture) {
  WithoutComments from(copy), of(picture);
  std::size_t compared = 0;
  unsigned char a = 0, b = 0;
  while (from.Next(a)) {
    if (!of.Next(b) || a != b) return false;
    ++compared;
  }
  return from.Valid() && of.Valid() && compared > 2;
}
