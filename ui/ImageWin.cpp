#include "ImageWin.h"

#include <sys/stat.h>

#include <QGuiApplication>
#include <QIcon>
#include <QPushButton>
#include <cerrno>
#include <stdexcept>

#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/FilePaths.h"
#include "platform/TextEncoding.h"
#include "ui_ImageWin.h"

namespace {

const QString kFilter = QStringLiteral("jpg|*.jpg|All files (*.*)|*.*");
const QString kAllFilesMask = QStringLiteral("*.*");
// The name of the desktop entry and of the icon the package installs.
const QString kDesktopName = QStringLiteral("watermarking");
const QString kJpegExtension = QStringLiteral(".JPG");
constexpr int kTestExtensionLength = 4;

// The name's extension from its last dot, upper-cased and cut to four
// characters: PHOTO.JPG, photo.jpg and photo.jpgx pass, photo.jpeg does not.
QString TestExtension(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  return dot < 0 ? QString() : name.mid(dot).toUpper().left(kTestExtensionLength);
}

QByteArray FileNameOf(const QByteArray& path) { return path.mid(path.lastIndexOf('/') + 1); }

QByteArray FolderOf(const QByteArray& path) {
  const qsizetype slash = path.lastIndexOf('/');
  return slash > 0 ? path.left(slash) : kRootPath;
}

[[noreturn]] void CannotOpen(const QByteArray& path, const QString& reason) {
  const QString message = TImageForm::tr("Cannot open \"%1\": %2").arg(DisplayName(path), reason);
  throw std::runtime_error(message.toStdString());
}

// Refuses, before anything moves, a path the file list could never show.
void CheckListable(const QByteArray& path) {
  struct stat status {};
  if (::stat(path.constData(), &status) != 0) CannotOpen(path, qt_error_string(errno));
  if (!S_ISREG(status.st_mode)) CannotOpen(path, TImageForm::tr("Not a regular file"));
  if (FileNameOf(path).startsWith('.'))
    CannotOpen(path, TImageForm::tr("hidden files are not listed"));
}

}  // namespace

TImageForm::TImageForm(QWidget* parent) : QWidget(parent), ui(new Ui::TImageForm) {
  ui->setupUi(this);
  SetUpWindow();
  LinkControls();
}

TImageForm::~TImageForm() = default;

void TImageForm::SetUpWindow() {
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(size());
  // The desktop entry's name is how Wayland compositors and window managers
  // find the program's own icon; X11 window managers take the window's.
  QGuiApplication::setDesktopFileName(kDesktopName);
  setWindowIcon(QIcon::fromTheme(kDesktopName));
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);

  // Label1 clips its text at 147 pixels, so the narrower a faithful font, the
  // more of a name shows: Liberation Sans has the metrics of Windows' sans
  // serif, DejaVu Sans is much wider.
  QFont font;
  font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                    QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(11);
  font.setBold(true);
  setFont(font);
  QPalette palette = this->palette();
  palette.setColor(QPalette::WindowText, Qt::black);
  setPalette(palette);
  // Enter presses the focused button, as on Windows; Qt does that only for
  // buttons in a dialog unless they are told to.
  for (QPushButton* button : findChildren<QPushButton*>()) button->setAutoDefault(true);
}

void TImageForm::LinkControls() {
  ui->DirectoryListBox1->SetFileList(ui->FileListBox1);
  ui->DriveComboBox1->SetDirList(ui->DirectoryListBox1);
  ui->FileListBox1->SetFileEdit(ui->FileEdit);
  ui->FilterComboBox1->SetFilter(kFilter);
  ui->FilterComboBox1->SetFileList(ui->FileListBox1);
  ui->FileEdit->setText(ui->FileListBox1->Mask());

  ConnectHandler(ui->FileListBox1, &TFileListBox::Click, this, [this] { FileListBox1Click(); });
  ConnectHandler(ui->Btn_Embbed, &QPushButton::clicked, this, [this] { Btn_EmbbedClick(); });
  ConnectHandler(ui->Btn_Decode, &QPushButton::clicked, this, [this] { Btn_DecodeClick(); });
}

void TImageForm::OpenPath(const QByteArray& path) {
  TApplication::Dispatch([this, target = AbsolutePath(path)] {
    if (IsDirectory(target))
      ui->DirectoryListBox1->SetDirectoryPath(target);
    else
      openFile(target);
  });
}

void TImageForm::openFile(const QByteArray& path) {
  CheckListable(path);
  ui->DirectoryListBox1->SetDirectoryPath(FolderOf(path));
  const QByteArray name = FileNameOf(path);
  if (ui->FileListBox1->SelectFile(name)) return;
  // A name the mask leaves out is listed with all files, and then clicked.
  ui->FilterComboBox1->setCurrentIndex(ui->FilterComboBox1->findData(kAllFilesMask));
  ui->FileListBox1->SelectFile(name);
}

void TImageForm::FileListBox1Click() {
  const QByteArray path = ui->FileListBox1->FilePath();
  const QByteArray name = FileNameOf(path);
  const QString shownName = DisplayName(name);
  if (TestExtension(shownName) != kJpegExtension) return;

  ui->Image1->LoadFromFile(path);
  SelectedPath = ui->DirectoryListBox1->DirectoryPath() + '/' + name;
  const TPicture& picture = ui->Image1->Picture();
  ui->Label1->setText(shownName +
                      QString::asprintf(" (%d x %d)", picture.Width(), picture.Height()));
  const bool accepted = !ui->Label1->text().isEmpty();
  ui->Btn_Embbed->setEnabled(accepted);
  ui->Btn_Decode->setEnabled(accepted);
}

void TImageForm::Btn_EmbbedClick() {
  QString text = QStringLiteral("zentok");
  if (!InputQuery(QStringLiteral("Input Data"), QStringLiteral("Please Input Data: "), text))
    return;
  JPGComment1.Comment = CommentBytes(text);
  JPGComment1.FileName = SelectedPath.toStdString();
  JPGComment1.WriteComment();
  ShowMessage(QStringLiteral("Embbed OK"));
}

void TImageForm::Btn_DecodeClick() {
  JPGComment1.FileName = SelectedPath.toStdString();
  JPGComment1.ReadComment();
  ShowMessage(JPGComment1.Comment.empty() ? QStringLiteral("No Data")
                                          : CommentText(JPGComment1.Comment));
}
