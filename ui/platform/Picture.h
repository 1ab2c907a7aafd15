#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>

// Thrown for a file whose extension has no registered picture class.
class EInvalidGraphic : public std::runtime_error {
 public:
  explicit EInvalidGraphic(const QString& extension);
};

// Thrown when the JPEG decoder rejects a file; ErrorCode is libjpeg's message number.
class EJPEG : public std::runtime_error {
 public:
  explicit EJPEG(int errorCode);

  int ErrorCode;
};

// Thrown when a load was told to stop before it finished.
class ELoadStopped : public std::runtime_error {
 public:
  ELoadStopped();
};

// One kind of picture file. A load reads the full size from the file but
// decodes only the top-left region that a view can show.
class TGraphic {
 public:
  virtual ~TGraphic();

  // `path` is the file's name as the file system holds it, bytes that need
  // not be UTF-8.
  virtual void LoadFromFile(const QByteArray& path, QSize visible) = 0;

  int Width() const;
  int Height() const;
  const QImage& Image() const;

  // A flag that another thread may raise while LoadFromFile runs: the load
  // then ends with ELoadStopped at its next break (a row, a scan).
  void SetStopFlag(const std::atomic<bool>* stop);

 protected:
  TGraphic() = default;
  const std::atomic<bool>* StopFlag() const;
  void SetPicture(int width, int height, QImage image);

 private:
  int width_ = 0;
  int height_ = 0;
  QImage image_;
  const std::atomic<bool>* stop_ = nullptr;
};

class TJPEGImage : public TGraphic {
 public:
  void LoadFromFile(const QByteArray& path, QSize visible) override;
};

// The picture a view holds, with the registry of picture classes by extension.
class TPicture {
 public:
  using Factory = std::function<std::unique_ptr<TGraphic>()>;

  static void RegisterFileFormat(const QString& extension, const QString& description,
                                 Factory factory);

  // Replaces the held picture only when the new one loads; otherwise throws
  // and leaves the old one in place. `stop`, when given, is the graphic's
  // stop flag (see TGraphic::SetStopFlag).
  void LoadFromFile(const QString& fileName, QSize visible);
  void LoadFromFile(const QByteArray& path, QSize visible, const std::atomic<bool>* stop = nullptr);

  bool Empty() const;
  int Width() const;
  int Height() const;
  const QImage& Image() const;

 private:
  std::unique_ptr<TGraphic> graphic_;
};
