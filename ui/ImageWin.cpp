#include "ImageWin.h"

#include <sys/stat.h>

#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QPushButton>
#include <QShortcut>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/DriveWait.h"
#include "platform/FilePaths.h"
#include "platform/FixedSize.h"
#include "platform/Frames.h"
#include "platform/PreviewLoader.h"
#include "platform/TextEncoding.h"
#include "platform/WaitCursor.h"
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

// Refuses, before anything moves, a path the file list could never show; the
// stat is made off the window's thread.
void CheckListable(const QByteArray& path) {
  struct Stat {
    int error = 0;
    struct stat status {};
  };
  const Stat found = DriveWait::Run<Stat>(path, [path] {
    Stat made;
    if (::stat(path.constData(), &made.status) != 0) made.error = errno;
    return made;
  });
  const struct stat& status = found.status;
  if (found.error) CannotOpen(path, qt_error_string(found.error));
  if (!S_ISREG(status.st_mode)) CannotOpen(path, TImageForm::tr("Not a regular file"));
  if (FileNameOf(path).startsWith('.'))
    CannotOpen(path, TImageForm::tr("hidden files are not listed"));
}

// The path resolved as the kernel resolves it (see ResolveFolderOf), off the
// window's thread: the drive it is on may not answer.
struct Resolved {
  int error = 0;
  QByteArray target;
  bool directory = false;
};

Resolved Resolve(const QByteArray& path) {
  return DriveWait::Run<Resolved>(path, [path] {
    Resolved made;
    made.error = ResolveFolderOf(path, &made.target);
    made.directory = made.error == 0 && IsDirectory(made.target);
    return made;
  });
}

// What the user does with the mouse and the keyboard.
bool IsInput(const QEvent& event) {
  switch (event.type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ContextMenu: return true;
    default: return false;
  }
}

// A plain widget reads to a screen reader as a filler; the form is a window.
QAccessibleInterface* AccessibleForm(const QString& className, QObject* object) {
  if (className != QLatin1String("TImageForm")) return nullptr;
  return new TAccessibleForm(static_cast<QWidget*>(object));
}

}  // namespace

TImageForm::TImageForm(QWidget* parent)
    : QWidget(parent), ui(new Ui::TImageForm), PreviewLoader1(new TPreviewLoader(this)) {
  static const bool installed = (QAccessible::installFactory(AccessibleForm), true);
  Q_UNUSED(installed);
  ui->setupUi(this);
  PreviewLoader1->setObjectName(QStringLiteral("PreviewLoader1"));
  SetUpWindow();
  DescribeControls();
  LinkControls();
}

TImageForm::~TImageForm() = default;

void TImageForm::SetUpWindow() {
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  new TFixedSize(*this);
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
  ConnectHandler(ui->Btn_Embbed, &QPushButton::clicked, this,
                 [this] { runAfterPreview(&TImageForm::Btn_EmbbedClick); });
  ConnectHandler(ui->Btn_Decode, &QPushButton::clicked, this,
                 [this] { runAfterPreview(&TImageForm::Btn_DecodeClick); });
  // The load of a file from the folder left behind is of no more use.
  connect(ui->DirectoryListBox1, &TDirectoryListBox::DirectoryChanged, PreviewLoader1,
          &TPreviewLoader::Stop);
  connect(PreviewLoader1, &TPreviewLoader::BusyChanged, this, [this](bool busy) {
    if (busy)
      setCursor(Qt::WaitCursor);
    else
      unsetCursor();
    ui->Image1->SetBusy(busy);
  });
  ConnectHandler(ui->Image1, &TImage::RatioChanged, this, [this] { decodeForNewRatio(); });
  auto* relist = new QShortcut(QKeySequence(Qt::Key_F5), this);
  ConnectHandler(relist, &QShortcut::activated, this, [this] { ui->DirectoryListBox1->Refresh(); });
}

// Names and descriptions for screen readers; what the window shows stays as it is.
void TImageForm::DescribeControls() {
  ui->DirectoryListBox1->setAccessibleName(tr("Folders"));
  // Qt names a combo box by its current entry on Linux; the description
  // says what it is for.
  ui->DriveComboBox1->setAccessibleName(tr("Drive"));
  ui->DriveComboBox1->setAccessibleDescription(tr("Drive"));
  ui->FileEdit->setAccessibleName(tr("File name"));
  ui->FileListBox1->setAccessibleName(tr("Files"));
  ui->FilterComboBox1->setAccessibleName(tr("File type"));
  ui->FilterComboBox1->setAccessibleDescription(tr("File type"));
  // The caption's name is its text, so that Qt tells screen readers when it
  // changes; what it is for is its description.
  ui->Label1->setAccessibleDescription(tr("Picture name and size"));
  ui->Panel1->setAccessibleName(tr("Preview area"));
  ui->Image1->setAccessibleName(tr("Preview"));
  ui->Btn_Embbed->setAccessibleName(ui->Btn_Embbed->text());
  ui->Btn_Embbed->setAccessibleDescription(tr("Hide a line of text in the selected picture"));
  ui->Btn_Decode->setAccessibleName(ui->Btn_Decode->text());
  ui->Btn_Decode->setAccessibleDescription(tr("Show the text hidden in the selected picture"));
}

// A command clicked while a preview loads acts on the file that load ends
// with, as when the window's one thread finished a load before it took the
// next click: it waits until the load is accepted or refused, then runs on
// SelectedPath as it then stands. Meanwhile the window takes no input, as
// behind a modal box, so the file cannot change under the command; Escape
// ends the wait, the load and the command with it.
void TImageForm::runAfterPreview(Command command) {
  if (!PreviewLoader1->Busy()) {
    (this->*command)();
    return;
  }
  WaitingCommand = command;
  QCoreApplication::instance()->installEventFilter(this);
}

void TImageForm::runWaitingCommand() {
  const Command command = std::exchange(WaitingCommand, nullptr);
  if (!command) return;
  QCoreApplication::instance()->removeEventFilter(this);
  TApplication::Dispatch([this, command] { (this->*command)(); });
}

void TImageForm::cancelWaitingCommand() {
  WaitingCommand = nullptr;
  QCoreApplication::instance()->removeEventFilter(this);
  PreviewLoader1->Stop();
}

bool TImageForm::eventFilter(QObject* watched, QEvent* event) {
  auto* widget = qobject_cast<QWidget*>(watched);
  if (!WaitingCommand || !IsInput(*event) || !widget || widget->window() != this)
    return QWidget::eventFilter(watched, event);
  if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
    cancelWaitingCommand();
  return true;
}

void TImageForm::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && PreviewLoader1->Busy()) {
    PreviewLoader1->Stop();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TImageForm::OpenPath(const QByteArray& path) {
  TApplication::Dispatch([this, &path] {
    const std::optional<QByteArray> local = LocalPathOf(path);
    if (!local) CannotOpen(path, tr("not a local file"));
    const Resolved resolved = Resolve(*local);
    if (resolved.error) CannotOpen(*local, qt_error_string(resolved.error));
    const QByteArray& target = resolved.target;
    if (resolved.directory)
      ui->DirectoryListBox1->SetDirectoryPath(target);
    else
      openFile(target);
  });
}

// Qt centres a box over the window where it believes the window to be; until
// a window manager has placed the window that is where it was asked for, so
// a box for a path that cannot be opened would come up away from it.
void TImageForm::OpenPathWhenShown(const QByteArray& path) {
  RunWhenExposed(*this, [this, path] { OpenPath(path); });
}

void TImageForm::openFile(const QByteArray& path) {
  CheckListable(path);
  if (TestExtension(DisplayName(FileNameOf(path))) != kJpegExtension)
    CannotOpen(path, tr("only files named *.jpg are opened"));
  ui->DirectoryListBox1->SetDirectoryPath(FolderOf(path));
  const QByteArray name = FileNameOf(path);
  if (ui->FileListBox1->SelectFile(name)) return;
  // A name the mask leaves out is listed with all files, and then clicked.
  ui->FilterComboBox1->setCurrentIndex(ui->FilterComboBox1->findData(kAllFilesMask));
  ui->FileListBox1->SelectFile(name);
}

// The last click wins: it ends a load still in progress, refused or not.
// Nothing changes until the picture is decoded; a command clicked meanwhile
// waits for it (runAfterPreview).
void TImageForm::FileListBox1Click() {
  const QByteArray path = ui->FileListBox1->FilePath();
  const QString shownName = DisplayName(FileNameOf(path));
  if (TestExtension(shownName) != kJpegExtension) {
    PreviewLoader1->Stop();
    return;
  }
  const QByteArray selected = ui->DirectoryListBox1->DirectoryPath() + '/' + FileNameOf(path);
  const qreal ratio = ui->Image1->devicePixelRatioF();
  PreviewLoader1->Start(
      path, ui->Image1->DeviceSize(),
      [this, selected, ratio](TPicture& picture) {
        acceptPicture(selected, picture, ratio);
        runWaitingCommand();
      },
      [this](const QString& message) {
        ShowErrorBox(TApplication::ErrorText(message));
        runWaitingCommand();
      });
}

void TImageForm::acceptPicture(const QByteArray& path, TPicture& picture, qreal ratio) {
  ui->Image1->ShowPicture(std::move(picture), ratio);
  SelectedPath = path;
  const TPicture& shown = ui->Image1->Picture();
  setCaption(DisplayName(FileNameOf(path)) +
             QString::asprintf(" (%d x %d)", shown.Width(), shown.Height()));
  const bool accepted = !ui->Label1->text().isEmpty();
  ui->Btn_Embbed->setEnabled(accepted);
  ui->Btn_Decode->setEnabled(accepted);
  if (ui->Image1->NeedsNewRatio()) decodeForNewRatio();
}

// The caption is clipped at the label's width; its whole text is in the
// tooltip then, and always in its accessible name and the preview's
// description.
void TImageForm::setCaption(const QString& text) {
  ui->Label1->setText(text);
  const bool clipped =
      ui->Label1->fontMetrics().horizontalAdvance(text) > ui->Label1->contentsRect().width();
  ui->Label1->setToolTip(clipped ? text : QString());
  ui->Image1->setAccessibleDescription(text);
}

// The picture shown, decoded again for a screen of another scale. Only the
// preview changes; a click made meanwhile ends this load as any other, and
// a load in progress checks the ratio once it is accepted.
void TImageForm::decodeForNewRatio() {
  if (PreviewLoader1->Busy() || SelectedPath.isEmpty()) return;
  const qreal ratio = ui->Image1->devicePixelRatioF();
  PreviewLoader1->Start(
      SelectedPath, ui->Image1->DeviceSize(),
      [this, ratio](TPicture& picture) {
        ui->Image1->ShowPicture(std::move(picture), ratio);
        runWaitingCommand();
      },
      [this](const QString&) { runWaitingCommand(); });
}

void TImageForm::Btn_EmbbedClick() {
  QString text = QStringLiteral("zentok");
  if (!InputQuery(QStringLiteral("Input Data"), QStringLiteral("Please Input Data: "), text))
    return;
  JPGComment1.Comment = CommentBytes(text);
  JPGComment1.FileName = SelectedPath.toStdString();
  {
    const TWaitCursor waiting;
    JPGComment1.WriteComment();
  }
  ShowMessage(QStringLiteral("Embbed OK"));
}

void TImageForm::Btn_DecodeClick() {
  JPGComment1.FileName = SelectedPath.toStdString();
  JPGComment1.ReadComment();
  ShowMessage(JPGComment1.Comment.empty() ? QStringLiteral("No Data")
                                          : CommentText(JPGComment1.Comment));
}
