// The window on Wayland, run by wayland_smoke.sh inside a compositor of its
// own: it comes up, and a decode answers in a real message box.
#include <QGuiApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWindow>

#include "WindowFixture.h"

namespace {

// Waits while the window is shown for the modal message box the next
// command opens, takes its text once the compositor has shown it, and
// closes it.
class MessageBoxWatch : public QObject {
 public:
  QString shown;

  MessageBoxWatch() {
    connect(&poll_, &QTimer::timeout, this, &MessageBoxWatch::look);
    poll_.start(20);
  }

 private:
  void look() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->windowHandle() || !box->windowHandle()->isExposed()) return;
    shown = box->text();
    box->accept();
  }

  QTimer poll_;
};

TEST_F(WindowTest, OnWaylandTheWindowComesUpAndADecodeAnswers) {
  ASSERT_EQ(QGuiApplication::platformName(), "wayland")
      << "run by wayland_smoke.sh, with QT_QPA_PLATFORM=wayland";
  WriteFile(dir / "beach.jpg", EncodeJpeg(64, 48));
  TJPGComment jpg;
  jpg.FileName = dir / "beach.jpg";
  jpg.Comment = "hello from Wayland";
  jpg.WriteComment();

  Form().OpenPath(QByteArray::fromStdString(dir / "beach.jpg"));
  Settle();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form()));
  EXPECT_EQ(Caption(), "beach.jpg (64 x 48)");

  SetDialogs(nullptr);
  MessageBoxWatch watch;
  // A box the compositor never shows would wait for ever: it is closed
  // after a while, and its text then stays unread.
  QTimer::singleShot(30000, [] {
    if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
  });
  Press("Btn_Decode");
  EXPECT_EQ(watch.shown, "hello from Wayland");
}

}  // namespace
