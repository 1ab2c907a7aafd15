// How much memory the JPEG decoder may take for a picture it has to hold whole.
#pragma once

#include <cstdint>

// At least this much on any machine: a progressive 4:2:0 picture of about 85
// megapixels (40 at 4:4:4) then still previews, as it did before the bound
// scaled, and a file decoded a few rows at a time never needs more, however wide.
inline constexpr std::uint64_t kDecoderMemoryFloor = std::uint64_t{256} << 20;

// A quarter of `physicalBytes`, kept between a floor and a ceiling.
std::uint64_t DecoderMemoryBound(std::uint64_t physicalBytes);

// The bound for this machine's physical memory.
std::uint64_t DecoderMemoryBound();
