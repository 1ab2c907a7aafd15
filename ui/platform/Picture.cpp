/*
 * Loads a picture file into a QImage through a list that maps file extensions to factories.
 * TPicture takes the extension from the path, has the matching factory make a TGraphic, hands it
 * the stop flag and lets it load. For a JPEG that means opening the file, decoding its top-left
 * region and turning the decoded bytes into RGB. Failures leave as exceptions, and the held
 * graphic is replaced last. The list is shared by the whole process and has no lock, so formats
 * must be registered before loads run on another thread.
 */
#include "platform/Picture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/JpegRegion.h"

namespace {

constexpr int kBytesPerPixel = 4;
constexpr int kMaxSample = 255;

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
    // O_NOCTTY keeps a terminal opened by mistake from becoming the process's controlling one, and
    // O_CLOEXEC keeps the descriptor out of programs started later.
    fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ThrowCannotOpen(fileName, QString::fromLocal8Bit(std::strerror(errno)));
  }
  struct stat st {};
  // Checking the open descriptor, not the path, judges the very file that will be read. st starts
  // zeroed, so a mode still 0 means fstat failed; errno is saved because close may overwrite it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = errno;
    const bool statFailed = st.st_mode == 0;
    ::close(fd);
    ThrowCannotOpen(fileName, statFailed ? QString::fromLocal8Bit(std::strerror(error))
                                         : QStringLiteral("not a regular file"));
  }
  // On success the stream owns the descriptor and fclose closes both; when fdopen fails, the
  // descriptor is still ours to close.
  FilePtr file(::fdopen(fd, "rb"));
  if (!file) {
    const int error = errno;
    ::close(fd);
    ThrowCannotOpen(fileName, QString::fromLocal8Bit(std::strerror(error)));
  }
  return file;
}

// Adobe writes CMYK inverted (255 means no ink); others write plain ink amounts.
QRgb CmykToRgb(const unsigned char* cmyk, bool inverted) {
  // Each ink becomes the light it leaves, which is then scaled by the light black leaves; adding
  // kMaxSample / 2 rounds to nearest. Plain C = 55 and K = 55 leave 200 each, so red is (40000 +
  // 127) / 255 = 157.
  int light[4];
  for (int i = 0; i < 4; ++i) {
    light[i] = inverted ? cmyk[i] : kMaxSample - cmyk[i];
  }
  const auto channel = [&light](int i) {
    return (light[i] * light[3] + kMaxSample / 2) / kMaxSample;
  };
  return qRgb(channel(0), channel(1), channel(2));
}

// Colour rows are already in the byte order of QImage::Format_RGB32.
QImage ImageOf(const JpegRegion& region) {
  if (region.columns <= 0 || region.rows <= 0) {
    return {};
  }
  QImage image(region.columns, region.rows, QImage::Format_RGB32);
  // QImage reports a failed allocation only by being null, so it must be caught before scanLine is
  // written through.
  if (image.isNull()) {
    throw std::bad_alloc();
  }
  const size_t rowBytes = static_cast<size_t>(region.columns) * kBytesPerPixel;
  const unsigned char* in = region.pixels.data();
  for (int y = 0; y < region.rows; ++y, in += rowBytes) {
    auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
    if (region.ink == JpegInk::None) {
      std::memcpy(out, in, rowBytes);
      continue;
    }
    for (int x = 0; x < region.columns; ++x) {
      out[x] = CmykToRgb(in + x * kBytesPerPixel, region.ink == JpegInk::Inverted);
    }
  }
  return image;
}

// Looking only after the last slash keeps a folder's dot out: "a.b/photo" has no extension, while
// "x.tar.JPG" gives "JPG".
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

// The pointer holds only until the list grows, since push_back may move the entries.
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
  JpegRegion region;
  const JpegOutcome outcome =
      DecodeJpegRegion(file.get(), visible.width(), visible.height(), StopFlag(), &region);
  if (outcome.end == JpegEnd::Stopped) {
    throw ELoadStopped();
  }
  if (outcome.end == JpegEnd::Refused) {
    throw EJPEG(outcome.errorCode);
  }
  // The size comes from the frame header but the image holds just the decoded region, so Width()
  // may exceed Image().width().
  SetPicture(region.frameWidth, region.frameHeight, ImageOf(region));
}

void TPicture::RegisterFileFormat(const QString& extension, const QString& description,
                                  Factory factory) {
  // Registering a known extension again, in whatever case, replaces its entry, so the built-in
  // JPEG formats can be overridden.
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
  // The flag is only borrowed: it must be set before the load and outlive it.
  graphic->SetStopFlag(stop);
  graphic->LoadFromFile(path, visible);
  graphic_ = std::move(graphic);
}

bool TPicture::Empty() const { return !graphic_; }

int TPicture::Width() const { return graphic_ ? graphic_->Width() : 0; }

int TPicture::Height() const { return graphic_ ? graphic_->Height() : 0; }

const QImage& TPicture::Image() const {
  // A static empty image gives the returned reference something lasting to refer to when no
  // picture is held.
  static const QImage kNoImage;
  return graphic_ ? graphic_->Image() : kNoImage;
}
