// The main window: its form, its start state, browsing, and the default
// failure handler.
#include <QComboBox>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFrame>
#include <QIcon>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalSpy>
#include <algorithm>
#include <filesystem>

#include "WindowFixture.h"
#include "platform/FolderWatch.h"

namespace fs = std::filesystem;

namespace {

// Texts come back in row order, so a comparison with an expected list checks the sorting as well
// as the contents.
QStringList Listed(QListWidget* list) {
  QStringList texts;
  for (int row = 0; row < list->count(); ++row) texts << list->item(row)->text();
  return texts;
}

TEST_F(WindowTest, ControlsHaveTheirNamesAndBounds) {
  // Each rectangle is x, y, width, height relative to the control's own parent. Image1 sits inside
  // Panel1, so its {2, 2, 149, 210} leaves a 2-pixel rim on every side of the 153 x 214 panel.
  const struct {
    const char* name;
    QRect bounds;
  } controls[] = {
      {"DirectoryListBox1", {8, 12, 148, 260}},
      {"DriveComboBox1", {9, 277, 148, 19}},
      {"FileEdit", {166, 13, 139, 21}},
      {"FileListBox1", {166, 41, 139, 227}},
      {"FilterComboBox1", {166, 275, 140, 21}},
      {"Bevel1", {316, 5, 171, 260}},
      {"Label1", {325, 11, 147, 13}},
      {"Panel1", {324, 27, 153, 214}},
      {"Image1", {2, 2, 149, 210}},
      {"Btn_Embbed", {320, 272, 75, 25}},
      {"Btn_Decode", {408, 272, 75, 25}},
  };
  for (const auto& control : controls) {
    QWidget* widget = Find<QWidget>(control.name);
    // Stops the test at a missing control, since the next line dereferences the pointer.
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->geometry(), control.bounds) << control.name;
  }
  EXPECT_EQ(Find<QWidget>("Image1")->parentWidget(), Find<QWidget>("Panel1"));
  EXPECT_EQ(Form().size(), QSize(522, 321));
  EXPECT_EQ(Form().minimumSize(), Form().maximumSize()) << "the window must not be resizable";
  EXPECT_FALSE(Form().windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(Form().windowTitle(), "watermarking");
  EXPECT_TRUE(Form().font().bold());
  // pixelSize() is -1 for a font sized in points, so this also holds the form to a size in pixels,
  // which the fixed pixel bounds above rely on.
  EXPECT_EQ(Form().font().pixelSize(), 11);
}

// Label1 clips at 147 pixels: a font as narrow as Windows' sans serif shows
// as much of a name there as Windows does; DejaVu Sans shows much less.
TEST_F(WindowTest, FontIsTheFirstPreferredFamilyInstalled) {
  const QStringList preferred{"MS Sans Serif", "Microsoft Sans Serif", "Liberation Sans",
                              "DejaVu Sans"};
  const QStringList installed = QFontDatabase::families();
  // The search runs in order of preference, not of installation: with only Liberation Sans and
  // DejaVu Sans present, Liberation Sans is expected.
  const auto first =
      std::find_if(preferred.cbegin(), preferred.cend(),
                   [&installed](const QString& family) { return installed.contains(family); });
  if (first == preferred.cend()) GTEST_SKIP() << "none of the preferred fonts is installed";
  // QFontInfo reports the family actually used for drawing, where QFont::family() would merely
  // repeat the one asked for.
  EXPECT_EQ(QFontInfo(Find<QLabel>("Label1")->font()).family(), *first);
}

TEST_F(WindowTest, StartsWithNothingSelectedWhateverTheFolderHolds) {
  // One file passes the filter and one does not, so the list has something to offer and the checks
  // below show that nothing selects it unasked.
  WriteFile(dir / "beach.jpg", EncodeJpeg(64, 48));
  WriteFile(dir / "notes.txt", "x");

  EXPECT_EQ(Find<TDirectoryListBox>("DirectoryListBox1")->Directory(),
            QString::fromStdString(dir.Path()));
  EXPECT_EQ(Listed(Find<QListWidget>("FileListBox1")), QStringList{"beach.jpg"});
  EXPECT_TRUE(Find<TFileListBox>("FileListBox1")->FileName().isEmpty());
  // With no file chosen the edit holds the filter's mask instead of a name.
  EXPECT_EQ(Find<QLineEdit>("FileEdit")->text(), "*.jpg");
  EXPECT_EQ(Find<QComboBox>("FilterComboBox1")->currentText(), "jpg");
  EXPECT_TRUE(Caption().isEmpty());
  EXPECT_TRUE(Find<TImage>("Image1")->Picture().Empty());
  EXPECT_FALSE(Find<QPushButton>("Btn_Embbed")->isEnabled());
  EXPECT_FALSE(Find<QPushButton>("Btn_Decode")->isEnabled());
  EXPECT_TRUE(Form().SelectedPath.isEmpty());
  EXPECT_TRUE(Form().JPGComment1.FileName.empty());
  EXPECT_TRUE(Form().JPGComment1.Comment.empty());
}

TEST_F(WindowTest, OpeningAFolderMovesTheWorkingDirectoryAndTheFileList) {
  // The folder must exist before the folder list is filled, because that list picks up no change
  // by itself.
  fs::create_directory(dir / "trip");
  WriteFile(dir / "trip/beach.jpg", EncodeJpeg(8, 8));
  auto* folders = Find<QListWidget>("DirectoryListBox1");
  // value(0) yields a null pointer when nothing matches, which the next check catches; indexing an
  // empty list would be out of range.
  QListWidgetItem* trip = folders->findItems("trip", Qt::MatchExactly).value(0);
  ASSERT_NE(trip, nullptr);
  // visualItemRect() is in viewport coordinates, which is why the clicks below go to viewport()
  // and not to the list itself.
  const QPoint at = folders->visualItemRect(trip).center();

  QTest::mouseClick(folders->viewport(), Qt::LeftButton, {}, at);
  EXPECT_EQ(fs::current_path(), fs::path(dir.Path())) << "a single click only highlights";
  EXPECT_TRUE(Listed(Find<QListWidget>("FileListBox1")).isEmpty());

  QTest::mouseDClick(folders->viewport(), Qt::LeftButton, {}, at);
  EXPECT_EQ(fs::current_path(), fs::path(dir / "trip"));
  EXPECT_EQ(Listed(Find<QListWidget>("FileListBox1")), QStringList{"beach.jpg"});
}

TEST_F(WindowTest, FilterSwitchesBetweenJpegAndAllFiles) {
  // The contents are no JPEG, since listing goes by name alone. photo.jpgx guards against matching
  // on the start of the extension, and README has no extension at all.
  for (const char* name : {"a.jpg", "B.JPG", "c.Jpg", "notes.txt", "photo.jpgx", "README"}) {
    WriteFile(dir / name, "x");
  }
  auto* filter = Find<QComboBox>("FilterComboBox1");
  auto* files = Find<QListWidget>("FileListBox1");
  ASSERT_EQ(filter->count(), 2);
  EXPECT_EQ(filter->itemText(1), "All files (*.*)");
  // The order is part of the check: sorted by byte value, B.JPG would come before a.jpg.
  const QStringList jpegs{"a.jpg", "B.JPG", "c.Jpg"};
  EXPECT_EQ(Listed(files), jpegs);

  filter->setCurrentIndex(1);
  // The three JPEG names plus notes.txt, photo.jpgx and README.
  EXPECT_EQ(Listed(files).size(), 6);
  filter->setCurrentIndex(0);
  EXPECT_EQ(Listed(files), jpegs);
}

// Window managers and Wayland compositors find the program's icon through
// the desktop entry the window names, or take the window's own: the icon
// that entry names, from the icon theme.
TEST_F(WindowTest, WindowNamesItsDesktopEntryAndTakesItsIconFromTheTheme) {
  const QString entryName = QStringLiteral("watermarking");
  QFile entry(QStringLiteral(WATERMARKING_PACKAGING_DIR "/%1.desktop").arg(entryName));
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly)) << entry.fileName().toStdString();
  QString icon;
  // mid(5) drops the five characters of "Icon=". The name is read from the packaged entry so that
  // the window and the entry cannot drift apart unnoticed.
  for (const QString& line : QString::fromUtf8(entry.readAll()).split(QLatin1Char('\n')))
    if (line.startsWith("Icon=")) icon = line.mid(5);
  ASSERT_FALSE(icon.isEmpty());
  // A theme of one icon, drawn in a size Qt reads without plug-ins.
  fs::create_directories(dir / "icons/hicolor/16x16/apps");
  // The icon lookup searches only the directories the index lists, so the path here has to match
  // the one created above.
  WriteFile(dir / "icons/hicolor/index.theme",
            "[Icon Theme]\nName=hicolor\nDirectories=16x16/apps\n[16x16/apps]\nSize=16\n");
  QImage picture(16, 16, QImage::Format_RGB32);
  picture.fill(Qt::red);
  ASSERT_TRUE(
      picture.save(QString::fromStdString(dir / "icons/hicolor/16x16/apps/") + icon + ".png"));
  // Both settings apply to the whole process and are made before the window's icon is asked for
  // below.
  QIcon::setThemeSearchPaths({QString::fromStdString(dir / "icons")});
  QIcon::setThemeName("hicolor");

  EXPECT_EQ(Form().windowIcon().name(), icon);
  EXPECT_EQ(QGuiApplication::desktopFileName(), entryName);
  // A red centre pixel shows that the picture itself came from this theme, which the name alone
  // would not prove.
  EXPECT_EQ(Form().windowIcon().pixmap(16).toImage().pixelColor(8, 8), QColor(Qt::red));
}

TEST(ErrorText, FullStopIsAddedAfterALetterNotAfterPunctuation) {
  // A digit at the end gets the full stop too, while a closing bracket or an existing full stop is
  // left alone, and an empty message stays empty.
  const struct {
    const char* message;
    const char* shown;
  } cases[] = {
      {"File not found", "File not found."},
      {"Unknown picture file extension (.jpgx)", "Unknown picture file extension (.jpgx)"},
      {"I/O error 21", "I/O error 21."},
      {"Already ended.", "Already ended."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TApplication::ErrorText(c.message), c.shown) << c.message;
}

// An object whose events fail, like a handler that raises.
class Failing : public QObject {
 public:
  // Code 2 is the one whose message the test below expects as "File not found.".
  bool event(QEvent*) override { throw EInOutError(2); }
};

TEST_F(WindowTest, FailureEscapingAnEventIsShownAndTheWindowCarriesOn) {
  WriteFile(dir / "beach.jpg", EncodeJpeg(40, 30));
  Form();
  Failing failing;
  QEvent event(QEvent::User);
  // sendEvent() delivers before it returns, so the exception has to be caught on the way; if it
  // got out, the test would fail here.
  QCoreApplication::sendEvent(&failing, &event);
  // Comparing the whole list also checks that the failure is reported exactly once.
  EXPECT_EQ(dialogs.errors, QStringList{"File not found."});
  EXPECT_EQ(dialogs.titles, QStringList{ProgramTitle()});

  Select("beach.jpg");
  EXPECT_EQ(Caption(), "beach.jpg (40 x 30)");
}

// Unlike Listed, this follows the order of selectedItems(), not of the rows; the tests here
// compare it with a single name.
QStringList SelectedTexts(QListWidget* list) {
  QStringList texts;
  for (const QListWidgetItem* item : list->selectedItems()) texts << item->text();
  return texts;
}

// Files other programs add, remove and rename come and go within a second,
// and the window's own embed leaves the selection and the current file as
// they were.
TEST_F(WindowTest, TheFileListFollowsTheFolderAndKeepsTheSelection) {
  for (const char* name : {"a.jpg", "beach.jpg", "c.jpg"}) WriteFile(dir / name, EncodeJpeg(8, 8));
  auto* files = Find<QListWidget>("FileListBox1");
  Select("beach.jpg");

  // From a, beach, c the three changes lead to beach, d, e. The selected file moves from row 1 to
  // row 0, so a selection kept by row number would end up on d.jpg.
  WriteFile(dir / "d.jpg", EncodeJpeg(8, 8));
  fs::remove(dir / "a.jpg");
  fs::rename(dir / "c.jpg", dir / "e.jpg");
  const QStringList followed{"beach.jpg", "d.jpg", "e.jpg"};
  // The change arrives through the event loop, which qWaitFor keeps running while it polls.
  EXPECT_TRUE(QTest::qWaitFor([&] { return Listed(files) == followed; }, 1000))
      << Listed(files).join(", ").toStdString();
  EXPECT_EQ(SelectedTexts(files), QStringList{"beach.jpg"});
  // The current item is separate from the selection and could be lost on its own when the list is
  // refilled.
  ASSERT_NE(files->currentItem(), nullptr);
  EXPECT_EQ(files->currentItem()->text(), "beach.jpg");

  // The embed's new file, renamed over the old one, is a change of the folder.
  dialogs.answer = "hello";
  Press("Btn_Embbed");
  // Several gathering intervals pass so that a refresh set off by the embed has happened before
  // the checks; without the wait they could pass on the old list.
  QTest::qWait(5 * TFolderWatch::GatherMilliseconds);
  EXPECT_EQ(Listed(files), followed);
  EXPECT_EQ(SelectedTexts(files), QStringList{"beach.jpg"});
  EXPECT_EQ(files->currentItem()->text(), "beach.jpg");
  EXPECT_EQ(Form().SelectedPath, QByteArray::fromStdString(dir / "beach.jpg"));
}

// F5 lists the folder again: the folder list, which follows no change by
// itself, and the file list, which keeps its selection.
TEST_F(WindowTest, F5ListsTheFolderAgain) {
  WriteFile(dir / "beach.jpg", EncodeJpeg(8, 8));
  auto* folders = Find<QListWidget>("DirectoryListBox1");
  auto* files = Find<QListWidget>("FileListBox1");
  Select("beach.jpg");
  fs::create_directory(dir / "trip");
  // Confirms the starting point: the new folder is not listed yet, so finding it later is the work
  // of F5.
  ASSERT_TRUE(folders->findItems("trip", Qt::MatchExactly).isEmpty());
  // The spy is in place before the key is pressed, so rows inserted while the key is being handled
  // are counted.
  QSignalSpy listed(files->model(), &QAbstractItemModel::rowsInserted);

  QTest::keyClick(files, Qt::Key_F5);
  EXPECT_EQ(folders->findItems("trip", Qt::MatchExactly).size(), 1);
  // wait() sees only signals that arrive after it is called, so the count is looked at first, in
  // case the list was already refilled during the key press.
  EXPECT_TRUE(listed.count() > 0 || listed.wait(1000));
  EXPECT_EQ(SelectedTexts(files), QStringList{"beach.jpg"});
  EXPECT_EQ(Caption(), "beach.jpg (8 x 8)");
}

}  // namespace
