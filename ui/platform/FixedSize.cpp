#include "platform/FixedSize.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

namespace {

constexpr Qt::WindowStates kSized = Qt::WindowMaximized | Qt::WindowFullScreen;
// Far longer than a compositor takes to answer.
constexpr int kGiveUpMilliseconds = 3000;

}  // namespace

TFixedSize::TFixedSize(QWidget& window) : QObject(&window), window_(window), size_(window.size()) {
  window_.setFixedSize(size_);
  giveUp_.setSingleShot(true);
  giveUp_.setInterval(kGiveUpMilliseconds);
  connect(&giveUp_, &QTimer::timeout, this, [this] {
    if (handle_) handle_->setWindowStates(Qt::WindowNoState);
    restore();
  });
  // A window manager on X11 keeps a fixed window at its size by itself; a
  // size let go there would be one it could then change.
  if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) return;
  window_.installEventFilter(this);
  if (window_.windowHandle()) watch(window_.windowHandle());
}

bool TFixedSize::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &window_ && event->type() == QEvent::WinIdChange) {
    if (window_.windowHandle() != handle_) watch(window_.windowHandle());
  } else if (watched == handle_ && event->type() == QEvent::WindowStateChange &&
             event->spontaneous()) {
    stateGiven(handle_->windowStates());
  }
  return QObject::eventFilter(watched, event);
}

// QWindow says at once when it is asked for a state, from the program or
// from the title bar Qt draws, before the request reaches the compositor.
void TFixedSize::watch(QWindow* handle) {
  if (handle_) handle_->removeEventFilter(this);
  handle_ = handle;
  if (!handle_) return;
  handle_->installEventFilter(this);
  connect(handle_, &QWindow::windowStateChanged, this, &TFixedSize::stateAsked);
}

// The compositor's answer may size the window to the screen: the size is let
// go so that the window takes it.
void TFixedSize::stateAsked(Qt::WindowState state) {
  if (!(kSized & state) || undoing_) return;
  undoing_ = true;
  window_.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  window_.setMinimumSize(0, 0);
  giveUp_.start();
}

// The state the window system gives: a sized one is asked back to normal
// once it has been taken; the normal one brings the size back.
void TFixedSize::stateGiven(Qt::WindowStates states) {
  if (!undoing_) {
    if (states & kSized) {
      // Sent by the compositor unasked: asked back as well.
      stateAsked(Qt::WindowMaximized);
      stateGiven(states);
    }
    return;
  }
  if (states & kSized) {
    QTimer::singleShot(0, this, [this] {
      if (handle_) handle_->setWindowStates(Qt::WindowNoState);
    });
    return;
  }
  QTimer::singleShot(0, this, &TFixedSize::restore);
}

void TFixedSize::restore() {
  giveUp_.stop();
  undoing_ = false;
  window_.setFixedSize(size_);
}
