#include "platform/PictureView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QPainter>
#include <cmath>
#include <utility>

#include "platform/WaitCursor.h"

namespace {

// The device pixels a view of `size` covers at `ratio`; a part of a pixel
// counts as a whole one.
QSize DeviceSize(QSize size, qreal ratio) {
  return QSize(int(std::ceil(size.width() * ratio)), int(std::ceil(size.height() * ratio)));
}

// A plain widget reads to a screen reader as a filler; the view is a
// picture, busy while one loads.
class AccessibleView : public QAccessibleWidget {
 public:
  explicit AccessibleView(TImage* view) : QAccessibleWidget(view, QAccessible::Graphic) {}

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.busy = static_cast<const TImage*>(widget())->Busy();
    return state;
  }
};

QAccessibleInterface* AccessibleViewOf(const QString& className, QObject* object) {
  auto* view = qobject_cast<TImage*>(object);
  if (className != QLatin1String("TImage") || !view) return nullptr;
  return new AccessibleView(view);
}

}  // namespace

TImage::TImage(QWidget* parent) : QWidget(parent) {
  static const bool installed = (QAccessible::installFactory(AccessibleViewOf), true);
  Q_UNUSED(installed);
}

QSize TImage::DeviceSize() const { return ::DeviceSize(size(), devicePixelRatioF()); }

// On a screen of more device pixels than layout units (a desktop at 150 or
// 200 %) the region is decoded at the device's pixels and the pixmap told
// their ratio, so that each picture pixel lands on one device pixel.
void TImage::ShowPicture(TPicture picture, qreal ratio) {
  picture_ = std::move(picture);
  pixmap_ = QPixmap::fromImage(picture_.Image());
  pixmap_.setDevicePixelRatio(ratio);
  update();
}

void TImage::LoadFromFile(const QByteArray& path) {
  const TWaitCursor waiting;
  const qreal ratio = devicePixelRatioF();
  TPicture picture;
  picture.LoadFromFile(path, DeviceSize());
  ShowPicture(std::move(picture), ratio);
}

bool TImage::NeedsNewRatio() const {
  return !pixmap_.isNull() && pixmap_.devicePixelRatio() != devicePixelRatioF();
}

void TImage::SetBusy(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  QAccessible::State changed;
  changed.busy = true;
  QAccessibleStateChangeEvent event(this, changed);
  QAccessible::updateAccessibility(&event);
}

// Qt 6.4 tells a widget of a new screen, and so of a new ratio, by this event.
bool TImage::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  if (event->type() == QEvent::ScreenChangeInternal && NeedsNewRatio()) emit RatioChanged();
  return handled;
}

void TImage::paintEvent(QPaintEvent*) {
  if (pixmap_.isNull()) return;
  QPainter painter(this);
  painter.drawPixmap(QPoint(0, 0), pixmap_);
}
