#include "platform/DecoderMemory.h"

#include <unistd.h>

#include <algorithm>

namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// A quarter leaves the rest of the machine, the desktop and the other programs
// on it, room while one picture is read.
constexpr std::uint64_t kShareOfMemory = 4;

// 4 GB holds the coefficients of a progressive picture of 1.4 gigapixels at
// 4:2:0 (700 megapixels at 4:4:4). Reading that many takes about 20 s, which
// is as long as anyone waits for a thumbnail; past it, however much memory a
// machine has, a preview is not worth lending it.
constexpr std::uint64_t kCeiling = 4 * kGiB;

}  // namespace

std::uint64_t DecoderMemoryBound(std::uint64_t physicalBytes) {
  return std::clamp(physicalBytes / kShareOfMemory, kDecoderMemoryFloor, kCeiling);
}

std::uint64_t DecoderMemoryBound() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) {
    return kDecoderMemoryFloor;
  }
  return DecoderMemoryBound(static_cast<std::uint64_t>(pages) *
                            static_cast<std::uint64_t>(pageSize));
}
