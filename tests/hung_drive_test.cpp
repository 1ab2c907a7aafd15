// The window beside a drive that never answers, as a share whose server has
// gone away: a FUSE file system whose server never reads a request, so that
// every call on it waits. It is mounted in the test's own mount namespace
// (the test is run under `unshare -m`, as root), where nothing else sees it,
// and its connection is aborted on every way out, which fails the calls
// still waiting.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <string>

#include "WindowFixture.h"
#include "platform/DriveComboBox.h"
#include "platform/DriveWait.h"

namespace {

using namespace std::chrono_literals;

std::string LinkText(const char* path) {
  char target[256] = {};
  const ssize_t size = ::readlink(path, target, sizeof target - 1);
  return size > 0 ? std::string(target, size_t(size)) : std::string();
}

// A FUSE mount whose server is this process, which never answers: the
// kernel holds every request until the connection ends.
class HungDrive {
 public:
  // Empty on success, else why the drive cannot be made here.
  std::string Mount(const std::string& at) {
    if (::geteuid() != 0) return "mounting needs root";
    if (LinkText("/proc/self/ns/mnt") == LinkText("/proc/1/ns/mnt"))
      return "not in a mount namespace of its own (run it under unshare -m)";
    fuse_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse_ < 0) return "no /dev/fuse";
    const std::string options =
        "fd=" + std::to_string(fuse_) + ",rootmode=40000,user_id=0,group_id=0";
    if (::mount("hung", at.c_str(), "fuse.hung", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      return std::string("cannot mount FUSE: ") + std::strerror(errno);
    at_ = at;
    return {};
  }

  // Ends the connection: every call waiting on it fails at once.
  void Abort() {
    if (fuse_ >= 0) ::close(fuse_);
    fuse_ = -1;
    if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
    at_.clear();
  }

  ~HungDrive() { Abort(); }

 private:
  int fuse_ = -1;
  std::string at_;
};

// The longest time the event loop went without running a timer that asks
// to run every few milliseconds.
class LatencyProbe {
 public:
  LatencyProbe() {
    QObject::connect(&timer_, &QTimer::timeout,
                     [this] { longest_ = std::max(longest_, since_.restart()); });
    since_.start();
    timer_.start(5);
  }
  qint64 Longest() const { return std::max(longest_, since_.elapsed()); }

 private:
  QTimer timer_;
  QElapsedTimer since_;
  qint64 longest_ = 0;
};

class HungDriveTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    share_ = dir / "share";
    std::filesystem::create_directory(share_);
    const std::string why = drive_.Mount(share_);
    if (!why.empty()) GTEST_SKIP() << why;
    DriveWait::SetPatience(700ms);
  }

  void TearDown() override {
    form.reset();
    drive_.Abort();
    EXPECT_TRUE(QTest::qWaitFor([] { return DriveWait::Outstanding() == 0; }, 10000))
        << "calls still wait on the aborted drive";
    DriveWait::SetPatience(5000ms);
    WindowTest::TearDown();
  }

  QByteArray Share() const { return QByteArray::fromStdString(share_); }

  // Runs `choose`, and presses Escape in the window after `after`.
  template <typename Choose>
  qint64 EscapeAfter(std::chrono::milliseconds after, Choose choose) {
    QTimer::singleShot(after, [this] { QTest::keyClick(&Form(), Qt::Key_Escape); });
    QElapsedTimer took;
    took.start();
    choose();
    return took.elapsed();
  }

  HungDrive drive_;
  std::string share_;
};

TEST_F(HungDriveTest, TheWindowComesUpAndEveryWaitOnTheDriveEnds) {
  QElapsedTimer start;
  start.start();
  Form();
  EXPECT_LT(start.elapsed(), 1000) << "the window took that long to come up";
  LatencyProbe probe;

  auto* drives = Find<TDriveComboBox>("DriveComboBox1");
  auto* folders = Find<TDirectoryListBox>("DirectoryListBox1");
  const int hung = drives->findData(Share());
  ASSERT_GE(hung, 0) << "the drive is not listed";
  EXPECT_TRUE(drives->itemText(hung).contains("not answering"))
      << drives->itemText(hung).toStdString();
  EXPECT_FALSE(drives->Answering(QString::fromStdString(share_)));
  const int before = drives->currentIndex();
  const QByteArray shown = folders->DirectoryPath();

  // Choosing the drive, opening it as a folder, opening a file on it: each
  // wait ends with the box, and the window stays where it was.
  const std::function<void()> choices[] = {
      [&] { emit drives->activated(hung); },
      [&] { folders->OpenDirectoryPath(Share()); },
      [&] { Form().OpenPath(Share() + "/beach.jpg"); },
  };
  for (const auto& choose : choices) {
    choose();
    ASSERT_EQ(dialogs.errors.size(), 1);
    EXPECT_TRUE(dialogs.errors.takeFirst().contains("does not answer"));
    EXPECT_EQ(drives->currentIndex(), before);
    EXPECT_EQ(folders->DirectoryPath(), shown);
  }

  // Escape ends the same waits at once, with no box.
  DriveWait::SetPatience(60000ms);
  for (const auto& choose : choices) {
    EXPECT_LT(EscapeAfter(100ms, choose), 5000);
    EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
    EXPECT_EQ(folders->DirectoryPath(), shown);
  }
  // The file list of a folder on the share.
  DriveWait::SetPatience(700ms);
  EXPECT_THROW(Find<TFileListBox>("FileListBox1")->SetDirectoryPath(Share()),
               DriveWait::ENotAnswering);
  EXPECT_LE(probe.Longest(), 50) << "milliseconds without an answer from the event loop";

  // Once the drive answers (here: that it is gone), its entry is put right.
  drive_.Abort();
  EXPECT_TRUE(QTest::qWaitFor([&] { return drives->findData(Share()) < 0; }, 10000));
}

}  // namespace
