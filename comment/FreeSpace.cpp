#include "FreeSpace.h"

#include <sys/statvfs.h>

#include <algorithm>

#include "KeptMetadata.h"
#include "PosixFile.h"

namespace {

// The copy leaves at least this share of its file system free, up to a cap:
// a file whose header claims gigabytes of holes cannot fill the disk.
constexpr unsigned long long kSpaceMarginDivisor = 100;
constexpr unsigned long long kSpaceMarginCap = 64ull << 20;
constexpr unsigned long long kMegabyte = 1000000;

std::optional<TFreeSpace> FromStatus(const struct statvfs& disk) {
  if (disk.f_blocks == 0) return std::nullopt;  // a file system that does not say
  const unsigned long long unit = disk.f_frsize ? disk.f_frsize : disk.f_bsize;
  TFreeSpace space;
  space.free = disk.f_bavail * unit;
  space.margin = std::min(disk.f_blocks * unit / kSpaceMarginDivisor, kSpaceMarginCap);
  space.block = std::max(unit, 1ull);
  return space;
}

}  // namespace

bool TFreeSpace::Fits(off_t size) const {
  return free >= static_cast<unsigned long long>(std::max<off_t>(size, 0)) + margin;
}

void TFreeSpace::Check(off_t size) const {
  if (Fits(size)) return;
  const unsigned long long needed =
      static_cast<unsigned long long>(std::max<off_t>(size, 0)) + margin;
  ThrowOSErrorSaying(ENOSPC, "Not enough space: the new copy needs " +
                                 std::to_string((needed + kMegabyte - 1) / kMegabyte) + " MB, " +
                                 std::to_string(free / kMegabyte) + " MB are free");
}

std::optional<TFreeSpace> FreeSpaceOf(int fd) {
  struct statvfs disk {};
  if (RetryOnInterrupt([&] { return ::fstatvfs(fd, &disk); }) != 0) {
    if (IsUnsupported(errno)) return std::nullopt;
    ThrowOSError(errno);
  }
  return FromStatus(disk);
}

std::optional<TFreeSpace> FreeSpaceAt(const std::string& path) noexcept {
  struct statvfs disk {};
  if (RetryOnInterrupt([&] { return ::statvfs(path.c_str(), &disk); }) != 0) return std::nullopt;
  return FromStatus(disk);
}
