// The libjpeg side of the preview: the top-left region of a JPEG file,
// decoded to the same bytes as a decode of the whole picture would give it,
// in memory that follows the picture's width and the region's rows, never
// the picture's height.
#pragma once

#include <atomic>
#include <cstdio>
#include <vector>

// How a region's pixels are laid out, 4 bytes a pixel either way.
enum class JpegInk {
  None,      // colour or grey, as 32-bit 0xffRRGGBB words in this machine's byte order
  Plain,     // C, M, Y, K ink amounts
  Inverted,  // C, M, Y, K as Adobe writes them, 255 for no ink
};

struct JpegRegion {
  int frameWidth = 0;  // the picture's size, from its frame header
  int frameHeight = 0;
  int columns = 0;  // the region decoded, from the top-left corner
  int rows = 0;
  JpegInk ink = JpegInk::None;
  std::vector<unsigned char> pixels;  // rows x columns x 4 bytes, top row first
};

enum class JpegEnd {
  Decoded,
  Stopped,  // the stop flag was raised
  Refused,  // libjpeg gave up on the file
};

struct JpegOutcome {
  JpegEnd end = JpegEnd::Decoded;
  int errorCode = 0;  // libjpeg's message number when Refused
};

// Decodes the region of at most `columns` x `rows` pixels at the top left of
// the JPEG in `file`, a regular file read from its start. `stop`, when
// given, is a flag another thread may raise meanwhile: the decode then ends
// at its next break (a row, a scan).
JpegOutcome DecodeJpegRegion(std::FILE* file, int columns, int rows, const std::atomic<bool>* stop,
                             JpegRegion* region);
