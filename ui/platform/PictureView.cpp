#include "platform/PictureView.h"

#include <QPainter>
#include <cmath>

#include "platform/WaitCursor.h"

namespace {

// The device pixels a view of `size` covers at `ratio`; a part of a pixel
// counts as a whole one.
QSize DeviceSize(QSize size, qreal ratio) {
  return QSize(int(std::ceil(size.width() * ratio)), int(std::ceil(size.height() * ratio)));
}

}  // namespace

TImage::TImage(QWidget* parent) : QWidget(parent) {}

// On a screen of more device pixels than layout units (a desktop at 150 or
// 200 %) the region is decoded at the device's pixels and the pixmap told
// their ratio, so that each picture pixel lands on one device pixel.
void TImage::LoadFromFile(const QByteArray& path) {
  const TWaitCursor waiting;
  const qreal ratio = devicePixelRatioF();
  picture_.LoadFromFile(path, DeviceSize(size(), ratio));
  pixmap_ = QPixmap::fromImage(picture_.Image());
  pixmap_.setDevicePixelRatio(ratio);
  update();
}

void TImage::paintEvent(QPaintEvent*) {
  if (pixmap_.isNull()) return;
  QPainter painter(this);
  painter.drawPixmap(QPoint(0, 0), pixmap_);
}
