// Selecting a file, and the embed and decode commands, as the user meets them.
#include <sys/stat.h>

#include <QLineEdit>
#include <filesystem>

#include "WindowFixture.h"

namespace fs = std::filesystem;

namespace {

QByteArray Path(const TempDir& dir, const char* name) {
  return QByteArray::fromStdString(dir / name);
}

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

class CommandsTest : public WindowTest {
 protected:
  // What selecting the accepted picture left behind.
  void ExpectAccepted(const char* name, const QString& caption) {
    EXPECT_EQ(Caption(), caption);
    EXPECT_EQ(Form().SelectedPath, Path(dir, name));
    EXPECT_TRUE(Find<QPushButton>("Btn_Embbed")->isEnabled());
    EXPECT_TRUE(Find<QPushButton>("Btn_Decode")->isEnabled());
  }
};

// A picture whose name a run cut off had exchanged with its new file, just
// after another program saved over it: that save stood under the hidden name
// that carries the new file's number. An Embbed in the folder brings it
// back in sight, and its box says under which name.
TEST_F(CommandsTest, EmbbedTellsOfASaveItBroughtBackInSight) {
  WriteFile(dir / "beach.jpg", EncodeJpeg(64, 48));
  WriteFile(dir / "photo.jpg", EncodeJpeg(32, 24));
  const std::string save = EncodeJpeg(40, 30);
  struct stat cut {};
  ASSERT_EQ(::stat((dir / "photo.jpg").c_str(), &cut), 0);
  char hidden[64];
  std::snprintf(hidden, sizeof hidden, ".~tmppig.1.%llx.Ab12Cd",
                static_cast<unsigned long long>(cut.st_ino));
  WriteFile(dir / hidden, save);

  Select("beach.jpg");
  dialogs.answer = "hello";
  Press("Btn_Embbed");
  EXPECT_EQ(dialogs.messages,
            QStringList{"Embbed OK\nphoto (kept 1).jpg: another program's version, which a run "
                        "cut off had hidden, is kept here"});
  EXPECT_FALSE(fs::exists(dir / hidden));
  EXPECT_EQ(ReadFile(dir / "photo (kept 1).jpg"), save);
  EXPECT_EQ(CommentOf(dir / "beach.jpg"), "hello");
}

TEST_F(CommandsTest, OneEmbeddingFromSelectionToDecode) {
  const std::string beach = EncodeJpeg(640, 480);
  WriteFile(dir / "beach.jpg", beach);

  Select("beach.jpg");
  ExpectAccepted("beach.jpg", "beach.jpg (640 x 480)");
  EXPECT_EQ(Find<TImage>("Image1")->Picture().Image().size(), QSize(149, 210));

  dialogs.answer = "hello";
  Press("Btn_Embbed");
  EXPECT_EQ(dialogs.caption, "Input Data");
  EXPECT_EQ(dialogs.prompt, "Please Input Data: ");
  EXPECT_EQ(dialogs.offered, "zentok");
  EXPECT_EQ(dialogs.messages, QStringList{"Embbed OK"});
  EXPECT_EQ(dialogs.titles, QStringList{ProgramTitle()});
  EXPECT_EQ(CommentOf(dir / "beach.jpg"), "hello");

  Press("Btn_Decode");
  EXPECT_EQ(dialogs.messages, (QStringList{"Embbed OK", "hello"}));
  EXPECT_TRUE(dialogs.errors.isEmpty());
}

// Keyboard users press a focused button with Return or the keypad's Enter,
// as on Windows, or with Space.
TEST_F(CommandsTest, EnterAndSpacePressTheFocusedButton) {
  WriteFile(dir / "beach.jpg", EncodeJpeg(16, 16));
  Select("beach.jpg");
  Form().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&Form()));
  const struct {
    const char* button;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    const char* comment;  // what the file holds after
  } cases[] = {
      {"Btn_Embbed", Qt::Key_Return, Qt::NoModifier, "by Return"},
      {"Btn_Decode", Qt::Key_Return, Qt::NoModifier, "by Return"},
      {"Btn_Embbed", Qt::Key_Enter, Qt::KeypadModifier, "by Enter"},
      {"Btn_Decode", Qt::Key_Enter, Qt::KeypadModifier, "by Enter"},
      {"Btn_Embbed", Qt::Key_Space, Qt::NoModifier, "by Space"},
  };
  QStringList expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    SCOPED_TRACE(c.comment);
    auto* button = Find<QPushButton>(c.button);
    button->setFocus();
    ASSERT_TRUE(button->hasFocus());
    dialogs.answer = c.comment;
    QTest::keyClick(button, c.key, c.modifiers);
    expected << (std::string(c.button) == "Btn_Embbed" ? QString("Embbed OK") : c.comment);
    EXPECT_EQ(dialogs.messages, expected);
    EXPECT_EQ(CommentOf(dir / "beach.jpg"), c.comment);
  }
}

TEST_F(CommandsTest, CancelChangesNothing) {
  WriteFile(dir / "beach.jpg", EncodeJpeg(16, 16));
  SetComment(dir / "beach.jpg", "kept");
  const std::string before = ReadFile(dir / "beach.jpg");
  Select("beach.jpg");
  dialogs.answer.reset();
  Press("Btn_Embbed");
  EXPECT_TRUE(dialogs.messages.isEmpty());
  EXPECT_EQ(ReadFile(dir / "beach.jpg"), before);
}

TEST_F(CommandsTest, EmptyTextRemovesTheCommentAndDecodeSaysNoData) {
  WriteFile(dir / "beach.jpg", EncodeJpeg(16, 16));
  SetComment(dir / "beach.jpg", "old");
  Select("beach.jpg");
  dialogs.answer = "";
  Press("Btn_Embbed");
  Press("Btn_Decode");
  EXPECT_EQ(dialogs.messages, (QStringList{"Embbed OK", "No Data"}));
  EXPECT_EQ(CommentOf(dir / "beach.jpg"), "");
}

TEST_F(CommandsTest, TextRoundTripsAsUtf8AndOlderCommentsReadAsWindows1252) {
  WriteFile(dir / "beach.jpg", EncodeJpeg(16, 16));
  WriteFile(dir / "old.jpg", EncodeJpeg(16, 16));
  SetComment(dir / "old.jpg", "caf\xE9 \x80 \x93ok\x94");
  const QString typed = QString::fromUtf8("Été à Zürich ✓ 日本");

  Select("beach.jpg");
  dialogs.answer = typed;
  Press("Btn_Embbed");
  EXPECT_EQ(CommentOf(dir / "beach.jpg"), typed.toUtf8().toStdString());
  Press("Btn_Decode");
  Select("old.jpg");
  Press("Btn_Decode");
  EXPECT_EQ(dialogs.messages, (QStringList{"Embbed OK", typed, QString::fromUtf8("café € “ok”")}));
}

TEST_F(CommandsTest, CommentIsShownUpToAZeroByteAndAsPlainText) {
  WriteFile(dir / "<i>x&amp;.jpg", EncodeJpeg(8, 8));
  SetComment(dir / "<i>x&amp;.jpg", std::string("<img src=a>\0hidden", 18));
  Select("<i>x&amp;.jpg");
  Press("Btn_Decode");
  EXPECT_EQ(dialogs.messages, QStringList{"<img src=a>"});
  EXPECT_EQ(Caption(), "<i>x&amp;.jpg (8 x 8)");
  EXPECT_EQ(Find<QLabel>("Label1")->textFormat(), Qt::PlainText);
}

// Latin-1 names, as old archives and cameras have them: two files whose
// names differ only in a byte that is not UTF-8 look alike in the list, and
// each command still reaches the one the user picked, by its own bytes.
TEST_F(CommandsTest, NamesThatAreNotUtf8AreOpenedSelectedEmbeddedAndDecoded) {
  const std::string folder = dir / "d\xE9j\xE0";
  fs::create_directory(folder);
  WriteFile(folder + "/caf\xE9.jpg", EncodeJpeg(40, 30));
  WriteFile(folder + "/caf\xE8.jpg", EncodeJpeg(20, 10));
  auto* folders = Find<TDirectoryListBox>("DirectoryListBox1");
  QListWidgetItem* entry = folders->item(folders->count() - 1);
  ASSERT_EQ(entry->text(), QStringLiteral("d\uFFFDj\uFFFD"));
  const QPoint at = folders->visualItemRect(entry).center();
  QTest::mouseClick(folders->viewport(), Qt::LeftButton, {}, at);
  QTest::mouseDClick(folders->viewport(), Qt::LeftButton, {}, at);
  EXPECT_EQ(fs::current_path(), fs::path(folder));

  SelectNamed("caf\xE8.jpg");
  EXPECT_EQ(Caption(), QStringLiteral("caf\uFFFD.jpg (20 x 10)"));
  EXPECT_EQ(Form().SelectedPath, QByteArray::fromStdString(folder + "/caf\xE8.jpg"));
  dialogs.answer = "hello";
  Press("Btn_Embbed");
  Press("Btn_Decode");

  EXPECT_EQ(dialogs.messages, (QStringList{"Embbed OK", "hello"}));
  EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
  EXPECT_EQ(CommentOf(folder + "/caf\xE8.jpg"), "hello");
  EXPECT_EQ(CommentOf(folder + "/caf\xE9.jpg"), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

TEST_F(CommandsTest, ExtensionTestDecidesWhatASelectionAccepts) {
  WriteFile(dir / "PHOTO.JPG", EncodeJpeg(20, 10));
  WriteFile(dir / "photo.jpeg", EncodeJpeg(30, 10));
  Find<QComboBox>("FilterComboBox1")->setCurrentIndex(1);

  Select("photo.jpeg");
  EXPECT_TRUE(Caption().isEmpty()) << "photo.jpeg is ignored";
  EXPECT_FALSE(Find<QPushButton>("Btn_Embbed")->isEnabled());
  Select("PHOTO.JPG");
  ExpectAccepted("PHOTO.JPG", "PHOTO.JPG (20 x 10)");
  EXPECT_TRUE(dialogs.errors.isEmpty());
}

// A selection the loader fails on changes nothing: both commands still act on
// the picture accepted before.
TEST_F(CommandsTest, FailedSelectionLeavesTheEarlierPicture) {
  WriteFile(dir / "beach.jpg", EncodeJpeg(64, 48));
  WriteFile(dir / "photo.jpgx", EncodeJpeg(8, 8));
  WriteFile(dir / "broken.jpg", "not a picture at all");
  WriteFile(dir / "notes.txt", "text");
  Find<QComboBox>("FilterComboBox1")->setCurrentIndex(1);
  Select("beach.jpg");
  const QImage preview = Find<TImage>("Image1")->Picture().Image();

  Select("photo.jpgx");
  Select("broken.jpg");
  Select("notes.txt");
  ASSERT_EQ(dialogs.errors.size(), 2);
  EXPECT_EQ(dialogs.errors[0], "Unknown picture file extension (.jpgx)");
  EXPECT_TRUE(dialogs.errors[1].startsWith("JPEG error #")) << dialogs.errors[1].toStdString();
  EXPECT_TRUE(dialogs.errors[1].endsWith(".")) << "the failure box adds a full stop";
  ExpectAccepted("beach.jpg", "beach.jpg (64 x 48)");
  EXPECT_EQ(Find<TImage>("Image1")->Picture().Image(), preview);

  dialogs.answer = "still beach";
  Press("Btn_Embbed");
  EXPECT_EQ(CommentOf(dir / "beach.jpg"), "still beach");
}

TEST_F(CommandsTest, FailedEmbedShowsItsErrorAndLeavesTheFile) {
  const std::string beach = EncodeJpeg(32, 32);
  WriteFile(dir / "beach.jpg", beach);
  WriteFile(dir / "cut.jpg", beach);
  dialogs.answer = "hello";

  Select("cut.jpg");
  const std::string cut = beach.substr(0, 22);  // ends inside a segment header
  WriteFile(dir / "cut.jpg", cut);
  Press("Btn_Embbed");
  Select("beach.jpg");
  fs::remove(dir / "beach.jpg");
  Press("Btn_Embbed");

  EXPECT_EQ(dialogs.errors, (QStringList{"Read beyond end of file.", "File not found."}));
  EXPECT_TRUE(dialogs.messages.isEmpty()) << "no Embbed OK after a failure";
  EXPECT_EQ(ReadFile(dir / "cut.jpg"), cut);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

// What the command line names ("Open with" in a file manager): a file is
// clicked in its folder's list, a folder is opened; what cannot be opened is
// shown in the error box, and the window stays in the folder it started in.
TEST_F(CommandsTest, PathNamedAtStartIsOpenedAsTheUserWould) {
  fs::create_directories(dir / "trip/sub");
  fs::create_directory(dir / "links");
  WriteFile(dir / "trip/beach.jpg", EncodeJpeg(64, 48));
  WriteFile(dir / "trip/PHOTO.JPG", EncodeJpeg(8, 6));
  WriteFile(dir / "trip/caf\xE9.jpg", EncodeJpeg(20, 10));
  WriteFile(dir / "trip/photo.jpgx", EncodeJpeg(8, 8));
  WriteFile(dir / "trip/notes.txt", "x");
  WriteFile(dir / "trip/.hidden.jpg", EncodeJpeg(8, 8));
  ASSERT_EQ(::mkfifo((dir / "trip/pipe.jpg").c_str(), 0600), 0);
  fs::create_symlink(dir / "trip/beach.jpg", dir / "links/beach.jpg");
  WriteFile(dir / "trip/photo.jpeg", EncodeJpeg(8, 8));
  WriteFile(dir / "trip/two words.jpg", EncodeJpeg(12, 6));
  // Through the link, ".." leads to trip; taken as text, to the start folder,
  // which holds a picture of the same name.
  fs::create_symlink(dir / "trip/sub", dir / "lnk");
  WriteFile(dir / "beach.jpg", EncodeJpeg(10, 10));
  const std::string url = "file://" + dir.Path();

  const struct {
    std::string path;    // as given, relative to the start folder or not
    const char* folder;  // where the window is then, relative to the start folder
    QString caption;
    QString edit;   // the file list's edit: the entry selected, or the mask
    QString error;  // a part of the error shown; empty for none
  } cases[] = {
      {"trip/beach.jpg", "trip", "beach.jpg (64 x 48)", "beach.jpg", ""},
      {"./trip/sub/../PHOTO.JPG", "trip", "PHOTO.JPG (8 x 6)", "PHOTO.JPG", ""},
      {"trip/caf\xE9.jpg", "trip", QStringLiteral("caf\uFFFD.jpg (20 x 10)"),
       QStringLiteral("caf\uFFFD.jpg"), ""},
      {"links/beach.jpg", "links", "beach.jpg (64 x 48)", "beach.jpg", ""},
      {"trip/sub/", "trip/sub", "", "*.jpg", ""},
      {"lnk/../beach.jpg", "trip", "beach.jpg (64 x 48)", "beach.jpg", ""},
      {url + "/trip/two%20words.jpg", "trip", "two words.jpg (12 x 6)", "two words.jpg", ""},
      {"file://localhost" + dir.Path() + "/trip/caf%E9.jpg", "trip",
       QStringLiteral("caf\uFFFD.jpg (20 x 10)"), QStringLiteral("caf\uFFFD.jpg"), ""},
      {url + "/trip/", "trip", "", "*.jpg", ""},
      {"file:" + dir.Path() + "/trip/beach.jpg", "trip", "beach.jpg (64 x 48)", "beach.jpg", ""},
      {"file://elsewhere/trip/beach.jpg", "", "", "*.jpg", "\": not a local file"},
      // The extension test refuses these before anything moves.
      {"trip/notes.txt", "", "", "*.jpg", "trip/notes.txt\": only files named *.jpg are opened"},
      {"trip/photo.jpeg", "", "", "*.jpg", "trip/photo.jpeg\": only files named *.jpg are opened"},
      // Listed with all files, then clicked: the loader refuses it, as for a click.
      {"trip/photo.jpgx", "trip", "", "photo.jpgx", "Unknown picture file extension (.jpgx)"},
      {"cases/../trip/beach.jpg", "", "", "*.jpg",
       "cases/../trip/beach.jpg\": No such file or directory"},
      {"trip/missing.jpg", "", "", "*.jpg", "trip/missing.jpg\": No such file or directory"},
      {"trip/pipe.jpg", "", "", "*.jpg", "trip/pipe.jpg\": Not a regular file"},
      {"trip/.hidden.jpg", "", "", "*.jpg", "trip/.hidden.jpg\": hidden files are not listed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    form.reset();
    dialogs.errors.clear();
    fs::current_path(dir.Path());
    Form().OpenPath(QByteArray::fromStdString(c.path));
    Settle();

    const std::string folder = *c.folder ? dir / c.folder : dir.Path();
    EXPECT_EQ(Find<TDirectoryListBox>("DirectoryListBox1")->DirectoryPath(),
              QByteArray::fromStdString(folder));
    EXPECT_EQ(fs::current_path(), fs::path(folder));
    EXPECT_EQ(Caption(), c.caption);
    EXPECT_EQ(Find<QLineEdit>("FileEdit")->text(), c.edit);
    EXPECT_EQ(Find<QPushButton>("Btn_Embbed")->isEnabled(), !c.caption.isEmpty());
    if (c.error.isEmpty()) {
      EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
    } else {
      ASSERT_EQ(dialogs.errors.size(), 1);
      EXPECT_TRUE(dialogs.errors[0].contains(c.error)) << dialogs.errors[0].toStdString();
    }
  }
}

// The file named at start is the one the commands act on, not a namesake in
// the start folder.
TEST_F(CommandsTest, CommandsActOnTheFileNamedAtStart) {
  const std::string beach = EncodeJpeg(32, 24);
  fs::create_directory(dir / "trip");
  WriteFile(dir / "beach.jpg", beach);
  WriteFile(dir / "trip/beach.jpg", beach);

  Form().OpenPath(QByteArray::fromStdString(dir / "trip/beach.jpg"));
  Settle();
  dialogs.answer = "hello";
  Press("Btn_Embbed");
  Press("Btn_Decode");

  ExpectAccepted("trip/beach.jpg", "beach.jpg (32 x 24)");
  EXPECT_EQ(dialogs.messages, (QStringList{"Embbed OK", "hello"}));
  EXPECT_EQ(CommentOf(dir / "trip/beach.jpg"), "hello");
  EXPECT_EQ(ReadFile(dir / "beach.jpg"), beach);
}

}  // namespace
