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
  // Loads just the part of the file at `path` (bytes, see TGraphic) that the
  // view can show, in device pixels. On failure the previous picture stays.
  void LoadFromFile(const QByteArray& path);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  TPicture picture_;
  QPixmap pixmap_;
};
