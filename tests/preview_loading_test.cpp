// The preview loads off the window's thread: what a click changes waits for
// its picture, and a newer click, a folder change or Escape ends a load that
// has not finished. A seam in the loader holds a decode back for as long as a
// test needs.
#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <QAccessible>
#include <QHelpEvent>
#include <QLineEdit>
#include <QToolTip>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "WindowFixture.h"

namespace fs = std::filesystem;

namespace {

std::string CommentOf(const std::string& path) {
  TJPGComment jpg;
  jpg.FileName = path;
  jpg.ReadComment();
  return jpg.Comment;
}

// Holds back the decode of each file whose name ends in `held` until the
// test opens the gate or, where `endsOnStop`, until the load is told to stop.
class HeldDecode {
 public:
  HeldDecode(TPreviewLoader* loader, const char* held, bool endsOnStop) {
    loader->SetSeam([this, held = QByteArray(held), endsOnStop](const QByteArray& path,
                                                                const std::atomic<bool>& stop) {
      if (!path.endsWith(held)) return;
      reached_ = true;
      while (!open_ && !(endsOnStop && stop)) QThread::msleep(1);
      sawStop_ = stop.load();
      released_ = true;
    });
  }

  void Open() { open_ = true; }
  bool Reached() const { return reached_; }
  bool Released() const { return released_; }
  bool SawStop() const { return sawStop_; }

 private:
  std::atomic<bool> open_{false}, reached_{false}, released_{false}, sawStop_{false};
};

// The accessibility events the window sends while it lives, as a screen
// reader would get them: Qt sends none until the platform's accessibility
// is active.
class AccessibilityEvents {
 public:
  struct Event {
    QAccessible::Event type;
    QObject* object;
    bool busyChanged;
  };

  AccessibilityEvents() {
    Platform()->setActive(true);
    events_ = &events;
    QAccessible::installUpdateHandler(Record);
  }
  ~AccessibilityEvents() {
    QAccessible::installUpdateHandler(nullptr);
    events_ = nullptr;
    Platform()->setActive(false);
  }

  int Count(QAccessible::Event type, QObject* object) const {
    return int(std::count_if(events.begin(), events.end(), [&](const Event& event) {
      return event.type == type && event.object == object;
    }));
  }
  int BusyChanges(QObject* object) const {
    return int(std::count_if(events.begin(), events.end(), [&](const Event& event) {
      return event.busyChanged && event.object == object;
    }));
  }

  std::vector<Event> events;

 private:
  static QPlatformAccessibility* Platform() {
    return QGuiApplicationPrivate::platformIntegration()->accessibility();
  }
  static void Record(QAccessibleEvent* event) {
    const bool busy = event->type() == QAccessible::StateChanged &&
                      static_cast<QAccessibleStateChangeEvent*>(event)->changedStates().busy;
    events_->push_back(Event{event->type(), event->object(), busy});
  }
  static inline std::vector<Event>* events_ = nullptr;
};

class PreviewLoadingTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    WritePictures();
  }

  // first.jpg with the comment "first", slow.jpg and fast.jpg without one.
  void WritePictures() {
    WriteFile(dir / "first.jpg", EncodeJpeg(40, 30));
    WriteFile(dir / "slow.jpg", EncodeJpeg(64, 48, Coding::Progressive));
    WriteFile(dir / "fast.jpg", EncodeJpeg(20, 10));
    TJPGComment jpg;
    jpg.FileName = dir / "first.jpg";
    jpg.Comment = "first";
    jpg.WriteComment();
  }

  // Everything a click changes, as "first.jpg" left it.
  void ExpectFirstStillShown(const QImage& preview) {
    EXPECT_EQ(Caption(), "first.jpg (40 x 30)");
    EXPECT_EQ(Form().SelectedPath, QByteArray::fromStdString(dir / "first.jpg"));
    EXPECT_EQ(Find<TImage>("Image1")->Picture().Image(), preview);
    EXPECT_TRUE(Find<QPushButton>("Btn_Embbed")->isEnabled());
    EXPECT_TRUE(Find<QPushButton>("Btn_Decode")->isEnabled());
  }

  bool WaitFor(const std::function<bool()>& condition) {
    return QTest::qWaitFor(condition, kSettleMilliseconds);
  }
};

TEST_F(PreviewLoadingTest, NothingChangesBeforeAcceptanceAndTheLastClickWins) {
  Select("first.jpg");
  const QImage first = Find<TImage>("Image1")->Picture().Image();
  HeldDecode held(Loader(), "/slow.jpg", true);

  Click("slow.jpg");
  ASSERT_TRUE(WaitFor([&] { return held.Reached(); }));
  EXPECT_TRUE(Loader()->Busy());
  EXPECT_EQ(Form().cursor().shape(), Qt::WaitCursor);
  ExpectFirstStillShown(first);

  Select("fast.jpg");
  EXPECT_TRUE(held.Released());
  EXPECT_TRUE(held.SawStop()) << "the newer click ends the load in progress";
  EXPECT_EQ(Caption(), "fast.jpg (20 x 10)");
  EXPECT_EQ(Form().SelectedPath, QByteArray::fromStdString(dir / "fast.jpg"));
  EXPECT_EQ(Find<TImage>("Image1")->Picture().Image().size(), QSize(20, 10));
  EXPECT_EQ(Form().cursor().shape(), Qt::ArrowCursor) << "the wait cursor is gone";
  EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
}

// However a load is ended, it shows nothing, leaves everything as it was and
// takes the wait cursor with it.
TEST_F(PreviewLoadingTest, EndedLoadChangesNothing) {
  fs::create_directory(dir / "sub");
  WriteFile(dir / "notes.txt", "x");
  enum class End { Escape, RefusedClick, FolderChange };
  const struct {
    const char* how;
    End end;
  } cases[] = {
      {"Escape", End::Escape},
      {"a click the extension test refuses", End::RefusedClick},
      {"a folder change", End::FolderChange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    form.reset();
    fs::current_path(dir.Path());
    Find<QComboBox>("FilterComboBox1")->setCurrentIndex(1);
    Select("first.jpg");
    const QImage first = Find<TImage>("Image1")->Picture().Image();
    HeldDecode held(Loader(), "/slow.jpg", true);
    Click("slow.jpg");
    ASSERT_TRUE(WaitFor([&] { return held.Reached(); }));

    switch (c.end) {
      case End::Escape: QTest::keyClick(Find<TFileListBox>("FileListBox1"), Qt::Key_Escape); break;
      case End::RefusedClick: Click("notes.txt"); break;
      case End::FolderChange:
        Find<TDirectoryListBox>("DirectoryListBox1")
            ->SetDirectoryPath(QByteArray::fromStdString(dir / "sub"));
        break;
    }
    EXPECT_FALSE(Loader()->Busy());
    EXPECT_EQ(Form().cursor().shape(), Qt::ArrowCursor);
    ASSERT_TRUE(WaitFor([&] { return held.Released(); }));
    EXPECT_TRUE(held.SawStop());
    // Time for a report that should not come.
    QTest::qWait(100);
    ExpectFirstStillShown(first);
    EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
  }
}

TEST_F(PreviewLoadingTest, LoadFailingAfterANewerClickShowsNoBox) {
  WriteFile(dir / "broken.jpg", "not a picture at all");
  HeldDecode held(Loader(), "/broken.jpg", false);

  Click("broken.jpg");
  ASSERT_TRUE(WaitFor([&] { return held.Reached(); }));
  Click("fast.jpg");
  held.Open();
  Settle();

  EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
  EXPECT_EQ(Caption(), "fast.jpg (20 x 10)");

  // Unheld, the same file still fails with its box.
  Select("broken.jpg");
  ASSERT_EQ(dialogs.errors.size(), 1);
  EXPECT_TRUE(dialogs.errors[0].startsWith("JPEG error #")) << dialogs.errors[0].toStdString();
  EXPECT_EQ(Caption(), "fast.jpg (20 x 10)");
}

// A command clicked while a preview loads waits, with the wait cursor, until
// the load is accepted or refused, and then acts on the file it ends with:
// the clicked one, or the earlier one when it is refused (after its error).
TEST_F(PreviewLoadingTest, CommandClickedDuringALoadRunsOnTheFileItEndsWith) {
  const struct {
    const char* clicked;
    const char* button;
    QStringList messages;  // what the command shows
    const char* written;   // the file the embed writes; nullptr for a decode
    int errors;            // the load's refusal, shown before the command runs
  } cases[] = {
      {"slow.jpg", "Btn_Embbed", {"Embbed OK"}, "slow.jpg", 0},
      {"broken.jpg", "Btn_Embbed", {"Embbed OK"}, "first.jpg", 1},
      {"slow.jpg", "Btn_Decode", {"No Data"}, nullptr, 0},
      {"broken.jpg", "Btn_Decode", {"first"}, nullptr, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.button) + " during the load of " + c.clicked);
    form.reset();
    dialogs = StandInDialogs();
    dialogs.answer = "meant for the file shown";
    WritePictures();
    WriteFile(dir / "broken.jpg", "not a picture at all");
    const std::string slow = ReadFile(dir / "slow.jpg"), first = ReadFile(dir / "first.jpg");
    Select("first.jpg");
    HeldDecode held(Loader(), (std::string("/") + c.clicked).c_str(), false);
    Click(c.clicked);
    ASSERT_TRUE(WaitFor([&] { return held.Reached(); }));

    Press(c.button);
    EXPECT_TRUE(dialogs.prompt.isEmpty() && dialogs.messages.isEmpty()) << "the command waits";
    EXPECT_EQ(Form().cursor().shape(), Qt::WaitCursor);
    held.Open();
    Settle();

    EXPECT_EQ(dialogs.errors.size(), c.errors);
    EXPECT_EQ(dialogs.messages, c.messages);
    const std::string written = c.written ? c.written : "";
    if (!written.empty()) {
      EXPECT_EQ(CommentOf(dir / written), "meant for the file shown");
    }
    if (written != "first.jpg") {
      EXPECT_EQ(ReadFile(dir / "first.jpg"), first);
    }
    if (written != "slow.jpg") {
      EXPECT_EQ(ReadFile(dir / "slow.jpg"), slow);
    }
  }
}

// While a command waits, the window takes no input, as behind a modal box,
// so a click on another file cannot change the file under the command.
// Escape ends the wait: the load and the command end, and nothing is written.
TEST_F(PreviewLoadingTest, WhileACommandWaitsOnlyEscapeEndsIt) {
  Select("first.jpg");
  const QImage first = Find<TImage>("Image1")->Picture().Image();
  HeldDecode held(Loader(), "/slow.jpg", true);
  Click("slow.jpg");
  ASSERT_TRUE(WaitFor([&] { return held.Reached(); }));
  dialogs.answer = "for slow";
  Press("Btn_Embbed");

  Click("fast.jpg");
  Press("Btn_Decode");
  EXPECT_TRUE(Loader()->Busy()) << "the click on another file is not taken";
  EXPECT_FALSE(held.SawStop());
  QTest::keyClick(Find<TFileListBox>("FileListBox1"), Qt::Key_Escape);
  EXPECT_FALSE(Loader()->Busy());
  ASSERT_TRUE(WaitFor([&] { return held.Released(); }));
  EXPECT_TRUE(held.SawStop());
  QTest::qWait(100);
  ExpectFirstStillShown(first);
  EXPECT_EQ(dialogs.prompt, "") << "Embbed never asked for its text";
  EXPECT_TRUE(dialogs.messages.isEmpty());
  EXPECT_EQ(CommentOf(dir / "first.jpg"), "first");
  EXPECT_EQ(CommentOf(dir / "slow.jpg"), "");

  // The window takes input again.
  Select("fast.jpg");
  Press("Btn_Decode");
  EXPECT_EQ(Caption(), "fast.jpg (20 x 10)");
  EXPECT_EQ(dialogs.messages, QStringList{"No Data"});
}

// A click on another file during the wait is not taken: the command acts on
// the file it was clicked for once that is shown.
TEST_F(PreviewLoadingTest, ClickOnAnotherFileDuringTheWaitLeavesTheCommandItsFile) {
  Select("first.jpg");
  HeldDecode held(Loader(), "/slow.jpg", true);
  Click("slow.jpg");
  ASSERT_TRUE(WaitFor([&] { return held.Reached(); }));
  dialogs.answer = "for slow";
  Press("Btn_Embbed");
  Click("fast.jpg");
  held.Open();
  Settle();

  EXPECT_EQ(Caption(), "slow.jpg (64 x 48)");
  EXPECT_EQ(CommentOf(dir / "slow.jpg"), "for slow");
  EXPECT_EQ(CommentOf(dir / "fast.jpg"), "");
  EXPECT_EQ(dialogs.messages, QStringList{"Embbed OK"});
}

// Closing the window during a load ends the load and waits for its thread.
TEST_F(PreviewLoadingTest, ClosingTheWindowEndsTheLoadInProgress) {
  HeldDecode held(Loader(), "/slow.jpg", true);
  Click("slow.jpg");
  ASSERT_TRUE(WaitFor([&] { return held.Reached(); }));

  form.reset();
  EXPECT_TRUE(held.Released());
  EXPECT_TRUE(held.SawStop());
  QTest::qWait(50);
  EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
}

// A screen reader finds the window as a window of named controls: the bevel
// that only draws a line is left out, the panel holds the preview, which is
// a picture described by its caption, and the caption's name is its text.
TEST_F(PreviewLoadingTest, ScreenReadersFindAWindowOfNamedControls) {
  const struct {
    const char* control;
    QAccessible::Role role;
    const char* name;
  } children[] = {
      {"DirectoryListBox1", QAccessible::List, "Folders"},
      // On Linux Qt names a combo box by its current entry; what it is for
      // is its description.
      {"DriveComboBox1", QAccessible::ComboBox, nullptr},
      {"FileEdit", QAccessible::EditableText, "File name"},
      {"FileListBox1", QAccessible::List, "Files"},
      {"FilterComboBox1", QAccessible::ComboBox, "jpg"},
      {"Label1", QAccessible::StaticText, "first.jpg (40 x 30)"},
      {"Panel1", QAccessible::Grouping, "Preview area"},
      {"Btn_Embbed", QAccessible::Button, "Embbed"},
      {"Btn_Decode", QAccessible::Button, "decode"},
  };
  Select("first.jpg");
  QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&Form());
  EXPECT_EQ(window->role(), QAccessible::Window);
  EXPECT_EQ(window->text(QAccessible::Name), "watermarking");
  ASSERT_EQ(window->childCount(), int(std::size(children)));
  for (int i = 0; i < window->childCount(); ++i) {
    const auto& c = children[i];
    QAccessibleInterface* child = window->child(i);
    EXPECT_EQ(child->object()->objectName(), c.control);
    EXPECT_EQ(child->role(), c.role) << c.control;
    if (c.name) {
      EXPECT_EQ(child->text(QAccessible::Name), c.name) << c.control;
    }
    EXPECT_EQ(child->parent()->object(), &Form()) << c.control;
    EXPECT_EQ(window->indexOfChild(child), i) << c.control;
  }
  const auto descriptionOf = [this](const char* control) {
    return QAccessible::queryAccessibleInterface(Find<QWidget>(control))
        ->text(QAccessible::Description);
  };
  EXPECT_EQ(descriptionOf("DriveComboBox1"), "Drive");
  EXPECT_EQ(descriptionOf("FilterComboBox1"), "File type");
  EXPECT_EQ(descriptionOf("Label1"), "Picture name and size");

  QAccessibleInterface* panel = window->child(6);
  ASSERT_EQ(panel->childCount(), 1);
  QAccessibleInterface* preview = panel->child(0);
  EXPECT_EQ(preview->object(), Find<QWidget>("Image1"));
  EXPECT_EQ(preview->role(), QAccessible::Graphic);
  EXPECT_EQ(preview->text(QAccessible::Name), "Preview");
  EXPECT_EQ(preview->text(QAccessible::Description), "first.jpg (40 x 30)");
  EXPECT_EQ(Find<QPushButton>("Btn_Embbed")->text(), "Embbed") << "the visible text stays";
}

// A screen reader hears of what changes: a new caption is announced, and the
// preview is busy while a picture loads.
TEST_F(PreviewLoadingTest, ScreenReadersHearTheCaptionChangeAndTheLoadRun) {
  QWidget* caption = Find<QWidget>("Label1");
  QWidget* view = Find<QWidget>("Image1");
  QAccessibleInterface* preview = QAccessible::queryAccessibleInterface(view);
  const AccessibilityEvents heard;
  Select("first.jpg");
  EXPECT_EQ(heard.Count(QAccessible::NameChanged, caption), 1);
  EXPECT_EQ(heard.BusyChanges(view), 2) << "busy once the load starts, and no more once it ends";

  HeldDecode held(Loader(), "/slow.jpg", true);
  Click("slow.jpg");
  ASSERT_TRUE(WaitFor([&] { return held.Reached(); }));
  EXPECT_TRUE(preview->state().busy);
  EXPECT_EQ(heard.BusyChanges(view), 3);
  held.Open();
  Settle();
  EXPECT_FALSE(preview->state().busy);
  EXPECT_EQ(heard.BusyChanges(view), 4);
  EXPECT_EQ(heard.Count(QAccessible::NameChanged, caption), 2);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(caption)->text(QAccessible::Name),
            "slow.jpg (64 x 48)");
}

// The whole text of a clipped caption or file name is in its tooltip, a
// file's above its comment; a caption shown whole has none.
TEST_F(PreviewLoadingTest, ClippedTextsShowThemselvesWholeInATooltip) {
  const QString longName = "a_picture_named_at_length_by_a_camera_0001.jpg";
  WriteFile(dir / longName.toStdString(), EncodeJpeg(91, 20));
  auto* files = Find<TFileListBox>("FileListBox1");
  // The comment is read off the window's thread: the tooltip asked again
  // once it has been.
  const auto tooltipOf = [files](const QString& name) {
    QListWidgetItem* item = files->findItems(name, Qt::MatchExactly).value(0);
    const QPoint at = files->visualItemRect(item).center();
    QString text;
    (void)QTest::qWaitFor([&] {  // the text is checked by the caller
      QHelpEvent help(QEvent::ToolTip, at, files->viewport()->mapToGlobal(at));
      QCoreApplication::sendEvent(files->viewport(), &help);
      text = QToolTip::isVisible() ? QToolTip::text() : QString();
      return !text.endsWith(QChar(0x2026));
    });
    return text;
  };

  EXPECT_EQ(tooltipOf("fast.jpg"), "No Data");
  EXPECT_EQ(tooltipOf(longName), longName + "\nNo Data");

  Select(longName);
  EXPECT_EQ(Find<QLabel>("Label1")->toolTip(), longName + " (91 x 20)");
  EXPECT_EQ(Caption(), longName + " (91 x 20)") << "the visible text stays whole in the label";
  Select("fast.jpg");
  EXPECT_EQ(Find<QLabel>("Label1")->toolTip(), "");
}

// Tab into a freshly listed file list, then Down: the first file is selected.
TEST_F(PreviewLoadingTest, FirstDownInAFreshListSelectsTheFirstFile) {
  Form().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&Form()));
  auto* files = Find<TFileListBox>("FileListBox1");
  Find<QLineEdit>("FileEdit")->setFocus();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), files);

  QTest::keyClick(files, Qt::Key_Down);
  Settle();
  EXPECT_EQ(files->FileName(), QString::fromStdString(dir / "fast.jpg"));
  EXPECT_EQ(Caption(), "fast.jpg (20 x 10)");
  QTest::keyClick(files, Qt::Key_Down);
  Settle();
  EXPECT_EQ(Caption(), "first.jpg (40 x 30)");
}

}  // namespace
