#include "platform/Picture.h"

#include <fcntl.h>
#include <jerror.h>
#include <jpeglib.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/DecoderMemory.h"

namespace {

constexpr std::uint64_t kBitsPerByte = 8;

// Both byte orders give QImage::Format_RGB32, so rows can be copied as they come.
constexpr J_COLOR_SPACE kRgb32ColorSpace =
    Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? JCS_EXT_BGRX : JCS_EXT_XRGB;
constexpr int kBytesPerPixel = 4;
constexpr int kMaxSample = MAXJSAMPLE;
constexpr JDIMENSION kRegionLeft = 0;
constexpr size_t kReadChunk = 64 * 1024;

const char* const kJpegDescription = "JPEG Image File";

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

[[noreturn]] void ThrowCannotOpen(const QString& fileName, const QString& reason) {
  throw std::runtime_error(
      QStringLiteral("Cannot open \"%1\": %2").arg(fileName, reason).toStdString());
}

// Opened without blocking, so that a FIFO or a device under a picture's name
// is refused at once instead of waiting for a writer or reading forever.
FilePtr OpenForReading(const QByteArray& path) {
  const QString fileName = QFile::decodeName(path);
  int fd = -1;
  do {
    fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ThrowCannotOpen(fileName, QString::fromLocal8Bit(std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = errno;
    const bool statFailed = st.st_mode == 0;
    ::close(fd);
    ThrowCannotOpen(fileName, statFailed ? QString::fromLocal8Bit(std::strerror(error))
                                         : QStringLiteral("not a regular file"));
  }
  FilePtr file(::fdopen(fd, "rb"));
  if (!file) {
    const int error = errno;
    ::close(fd);
    ThrowCannotOpen(fileName, QString::fromLocal8Bit(std::strerror(error)));
  }
  return file;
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

// libjpeg calls its progress monitor before each scanline it hands out and,
// while it gathers a multi-scan file, before each row of blocks: the breaks
// where a load nobody wants any more can end, by the same jump as an error.
struct StopMonitor {
  jpeg_progress_mgr pub;
  const std::atomic<bool>* stop;
  bool stopped;
};

void CheckStop(j_common_ptr cinfo) {
  auto* monitor = reinterpret_cast<StopMonitor*>(cinfo->progress);
  if (monitor->stop->load(std::memory_order_relaxed)) {
    monitor->stopped = true;
    JumpToHandler(cinfo);
  }
}

// Reads like jpeg_stdio_src but in larger chunks: libjpeg's Huffman decoder takes
// its fast path only with a few KB buffered, which stdio's 4 KB reads rarely leave.
struct FileSource {
  jpeg_source_mgr pub;
  FILE* file;
  JOCTET* buffer;
  bool startOfFile;
  bool ended;
};

FileSource* SourceOf(j_decompress_ptr cinfo) { return reinterpret_cast<FileSource*>(cinfo->src); }

void InitSource(j_decompress_ptr cinfo) {
  SourceOf(cinfo)->startOfFile = true;
  SourceOf(cinfo)->ended = false;
}

// stdio asks the kernel again on every read at the end of a file, so the end
// is remembered here.
boolean FillInputBuffer(j_decompress_ptr cinfo) {
  FileSource* source = SourceOf(cinfo);
  size_t count = source->ended ? 0 : std::fread(source->buffer, 1, kReadChunk, source->file);
  if (count == 0) {
    if (source->startOfFile) {
      ERREXIT(cinfo, JERR_INPUT_EMPTY);
    }
    // A cut-off file ends as if complete; libjpeg fills in what is missing.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    source->ended = true;
    source->buffer[0] = 0xFF;
    source->buffer[1] = JPEG_EOI;
    count = 2;
  }
  source->pub.next_input_byte = source->buffer;
  source->pub.bytes_in_buffer = count;
  source->startOfFile = false;
  return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long count) {
  jpeg_source_mgr* source = cinfo->src;
  if (count <= 0) {
    return;
  }
  while (static_cast<size_t>(count) > source->bytes_in_buffer) {
    count -= static_cast<long>(source->bytes_in_buffer);
    FillInputBuffer(cinfo);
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

std::uint64_t FileBytes(FILE* file) {
  struct stat st {};
  return ::fstat(::fileno(file), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Adobe writes CMYK inverted (255 means no ink); others write plain ink amounts.
QRgb CmykToRgb(const JSAMPLE* cmyk, bool inverted) {
  int light[4];
  for (int i = 0; i < 4; ++i) {
    light[i] = inverted ? cmyk[i] : kMaxSample - cmyk[i];
  }
  const auto channel = [&light](int i) {
    return (light[i] * light[3] + kMaxSample / 2) / kMaxSample;
  };
  return qRgb(channel(0), channel(1), channel(2));
}

// Decodes the top-left region of one JPEG file. libjpeg reports fatal errors
// by longjmp back into Decode(), so nothing between the setjmp and the libjpeg
// calls may own resources: the QImage belongs to the caller, row buffers to
// libjpeg's pools, and the decompressor is destroyed by this object.
class JpegDecoder {
 public:
  explicit JpegDecoder(const std::atomic<bool>* stop) {
    cinfo_.err = jpeg_std_error(&errors_.pub);
    errors_.pub.error_exit = JumpToHandler;
    errors_.pub.emit_message = CountWarning;
    errors_.pub.output_message = StayQuiet;
    monitor_.pub.progress_monitor = CheckStop;
    monitor_.stop = stop;
  }
  ~JpegDecoder();
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  // False when libjpeg gave up, or the stop flag ended the decode;
  // Stopped() and ErrorCode() say which and why.
  bool Decode(FILE* file, QSize visible, QSize* size, QImage* image);
  bool Stopped() const { return monitor_.stopped; }
  int ErrorCode() const { return errors_.pub.msg_code; }

 private:
  bool HoldsWholePicture() const;
  std::uint64_t BlockCount() const;
  void LimitMemory(std::uint64_t fileBytes);
  void ChooseOutputColor();
  void CropToColumns(int columns);
  void ReadRows(QSize region, QImage* image);
  void CopyRow(const JSAMPLE* row, int columns, QRgb* out) const;

  jpeg_decompress_struct cinfo_{};
  ErrorManager errors_{};
  StopMonitor monitor_{};
  JDIMENSION firstColumn_ = 0;
  bool cmyk_ = false;
  bool heldWholePicture_ = false;
};

// Coefficient arrays of a few MB come from glibc's heap once a larger one has
// been freed, and glibc keeps freed heap pages unless asked to give them back.
JpegDecoder::~JpegDecoder() {
  jpeg_destroy_decompress(&cinfo_);
  if (heldWholePicture_) {
    ::malloc_trim(0);
  }
}

bool JpegDecoder::Decode(FILE* file, QSize visible, QSize* size, QImage* image) {
  if (setjmp(errors_.jump) != 0) {
    return false;
  }
  jpeg_create_decompress(&cinfo_);
  if (monitor_.stop) {
    cinfo_.progress = &monitor_.pub;
  }
  cinfo_.mem->max_memory_to_use = static_cast<long>(kDecoderMemoryFloor);
  UseFileSource(&cinfo_, file);
  jpeg_read_header(&cinfo_, TRUE);
  *size = QSize(static_cast<int>(cinfo_.image_width), static_cast<int>(cinfo_.image_height));
  const QSize region = size->boundedTo(visible);
  if (region.isEmpty()) {
    return true;
  }
  LimitMemory(FileBytes(file));
  ChooseOutputColor();
  jpeg_start_decompress(&cinfo_);
  CropToColumns(region.width());
  ReadRows(region, image);
  // The rest of the file is never decoded.
  jpeg_abort_decompress(&cinfo_);
  return true;
}

// A progressive file, or one with its components in separate scans, is kept
// whole as coefficients (2 bytes a sample) before its first row comes out.
bool JpegDecoder::HoldsWholePicture() const {
  return cinfo_.progressive_mode || cinfo_.comps_in_scan < cinfo_.num_components;
}

std::uint64_t JpegDecoder::BlockCount() const {
  std::uint64_t blocks = 0;
  for (int i = 0; i < cinfo_.num_components; ++i) {
    const jpeg_component_info& component = cinfo_.comp_info[i];
    blocks += std::uint64_t{component.width_in_blocks} * component.height_in_blocks;
  }
  return blocks;
}

// A file held whole may take memory in proportion to the machine, but only
// once its length shows it can be the picture its header claims: a Huffman
// code is at least one bit and a complete file codes every block's DC value.
// A shorter file is a bomb, or cut off so early it would show nothing but
// grey; it is refused before its coefficients are allocated, as a file that
// ends too soon. Arithmetic coding can code a block of a flat picture in far
// less than a bit, so there the length proves nothing and the floor stays.
void JpegDecoder::LimitMemory(std::uint64_t fileBytes) {
  heldWholePicture_ = HoldsWholePicture();
  if (!heldWholePicture_ || cinfo_.arith_code) {
    return;
  }
  if (fileBytes * kBitsPerByte < BlockCount()) {
    ERREXIT(&cinfo_, JERR_INPUT_EOF);
  }
  cinfo_.mem->max_memory_to_use = static_cast<long>(DecoderMemoryBound());
}

void JpegDecoder::ChooseOutputColor() {
  cmyk_ = cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK;
  cinfo_.out_color_space = cmyk_ ? JCS_CMYK : kRgb32ColorSpace;
}

void JpegDecoder::CropToColumns(int columns) {
  // One column beyond the region, when there is one, lets chroma upsampling
  // see the right neighbour of the last visible pixel as a full decode does.
  JDIMENSION width = std::min(static_cast<JDIMENSION>(columns) + 1, cinfo_.output_width);
  JDIMENSION left = kRegionLeft;
  jpeg_crop_scanline(&cinfo_, &left, &width);
  firstColumn_ = kRegionLeft - left;
}

void JpegDecoder::ReadRows(QSize region, QImage* image) {
  *image = QImage(region, QImage::Format_RGB32);
  if (image->isNull()) {
    throw std::bad_alloc();
  }
  JSAMPARRAY row = (*cinfo_.mem->alloc_sarray)(
      reinterpret_cast<j_common_ptr>(&cinfo_), JPOOL_IMAGE,
      cinfo_.output_width * static_cast<JDIMENSION>(cinfo_.output_components), 1);
  for (int y = 0; y < region.height(); ++y) {
    jpeg_read_scanlines(&cinfo_, row, 1);
    CopyRow(row[0], region.width(), reinterpret_cast<QRgb*>(image->scanLine(y)));
  }
}

void JpegDecoder::CopyRow(const JSAMPLE* row, int columns, QRgb* out) const {
  const JSAMPLE* in = row + firstColumn_ * kBytesPerPixel;
  if (!cmyk_) {
    std::memcpy(out, in, static_cast<size_t>(columns) * kBytesPerPixel);
    return;
  }
  const bool inverted = cinfo_.saw_Adobe_marker;
  for (int x = 0; x < columns; ++x, in += kBytesPerPixel) {
    out[x] = CmykToRgb(in, inverted);
  }
}

QString ExtensionOf(const QByteArray& path) {
  const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
  const qsizetype dot = name.lastIndexOf('.');
  return dot < 0 ? QString() : QFile::decodeName(name.mid(dot + 1));
}

struct FileFormat {
  QString extension;
  QString description;
  TPicture::Factory factory;
};

std::vector<FileFormat> BuiltInFormats() {
  const TPicture::Factory jpeg = [] { return std::make_unique<TJPEGImage>(); };
  return {{QStringLiteral("jpeg"), kJpegDescription, jpeg},
          {QStringLiteral("jpg"), kJpegDescription, jpeg}};
}

std::vector<FileFormat>& FileFormats() {
  static std::vector<FileFormat> formats = BuiltInFormats();
  return formats;
}

FileFormat* FindFormat(const QString& extension) {
  for (FileFormat& format : FileFormats()) {
    if (format.extension.compare(extension, Qt::CaseInsensitive) == 0) {
      return &format;
    }
  }
  return nullptr;
}

}  // namespace

EInvalidGraphic::EInvalidGraphic(const QString& extension)
    : std::runtime_error(
          QStringLiteral("Unknown picture file extension (.%1)").arg(extension).toStdString()) {}

ELoadStopped::ELoadStopped() : std::runtime_error("The load was stopped") {}

EJPEG::EJPEG(int errorCode)
    : std::runtime_error("JPEG error #" + std::to_string(errorCode)), ErrorCode(errorCode) {}

TGraphic::~TGraphic() = default;

int TGraphic::Width() const { return width_; }

int TGraphic::Height() const { return height_; }

const QImage& TGraphic::Image() const { return image_; }

void TGraphic::SetStopFlag(const std::atomic<bool>* stop) { stop_ = stop; }

const std::atomic<bool>* TGraphic::StopFlag() const { return stop_; }

void TGraphic::SetPicture(int width, int height, QImage image) {
  width_ = width;
  height_ = height;
  image_ = std::move(image);
}

void TJPEGImage::LoadFromFile(const QByteArray& path, QSize visible) {
  const FilePtr file = OpenForReading(path);
  QSize size;
  QImage image;
  JpegDecoder decoder(StopFlag());
  if (!decoder.Decode(file.get(), visible, &size, &image)) {
    if (decoder.Stopped()) {
      throw ELoadStopped();
    }
    throw EJPEG(decoder.ErrorCode());
  }
  SetPicture(size.width(), size.height(), std::move(image));
}

void TPicture::RegisterFileFormat(const QString& extension, const QString& description,
                                  Factory factory) {
  if (FileFormat* known = FindFormat(extension)) {
    known->description = description;
    known->factory = std::move(factory);
    return;
  }
  FileFormats().push_back({extension, description, std::move(factory)});
}

void TPicture::LoadFromFile(const QString& fileName, QSize visible) {
  LoadFromFile(QFile::encodeName(fileName), visible);
}

void TPicture::LoadFromFile(const QByteArray& path, QSize visible, const std::atomic<bool>* stop) {
  const QString extension = ExtensionOf(path);
  const FileFormat* format = FindFormat(extension);
  if (!format) {
    throw EInvalidGraphic(extension);
  }
  std::unique_ptr<TGraphic> graphic = format->factory();
  graphic->SetStopFlag(stop);
  graphic->LoadFromFile(path, visible);
  graphic_ = std::move(graphic);
}

bool TPicture::Empty() const { return !graphic_; }

int TPicture::Width() const { return graphic_ ? graphic_->Width() : 0; }

int TPicture::Height() const { return graphic_ ? graphic_->Height() : 0; }

const QImage& TPicture::Image() const {
  static const QImage kNoImage;
  return graphic_ ? graphic_->Image() : kNoImage;
}
