// How much memory the JPEG decoder may take for one preview.
#pragma once

#include <cstdint>

// What a file decoded a few rows at a time may need, however wide; a file
// held as coefficients gets those of the rows the preview shows on top (see
// JpegRegion.h).
inline constexpr std::uint64_t kDecoderMemoryFloor = std::uint64_t{256} << 20;
