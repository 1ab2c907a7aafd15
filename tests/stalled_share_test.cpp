// The window on a share that has stopped answering for one file
// (tests/fuse/stall_fs.c), run by tests/fuse/stalled_share.sh with the
// share mounted: STALL_MOUNT is the share, STALL_RELEASE the file whose
// creation makes it answer again. Hovering over the file that does not
// answer and decoding it never hold the window up.
#include <QElapsedTimer>
#include <QHelpEvent>
#include <QTimer>
#include <QToolTip>
#include <cstdlib>
#include <filesystem>

#include "WindowFixture.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPingMilliseconds = 5;
constexpr double kLongestWaitMilliseconds = 50;

// Runs the event loop for `milliseconds`, pinging it; the longest time
// between two pings.
double LongestWaitFor(int milliseconds) {
  QEventLoop loop;
  QElapsedTimer sincePing;
  double longest = 0;
  QTimer ping;
  QObject::connect(&ping, &QTimer::timeout, [&] {
    longest = std::max(longest, double(sincePing.nsecsElapsed()) / 1e6);
    sincePing.restart();
  });
  QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
  sincePing.start();
  ping.start(kPingMilliseconds);
  loop.exec();
  return longest;
}

class StalledShare : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    const char* mount = std::getenv("STALL_MOUNT");
    const char* release = std::getenv("STALL_RELEASE");
    if (!mount || !release) GTEST_SKIP() << "run by tests/fuse/stalled_share.sh";
    release_ = release;
    fs::current_path(mount);
  }
  void TearDown() override {
    if (!release_.empty()) WriteFile(release_, "");  // whatever failed, the share answers again
    WindowTest::TearDown();
  }

  QString TooltipNow(const QString& name) {
    auto* list = Find<TFileListBox>("FileListBox1");
    QListWidgetItem* item = list->findItems(name, Qt::MatchExactly).value(0);
    if (!item) return "not listed";
    const QPoint at = list->visualItemRect(item).center();
    QHelpEvent help(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(list->viewport(), &help);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
  }

  QString TooltipOnceRead(const QString& name) {
    QString text;
    EXPECT_TRUE(QTest::qWaitFor([&] { return !(text = TooltipNow(name)).endsWith(QChar(0x2026)); },
                                kSettleMilliseconds));
    return text;
  }

  std::string release_;
};

TEST_F(StalledShare, AFileThatDoesNotAnswerHoldsUpNeitherTheWindowNorTheOtherTooltips) {
  Form();
  EXPECT_EQ(TooltipNow("stall.jpg"), QString(QChar(0x2026)));
  EXPECT_LT(LongestWaitFor(500), kLongestWaitMilliseconds);
  EXPECT_EQ(TooltipNow("stall.jpg"), QString(QChar(0x2026))) << "the share does not answer";
  EXPECT_EQ(TooltipOnceRead("fast.jpg"), "answers");

  // decode of both: its wait on the file that does not answer ends with Escape.
  Select("fast.jpg");
  Find<TFileListBox>("FileListBox1")->selectAll();
  QTimer::singleShot(
      300, [this] { QTest::keyClick(Find<TFileListBox>("FileListBox1"), Qt::Key_Escape); });
  QElapsedTimer pressed;
  pressed.start();
  Press("Btn_Decode");
  EXPECT_LT(pressed.elapsed(), 5000) << "Escape ends the wait";
  EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join('\n').toStdString();

  WriteFile(release_, "");
  EXPECT_EQ(TooltipOnceRead("stall.jpg"), "answers late");
}

}  // namespace
