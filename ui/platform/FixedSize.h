// Holds a window at one size whatever the desktop asks of it. Its minimum
// and maximum sizes are equal, so compositors and window managers know it
// cannot be resized and offer no maximise. Where Qt draws the title bar
// itself (GNOME and weston on Wayland) its maximise button is still there,
// and on Wayland a window the compositor has made maximised must take the
// size it was given or be cut off as a protocol error: so when the window is
// asked to be maximised or made full-screen, the fixed size is let go until
// the compositor's answer has been taken, then the window asks to be as
// before, and the size comes back once the compositor has agreed. Elsewhere
// the size is only fixed.
#pragma once

#include <QObject>
#include <QSize>
#include <QTimer>

class QWidget;
class QWindow;

class TFixedSize : public QObject {
 public:
  // Fixes `window` at its present size from now on.
  explicit TFixedSize(QWidget& window);

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watch(QWindow* handle);
  void stateAsked(Qt::WindowState state);
  void stateGiven(Qt::WindowStates states);
  void restore();

  QWidget& window_;
  QSize size_;
  QWindow* handle_ = nullptr;
  // A maximise or full screen has been asked for, and is being undone.
  bool undoing_ = false;
  // For a compositor that never answers the request.
  QTimer giveUp_;
};
