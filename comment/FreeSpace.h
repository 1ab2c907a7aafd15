// The room a new copy of a file may take on its file system, counted one way
// by the replacement's check before it writes and by the batch that forms its
// groups around the room there is.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

struct TFreeSpace {
  unsigned long long free = 0;    // what anyone may use: a batch run by root keeps off the reserve
  unsigned long long margin = 0;  // kept free: a share of the file system, up to a cap
  unsigned long long block = 1;   // the unit a file takes its room in

  // The room `bytes` of content take on the disk.
  unsigned long long Taken(unsigned long long bytes) const {
    return (bytes + block - 1) / block * block;
  }
  // Whether a copy of `size` bytes leaves the margin free.
  bool Fits(off_t size) const;
  // Throws "Not enough space…" (ENOSPC) where it would not.
  void Check(off_t size) const;
};

// The file system of the open file or folder `fd`; none where it does not
// say. Throws what fstatvfs fails with, but an unsupported call.
std::optional<TFreeSpace> FreeSpaceOf(int fd);
// The same for `path`; none where it cannot be told.
std::optional<TFreeSpace> FreeSpaceAt(const std::string& path) noexcept;
