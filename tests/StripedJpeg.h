// Progressive JPEG files of any height up to libjpeg's limit, written without
// holding the picture: libjpeg encodes a progressive picture only whole,
// which for 30,000 x 60,000 pixels would take 5 GB. Here it encodes one
// stripe, an iMCU row tall, with a restart marker after every row of MCUs;
// each scan of the tall file repeats that stripe's coded rows as often as
// the tall picture has rows of MCUs in that scan. A restart resets every
// state an entropy decoder carries from one row to the next (DC
// predictions, end-of-band runs, the bit buffer), so the tall file is
// valid, and every row of blocks in it holds the same coefficients as the
// stripe's. For that the stripe's rows must repeat every 8 rows.
#pragma once

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "JpegFixture.h"

namespace striped {

constexpr int kPeriod = DCTSIZE;  // the rows of pixels that repeat

inline unsigned char ByteAt(const std::string& bytes, size_t at) {
  if (at >= bytes.size()) throw std::runtime_error("striped JPEG: ran off the stripe's file");
  return static_cast<unsigned char>(bytes[at]);
}

inline int Big16At(const std::string& bytes, size_t at) {
  return ByteAt(bytes, at) << 8 | ByteAt(bytes, at + 1);
}

// The stripe as libjpeg encodes it, with a restart interval of one row of
// MCUs in every scan.
inline std::string EncodeStripe(Encoding e, const Rows& rows) {
  e.restartRows = 1;
  e.comment.clear();
  return EncodeJpegRows(e, rows);
}

struct Component {
  int id;
  int vertical;  // sampling factor
};

// The rows of MCUs a scan of `components` has in a picture `height` tall.
inline int McuRows(const std::vector<Component>& frame, const std::vector<int>& components,
                   int height) {
  int maxVertical = 1;
  for (const Component& c : frame) maxVertical = std::max(maxVertical, c.vertical);
  if (components.size() > 1) {
    const int mcuHeight = DCTSIZE * maxVertical;
    return (height + mcuHeight - 1) / mcuHeight;
  }
  for (const Component& c : frame) {
    if (c.id != components[0]) continue;
    const int samples = (height * c.vertical + maxVertical - 1) / maxVertical;
    return (samples + DCTSIZE - 1) / DCTSIZE;
  }
  throw std::runtime_error("striped JPEG: a scan of an unknown component");
}

constexpr unsigned char kPrefix = 0xFF;
constexpr unsigned char kSos = 0xDA;
constexpr unsigned char kEoi = 0xD9;
constexpr unsigned char kRst0 = 0xD0;
constexpr int kRestartCycle = 8;

inline bool IsFrame(unsigned char code) {
  return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

// The coded rows of the scan from `*at`, split at its restart markers; `*at`
// moves to the marker that ends the scan.
inline std::vector<std::string> CodedRows(const std::string& stripe, size_t* at) {
  std::vector<std::string> coded(1);
  for (;;) {
    const unsigned char byte = ByteAt(stripe, *at);
    const unsigned char next = ByteAt(stripe, *at + 1);
    if (byte == kPrefix && next >= kRst0 && next < kRst0 + kRestartCycle) {
      coded.emplace_back();
      *at += 2;
    } else if (byte == kPrefix && next != 0) {
      return coded;
    } else {
      const size_t length = byte == kPrefix ? 2 : 1;
      coded.back() += stripe.substr(*at, length);
      *at += length;
    }
  }
}

// Writes the stripe's scan `coded` for a picture `height` tall: the rows of
// the stripe's first iMCU row repeated, then those of its partial one.
inline void WriteScan(std::ostream& out, const std::vector<std::string>& coded,
                      const std::vector<Component>& frame, const std::vector<int>& components,
                      int imcuHeight, int stripeHeight, int height) {
  const int perImcuRow = McuRows(frame, components, imcuHeight);
  const int partial = McuRows(frame, components, stripeHeight) - perImcuRow;
  if (static_cast<int>(coded.size()) != perImcuRow + partial) {
    throw std::runtime_error("striped JPEG: a restart interval that is not one row of MCUs");
  }
  for (int i = 1; i < perImcuRow; ++i) {
    if (coded[i] != coded[0]) throw std::runtime_error("striped JPEG: rows that do not repeat");
  }
  const int total = McuRows(frame, components, height);
  for (int i = 0; i < total; ++i) {
    if (i > 0) out << kPrefix << static_cast<unsigned char>(kRst0 + (i - 1) % kRestartCycle);
    out << (i < total - partial ? coded[0] : coded[perImcuRow + i - (total - partial)]);
  }
}

// Writes a picture `height` tall of `e`'s width, sampling and coding, whose
// row y is `rows`'s row y % 8 (`rows` must repeat every 8 rows itself).
inline void WriteStripedJpeg(Encoding e, int height, const Rows& rows, const std::string& path) {
  const int imcuHeight = DCTSIZE * (e.stored == JCS_YCbCr ? e.lumaV : 1);
  // One iMCU row, and the partial one the tall picture ends with, if any.
  e.height = imcuHeight + height % imcuHeight;
  const std::string stripe = EncodeStripe(e, rows);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(stripe.data(), 2);
  std::vector<Component> frame;
  size_t at = 2;
  while (ByteAt(stripe, at + 1) != kEoi) {
    const unsigned char code = ByteAt(stripe, at + 1);
    const size_t end = at + 2 + Big16At(stripe, at + 2);
    std::string segment = stripe.substr(at, end - at);
    if (IsFrame(code)) {
      segment[5] = static_cast<char>(height >> 8);
      segment[6] = static_cast<char>(height & 0xFF);
      for (int i = 0; i < ByteAt(stripe, at + 9); ++i) {
        frame.push_back({ByteAt(stripe, at + 10 + 3 * i), ByteAt(stripe, at + 11 + 3 * i) & 0x0F});
      }
    }
    out << segment;
    at = end;
    if (code != kSos) continue;
    std::vector<int> components;
    for (int i = 0; i < ByteAt(segment, 4); ++i) components.push_back(ByteAt(segment, 5 + 2 * i));
    WriteScan(out, CodedRows(stripe, &at), frame, components, imcuHeight, e.height, height);
  }
  out << kPrefix << kEoi;
  if (!out.flush()) throw std::runtime_error("striped JPEG: cannot write " + path);
}

}  // namespace striped
