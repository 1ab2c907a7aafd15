#include "platform/PictureView.h"

#include <QPainter>

TImage::TImage(QWidget* parent) : QWidget(parent) {}

void TImage::LoadFromFile(const QString& fileName) {
  picture_.LoadFromFile(fileName, size());
  update();
}

void TImage::paintEvent(QPaintEvent*) {
  if (picture_.Empty()) return;
  QPainter painter(this);
  painter.drawImage(QPoint(0, 0), picture_.Image());
}
