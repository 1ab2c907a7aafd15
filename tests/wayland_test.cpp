// The window on Wayland, run by wayland_smoke.sh inside a compositor of its
// own: it comes up, and a decode answers in a real message box.
#include <QGuiApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWindow>
#include <functional>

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

// The window's size is fixed, and the compositor is told so; whatever state
// it is asked for, as Qt's own title bar asks for maximised, it stays up at
// its size, back in the normal state.
TEST_F(WindowTest, OnWaylandTheWindowKeepsItsSizeWhateverItIsAskedToBe) {
  ASSERT_EQ(QGuiApplication::platformName(), "wayland");
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form()));
  const QSize size(522, 321);
  QWindow* window = Form().windowHandle();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->minimumSize(), size);
  EXPECT_EQ(window->maximumSize(), size);
  EXPECT_FALSE(window->flags() & Qt::WindowMaximizeButtonHint);

  const struct {
    const char* name;
    std::function<void()> ask;
  } requests[] = {
      {"showMaximized", [this] { Form().showMaximized(); }},
      {"title bar's maximise", [window] { window->setWindowStates(Qt::WindowMaximized); }},
      {"showFullScreen", [this] { Form().showFullScreen(); }},
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.name);
    request.ask();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return window->windowStates() == Qt::WindowNoState && Form().size() == size &&
                 window->maximumSize() == size;
        },
        10000))
        << Form().width() << " x " << Form().height();
    // A protocol error would have ended the process; a round trip through
    // the compositor proves the connection is still up.
    QTest::qWait(200);
    EXPECT_TRUE(Form().isVisible());
  }
  EXPECT_EQ(window->minimumSize(), size);
}

// Where Qt draws the title bar, the title is centred in a 14-pixel font and
// clipped 77 pixels from the right by the three buttons and their spacing;
// each box is a child of the window, which the compositor places it over.
TEST_F(WindowTest, OnWaylandBoxesAreWideEnoughForTheirTitlesAndOverTheWindow) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form()));
  SetDialogs(nullptr);
  QFont titleFont = QApplication::font();
  titleFont.setPixelSize(14);
  titleFont.setBold(true);
  const int frame = 6, buttonsSide = 77;
  const std::function<void()> boxes[] = {
      [] {
        QString value = "zentok";
        InputQuery("Input Data", "Please Input Data: ", value);
      },
      [] { ShowMessage("Embbed OK"); },
      [] { ShowErrorBox("Cannot open the folder."); },
  };
  for (const auto& open : boxes) {
    bool shown = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      QWidget* box = QApplication::activeModalWidget();
      if (!box || !box->windowHandle() || !box->windowHandle()->isExposed()) return;
      shown = true;
      EXPECT_EQ(box->parentWidget(), &Form());
      const int title = QFontMetrics(titleFont).horizontalAdvance(box->windowTitle());
      EXPECT_GE(box->width() + frame, title + 2 * buttonsSide) << box->windowTitle().toStdString();
      box->close();
    });
    poll.start(20);
    QTimer::singleShot(30000, [] {
      if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    });
    open();
    EXPECT_TRUE(shown) << "no box came up";
  }
}

}  // namespace
