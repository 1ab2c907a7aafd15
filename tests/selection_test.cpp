// Many files selected at once: the gestures that select them, one text for
// all of them through the durable batch, decode of many, the comment in a
// row's tooltip, the keys, and several pictures named at start.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QHelpEvent>
#include <QLineEdit>
#include <QProgressDialog>
#include <QToolTip>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>

#include "WindowFixture.h"
#include "platform/BatchRunner.h"

namespace fs = std::filesystem;

namespace {

std::string CommentOf(const std::string& path) {
  TJPGComment jpg;
  jpg.FileName = path;
  jpg.ReadComment();
  return jpg.Comment;
}

void SetComment(const std::string& path, const std::string& comment) {
  TJPGComment jpg;
  jpg.FileName = path;
  jpg.Comment = comment;
  jpg.WriteComment();
}

// Sets or clears the inode's immutable flag; false where the file system or
// the user's rights do not allow it.
bool SetImmutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

QStringList Names(const fs::path& folder) {
  QStringList names;
  for (const auto& entry : fs::directory_iterator(folder))
    names << QString::fromStdString(entry.path().filename().string());
  names.sort();
  return names;
}

class SelectionTest : public WindowTest {
 public:  // the gestures of a table of cases call them
  TFileListBox* List() { return Find<TFileListBox>("FileListBox1"); }

  QPoint RowCentre(const QString& name) {
    QListWidgetItem* item = List()->findItems(name, Qt::MatchExactly).value(0);
    EXPECT_NE(item, nullptr) << "not listed: " << name.toStdString();
    if (!item) return {};
    List()->scrollToItem(item);
    return List()->visualItemRect(item).center();
  }

  void ClickWith(const QString& name, Qt::KeyboardModifiers modifiers) {
    QTest::mouseClick(List()->viewport(), Qt::LeftButton, modifiers, RowCentre(name));
    Settle();
  }

  void Key(int key, Qt::KeyboardModifiers modifiers = {}) {
    QTest::keyClick(List(), Qt::Key(key), modifiers);
    Settle();
  }

  QStringList SelectedNames() {
    QStringList names;
    for (const QByteArray& path : List()->SelectedPaths())
      names << QString::fromUtf8(path.mid(path.lastIndexOf('/') + 1));
    return names;
  }

  // `count` pictures named IMG_000.jpg on, each with the comment "old".
  QStringList MakePictures(int count) {
    const std::string picture = EncodeJpeg(16, 16);
    QStringList names;
    for (int i = 0; i < count; ++i) {
      const QString name = QString::asprintf("IMG_%03d.jpg", i);
      WriteFile(dir / name.toStdString(), picture);
      SetComment(dir / name.toStdString(), "old");
      names << name;
    }
    return names;
  }

  // The tooltip of `name`'s row once its comment has been read.
  QString TooltipOf(const QString& name) {
    const QPoint at = RowCentre(name);
    QString text;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          QHelpEvent help(QEvent::ToolTip, at, List()->viewport()->mapToGlobal(at));
          QCoreApplication::sendEvent(List()->viewport(), &help);
          text = QToolTip::isVisible() ? QToolTip::text() : QString();
          return !text.endsWith(QChar(0x2026));
        },
        kSettleMilliseconds));
    return text;
  }
};

// Each gesture from one file selected: what is selected then, and the file
// the window shows, the current one.
TEST_F(SelectionTest, CtrlShiftAndCtrlASelectManyAndTheWindowFollowsTheCurrentFile) {
  MakePictures(5);
  const struct {
    const char* name;
    std::function<void(SelectionTest&)> gesture;
    QStringList selected;
    const char* shown;  // the caption's file
  } cases[] = {
      {"Ctrl+click",
       [](SelectionTest& t) { t.ClickWith("IMG_003.jpg", Qt::ControlModifier); },
       {"IMG_001.jpg", "IMG_003.jpg"},
       "IMG_003.jpg"},
      {"Shift+click",
       [](SelectionTest& t) { t.ClickWith("IMG_003.jpg", Qt::ShiftModifier); },
       {"IMG_001.jpg", "IMG_002.jpg", "IMG_003.jpg"},
       "IMG_003.jpg"},
      {"Shift+Down twice",
       [](SelectionTest& t) {
         t.Key(Qt::Key_Down, Qt::ShiftModifier);
         t.Key(Qt::Key_Down, Qt::ShiftModifier);
       },
       {"IMG_001.jpg", "IMG_002.jpg", "IMG_003.jpg"},
       "IMG_003.jpg"},
      {"Ctrl+A",
       [](SelectionTest& t) { t.Key(Qt::Key_A, Qt::ControlModifier); },
       {"IMG_000.jpg", "IMG_001.jpg", "IMG_002.jpg", "IMG_003.jpg", "IMG_004.jpg"},
       "IMG_001.jpg"},
      {"Ctrl+click on the current file takes it out",
       [](SelectionTest& t) {
         t.ClickWith("IMG_002.jpg", Qt::ControlModifier);
         t.ClickWith("IMG_002.jpg", Qt::ControlModifier);
       },
       {"IMG_001.jpg"},
       "IMG_002.jpg"},
      {"a plain click after many selects one",
       [](SelectionTest& t) {
         t.Key(Qt::Key_A, Qt::ControlModifier);
         t.ClickWith("IMG_004.jpg", {});
       },
       {"IMG_004.jpg"},
       "IMG_004.jpg"},
      {"a plain arrow after many selects one",
       [](SelectionTest& t) {
         t.ClickWith("IMG_003.jpg", Qt::ShiftModifier);
         t.Key(Qt::Key_Up);
       },
       {"IMG_002.jpg"},
       "IMG_002.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    form.reset();
    Select("IMG_001.jpg");
    List()->setFocus();
    c.gesture(*this);
    EXPECT_EQ(SelectedNames(), c.selected);
    EXPECT_EQ(Caption(), QString(c.shown) + " (16 x 16)");
    EXPECT_EQ(Form().SelectedPath, QByteArray::fromStdString(dir / c.shown));
    EXPECT_EQ(Find<QLineEdit>("FileEdit")->text(),
              c.selected.size() == 1 ? c.selected.front() : QString(c.shown));
  }
  EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
}

TEST_F(SelectionTest, OneTextGoesIntoEverySelectedFileWithOneBox) {
  const QStringList names = MakePictures(6);
  Select(names[1]);
  ClickWith(names[4], Qt::ShiftModifier);
  ClickWith(names[0], Qt::ControlModifier);
  dialogs.answer = QString::fromUtf8("(c) 2026 Ana Lima ✓");
  Press("Btn_Embbed");

  EXPECT_EQ(dialogs.caption, "Input Data");
  EXPECT_EQ(dialogs.prompt, "Please Input Data: ");
  EXPECT_EQ(dialogs.offered, "zentok");
  EXPECT_EQ(dialogs.messages, QStringList{"Embbed OK"});
  EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
  for (int i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i].toStdString());
    const bool selected = i <= 4;
    EXPECT_EQ(CommentOf(dir / names[i].toStdString()),
              selected ? "(c) 2026 Ana Lima \xE2\x9C\x93" : "old");
  }
  EXPECT_EQ(Names(dir.Path()), names) << "nothing else is left in the folder";
  EXPECT_EQ(Caption(), names[0] + " (16 x 16)") << "the window still shows the current file";

  // Cancel in the input dialog writes nothing.
  dialogs.messages.clear();
  dialogs.answer.reset();
  Press("Btn_Embbed");
  EXPECT_TRUE(dialogs.messages.isEmpty());
  EXPECT_EQ(CommentOf(dir / names[2].toStdString()), "(c) 2026 Ana Lima \xE2\x9C\x93");
}

// A file in the middle that cannot be written fails alone: the others are
// written, and the one box names it and counts them.
TEST_F(SelectionTest, AFileThatFailsInTheMiddleIsNamedInTheOneBoxAndTheOthersAreWritten) {
  const QStringList names = MakePictures(5);
  const std::string middle = dir / names[2].toStdString();
  const struct {
    const char* name;
    std::function<bool()> spoil;  // false where it cannot be done here
    const char* message;          // a part of the message for the middle file
  } cases[] = {
      {"cut short",
       [&] {
         WriteFile(middle, EncodeJpeg(16, 16).substr(0, 22));
         return true;
       },
       "Read beyond end of file"},
      // Last: it is skipped where the flag cannot be set.
      {"immutable", [&] { return SetImmutable(middle, true); }, "immutable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakePictures(int(names.size()));
    if (!c.spoil())
      GTEST_SKIP() << "cannot make a file immutable here (needs CAP_LINUX_IMMUTABLE and a "
                      "file system with inode flags)";
    const std::string before = ReadFile(middle);
    form.reset();
    dialogs.messages.clear();
    dialogs.errors.clear();
    Select(names[0]);
    Key(Qt::Key_A, Qt::ControlModifier);
    dialogs.answer = "new";
    Press("Btn_Embbed");
    SetImmutable(middle, false);

    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join('\n').toStdString();
    ASSERT_EQ(dialogs.errors.size(), 1);
    const QStringList lines = dialogs.errors.front().split('\n');
    ASSERT_EQ(lines.size(), 2) << dialogs.errors.front().toStdString();
    EXPECT_TRUE(lines[0].startsWith(names[2] + ": ")) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(c.message)) << lines[0].toStdString();
    EXPECT_EQ(lines[1], "4 of 5 files written.");
    EXPECT_EQ(ReadFile(middle), before);
    for (const QString& name : names) {
      if (dir / name.toStdString() != middle) {
        EXPECT_EQ(CommentOf(dir / name.toStdString()), "new") << name.toStdString();
      }
    }
    EXPECT_EQ(Names(dir.Path()), names);
  }
}

// A stop while the batch runs, at the first file or after its first group:
// each file keeps its old content or has the new one in whole, the box counts
// those written, and no file of the batch's own is left in the folder.
TEST_F(SelectionTest, AStopPartWayLeavesEachFileOldOrNewAndNothingElse) {
  const QStringList names = MakePictures(300);
  enum class Stop { Escape, CancelInTheProgressDialog, ClosingTheWindow };
  const struct {
    const char* name;
    Stop stop;
    bool afterAGroup;  // else at the first file
  } cases[] = {
      {"Escape at the first file", Stop::Escape, false},
      {"Escape after the first group", Stop::Escape, true},
      {"Cancel once the progress shows", Stop::CancelInTheProgressDialog, false},
      {"closing the window", Stop::ClosingTheWindow, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const QString& name : names) SetComment(dir / name.toStdString(), "old");
    form.reset();
    dialogs.messages.clear();
    Select(names[0]);
    Key(Qt::Key_A, Qt::ControlModifier);

    // The batch is held, on its own thread, until the window has taken the
    // stop: it then comes at a known step.
    auto* runner = Find<TBatchRunner>("BatchRunner1");
    TFileListBox* list = List();
    TImageForm* window = &Form();
    std::atomic<bool> stopped{false};
    bool progressShown = false;
    std::promise<void> taken;
    const auto stop = [&] {
      if (stopped.exchange(true)) return;
      QMetaObject::invokeMethod(list, [&] {
        switch (c.stop) {
          case Stop::Escape:
            // The keys are held back while the window writes, as clicks are.
            QTest::keyClick(list, Qt::Key_E, Qt::ControlModifier);
            QTest::keyClick(list, Qt::Key_D, Qt::ControlModifier);
            QTest::keyClick(list, Qt::Key_Escape);
            break;
          case Stop::ClosingTheWindow: window->close(); break;
          case Stop::CancelInTheProgressDialog: {
            QProgressDialog* progress = nullptr;
            progressShown = QTest::qWaitFor(
                [&] {
                  progress = window->findChild<QProgressDialog*>();
                  return progress && progress->isVisible();
                },
                kSettleMilliseconds);
            if (!progressShown) break;
            EXPECT_EQ(progress->maximum(), 300);
            EXPECT_EQ(progress->labelText(), "0 of 300 files") << "held at the first file";
            for (QPushButton* button : progress->findChildren<QPushButton*>())
              if (button->text() == "Cancel") button->click();
            break;
          }
        }
        taken.set_value();
      });
      taken.get_future().wait();
    };
    // The first file's progress comes before anything is written; the first
    // result once the first group is written whole.
    if (c.afterAGroup)
      QObject::connect(runner, &TBatchRunner::Result, runner, stop, Qt::DirectConnection);
    else
      QObject::connect(runner, &TBatchRunner::Progress, runner, stop, Qt::DirectConnection);
    dialogs.answer = "new";
    Press("Btn_Embbed");

    ASSERT_TRUE(stopped);
    if (c.stop == Stop::CancelInTheProgressDialog) {
      EXPECT_TRUE(progressShown);
    }
    int written = 0;
    for (const QString& name : names) {
      const std::string comment = CommentOf(dir / name.toStdString());
      EXPECT_TRUE(comment == "old" || comment == "new") << name.toStdString();
      written += comment == "new";
    }
    EXPECT_LT(written, names.size());
    if (c.afterAGroup) {
      EXPECT_GT(written, 0) << "the first group stands";
    }
    EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
    EXPECT_EQ(dialogs.messages,
              QStringList{QString("Stopped: %1 of 300 files written.").arg(written)});
    EXPECT_EQ(Names(dir.Path()), names) << "no hidden file of the batch is left";
    EXPECT_TRUE(Form().isVisible());
  }
}

// Only names the ".JPG" test passes are written, as a single Embbed would
// have them; the others are named as skipped.
TEST_F(SelectionTest, NamesTheJpgTestRefusesAreSkippedAndNamed) {
  const std::string picture = EncodeJpeg(16, 16);
  for (const char* name : {"a.jpg", "b.jpeg", "C.JPG", "d.jpgx"}) WriteFile(dir / name, picture);
  Find<QComboBox>("FilterComboBox1")->setCurrentIndex(1);
  Select("a.jpg");
  Key(Qt::Key_A, Qt::ControlModifier);
  dialogs.answer = "new";
  Press("Btn_Embbed");

  EXPECT_EQ(dialogs.errors, QStringList{"b.jpeg: skipped: only files named *.jpg are embedded\n"
                                        "3 of 4 files written."});
  EXPECT_TRUE(dialogs.messages.isEmpty());
  EXPECT_EQ(CommentOf(dir / "a.jpg"), "new");
  EXPECT_EQ(CommentOf(dir / "C.JPG"), "new");
  EXPECT_EQ(CommentOf(dir / "d.jpgx"), "new");
  EXPECT_EQ(ReadFile(dir / "b.jpeg"), picture);
}

TEST_F(SelectionTest, DecodeOfManyListsEachNameWithItsComment) {
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"})
    WriteFile(dir / name, EncodeJpeg(8, 8));
  SetComment(dir / "a.jpg", "hello");
  SetComment(dir / "c.jpg", "caf\xE9");
  Select("a.jpg");
  ClickWith("c.jpg", Qt::ShiftModifier);
  Press("Btn_Decode");
  EXPECT_EQ(dialogs.messages,
            QStringList{QString::fromUtf8("a.jpg: hello\nb.jpg: No Data\nc.jpg: café")});

  // One file selected: the box of one comment, as before.
  Select("c.jpg");
  Press("Btn_Decode");
  EXPECT_EQ(dialogs.messages.last(), QString::fromUtf8("café"));
  EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
}

// Ctrl+E and Ctrl+D press the buttons, whose captions stay as they were.
TEST_F(SelectionTest, CtrlEEmbedsAndCtrlDDecodesWhatIsSelected) {
  const QStringList names = MakePictures(3);
  Select(names[0]);
  ClickWith(names[1], Qt::ControlModifier);
  Form().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&Form()));
  List()->setFocus();
  dialogs.answer = "by key";
  QTest::keyClick(List(), Qt::Key_E, Qt::ControlModifier);
  QTest::keyClick(List(), Qt::Key_D, Qt::ControlModifier);

  EXPECT_EQ(dialogs.messages,
            (QStringList{"Embbed OK", names[0] + ": by key\n" + names[1] + ": by key"}));
  EXPECT_EQ(CommentOf(dir / names[2].toStdString()), "old");
  EXPECT_EQ(Find<QPushButton>("Btn_Embbed")->text(), "Embbed");
  EXPECT_EQ(Find<QPushButton>("Btn_Decode")->text(), "decode");
}

// The row's tooltip holds the file's comment, under the whole name where
// the row is clipped; what the window writes is read again.
TEST_F(SelectionTest, TheTooltipHoldsTheCommentAndFollowsAnEmbed) {
  const QString longName = "a_picture_named_at_length_by_a_camera_0001.jpg";
  WriteFile(dir / "a.jpg", EncodeJpeg(8, 8));
  WriteFile(dir / "b.jpg", EncodeJpeg(8, 8));
  WriteFile(dir / longName.toStdString(), EncodeJpeg(8, 8));
  SetComment(dir / "a.jpg", "sunset <b>bay</b>");
  SetComment(dir / longName.toStdString(), "long one");
  Form();

  // The first time, the tooltip cannot wait for the file: it shows that the
  // comment is being read, and has it once the window's thread is told.
  const QPoint at = RowCentre("a.jpg");
  QHelpEvent help(QEvent::ToolTip, at, List()->viewport()->mapToGlobal(at));
  QCoreApplication::sendEvent(List()->viewport(), &help);
  EXPECT_EQ(QToolTip::text(), QString(QChar(0x2026)));
  EXPECT_EQ(TooltipOf("a.jpg"), "sunset <b>bay</b>");
  EXPECT_EQ(TooltipOf("b.jpg"), "No Data");
  EXPECT_EQ(TooltipOf(longName), longName + "\nlong one");

  Select("a.jpg");
  ClickWith("b.jpg", Qt::ControlModifier);
  dialogs.answer = "new";
  Press("Btn_Embbed");
  EXPECT_EQ(TooltipOf("a.jpg"), "new");
  EXPECT_EQ(TooltipOf("b.jpg"), "new");
}

// Several paths named at start, as "Open with" passes them.
TEST_F(SelectionTest, SeveralPicturesNamedAtStartAreSelectedInTheirFolder) {
  fs::create_directories(dir / "trip");
  fs::create_directories(dir / "other");
  for (const char* name :
       {"trip/a.jpg", "trip/b.jpg", "trip/c.jpg", "trip/photo.jpgx", "other/d.jpg", "trip/e.jpeg"})
    WriteFile(dir / name, EncodeJpeg(8, 8));
  const struct {
    std::vector<std::string> paths;
    const char* folder;  // where the window is then, relative to the start folder
    QStringList selected;
    QString caption;     // of the first picture named, the current file
    QStringList errors;  // a part of each line of the one error box
  } cases[] = {
      {{"trip/c.jpg", "trip/a.jpg"}, "trip", {"a.jpg", "c.jpg"}, "c.jpg (8 x 8)", {}},
      {{"file://" + dir.Path() + "/trip/a.jpg", "trip/photo.jpgx"},
       "trip",
       {"a.jpg", "photo.jpgx"},
       "a.jpg (8 x 8)",
       {}},
      {{"trip/a.jpg", "other/d.jpg", "trip/b.jpg", "trip/e.jpeg", "trip/missing.jpg", "trip"},
       "trip",
       {"a.jpg", "b.jpg"},
       "a.jpg (8 x 8)",
       {"other/d.jpg\": not in the folder of the first picture",
        "trip/e.jpeg\": only files named *.jpg are opened",
        "trip/missing.jpg\": No such file or directory", "trip\": a folder is opened alone"}},
      {{"missing.jpg", "trip/e.jpeg"},
       "",
       {},
       "",
       {"missing.jpg\": No such file or directory",
        "trip/e.jpeg\": only files named *.jpg are opened"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths.front() + ", " + c.paths.back());
    form.reset();
    dialogs.errors.clear();
    fs::current_path(dir.Path());
    QByteArrayList paths;
    for (const std::string& path : c.paths) paths << QByteArray::fromStdString(path);
    Form().OpenPaths(paths);
    Settle();

    const std::string folder = *c.folder ? dir / c.folder : dir.Path();
    EXPECT_EQ(Find<TDirectoryListBox>("DirectoryListBox1")->DirectoryPath(),
              QByteArray::fromStdString(folder));
    EXPECT_EQ(SelectedNames(), c.selected);
    EXPECT_EQ(Caption(), c.caption);
    if (c.errors.isEmpty()) {
      EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
      continue;
    }
    ASSERT_EQ(dialogs.errors.size(), 1) << dialogs.errors.join("\n--\n").toStdString();
    const QStringList lines = dialogs.errors.front().split('\n');
    ASSERT_EQ(lines.size(), c.errors.size()) << dialogs.errors.front().toStdString();
    for (int i = 0; i < lines.size(); ++i)
      EXPECT_TRUE(lines[i].contains(c.errors[i])) << lines[i].toStdString();
  }
}

}  // namespace
