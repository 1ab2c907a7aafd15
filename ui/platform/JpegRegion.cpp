#include "platform/JpegRegion.h"

#include <jerror.h>
#include <jpeglib.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/DecoderMemory.h"

namespace {

constexpr std::uint64_t kBitsPerByte = 8;

// Rows of 32-bit 0xffRRGGBB words in this machine's byte order.
constexpr J_COLOR_SPACE kRgb32ColorSpace =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? JCS_EXT_BGRX : JCS_EXT_XRGB;
constexpr int kBytesPerPixel = 4;
constexpr JDIMENSION kRegionLeft = 0;
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kHeadBlock = 4096;

// Marker codes: the byte after a 0xFF.
constexpr int kMarkerPrefix = 0xFF;
constexpr int kStuffedZero = 0x00;  // FF 00 is an FF byte of coded data
constexpr int kTem = 0x01;          // parameterless, ignored
constexpr int kSof0 = 0xC0;         // baseline frame; below it only TEM is a marker
constexpr int kSof1 = 0xC1;         // extended sequential frame, Huffman coding
constexpr int kSof2 = 0xC2;         // progressive frame, Huffman coding
constexpr int kDht = 0xC4;          // Huffman tables
constexpr int kSof9 = 0xC9;         // sequential frame, arithmetic coding
constexpr int kSof10 = 0xCA;        // progressive frame, arithmetic coding
constexpr int kDac = 0xCC;          // arithmetic coding conditioning
constexpr int kRst0 = 0xD0;         // restart markers RST0 to RST7, parameterless
constexpr int kRst7 = 0xD7;
constexpr int kSoi = 0xD8;  // start of image
constexpr int kEoi = 0xD9;  // end of image
constexpr int kDqt = 0xDB;  // quantization tables
constexpr int kDnl = 0xDC;  // number of lines, ignored
constexpr int kDri = 0xDD;  // restart interval
constexpr int kApp0 = 0xE0;
constexpr int kApp15 = 0xEF;
constexpr int kCom = 0xFE;

// A frame header after its marker: length (2 bytes), precision (1), height
// (2), width (2), component count (1), then 3 bytes a component: its id,
// its sampling factors (horizontal in the high half), its table.
constexpr off_t kFrameHeightAt = 3;
constexpr off_t kFrameComponentsAt = 7;
constexpr int kFrameFixedLength = 8;
constexpr int kFrameComponentLength = 3;
constexpr int kFrameSamplingAt = 1;
constexpr int kMaxSampling = 4;
// A length counts its own 2 bytes.
constexpr int kLengthBytes = 2;

// The iMCU rows of margin below the region. Fancy upsampling takes context
// from the row of samples below, libjpeg's main controller from the next
// iMCU row, and block smoothing (of a progressive picture whose coefficients
// are not all complete, a file cut short among them) from two block rows
// down. The bottom iMCU row of a frame has nothing below it and repeats its
// own instead, so every row shown needs two iMCU rows under it.
constexpr int kMarginImcuRows = 2;

// The rows of a frame whose top `rows` decode as those of the whole picture.
JDIMENSION RegionFrameRows(int rows, int maxVerticalSampling) {
  const long imcuRows = DCTSIZE * maxVerticalSampling;
  const long shown = std::min<long>(rows, JPEG_MAX_DIMENSION);
  return static_cast<JDIMENSION>(((shown + imcuRows - 1) / imcuRows + kMarginImcuRows) * imcuRows);
}

bool IsRestart(int code) { return code >= kRst0 && code <= kRst7; }

// The frames libjpeg decodes; it refuses the others.
bool IsDecodedFrame(int code) {
  return code == kSof0 || code == kSof1 || code == kSof2 || code == kSof9 || code == kSof10;
}

// The segments libjpeg reads or skips before a frame; any other marker
// there ends its header or refuses the file.
bool IsSegmentBeforeFrame(int code) {
  return code == kDht || code == kDac || code == kDqt || code == kDnl || code == kDri ||
         code == kCom || (code >= kApp0 && code <= kApp15);
}

// Single bytes near the start of a file, read a block at a time.
class HeadReader {
 public:
  explicit HeadReader(int fd) : fd_(fd) {}

  // The byte at `offset`, or -1 past the end of the file or on an error.
  int At(off_t offset) {
    if (offset < start_ || offset >= start_ + length_) {
      ssize_t count = 0;
      do {
        count = ::pread(fd_, block_, sizeof block_, offset);
      } while (count < 0 && errno == EINTR);
      start_ = offset;
      length_ = std::max<ssize_t>(count, 0);
      if (length_ == 0) return -1;
    }
    return block_[offset - start_];
  }

  int Big16At(off_t offset) {
    const int high = At(offset);
    const int low = At(offset + 1);
    return high < 0 || low < 0 ? -1 : high << 8 | low;
  }

 private:
  int fd_;
  off_t start_ = 0;
  off_t length_ = 0;
  unsigned char block_[kHeadBlock];
};

// The first frame header of a file, where the decoder is told its height.
struct FrameHeader {
  off_t heightAt = -1;  // -1 when the file has no frame libjpeg would read
  int height = 0;
  int maxVerticalSampling = 0;
};

// Moves `*at` past the next marker and gives its code, as libjpeg's
// next_marker does: bytes before an FF are extraneous, further FF bytes are
// fill, FF 00 is no marker. -1 at the end of the file.
int NextMarker(HeadReader& in, off_t* at) {
  for (;;) {
    int code = in.At((*at)++);
    while (code >= 0 && code != kMarkerPrefix) code = in.At((*at)++);
    do {
      code = in.At((*at)++);
    } while (code == kMarkerPrefix);
    if (code != kStuffedZero) return code;
  }
}

// `at` is the frame header's length field. A header libjpeg would refuse
// (its length wrong for its components, a sampling factor out of range, no
// height) is left as it is.
FrameHeader ReadFrameHeader(HeadReader& in, off_t at) {
  const int height = in.Big16At(at + kFrameHeightAt);
  const int components = in.At(at + kFrameComponentsAt);
  if (height <= 0 || components <= 0 ||
      in.Big16At(at) != kFrameFixedLength + kFrameComponentLength * components) {
    return {};
  }
  int maxVertical = 0;
  for (int i = 0; i < components; ++i) {
    const int sampling =
        in.At(at + kFrameFixedLength + kFrameComponentLength * i + kFrameSamplingAt);
    const int horizontal = sampling >> 4;
    const int vertical = sampling & 0x0F;
    if (sampling < 0 || horizontal < 1 || horizontal > kMaxSampling || vertical < 1 ||
        vertical > kMaxSampling) {
      return {};
    }
    maxVertical = std::max(maxVertical, vertical);
  }
  return {at + kFrameHeightAt, height, maxVertical};
}

// Walks the markers from the start of image to the first frame as libjpeg's
// marker reader does: parameterless markers have no segment, every other
// segment is passed over by its length (a length under 2 by its 2 bytes).
FrameHeader FindFrameHeader(int fd) {
  HeadReader in(fd);
  if (in.At(0) != kMarkerPrefix || in.At(1) != kSoi) return {};
  off_t at = 2;
  for (;;) {
    const int code = NextMarker(in, &at);
    if (IsDecodedFrame(code)) return ReadFrameHeader(in, at);
    if (IsRestart(code) || code == kTem) continue;
    const int length = IsSegmentBeforeFrame(code) ? in.Big16At(at) : -1;
    if (length < 0) return {};
    at += std::max(length, kLengthBytes);
  }
}

// libjpeg hands callbacks a pointer to `pub`, so it must stay the first member.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

[[noreturn]] void JumpToHandler(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// Warnings (damaged or missing data further on) still leave a usable picture,
// so they are only counted, never printed.
void CountWarning(j_common_ptr cinfo, int messageLevel) {
  if (messageLevel < 0) {
    ++cinfo->err->num_warnings;
  }
}

void StayQuiet(j_common_ptr) {}

// Reads like jpeg_stdio_src but in larger chunks: libjpeg's Huffman decoder
// takes its fast path only with a few KB buffered, which stdio's 4 KB reads
// rarely leave. The frame's height is told as the region's frame needs it.
struct FileSource {
  jpeg_source_mgr pub;
  FILE* file;
  JOCTET* buffer;
  off_t readTo;    // the file offset of the next byte to read
  off_t heightAt;  // where the frame's height lies; -1 to leave it
  JOCTET toldHeight[2];
  bool startOfFile;
  bool ended;
};

FileSource* SourceOf(j_decompress_ptr cinfo) { return reinterpret_cast<FileSource*>(cinfo->src); }

void InitSource(j_decompress_ptr cinfo) {
  SourceOf(cinfo)->startOfFile = true;
  SourceOf(cinfo)->ended = false;
}

size_t ReadChunk(FileSource* source, JOCTET* into, size_t room) {
  const size_t count = std::fread(into, 1, room, source->file);
  const off_t from = source->readTo;
  source->readTo += static_cast<off_t>(count);
  for (off_t i = 0; i < 2 && source->heightAt >= 0; ++i) {
    const off_t at = source->heightAt + i;
    if (at >= from && at < source->readTo) into[at - from] = source->toldHeight[i];
  }
  return count;
}

// Reads the next chunk behind the last `keep` bytes not yet read, which move
// to the front. stdio asks the kernel again on every read at the end of a
// file, so the end is remembered here.
void Refill(j_decompress_ptr cinfo, size_t keep) {
  FileSource* source = SourceOf(cinfo);
  if (keep > 0) {
    std::memmove(source->buffer, source->pub.next_input_byte + source->pub.bytes_in_buffer - keep,
                 keep);
  }
  JOCTET* space = source->buffer + keep;
  size_t count = source->ended ? 0 : ReadChunk(source, space, kReadChunk - keep);
  if (count == 0) {
    if (source->startOfFile) {
      ERREXIT(cinfo, JERR_INPUT_EMPTY);
    }
    // A cut-off file ends as if complete; libjpeg fills in what is missing.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    source->ended = true;
    space[0] = kMarkerPrefix;
    space[1] = kEoi;
    count = 2;
  }
  source->pub.next_input_byte = source->buffer;
  source->pub.bytes_in_buffer = keep + count;
  source->startOfFile = false;
}

boolean FillInputBuffer(j_decompress_ptr cinfo) {
  Refill(cinfo, 0);
  return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long count) {
  jpeg_source_mgr* source = cinfo->src;
  if (count <= 0) {
    return;
  }
  while (static_cast<size_t>(count) > source->bytes_in_buffer) {
    count -= static_cast<long>(source->bytes_in_buffer);
    Refill(cinfo, 0);
    // Past the end there is nothing to skip; the end of image put in its
    // place is what libjpeg reads next.
    if (SourceOf(cinfo)->ended) {
      return;
    }
  }
  source->next_input_byte += count;
  source->bytes_in_buffer -= static_cast<size_t>(count);
}

void TermSource(j_decompress_ptr) {}

void UseFileSource(j_decompress_ptr cinfo, FILE* file) {
  const auto common = reinterpret_cast<j_common_ptr>(cinfo);
  auto* source = static_cast<FileSource*>(
      (*cinfo->mem->alloc_small)(common, JPOOL_PERMANENT, sizeof(FileSource)));
  source->buffer = static_cast<JOCTET*>(
      (*cinfo->mem->alloc_small)(common, JPOOL_PERMANENT, kReadChunk * sizeof(JOCTET)));
  source->file = file;
  source->readTo = 0;
  source->heightAt = -1;
  source->startOfFile = true;
  source->ended = false;
  source->pub.init_source = InitSource;
  source->pub.fill_input_buffer = FillInputBuffer;
  source->pub.skip_input_data = SkipInputData;
  source->pub.resync_to_restart = jpeg_resync_to_restart;
  source->pub.term_source = TermSource;
  source->pub.bytes_in_buffer = 0;
  source->pub.next_input_byte = nullptr;
  cinfo->src = &source->pub;
}

void TellHeight(j_decompress_ptr cinfo, off_t at, JDIMENSION height) {
  FileSource* source = SourceOf(cinfo);
  source->heightAt = at;
  source->toldHeight[0] = static_cast<JOCTET>(height >> 8);
  source->toldHeight[1] = static_cast<JOCTET>(height & 0xFF);
}

// Whether FF `code`, met in a scan's coded data after the rows the region
// needs, is passed over as a decode of the whole picture passes over it. A
// restart marker is; so is TEM, which libjpeg ignores. In a scan with
// restarts, libjpeg also resynchronises past a code below the first frame
// marker (no marker at all). Any other code ends the scan, and libjpeg reads
// the marker next, or refuses it.
bool PassedOver(int code, bool restarts) {
  return code == kStuffedZero || IsRestart(code) || code == kTem || (restarts && code < kSof0);
}

void Advance(jpeg_source_mgr* in, size_t count) {
  in->next_input_byte += count;
  in->bytes_in_buffer -= count;
}

// libjpeg calls its progress monitor before each scanline it hands out and,
// while it gathers a multi-scan file, before each row of blocks and after
// each scan: the breaks where a load nobody wants any more can end, by the
// same jump as an error.
struct RegionMonitor {
  jpeg_progress_mgr pub;
  const std::atomic<bool>* stop;
  bool stopped;
  bool gathering;  // while jpeg_start_decompress reads every scan of the file
};

void CheckStop(j_common_ptr cinfo) {
  auto* monitor = reinterpret_cast<RegionMonitor*>(cinfo->progress);
  if (monitor->stop && monitor->stop->load(std::memory_order_relaxed)) {
    monitor->stopped = true;
    JumpToHandler(cinfo);
  }
}

// Moves the input to the marker that ends the scan just read: what is left
// of its coded data holds the rows below the region's frame. libjpeg would
// read it a byte at a time; memchr finds each FF.
void PassOverScanRest(j_decompress_ptr cinfo) {
  FileSource* source = SourceOf(cinfo);
  jpeg_source_mgr* in = &source->pub;
  const bool restarts = cinfo->restart_interval != 0;
  for (;;) {
    if (in->bytes_in_buffer < 2) {
      if (source->ended) return;
      CheckStop(reinterpret_cast<j_common_ptr>(cinfo));
      Refill(cinfo, in->bytes_in_buffer);
      continue;
    }
    const auto* prefix = static_cast<const JOCTET*>(
        std::memchr(in->next_input_byte, kMarkerPrefix, in->bytes_in_buffer - 1));
    if (!prefix) {
      Advance(in, in->bytes_in_buffer - 1);
      continue;
    }
    Advance(in, static_cast<size_t>(prefix - in->next_input_byte));
    const int code = prefix[1];
    if (code == kMarkerPrefix) {
      Advance(in, 1);
    } else if (PassedOver(code, restarts)) {
      Advance(in, 2);
    } else {
      return;
    }
  }
}

// A scan is read once the coefficient controller has counted all its iMCU
// rows. The input is then still inside the scan's coded data, unless the
// entropy decoder met the marker that ends it; a marker it met reading
// ahead that does not end the scan (a restart marker after the region's
// last row of MCUs) is passed over with the rest.
void AtBreak(j_common_ptr common) {
  CheckStop(common);
  const auto cinfo = reinterpret_cast<j_decompress_ptr>(common);
  const auto* monitor = reinterpret_cast<RegionMonitor*>(common->progress);
  const int marker = cinfo->unread_marker;
  if (monitor->gathering && cinfo->input_iMCU_row == cinfo->total_iMCU_rows &&
      (marker == 0 || PassedOver(marker, cinfo->restart_interval != 0))) {
    cinfo->unread_marker = 0;
    PassOverScanRest(cinfo);
  }
}

std::uint64_t FileBytes(FILE* file) {
  struct stat st {};
  return ::fstat(::fileno(file), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The blocks of a component in `rows` rows of the frame.
JDIMENSION BlockRows(const jpeg_decompress_struct& cinfo, const jpeg_component_info& component,
                     JDIMENSION rows) {
  const std::uint64_t scaled = std::uint64_t{rows} * static_cast<unsigned>(component.v_samp_factor);
  const std::uint64_t perBlockRow =
      std::uint64_t{DCTSIZE} * static_cast<unsigned>(cinfo.max_v_samp_factor);
  return static_cast<JDIMENSION>((scaled + perBlockRow - 1) / perBlockRow);
}

JDIMENSION RoundUp(JDIMENSION value, int multiple) {
  const auto step = static_cast<JDIMENSION>(multiple);
  return (value + step - 1) / step * step;
}

// Decodes the top-left region of one JPEG file, telling libjpeg that the
// frame ends a margin below the region. What a decode of the whole picture
// gives for the region depends only on the blocks above that margin, whose
// coded data come first in every scan and decode the same when the frame is
// shorter, and on the frame's width, which stays. libjpeg reports fatal
// errors by longjmp back into Decode(), so nothing between the setjmp and the
// libjpeg calls may own resources: the pixels belong to the caller, row
// buffers to libjpeg's pools, and the decompressor is destroyed by this object.
class RegionDecoder {
 public:
  explicit RegionDecoder(const std::atomic<bool>* stop) {
    cinfo_.err = jpeg_std_error(&errors_.pub);
    errors_.pub.error_exit = JumpToHandler;
    errors_.pub.emit_message = CountWarning;
    errors_.pub.output_message = StayQuiet;
    monitor_.pub.progress_monitor = AtBreak;
    monitor_.stop = stop;
  }
  ~RegionDecoder();
  RegionDecoder(const RegionDecoder&) = delete;
  RegionDecoder& operator=(const RegionDecoder&) = delete;

  // False when libjpeg gave up, or the stop flag ended the decode;
  // Stopped() and ErrorCode() say which and why.
  bool Decode(FILE* file, int columns, int rows, JpegRegion* region);
  bool Stopped() const { return monitor_.stopped; }
  int ErrorCode() const { return errors_.pub.msg_code; }

 private:
  void ShortenFrame(const FrameHeader& frame, int rows);
  JDIMENSION PictureHeight(const FrameHeader& frame) const;
  bool HoldsCoefficients() const;
  std::uint64_t BlockCount(JDIMENSION rows) const;
  std::uint64_t CoefficientBytes(JDIMENSION rows) const;
  void LimitMemory(std::uint64_t fileBytes, JDIMENSION pictureHeight, int rows);
  void ChooseOutputColor(JpegRegion* region);
  void GatherScans();
  void CropToColumns(int columns);
  void ReadRows(JpegRegion* region);

  jpeg_decompress_struct cinfo_{};
  ErrorManager errors_{};
  RegionMonitor monitor_{};
  JDIMENSION toldHeight_ = 0;
  JDIMENSION firstColumn_ = 0;
  bool heldCoefficients_ = false;
};

// Coefficient arrays of a few MB come from glibc's heap once a larger one has
// been freed, and glibc keeps freed heap pages unless asked to give them back.
RegionDecoder::~RegionDecoder() {
  jpeg_destroy_decompress(&cinfo_);
  if (heldCoefficients_) {
    ::malloc_trim(0);
  }
}

bool RegionDecoder::Decode(FILE* file, int columns, int rows, JpegRegion* region) {
  const FrameHeader frame = FindFrameHeader(::fileno(file));
  if (setjmp(errors_.jump) != 0) {
    return false;
  }
  jpeg_create_decompress(&cinfo_);
  cinfo_.progress = &monitor_.pub;
  cinfo_.mem->max_memory_to_use = static_cast<long>(kDecoderMemoryFloor);
  UseFileSource(&cinfo_, file);
  ShortenFrame(frame, rows);
  jpeg_read_header(&cinfo_, TRUE);
  const JDIMENSION pictureHeight = PictureHeight(frame);
  region->frameWidth = static_cast<int>(cinfo_.image_width);
  region->frameHeight = static_cast<int>(pictureHeight);
  region->columns = std::min(columns, region->frameWidth);
  region->rows = std::min(rows, region->frameHeight);
  if (region->columns <= 0 || region->rows <= 0) {
    return true;
  }
  LimitMemory(FileBytes(file), pictureHeight, region->rows);
  ChooseOutputColor(region);
  GatherScans();
  CropToColumns(region->columns);
  ReadRows(region);
  // The rest of the file is never decoded.
  jpeg_abort_decompress(&cinfo_);
  return true;
}

// Left as it is where the picture is no taller than the region's frame, or
// taller than libjpeg accepts.
void RegionDecoder::ShortenFrame(const FrameHeader& frame, int rows) {
  if (frame.heightAt < 0 || rows <= 0) {
    return;
  }
  const JDIMENSION shorter = RegionFrameRows(rows, frame.maxVerticalSampling);
  const auto height = static_cast<JDIMENSION>(frame.height);
  if (shorter < height && height <= JPEG_MAX_DIMENSION) {
    toldHeight_ = shorter;
    TellHeight(&cinfo_, frame.heightAt, shorter);
  }
}

// The height from the file's frame header, unless libjpeg did not read the
// height it was told (the file changed since it was walked).
JDIMENSION RegionDecoder::PictureHeight(const FrameHeader& frame) const {
  return toldHeight_ != 0 && cinfo_.image_height == toldHeight_
             ? static_cast<JDIMENSION>(frame.height)
             : cinfo_.image_height;
}

// A progressive file, or one with its components in separate scans, is kept
// as coefficients (2 bytes a sample) before its first row comes out.
bool RegionDecoder::HoldsCoefficients() const {
  return cinfo_.progressive_mode || cinfo_.comps_in_scan < cinfo_.num_components;
}

std::uint64_t RegionDecoder::BlockCount(JDIMENSION rows) const {
  std::uint64_t blocks = 0;
  for (int i = 0; i < cinfo_.num_components; ++i) {
    const jpeg_component_info& component = cinfo_.comp_info[i];
    blocks += std::uint64_t{component.width_in_blocks} * BlockRows(cinfo_, component, rows);
  }
  return blocks;
}

// As libjpeg allocates them: each component's blocks padded to whole MCUs.
std::uint64_t RegionDecoder::CoefficientBytes(JDIMENSION rows) const {
  std::uint64_t bytes = 0;
  for (int i = 0; i < cinfo_.num_components; ++i) {
    const jpeg_component_info& component = cinfo_.comp_info[i];
    bytes += std::uint64_t{RoundUp(component.width_in_blocks, component.h_samp_factor)} *
             RoundUp(BlockRows(cinfo_, component, rows), component.v_samp_factor) * sizeof(JBLOCK);
  }
  return bytes;
}

// A file decoded a few rows at a time needs little, however wide. One held
// as coefficients holds those of its frame, here the region's: memory in
// proportion to the width and the rows shown, not to the picture's height.
// Before they are allocated, the file has to be long enough for the picture
// its header claims: a Huffman code is at least one bit and a complete file
// codes every block's DC value. A shorter file is a bomb, or cut off so
// early it would show nothing but grey; it is refused as a file that ends too
// soon. Arithmetic coding can code a block of a flat picture in far less than
// a bit, so there the length proves nothing.
void RegionDecoder::LimitMemory(std::uint64_t fileBytes, JDIMENSION pictureHeight, int rows) {
  heldCoefficients_ = HoldsCoefficients();
  if (!heldCoefficients_) {
    return;
  }
  if (!cinfo_.arith_code && fileBytes * kBitsPerByte < BlockCount(pictureHeight)) {
    ERREXIT(&cinfo_, JERR_INPUT_EOF);
  }
  const JDIMENSION frameRows =
      std::min(cinfo_.image_height, RegionFrameRows(rows, cinfo_.max_v_samp_factor));
  cinfo_.mem->max_memory_to_use =
      static_cast<long>(kDecoderMemoryFloor + CoefficientBytes(frameRows));
}

void RegionDecoder::ChooseOutputColor(JpegRegion* region) {
  const bool ink = cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK;
  cinfo_.out_color_space = ink ? JCS_CMYK : kRgb32ColorSpace;
  region->ink = !ink ? JpegInk::None : cinfo_.saw_Adobe_marker ? JpegInk::Inverted : JpegInk::Plain;
}

// A multi-scan file is read to its end here; the monitor passes over what
// each scan holds below the region's frame.
void RegionDecoder::GatherScans() {
  monitor_.gathering = true;
  jpeg_start_decompress(&cinfo_);
  monitor_.gathering = false;
}

void RegionDecoder::CropToColumns(int columns) {
  // One column beyond the region, when there is one, lets chroma upsampling
  // see the right neighbour of the last visible pixel as a full decode does.
  JDIMENSION width = std::min(static_cast<JDIMENSION>(columns) + 1, cinfo_.output_width);
  JDIMENSION left = kRegionLeft;
  jpeg_crop_scanline(&cinfo_, &left, &width);
  firstColumn_ = kRegionLeft - left;
}

void RegionDecoder::ReadRows(JpegRegion* region) {
  const size_t rowBytes = static_cast<size_t>(region->columns) * kBytesPerPixel;
  region->pixels.resize(rowBytes * static_cast<size_t>(region->rows));
  JSAMPARRAY row = (*cinfo_.mem->alloc_sarray)(
      reinterpret_cast<j_common_ptr>(&cinfo_), JPOOL_IMAGE,
      cinfo_.output_width * static_cast<JDIMENSION>(cinfo_.output_components), 1);
  unsigned char* out = region->pixels.data();
  for (int y = 0; y < region->rows; ++y, out += rowBytes) {
    jpeg_read_scanlines(&cinfo_, row, 1);
    std::memcpy(out, row[0] + firstColumn_ * kBytesPerPixel, rowBytes);
  }
}

}  // namespace

JpegOutcome DecodeJpegRegion(std::FILE* file, int columns, int rows, const std::atomic<bool>* stop,
                             JpegRegion* region) {
  RegionDecoder decoder(stop);
  if (decoder.Decode(file, columns, rows, region)) {
    return {JpegEnd::Decoded, 0};
  }
  if (decoder.Stopped()) {
    return {JpegEnd::Stopped, 0};
  }
  return {JpegEnd::Refused, decoder.ErrorCode()};
}
