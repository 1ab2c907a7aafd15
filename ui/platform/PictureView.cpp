#include "platform/PictureView.h"

#include <QPainter>

TImage::TImage(QWidget* parent) : QWidget(parent) {}

void TImage::LoadFromFile(const QByteArray& path) {
  picture_.LoadFromFile(path, size());
  update();
}

void TImage::paintEvent(QPaintEvent*) {
  if (picture_.Empty()) return;
  QPainter painter(this);
  painter.drawImage(QPoint(0, 0), picture_.Image());
}
