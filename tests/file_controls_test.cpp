/*
 * Drives the directory list, file list, filter box, drive box and picture view as real Qt widgets,
 * mostly against a temporary folder tree that the tests fill. The tests link the controls to each
 * other, act through setters or simulated clicks and keys, and compare row texts, raw name bytes,
 * signal counts and grabbed pixels. Opening a folder in the directory list changes the working
 * directory of the whole process, so the fixture saves it before each test and puts it back after.
 * One QApplication, made by a global test environment, serves all the widgets.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "TempDir.h"
#include "platform/Dialogs.h"
#include "platform/DirectoryListBox.h"
#include "platform/DriveComboBox.h"
#include "platform/FileListBox.h"
#include "platform/FilterComboBox.h"
#include "platform/Picture.h"
#include "platform/PictureView.h"

namespace {

// Stands in for the error box while it lives.
struct RecordedErrors : TDialogs {
  QStringList shown;
  // Installs itself for the whole process. The destructor sets nullptr and not what was installed
  // before, so two of these must not be nested.
  RecordedErrors() { SetDialogs(this); }
  ~RecordedErrors() override { SetDialogs(nullptr); }
  // Returns at once, where a modal box would wait for a user and stall the test. Tests take
  // messages out of the list as they check them, so that the next case starts empty.
  void ShowError(const QString&, const QString& message) override { shown << message; }
};

// The application must go before the exit handlers tear Qt's globals down.
class ApplicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Qt reads this variable while the application is constructed, so it has to be set first. A
    // value already in the environment wins, which lets the tests run on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    application_ = std::make_unique<QApplication>(argc_, argv_);
  }

  void TearDown() override { application_.reset(); }

 private:
  // QApplication keeps references to argc and argv for as long as it lives. They are members
  // declared before application_, so they are destroyed after it, and the name is a writable array
  // because argv is not const.
  int argc_ = 1;
  char name_[sizeof("file_controls_tests")] = "file_controls_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> application_;
};

// Initializing this variable registers the environment before main starts the tests. GoogleTest
// takes ownership of the object and deletes it, so nothing here may.
[[maybe_unused]] const auto* const applicationEnvironment =
    ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

QStringList itemTexts(const QListWidget& list) {
  QStringList texts;
  for (int row = 0; row < list.count(); ++row) texts << list.item(row)->text();
  return texts;
}

QStringList itemTexts(const QComboBox& combo) {
  QStringList texts;
  for (int index = 0; index < combo.count(); ++index) texts << combo.itemText(index);
  return texts;
}

// Resolves symbolic links, as QDir::currentPath() may report the resolved path when the temporary
// folder is reached through a link. The result is empty for a path that does not exist.
QString canonical(const QString& path) { return QFileInfo(path).canonicalFilePath(); }

// For names whose text has lost bytes to U+FFFD: only the data under `role` can tell two such rows
// apart.
QByteArrayList itemBytes(const QListWidget& list, int role) {
  QByteArrayList bytes;
  for (int row = 0; row < list.count(); ++row) bytes << list.item(row)->data(role).toByteArray();
  return bytes;
}

// The rows below the current folder: its subfolders.
QStringList subfolderTexts(const TDirectoryListBox& list) {
  // Holds only while the current row is the open folder, so call it before a click moves the
  // highlight. With rows "/", "tmp", "x", "sub" and row 2 current, mid(3) gives "sub"; with no
  // subfolders it gives an empty list.
  return itemTexts(list).mid(list.currentRow() + 1);
}

bool isWorkingDirectory(const QByteArray& path) {
  // Compares the files themselves and not the text of their paths, so links and names that a
  // QString cannot hold make no difference.
  return std::filesystem::equivalent(std::filesystem::current_path(), path.toStdString());
}

// The point is in viewport coordinates, so mouse events must be sent to the viewport and not to
// the list.
QPoint centerOf(const QListWidget& list, int row) {
  return list.visualItemRect(list.item(row)).center();
}

// Returns nullptr when no row has the text. If an ancestor and a subfolder share a name, the upper
// row, the ancestor, is found.
QListWidgetItem* findItem(const QListWidget& list, const QString& text) {
  const QList<QListWidgetItem*> found = list.findItems(text, Qt::MatchExactly);
  return found.isEmpty() ? nullptr : found.first();
}

// First column, on the row's middle line, that differs from the list's background.
int firstDrawnColumn(const QImage& image, const QRect& row) {
  const int y = row.center().y();
  // The last column stands for the background, so the row's content must end before the right edge
  // of the image. A row with nothing drawn gives -1.
  const QRgb background = image.pixel(image.width() - 1, y);
  for (int x = 0; x < image.width(); ++x) {
    if (image.pixel(x, y) != background) return x;
  }
  return -1;
}

// While it lives, permission bits apply to this process: as root (as in CI)
// it takes the effective user and group of nobody, and gives them back after.
class PermissionBitsApply {
 public:
  PermissionBitsApply() {
    if (::geteuid() != 0) return;
    // The group goes first: once the effective user is no longer root, the process may not change
    // its group. If either step fails the process stays root, and Holds() tells the test so.
    if (::setegid(kNobody) != 0) return;
    if (::seteuid(kNobody) != 0) {
      restore();
      return;
    }
  }
  ~PermissionBitsApply() { restore(); }
  // A copy would give root back at its own end, while the first object still counts on having
  // dropped it.
  PermissionBitsApply(const PermissionBitsApply&) = delete;
  PermissionBitsApply& operator=(const PermissionBitsApply&) = delete;

  // Also true for a process that was never root, to which permission bits apply anyway.
  bool Holds() const { return ::geteuid() != 0; }

 private:
  static constexpr uid_t kNobody = 65534;

  void restore() {
    // seteuid leaves the real user alone, so a real user of 0 means there is root to go back to.
    // An ordinary user has nothing to restore.
    if (::getuid() != 0) return;
    // The user comes back first, as only root may set the group: the reverse of the constructor's
    // order. If it fails the process aborts, since later tests would otherwise run as the wrong
    // user.
    if (::seteuid(0) != 0 || ::setegid(0) != 0) std::abort();
  }
};

// Pixels in `area` whose lightness differs between the two pictures by more
// than a faint shade: what a user can tell apart at a glance.
int markedPixels(const QImage& a, const QImage& b, const QRect& area) {
  // On the gray scale of 0 to 255, 255 against 160 differs by 95 and is not counted; 255 against
  // 150 differs by 105 and is.
  constexpr int kVisibleDifference = 96;
  int marked = 0;
  // QRect's bottom() and right() are the last row and column inside the rectangle, hence <=. The
  // area must lie within both images.
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if (std::abs(qGray(a.pixel(x, y)) - qGray(b.pixel(x, y))) > kVisibleDifference) ++marked;
    }
  }
  return marked;
}

class FileControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.isValid());
    savedDirectory_ = QDir::currentPath();
  }

  void TearDown() override {
    // Leaves the temporary tree before it is deleted, so that the next test does not start in a
    // folder that is gone.
    QDir::setCurrent(savedDirectory_);
    // Qt cannot name what is not UTF-8 to remove it; the bytes can.
    const std::filesystem::path root = QFile::encodeName(root_.path()).toStdString();
    // Comes before the removal because a test may leave a folder with mode 0000, whose content an
    // ordinary user could not list or delete.
    UnlockFolders(root);
    // With an error code, remove_all reports a failure instead of throwing out of TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  // Cleans the path by its text alone, so it works for names not yet created. Tests compare the
  // result directly with what the controls report.
  QString path(const QString& relative) const { return QDir::cleanPath(root_.filePath(relative)); }

  QString makeDir(const QString& relative) const {
    // EXPECT and not ASSERT, here and in makeFile: GoogleTest's fatal assertions return without a
    // value and do not compile in a function that returns one.
    EXPECT_TRUE(QDir().mkpath(path(relative))) << relative.toStdString();
    return path(relative);
  }

  QString makeFile(const QString& relative, const QByteArray& content = "x") const {
    // Makes the parent folders too, so "one/sub/deep.jpg" is enough to build a whole branch.
    EXPECT_TRUE(QDir().mkpath(QFileInfo(path(relative)).path()));
    QFile file(path(relative));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << relative.toStdString();
    file.write(content);
    return path(relative);
  }

  void makeFiles(const QStringList& relatives) const {
    for (const QString& relative : relatives) makeFile(relative);
  }

  // A path as raw bytes, for names that are not UTF-8.
  QByteArray bytes(const QByteArray& relative) const {
    // Joined as bytes and not cleaned: an empty argument gives the root folder with a slash at its
    // end.
    return QFile::encodeName(root_.path()) + '/' + relative;
  }

  void makeFileNamed(const QByteArray& relative) const {
    // The temporary stream is closed at the end of the statement, so the file is complete on
    // return. The parent folder must already exist.
    std::ofstream(bytes(relative).toStdString()) << "x";
  }

  QString savedDirectory_;
  QTemporaryDir root_;
};

// --- TDirectoryListBox ------------------------------------------------------

TEST_F(FileControlsTest, DirectoryListShowsAncestorsThenVisibleSubdirectoriesIndented) {
  // "Zeta" is made first but expected last: the order ignores case, where plain byte order would
  // put the capital first. ".hidden" must not appear at all.
  for (const char* dir : {"a/b/Zeta", "a/b/alpha", "a/b/.hidden", "a/b/beta"}) makeDir(dir);
  makeFile("a/b/file.jpg");
  TDirectoryListBox list;
  list.SetDirectory(path("a/b"));

  struct Row {
    QString text;
    QString path;
    int level;
  };
  // The ancestors depend on where the temporary folder is, so the expected rows are built from its
  // path. For /tmp/x/a/b they are "/" at level 0, tmp 1, x 2, a 3, b 4, and each child at 5. The
  // size read before a push is the new row's level.
  std::vector<Row> expected{{"/", "/", 0}};
  QString ancestor;
  for (const QString& part : path("a/b").split('/', Qt::SkipEmptyParts)) {
    ancestor += '/' + part;
    expected.push_back({part, ancestor, int(expected.size())});
  }
  const int childLevel = int(expected.size());
  for (const char* child : {"alpha", "beta", "Zeta"})
    expected.push_back({child, path(QString("a/b/") + child), childLevel});

  ASSERT_EQ(list.count(), int(expected.size())) << itemTexts(list).join(", ").toStdString();
  for (int row = 0; row < list.count(); ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(list.item(row)->text(), expected[size_t(row)].text);
    EXPECT_EQ(list.item(row)->data(TDirectoryListBox::PathRole).toString(),
              expected[size_t(row)].path);
    EXPECT_EQ(list.item(row)->data(TDirectoryListBox::LevelRole).toInt(),
              expected[size_t(row)].level);
  }
  EXPECT_EQ(list.currentItem()->data(TDirectoryListBox::PathRole).toString(), path("a/b"));
  EXPECT_TRUE(list.currentItem()->isSelected());
}

TEST_F(FileControlsTest, OpeningDirectoryChangesWorkingDirectoryAndFileList) {
  makeFiles({"one/first.jpg", "one/notes.txt", "one/sub/deep.jpg", "two/second.jpg"});
  TDirectoryListBox dirs;
  TFileListBox files;
  dirs.SetFileList(&files);
  // Linking alone brings the file list to the folder of the directory list, before any folder is
  // opened.
  EXPECT_EQ(files.Directory(), dirs.Directory());
  QSignalSpy changed(&dirs, &TDirectoryListBox::DirectoryChanged);

  dirs.SetDirectory(path("one/sub/"));
  dirs.SetDirectory("..");  // relative to the directory just opened
  EXPECT_EQ(dirs.Directory(), path("one"));
  EXPECT_EQ(QDir::currentPath(), canonical(path("one")));
  EXPECT_EQ(files.Directory(), path("one"));
  EXPECT_EQ(itemTexts(files), QStringList{"first.jpg"});
  // One signal for each SetDirectory call, and the last carries the resolved path, not the ".."
  // that was passed.
  ASSERT_EQ(changed.count(), 2);
  EXPECT_EQ(changed.last().at(0).toString(), path("one"));

  dirs.SetDirectory(path("two"));
  EXPECT_EQ(QDir::currentPath(), canonical(path("two")));
  EXPECT_EQ(itemTexts(files), QStringList{"second.jpg"});
}

TEST_F(FileControlsTest, FailedOpenThrowsAndLeavesEverythingAsItWas) {
  makeDir("start/sub");
  const QString notFolder = makeFile("start/file.jpg");
  TDirectoryListBox dirs;
  TFileListBox files;
  dirs.SetFileList(&files);
  dirs.SetDirectory(path("start"));
  const QStringList before = itemTexts(dirs);
  QSignalSpy changed(&dirs, &TDirectoryListBox::DirectoryChanged);
  RecordedErrors errors;

  // Two different reasons to fail: a path with nothing there, and one that exists but is a file.
  for (const QString& target : {path("missing"), notFolder}) {
    SCOPED_TRACE(target.toStdString());
    try {
      dirs.SetDirectory(target);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_TRUE(QString::fromUtf8(error.what()).contains(target)) << error.what();
    }
    // OpenDirectory reports the same failure through the error box and its return value, where
    // SetDirectory throws. The checks below cover both attempts together.
    EXPECT_FALSE(dirs.OpenDirectory(target));
    ASSERT_FALSE(errors.shown.isEmpty());
    EXPECT_TRUE(errors.shown.takeLast().contains(target));
    EXPECT_EQ(dirs.Directory(), path("start"));
    EXPECT_EQ(QDir::currentPath(), canonical(path("start")));
    EXPECT_EQ(itemTexts(dirs), before);
    EXPECT_EQ(itemTexts(files), QStringList{"file.jpg"});
  }
  EXPECT_EQ(changed.count(), 0);
}

TEST_F(FileControlsTest, DoubleClickAndEnterOpenButSingleClickOnlyHighlights) {
  makeDir("top/sub");
  TDirectoryListBox list;
  list.resize(400, 400);
  list.show();
  list.SetDirectory(path("top"));
  QListWidgetItem* sub = findItem(list, "sub");
  ASSERT_NE(sub, nullptr);

  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, list.visualItemRect(sub).center());
  EXPECT_EQ(list.currentItem(), sub);
  EXPECT_EQ(list.Directory(), path("top"));
  EXPECT_EQ(QDir::currentPath(), canonical(path("top")));

  QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, list.visualItemRect(sub).center());
  EXPECT_EQ(list.Directory(), path("top/sub"));
  EXPECT_EQ(QDir::currentPath(), canonical(path("top/sub")));

  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
    SCOPED_TRACE(key);
    list.SetDirectory(path("top"));
    // Looked up again, because the earlier pointer belongs to the rows listed before the folders
    // were changed.
    list.setCurrentItem(findItem(list, "sub"));
    QTest::keyClick(&list, key);
    EXPECT_EQ(list.Directory(), path("top/sub"));
  }
}

// The error box is shown (here: recorded), then the highlight goes back from
// the folder that failed to the one still open, above whose files it stands.
TEST_F(FileControlsTest, FolderThatFailsToOpenGivesTheHighlightBack) {
  for (const char* dir : {"top/gone", "top/locked"}) makeDir(dir);
  // QTemporaryDir makes its folder for the owner only. Once root is given up, the way to the two
  // subfolders must still be passable, or both cases would fail with EACCES at a parent and "gone"
  // would never give ENOENT.
  ASSERT_EQ(::chmod(bytes("").constData(), 0755), 0);
  ASSERT_EQ(::chmod(bytes("top").constData(), 0755), 0);
  // No permission bits at all: a fault for its owner as for anyone else but
  // root, which the test gives up below.
  ASSERT_EQ(::chmod(bytes("top/locked").constData(), 0000), 0);
  TDirectoryListBox list;
  list.resize(400, 400);
  list.show();
  list.SetDirectory(path("top"));
  const int openRow = list.currentRow();
  // Removed only after the listing, so that its row is still there to be clicked.
  ASSERT_TRUE(QDir(path("top")).rmdir("gone"));
  RecordedErrors errors;

  const std::pair<const char*, int> cases[] = {{"gone", ENOENT}, {"locked", EACCES}};
  for (const auto& [name, error] : cases) {
    SCOPED_TRACE(name);
    const QPoint at = list.visualItemRect(findItem(list, name)).center();
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, at);
    // Makes sure the click did move the highlight; otherwise finding it on openRow at the end
    // would prove nothing.
    ASSERT_NE(list.currentRow(), openRow);
    {
      // Lives for the double click alone, so the checks and the next case run with the original
      // user again. A skip returns from the test and runs the destructor as well.
      PermissionBitsApply permissions;
      if (!permissions.Holds()) GTEST_SKIP() << "cannot take another user to test permission bits";
      QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, at);
    }
    ASSERT_EQ(errors.shown.size(), 1);
    const QString shown = errors.shown.takeFirst();
    EXPECT_TRUE(shown.contains(path(QString("top/") + name))) << shown.toStdString();
    // The message must give the system's reason for this very error, which tells a folder that is
    // gone from one that is locked.
    EXPECT_TRUE(shown.contains(qt_error_string(error))) << shown.toStdString();
    EXPECT_EQ(list.Directory(), path("top"));
    EXPECT_EQ(list.currentRow(), openRow);
    EXPECT_TRUE(list.currentItem()->isSelected());
    EXPECT_EQ(list.selectedItems().size(), 1);
  }
}

// With the focus in one list, its current row is outlined and the other
// list's is not, so a keyboard user sees where the keys go.
TEST_F(FileControlsTest, TheListWithTheFocusMarksItsCurrentRow) {
  makeFiles({"top/a.jpg", "top/b.jpg", "top/sub/c.jpg"});
  QWidget window;
  // The window owns both lists and deletes them. They share one window so that the focus can pass
  // between them while it stays active.
  auto* dirs = new TDirectoryListBox(&window);
  auto* files = new TFileListBox(&window);
  dirs->setGeometry(0, 0, 200, 160);
  files->setGeometry(0, 170, 200, 160);
  dirs->SetFileList(files);
  dirs->SetDirectory(path("top"));
  files->setCurrentRow(1);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  const std::vector<QListWidget*> lists{dirs, files};
  std::vector<std::vector<QImage>> shots;  // shots[focused][list]
  for (QListWidget* focused : lists) {
    focused->setFocus();
    ASSERT_TRUE(focused->hasFocus());
    // Both lists are grabbed on each turn, which gives a picture of each list with the focus and
    // one without it.
    shots.push_back({dirs->viewport()->grab().toImage(), files->viewport()->grab().toImage()});
  }
  for (size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(lists[i]->metaObject()->className());
    // The part of the row that is drawn and in view: the row begins after
    // its indent, which is deeper the deeper the temporary folder, and may
    // end beyond the list's right edge when the temporary folder's random
    // name is wider than the list.
    QListWidgetItem* current = lists[i]->currentItem();
    QRect row = lists[i]->visualItemRect(current);
    row.setLeft(row.left() +
                current->data(TRowListBox::LevelRole).toInt() * TRowListBox::IndentWidth);
    row &= lists[i]->viewport()->rect();
    ASSERT_FALSE(row.isEmpty());
    // shots[i][i] shows list i with the focus and shots[1 - i][i] the same list without it. More
    // than half the row's width must change clearly, so at least 101 pixels for a row 200 wide; a
    // line along one edge is enough, a faint change of shade is not.
    EXPECT_GT(markedPixels(shots[i][i], shots[1 - i][i], row), row.width() / 2);
  }
}

TEST_F(FileControlsTest, DirectoryRowsAreDrawnIndentedByLevel) {
  makeDir("a/b/sub");
  TDirectoryListBox list;
  list.SetDirectory(path("a/b"));
  // Room for every row and two more, so that nothing is scrolled out of the grabbed image.
  list.resize(400, TDirectoryListBox::ItemHeight * (list.count() + 2));
  list.show();
  // The fill of a selected row would count as drawn and hide where its content begins.
  list.clearSelection();
  const QImage image = list.viewport()->grab().toImage();

  // "sub" is the only child and so the last row; the open folder is the one above it.
  const int current = list.count() - 2;
  std::vector<int> columns;
  for (int row = 0; row < list.count(); ++row)
    columns.push_back(firstDrawnColumn(image, list.visualItemRect(list.item(row))));
  ASSERT_GE(columns[0], 0);
  // Measured from the root's row, so that a margin common to the rows drops out: row 3 must begin
  // 3 * IndentWidth further right than row 0. The child is only held to begin further right than
  // its parent.
  for (int row = 1; row <= current; ++row)
    EXPECT_EQ(columns[size_t(row)] - columns[0], row * TDirectoryListBox::IndentWidth) << row;
  EXPECT_GT(columns.back(), columns[size_t(current)]);
}

TEST_F(FileControlsTest, ListsShowOnlyWholeRows) {
  TDirectoryListBox dirs;
  TFileListBox files;
  const std::vector<std::pair<QListWidget*, int>> lists{{&dirs, TDirectoryListBox::ItemHeight},
                                                        {&files, TFileListBox::ItemHeight}};
  for (const auto& [list, rowHeight] : lists) {
    list->show();
    // 100 and 101 cannot both leave a whole number of rows by chance, so the list has to adjust
    // its viewport itself.
    for (int height : {100, 101, 117, 150}) {
      SCOPED_TRACE(height);
      list->resize(200, height);
      EXPECT_EQ(list->viewport()->height() % rowHeight, 0) << list->viewport()->height();
      // Keeps the list from passing by giving up too much: the loss stays under two rows plus two
      // frames. Were a row 16 high and the frame 1 wide, a height of 100 would need a viewport
      // above 66.
      EXPECT_GT(list->viewport()->height(), height - 2 * rowHeight - 2 * list->frameWidth());
    }
  }
}

// --- TFileListBox -----------------------------------------------------------

TEST_F(FileControlsTest, MaskMatchesWithoutRegardToCaseAndListsOnlyVisibleFiles) {
  // "sub.jpg" is a folder whose name fits the mask, and ".hidden.jpg" a file that fits it; neither
  // may be listed.
  makeFiles({"a.jpg", "B.JPG", "c.Jpg", "notes.txt", "README", ".hidden.jpg", "sub.jpg/inner.jpg"});
  ASSERT_TRUE(QFile::link(path("a.jpg"), path("link.jpg")));
  // A link to nothing is left out under every mask below, while the link to a.jpg is listed like a
  // file.
  ASSERT_TRUE(QFile::link(path("nowhere.jpg"), path("broken.jpg")));
  TFileListBox files;
  files.SetDirectory(root_.path());
  EXPECT_EQ(files.Mask(), "*.jpg");

  // "*.*" takes in README, which has no dot, so it means all files. Masks are separated by
  // semicolons with blanks around them ignored, "?" stands for one character and "[bc]" for one of
  // a set. The order of the rows does not follow the order of the masks.
  const std::vector<std::pair<QString, QStringList>> cases{
      {"*.jpg", {"a.jpg", "B.JPG", "c.Jpg", "link.jpg"}},
      {"*.JPG", {"a.jpg", "B.JPG", "c.Jpg", "link.jpg"}},
      {"*.*", {"a.jpg", "B.JPG", "c.Jpg", "link.jpg", "notes.txt", "README"}},
      {"*.txt;readme", {"notes.txt", "README"}},
      {"b.*; a.j?g", {"a.jpg", "B.JPG"}},
      {"*[bc].jpg", {"B.JPG", "c.Jpg"}},
      {"*k.jpg;*.TXT", {"link.jpg", "notes.txt"}},
      {"*.png", {}},
  };
  for (const auto& [mask, expected] : cases) {
    SCOPED_TRACE(mask.toStdString());
    files.SetMask(mask);
    EXPECT_EQ(files.Mask(), mask);
    EXPECT_EQ(itemTexts(files), expected);
  }
}

TEST_F(FileControlsTest, FileNameJoinsDirectoryAndSelectedEntryWithOneSlash) {
  makeDir("sub");
  // The root must not give "//photo.jpg", a slash at the end must not be doubled, and ".." must be
  // resolved.
  const std::vector<std::pair<QString, QString>> cases{
      {"/", "/photo.jpg"},
      {root_.path(), path("photo.jpg")},
      {root_.path() + "/", path("photo.jpg")},
      {path("sub") + "/..", path("photo.jpg")},
  };
  TFileListBox files;
  for (const auto& [directory, expected] : cases) {
    SCOPED_TRACE(directory.toStdString());
    files.SetDirectory(directory);
    // A mask that fits nothing empties the list, so the row added by hand is the only one. That
    // way the case of "/" needs no file in the real root folder.
    files.SetMask("no such file");
    EXPECT_EQ(files.FileName(), QString());
    files.addItem("photo.jpg");
    files.setCurrentRow(0);
    EXPECT_EQ(files.FileName(), expected);
  }
}

TEST_F(FileControlsTest, FileEditShowsSelectedNameOrMask) {
  makeFiles({"a.jpg", "b.jpg", "c.txt"});
  TFileListBox files;
  files.SetDirectory(root_.path());
  QLineEdit edit;
  files.SetFileEdit(&edit);
  EXPECT_EQ(edit.text(), "*.jpg");

  files.setCurrentRow(1);
  EXPECT_EQ(edit.text(), "b.jpg");
  EXPECT_EQ(edit.selectedText(), "b.jpg");

  // The name is selected, so typing replaces it. The text does not flow back: the list keeps its
  // selected file and its mask.
  QTest::keyClicks(&edit, "typed");
  EXPECT_EQ(edit.text(), "typed");
  EXPECT_EQ(files.FileName(), path("b.jpg"));
  EXPECT_EQ(files.Mask(), "*.jpg");

  // Setting a mask lists again and drops the selection, so the edit goes back from a name to the
  // mask.
  for (const QString mask : {"*.txt", "*.*"}) {
    files.SetMask(mask);
    EXPECT_EQ(edit.text(), mask);
    EXPECT_EQ(edit.selectedText(), mask);
  }
}

TEST_F(FileControlsTest, ClickIsRaisedByUserSelectionButNotByRelisting) {
  makeFiles({"a.jpg", "b.jpg", "c.jpg"});
  TFileListBox files;
  files.SetDirectory(root_.path());
  files.resize(200, 200);
  files.show();
  QSignalSpy clicks(&files, &TFileListBox::Click);

  QTest::mouseClick(files.viewport(), Qt::LeftButton, {}, centerOf(files, 0));
  EXPECT_EQ(clicks.count(), 1);
  EXPECT_EQ(files.FileName(), path("a.jpg"));
  // A second click on the row already selected raises Click again, so the signal cannot hang on a
  // change of selection alone.
  QTest::mouseClick(files.viewport(), Qt::LeftButton, {}, centerOf(files, 0));
  EXPECT_EQ(clicks.count(), 2);
  QTest::keyClick(&files, Qt::Key_Down);
  EXPECT_EQ(clicks.count(), 3);
  EXPECT_EQ(files.FileName(), path("b.jpg"));

  // Rows chosen from code raise nothing, and neither does listing again. "*.JPG" fits the same
  // three files, yet the selection is lost; the count stays at 3 to the end.
  files.setCurrentRow(2);
  files.SetMask("*.JPG");
  EXPECT_TRUE(files.selectedItems().isEmpty());
  EXPECT_EQ(files.FileName(), QString());
  files.setCurrentRow(1);
  files.SetDirectory(root_.path());
  EXPECT_TRUE(files.selectedItems().isEmpty());
  EXPECT_EQ(clicks.count(), 3);
}

// What a name stands for decides the list it goes in, with links followed:
// a FIFO or a device is in neither, as opening one would block or never end.
TEST_F(FileControlsTest, EachListHoldsOnlyItsOwnKindWithLinksFollowed) {
  makeFile("photo.jpg");
  makeDir("album.jpg");
  ASSERT_EQ(::mkfifo(bytes("pipe.jpg").constData(), 0644), 0);
  const std::pair<const char*, QString> links[] = {
      {"to-photo.jpg", path("photo.jpg")}, {"to-album.jpg", path("album.jpg")},
      {"to-pipe.jpg", path("pipe.jpg")},   {"to-device.jpg", "/dev/null"},
      {"to-nowhere.jpg", path("nowhere")},
  };
  for (const auto& [link, target] : links) ASSERT_TRUE(QFile::link(target, path(link))) << link;
  TDirectoryListBox dirs;
  TFileListBox files;
  // With every name admitted, only the kind of file can keep an entry out of the list.
  files.SetMask("*.*");
  dirs.SetFileList(&files);
  dirs.SetDirectory(root_.path());

  EXPECT_EQ(itemTexts(files), (QStringList{"photo.jpg", "to-photo.jpg"}));
  EXPECT_EQ(subfolderTexts(dirs), (QStringList{"album.jpg", "to-album.jpg"}));
}

// Latin-1 names from old archives and cameras: shown with U+FFFD for the
// bytes that are not UTF-8, and reached by their own bytes.
TEST_F(FileControlsTest, NamesThatAreNotUtf8AreListedAndKeepTheirBytes) {
  // Made with mkdir on raw bytes, since a QString cannot carry \xE9 or \xE0 on their own through
  // to the file system.
  ASSERT_EQ(::mkdir(bytes("d\xE9j\xE0").constData(), 0755), 0);
  for (const char* name : {"caf\xE9.jpg", "caf\xE8.jpg", "plain.jpg"})
    makeFileNamed(QByteArray("d\xE9j\xE0/") + name);
  TDirectoryListBox dirs;
  TFileListBox files;
  dirs.SetFileList(&files);
  dirs.SetDirectory(root_.path());

  ASSERT_EQ(subfolderTexts(dirs), QStringList{QStringLiteral("d\uFFFDj\uFFFD")});
  // The only subfolder is the last row; it is opened by key, so the path has to come from the
  // row's bytes and not from its text.
  dirs.setCurrentRow(dirs.count() - 1);
  QTest::keyClick(&dirs, Qt::Key_Return);
  EXPECT_EQ(dirs.DirectoryPath(), bytes("d\xE9j\xE0"));
  EXPECT_EQ(dirs.currentItem()->data(TDirectoryListBox::PathRole).toByteArray(),
            bytes("d\xE9j\xE0"));
  EXPECT_TRUE(isWorkingDirectory(bytes("d\xE9j\xE0")));
  EXPECT_EQ(files.DirectoryPath(), bytes("d\xE9j\xE0"));

  const QString shown = QStringLiteral("caf\uFFFD.jpg");
  // Both names read the same on screen. The bytes under NameRole keep them apart and put \xE8
  // before \xE9, though the files were made the other way round.
  EXPECT_EQ(itemTexts(files), (QStringList{shown, shown, "plain.jpg"}));
  EXPECT_EQ(itemBytes(files, TFileListBox::NameRole),
            (QByteArrayList{"caf\xE8.jpg", "caf\xE9.jpg", "plain.jpg"}));
  for (int row : {0, 1}) {
    files.setCurrentRow(row);
    // FilePath() gives the bytes that reach the file; FileName() gives text for display, in which
    // the lost bytes are U+FFFD and which names no file here.
    EXPECT_EQ(files.FilePath(),
              bytes("d\xE9j\xE0/") + itemBytes(files, TFileListBox::NameRole)[row]);
    EXPECT_EQ(files.FileName(), dirs.Directory() + '/' + shown);
  }
}

// --- TFilterComboBox --------------------------------------------------------

TEST_F(FileControlsTest, FilterEntriesSwitchTheFileListMask) {
  makeFiles({"a.jpg", "B.JPG", "README", "notes.txt"});
  TFileListBox files;
  files.SetDirectory(root_.path());
  // A mask unlike any in the filter, so the check after linking shows that the filter's mask
  // replaces the list's own.
  files.SetMask("*.txt");
  TFilterComboBox filter;
  // Pairs of label and mask, divided by bars. Only the labels are shown, and the first pair is
  // current from the start.
  filter.SetFilter("jpg|*.jpg|All files (*.*)|*.*");
  EXPECT_EQ(itemTexts(filter), (QStringList{"jpg", "All files (*.*)"}));
  EXPECT_EQ(filter.Mask(), "*.jpg");

  filter.SetFileList(&files);
  EXPECT_EQ(files.Mask(), "*.jpg");
  EXPECT_EQ(itemTexts(files), (QStringList{"a.jpg", "B.JPG"}));

  QTest::keyClick(&filter, Qt::Key_Down);
  EXPECT_EQ(filter.Mask(), "*.*");
  EXPECT_EQ(itemTexts(files), (QStringList{"a.jpg", "B.JPG", "notes.txt", "README"}));
  QTest::keyClick(&filter, Qt::Key_Up);
  EXPECT_EQ(files.Mask(), "*.jpg");
  EXPECT_EQ(itemTexts(files), (QStringList{"a.jpg", "B.JPG"}));
}

// Listing the start folder once: a list already in the folder and mask it is
// linked to is not listed again, and a listing adds its rows in one step.
TEST_F(FileControlsTest, LinkingListsThatAgreeListsNothingAgainAndRowsComeInOneStep) {
  makeFiles({"a.jpg", "b.jpg", "c.jpg", "notes.txt"});
  // Set before the controls are constructed, as both lists begin in the working directory. The
  // filter's first mask is also the file list's default, so linking finds nothing to change.
  ASSERT_TRUE(QDir::setCurrent(root_.path()));
  TDirectoryListBox dirs;
  TFileListBox files;
  TFilterComboBox filter;
  filter.SetFilter("jpg|*.jpg|All files (*.*)|*.*");
  // Attached after the list was constructed, so its first listing is not in the count.
  QSignalSpy insertions(files.model(), &QAbstractItemModel::rowsInserted);

  dirs.SetFileList(&files);
  filter.SetFileList(&files);
  EXPECT_EQ(insertions.count(), 0);
  EXPECT_EQ(itemTexts(files), (QStringList{"a.jpg", "b.jpg", "c.jpg"}));

  filter.setCurrentIndex(1);
  // Four rows but one rowsInserted signal; a row added at a time would give four.
  EXPECT_EQ(insertions.count(), 1);
  EXPECT_EQ(itemTexts(files).size(), 4);
  dirs.SetDirectory(root_.path());
  EXPECT_EQ(insertions.count(), 2) << "opening a folder lists it, even the one shown";
}

// Every row is as wide as the widest, whichever row that is; a list of short
// names needs no horizontal scrolling.
TEST_F(FileControlsTest, RowsAreAsWideAsTheWidestName) {
  const QString longName = QStringLiteral("a") + QString(60, u'w') + QStringLiteral(".jpg");
  makeFiles({longName, "b.jpg", "c.jpg", "short/d.jpg"});
  TFileListBox files;
  // Far narrower than sixty letters "w", so the long name must overflow.
  files.resize(139, 227);
  files.show();
  files.SetDirectory(root_.path());
  // Lays the rows out now and not at a later event; the row rectangles and the scroll bar's range
  // read below depend on it.
  files.doItemsLayout();
  const int needed = files.fontMetrics().horizontalAdvance(longName);
  for (int row = 0; row < files.count(); ++row)
    EXPECT_GE(files.visualItemRect(files.item(row)).width(), needed) << row;
  EXPECT_GT(files.horizontalScrollBar()->maximum(), 0);

  // The width must shrink again too: one left over from the long name would keep the scroll bar in
  // use.
  files.SetDirectory(path("short"));
  files.doItemsLayout();
  EXPECT_EQ(files.horizontalScrollBar()->maximum(), 0);
}

// The application's cursor: its shape, or -1 for none of its own.
int applicationCursor() {
  const QCursor* cursor = QApplication::overrideCursor();
  return cursor ? int(cursor->shape()) : -1;
}

// Adds the application's cursor to `seen` whenever `model` gets rows.
void recordCursorWhenRowsArrive(QAbstractItemModel* model, QObject* context, QList<int>& seen) {
  QObject::connect(model, &QAbstractItemModel::rowsInserted, context,
                   [&seen] { seen << applicationCursor(); });
}

TEST_F(FileControlsTest, ListingShowsTheWaitCursorAndGivesItBack) {
  makeFiles({"a.jpg", "sub/b.jpg"});
  TDirectoryListBox dirs;
  TFileListBox files;
  dirs.SetFileList(&files);
  QList<int> seen;
  recordCursorWhenRowsArrive(dirs.model(), &dirs, seen);
  recordCursorWhenRowsArrive(files.model(), &files, seen);

  dirs.SetDirectory(root_.path());
  files.SetMask("*.*");
  // Opening the folder fills both lists and the new mask fills the file list again: three
  // arrivals, all under the wait cursor.
  EXPECT_EQ(seen, (QList<int>{Qt::WaitCursor, Qt::WaitCursor, Qt::WaitCursor}));
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  // A listing that ends in an exception must give the cursor back as well.
  EXPECT_THROW(dirs.SetDirectory(path("missing")), std::runtime_error);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// --- TImage -----------------------------------------------------------------

// A picture class that records the application's cursor while it loads, and
// fails for a file named bad.probe as a damaged file does.
class CursorProbe : public TGraphic {
 public:
  // Static because the registered factory makes the pictures, and the test holds no pointer to
  // them.
  static QList<int>& Seen() {
    static QList<int> seen;
    return seen;
  }

  void LoadFromFile(const QByteArray& path, QSize) override {
    // Recorded before the throw, so that the failing load leaves an entry too. The path is never
    // opened, so neither name needs a file behind it.
    Seen() << applicationCursor();
    if (path.endsWith("bad.probe")) throw std::runtime_error("damaged");
    SetPicture(1, 1, QImage(1, 1, QImage::Format_RGB32));
  }
};

TEST(PictureViewTest, DecodingShowsTheWaitCursorAndGivesItBack) {
  TPicture::RegisterFileFormat("probe", "Cursor probe",
                               [] { return std::make_unique<CursorProbe>(); });
  // The list outlives the test, so a repeated run in the same process would find the old entries.
  CursorProbe::Seen().clear();
  TImage view;

  view.LoadFromFile("good.probe");
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_THROW(view.LoadFromFile("bad.probe"), std::runtime_error);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(CursorProbe::Seen(), (QList<int>{Qt::WaitCursor, Qt::WaitCursor}));
  EXPECT_EQ(view.Picture().Width(), 1) << "the failed load keeps the previous picture";
}

// --- TDriveComboBox ---------------------------------------------------------

class DriveTest : public FileControlsTest {
 protected:
  // Writes lines in the form of the system's mount table: device, mount point, type, options and
  // two numbers.
  QString writeMountTable(const QStringList& lines) const {
    return makeFile("mounts", lines.join('\n').toUtf8() + '\n');
  }

  // The names "a" and "ab" overlap on purpose, to catch a comparison by bare text. Both folders
  // must exist before this is called, as a mount point that is missing is not listed.
  void loadTwoDrives(TDriveComboBox& drives) const {
    drives.LoadMounts(writeMountTable({
        "/dev/wmtest-root / ext4 rw 0 0",
        "/dev/wmtest-a " + path("a") + " ext4 rw 0 0",
        "/dev/wmtest-ab " + path("ab") + " ext4 rw 0 0",
    }));
  }
};

TEST_F(DriveTest, MountTableKeepsRealFileSystemsSortedByMountPoint) {
  for (const char* dir : {"drive one", "two", "fuse", "ram", "cg", "ov"}) makeDir(dir);
  TDriveComboBox drives;
  // Left out are the proc, tmpfs, cgroup2 and overlay entries, and the one whose folder is
  // missing. Two lines name "two", and the later one, the network mount, counts.
  drives.LoadMounts(writeMountTable({
      "/dev/wmtest-root / ext4 rw 0 0",
      "proc /proc proc rw 0 0",
      "/dev/wmtest-shm " + path("ram") + " tmpfs rw 0 0",
      "/dev/wmtest-old " + path("two") + " ext4 rw 0 0",
      "/dev/wmtest-usb " + path("drive\\040one") + " vfat rw 0 0",
      "server:/export " + path("two") + " nfs4 rw 0 0",
      "me@host:/srv " + path("fuse") + " fuse.sshfs rw 0 0",
      "/dev/wmtest-gone " + path("missing") + " ext4 rw 0 0",
      "cgroup2 " + path("cg") + " cgroup2 rw 0 0",
      "overlay " + path("ov") + " overlay rw 0 0",
  }));

  // The blank written as \040 in the table is shown as a blank. The label is the last part of the
  // source: "server:/export" gives "export", "me@host:/srv" gives "srv".
  EXPECT_EQ(itemTexts(drives), (QStringList{
                                   "/  [wmtest-root]",
                                   path("drive one") + "  [wmtest-usb]",
                                   path("fuse") + "  [srv]",
                                   path("two") + "  [export]",
                               }));
}

TEST_F(DriveTest, DriveOfDirectoryIsLongestMountPointOnPathBoundary) {
  for (const char* dir : {"a/x", "ab/y", "abc"}) makeDir(dir);
  TDirectoryListBox dirs;
  TDriveComboBox drives;
  loadTwoDrives(drives);
  drives.SetDirList(&dirs);

  // "abc" begins with the text of both "a" and "ab" but lies under neither, so it belongs to "/".
  // "ab/y" belongs to "ab" and not to the shorter "a".
  const std::vector<std::pair<QString, QString>> cases{
      {path("a/x"), path("a")}, {path("a"), path("a")}, {path("ab/y"), path("ab")},
      {path("abc"), "/"},       {root_.path(), "/"},
  };
  for (const auto& [directory, drive] : cases) {
    SCOPED_TRACE(directory.toStdString());
    dirs.SetDirectory(directory);
    EXPECT_EQ(drives.Drive(), drive);
    // The drive box follows the folder and must not in turn send the directory list to the drive's
    // mount point.
    EXPECT_EQ(dirs.Directory(), directory);
  }
}

TEST_F(DriveTest, SwitchingDrivesRestoresEachDrivesDirectory) {
  for (const char* dir : {"a/sub1", "ab/sub2"}) makeDir(dir);
  TDirectoryListBox dirs;
  // Opened before the two are linked, so linking has to take over both the drive and its folder.
  dirs.SetDirectory(path("a/sub1"));
  TDriveComboBox drives;
  loadTwoDrives(drives);
  drives.SetDirList(&dirs);
  EXPECT_EQ(drives.Drive(), path("a"));

  QTest::keyClick(&drives, Qt::Key_Down);
  EXPECT_EQ(drives.Drive(), path("ab"));
  // A drive not visited before opens at its mount point. The move to sub2 that follows goes
  // through the directory list, and the drive box must remember it all the same.
  EXPECT_EQ(dirs.Directory(), path("ab"));
  dirs.SetDirectory(path("ab/sub2"));

  QTest::keyClick(&drives, Qt::Key_Up);
  EXPECT_EQ(dirs.Directory(), path("a/sub1"));
  EXPECT_EQ(QDir::currentPath(), canonical(path("a/sub1")));
  drives.SetDrive(path("ab"));
  EXPECT_EQ(dirs.Directory(), path("ab/sub2"));
  EXPECT_EQ(drives.Drive(), path("ab"));
}

TEST_F(DriveTest, EachDriveRemembersADirectoryWhoseNameIsNotUtf8) {
  makeDir("ab");
  ASSERT_EQ(::mkdir(bytes("a").constData(), 0755), 0);
  ASSERT_EQ(::mkdir(bytes("a/sub\xE9").constData(), 0755), 0);
  TDirectoryListBox dirs;
  TDriveComboBox drives;
  loadTwoDrives(drives);
  drives.SetDirList(&dirs);
  dirs.SetDirectoryPath(bytes("a/sub\xE9"));
  EXPECT_EQ(drives.Drive(), path("a"));

  drives.SetDrive(path("ab"));
  drives.SetDrive(path("a"));
  // The remembered folder has to be kept as bytes: its text with U+FFFD would name a folder that
  // does not exist.
  EXPECT_EQ(dirs.DirectoryPath(), bytes("a/sub\xE9"));
  EXPECT_TRUE(isWorkingDirectory(bytes("a/sub\xE9")));
}

TEST_F(DriveTest, VanishedDirectoryFallsBackToMountPoint) {
  for (const char* dir : {"a/sub1", "ab/sub2"}) makeDir(dir);
  TDirectoryListBox dirs;
  TDriveComboBox drives;
  loadTwoDrives(drives);
  drives.SetDirList(&dirs);
  dirs.SetDirectory(path("ab/sub2"));
  drives.SetDrive(path("a"));
  // Removed while the other drive is open, so only the drive box still remembers it.
  ASSERT_TRUE(QDir(path("ab")).rmdir("sub2"));

  drives.SetDrive(path("ab"));
  EXPECT_EQ(dirs.Directory(), path("ab"));
  // SetDrive accepts a listed mount point, not a folder below one; the refusal leaves the current
  // drive as it was.
  EXPECT_THROW(drives.SetDrive(path("ab/sub2")), std::runtime_error);
  EXPECT_EQ(drives.Drive(), path("ab"));
}

}  // namespace
