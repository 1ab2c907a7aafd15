// JPEG files encoded with libjpeg at run time, for the tests, the benchmarks
// and the fuzz seeds.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

// After <cstddef> and <cstdio>: jpeglib.h uses size_t and FILE without them.
#include <jpeglib.h>

// SeparateScans is sequential Huffman coding with each colour component in a
// scan of its own (three-component pictures only).
enum class Coding { Baseline, Progressive, Arithmetic, ArithmeticProgressive, SeparateScans };

struct Encoding {
  int width = 0;
  int height = 0;
  J_COLOR_SPACE input = JCS_RGB;
  J_COLOR_SPACE stored = JCS_YCbCr;
  Coding coding = Coding::Baseline;
  int lumaH = 2;  // luma sampling factors against chroma: 2 x 2 is 4:2:0
  int lumaV = 2;
  bool adobeMarker = true;
  int quality = 90;
  unsigned restartInterval = 0;  // in MCUs; 0 writes no restart markers
  int restartRows = 0;           // in rows of MCUs, in place of the interval when set
  std::string comment;           // written as a COM segment when not empty
};

// A picture of a size, a coding and luma sampling factors.
inline Encoding Sampled(int width, int height, Coding coding, int lumaH = 2, int lumaV = 2) {
  Encoding e;
  e.width = width;
  e.height = height;
  e.coding = coding;
  e.lumaH = lumaH;
  e.lumaV = lumaV;
  return e;
}

// Fills the samples of the pixel at (x, y), as many as the input colour space has.
using Pixels = std::function<void(int x, int y, JSAMPLE* samples)>;

inline int ComponentsOf(J_COLOR_SPACE space) {
  switch (space) {
    case JCS_GRAYSCALE: return 1;
    case JCS_CMYK:
    case JCS_YCCK: return 4;
    default: return 3;
  }
}

inline const jpeg_scan_info kScanPerComponent[] = {
    {1, {0}, 0, DCTSIZE2 - 1, 0, 0},
    {1, {1}, 0, DCTSIZE2 - 1, 0, 0},
    {1, {2}, 0, DCTSIZE2 - 1, 0, 0},
};

inline void ApplySettings(const Encoding& e, jpeg_compress_struct& cinfo) {
  cinfo.image_width = static_cast<JDIMENSION>(e.width);
  cinfo.image_height = static_cast<JDIMENSION>(e.height);
  cinfo.input_components = ComponentsOf(e.input);
  cinfo.in_color_space = e.input;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, e.stored);
  jpeg_set_quality(&cinfo, e.quality, TRUE);
  if (e.stored == JCS_YCbCr) {
    cinfo.comp_info[0].h_samp_factor = e.lumaH;
    cinfo.comp_info[0].v_samp_factor = e.lumaV;
  }
  if (cinfo.num_components == 4) cinfo.write_Adobe_marker = e.adobeMarker ? TRUE : FALSE;
  if (e.coding == Coding::Progressive || e.coding == Coding::ArithmeticProgressive) {
    jpeg_simple_progression(&cinfo);
  }
  if (e.coding == Coding::SeparateScans) {
    cinfo.scan_info = kScanPerComponent;
    cinfo.num_scans = 3;
  }
  const bool arithmetic =
      e.coding == Coding::Arithmetic || e.coding == Coding::ArithmeticProgressive;
  cinfo.arith_code = arithmetic ? TRUE : FALSE;
  cinfo.restart_interval = e.restartInterval;
  if (e.restartRows > 0) cinfo.restart_in_rows = e.restartRows;
}

// Fills row y: e.width pixels of as many samples as the input colour space has.
using Rows = std::function<void(int y, JSAMPLE* row)>;

inline std::string EncodeJpegRows(const Encoding& e, const Rows& rows) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  ApplySettings(e, cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  if (!e.comment.empty()) {
    jpeg_write_marker(&cinfo, JPEG_COM, reinterpret_cast<const JOCTET*>(e.comment.data()),
                      static_cast<unsigned>(e.comment.size()));
  }
  std::vector<JSAMPLE> row(static_cast<size_t>(e.width) * cinfo.input_components);
  while (cinfo.next_scanline < cinfo.image_height) {
    rows(static_cast<int>(cinfo.next_scanline), row.data());
    JSAMPROW rowPointers[] = {row.data()};
    jpeg_write_scanlines(&cinfo, rowPointers, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string bytes(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return bytes;
}

inline std::string EncodeJpeg(const Encoding& e, const Pixels& pixels) {
  const int components = ComponentsOf(e.input);
  return EncodeJpegRows(e, [&](int y, JSAMPLE* row) {
    for (int x = 0; x < e.width; ++x) {
      pixels(x, y, row + x * components);
    }
  });
}

// Hashed noise from 0 to 63: it keeps chroma changing from pixel to pixel, and
// the encoder from squeezing a picture much below a camera photo's size.
inline JSAMPLE Noise(int x, int y, int channel) {
  unsigned hash = static_cast<unsigned>(x) * 73856093u ^ static_cast<unsigned>(y) * 19349663u ^
                  static_cast<unsigned>(channel) * 83492791u;
  hash ^= hash >> 13;
  hash *= 0x5bd1e995u;
  return static_cast<JSAMPLE>((hash >> 16) & 0x3F);
}

// Gradients with noise on them, like a photo.
inline void PhotoPixels(int x, int y, JSAMPLE* rgb) {
  rgb[0] = static_cast<JSAMPLE>((x * 3 + Noise(x, y, 0)) & 0xFF);
  rgb[1] = static_cast<JSAMPLE>((y * 5 + Noise(x, y, 1)) & 0xFF);
  rgb[2] = static_cast<JSAMPLE>(((x + y) * 2 + Noise(x, y, 2)) & 0xFF);
}

// Smooth ramps with a little noise: even a picture of 100 megapixels encodes
// in seconds, and each pixel of a small region still has its own colour.
inline void GradientPixels(int x, int y, JSAMPLE* rgb) {
  constexpr int kPeriod = 2 * (MAXJSAMPLE + 1);
  const auto ramp = [](int v) {
    const int at = v % kPeriod;
    return at <= MAXJSAMPLE ? at : kPeriod - 1 - at;
  };
  const int noise = Noise(x, y, 0) >> 4;
  rgb[0] = static_cast<JSAMPLE>(ramp(x + noise));
  rgb[1] = static_cast<JSAMPLE>(ramp(y + noise));
  rgb[2] = static_cast<JSAMPLE>(ramp((x + y) / 2 + noise));
}

// GradientPixels a row at a time, without a call through Pixels for each
// pixel: 100 megapixels then encode in seconds even in a debug build.
inline Rows GradientRows(int width) {
  return [width](int y, JSAMPLE* rgb) {
    for (int x = 0; x < width; ++x) {
      GradientPixels(x, y, rgb + 3 * x);
    }
  };
}

// A colour JPEG of `width` x `height`, 4:2:0.
inline std::string EncodeJpeg(int width, int height, Coding coding = Coding::Baseline) {
  Encoding e;
  e.width = width;
  e.height = height;
  e.coding = coding;
  return EncodeJpeg(e, PhotoPixels);
}
