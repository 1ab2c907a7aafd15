// The picture view: shows its picture at natural size from the top-left
// corner, clipped to the view, one picture pixel to one device pixel.
#pragma once

#include <QPixmap>
#include <QWidget>

#include "platform/Picture.h"

class TImage : public QWidget {
  Q_OBJECT

 public:
  explicit TImage(QWidget* parent = nullptr);

  const TPicture& Picture() const { return picture_; }
  // The device pixels the view covers at its present device pixel ratio:
  // as much of a picture as a load needs to decode.
  QSize DeviceSize() const;
  // Shows `picture`, decoded for `ratio` device pixels to a layout pixel.
  void ShowPicture(TPicture picture, qreal ratio);
  // Loads just the part of the file at `path` (bytes, see TGraphic) that the
  // view can show, in device pixels. On failure the previous picture stays.
  void LoadFromFile(const QByteArray& path);
  // True when the view shows a picture decoded for another device pixel
  // ratio than its screen's.
  bool NeedsNewRatio() const;
  // Busy while a picture loads for the view: screen readers are told.
  bool Busy() const { return busy_; }
  void SetBusy(bool busy);

 signals:
  // The view moved to a screen of another device pixel ratio than its
  // picture was decoded for.
  void RatioChanged();

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  TPicture picture_;
  QPixmap pixmap_;
  bool busy_ = false;
};
