#include "ImageWin.h"

#include <sys/stat.h>

#include <QEventLoop>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QProgressDialog>
#include <QPushButton>
#include <QShortcut>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "ReplaceBatch.h"
#include "platform/Application.h"
#include "platform/BatchRunner.h"
#include "platform/CommentTips.h"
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
// The progress of a command on many files shows once it has taken this long.
constexpr int kProgressDelayMilliseconds = 300;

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

bool PassesTest(const QByteArray& path) {
  return TestExtension(DisplayName(FileNameOf(path))) == kJpegExtension;
}

// As many threads as `watermark embed` takes by default: one a core.
unsigned BatchJobs() { return std::max(std::thread::hardware_concurrency(), 1u); }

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
    : QWidget(parent),
      ui(new Ui::TImageForm),
      PreviewLoader1(new TPreviewLoader(this)),
      BatchRunner1(new TBatchRunner(this)) {
  static const bool installed = (QAccessible::installFactory(AccessibleForm), true);
  Q_UNUSED(installed);
  ui->setupUi(this);
  PreviewLoader1->setObjectName(QStringLiteral("PreviewLoader1"));
  BatchRunner1->setObjectName(QStringLiteral("BatchRunner1"));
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
  // The keys press the buttons, on what is selected, when they can be. A
  // key's shortcut comes before the event filter that holds input back while
  // the window waits, so it is held back here too.
  const std::pair<QKeySequence, QPushButton*> keys[] = {
      {QKeySequence(Qt::CTRL | Qt::Key_E), ui->Btn_Embbed},
      {QKeySequence(Qt::CTRL | Qt::Key_D), ui->Btn_Decode}};
  for (const auto& [key, button] : keys) {
    auto* shortcut = new QShortcut(key, this);
    connect(shortcut, &QShortcut::activated, button, [this, button = button] {
      if (button->isEnabled() && !WaitingCommand && !EscapeAction) button->click();
    });
  }
  connect(ui->FileListBox1, &QListWidget::itemSelectionChanged, this, [this] { updateCommands(); });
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
  // Closing the window while it writes many files stops them as Escape
  // does; the window stays until the box says how far they went.
  if (EscapeAction && watched == this && event->type() == QEvent::Close) {
    EscapeAction();
    event->ignore();
    return true;
  }
  auto* widget = qobject_cast<QWidget*>(watched);
  if ((!WaitingCommand && !EscapeAction) || !IsInput(*event) || !widget || widget->window() != this)
    return QWidget::eventFilter(watched, event);
  if (event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    if (EscapeAction)
      EscapeAction();
    else
      cancelWaitingCommand();
  }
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

void TImageForm::OpenPaths(const QByteArrayList& paths) {
  if (paths.size() == 1) {
    OpenPath(paths.front());
    return;
  }
  QByteArray folder;
  QByteArrayList names;
  QStringList refused;
  for (const QByteArray& path : paths) {
    try {
      const std::optional<QByteArray> local = LocalPathOf(path);
      if (!local) CannotOpen(path, tr("not a local file"));
      const Resolved resolved = Resolve(*local);
      if (resolved.error) CannotOpen(*local, qt_error_string(resolved.error));
      const QByteArray& target = resolved.target;
      if (resolved.directory) CannotOpen(*local, tr("a folder is opened alone"));
      CheckListable(target);
      if (!PassesTest(target)) CannotOpen(*local, tr("only files named *.jpg are opened"));
      if (folder.isEmpty()) folder = FolderOf(target);
      if (FolderOf(target) != folder)
        CannotOpen(*local,
                   tr("not in the folder of the first picture, %1").arg(DisplayName(folder)));
      names << FileNameOf(target);
    } catch (const DriveWait::EWaitEnded&) {
      return;  // Escape ends the whole of it, as for one PATH
    } catch (const std::runtime_error& error) {
      refused << QString::fromStdString(error.what());
    }
  }
  TApplication::Dispatch([&] {
    if (names.isEmpty()) return;
    ui->DirectoryListBox1->SetDirectoryPath(folder);
    if (ui->FileListBox1->SelectFiles(names).isEmpty()) return;
    // Names the mask leaves out are listed with all files.
    ui->FilterComboBox1->setCurrentIndex(ui->FilterComboBox1->findData(kAllFilesMask));
    ui->FileListBox1->SelectFiles(names);
  });
  if (!refused.isEmpty()) ShowErrorBox(refused.join(QLatin1Char('\n')));
}

void TImageForm::OpenPathsWhenShown(const QByteArrayList& paths) {
  RunWhenExposed(*this, [this, paths] { OpenPaths(paths); });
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
  PictureAccepted = !ui->Label1->text().isEmpty();
  updateCommands();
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

// The commands act on the picture accepted last, or on the files selected
// when they are several.
void TImageForm::updateCommands() {
  const bool enabled = PictureAccepted || ui->FileListBox1->selectedItems().size() >= 2;
  ui->Btn_Embbed->setEnabled(enabled);
  ui->Btn_Decode->setEnabled(enabled);
}

void TImageForm::Btn_EmbbedClick() {
  const QByteArrayList selected = ui->FileListBox1->SelectedPaths();
  if (selected.size() >= 2) {
    embedMany(selected);
    return;
  }
  QString text = QStringLiteral("zentok");
  if (!InputQuery(QStringLiteral("Input Data"), QStringLiteral("Please Input Data: "), text))
    return;
  JPGComment1.Comment = CommentBytes(text);
  JPGComment1.FileName = SelectedPath.toStdString();
  {
    const TWaitCursor waiting;
    JPGComment1.WriteComment();
  }
  ui->FileListBox1->ForgetComments();
  QString message = QStringLiteral("Embbed OK");
  // Rare: another program's save, which a run cut off had hidden, is in
  // sight again beside the picture.
  for (const std::string& kept : JPGComment1.BroughtBack)
    message += QLatin1Char('\n') +
               tr("%1: another program's version, which a run cut off had hidden, is kept "
                  "here")
                   .arg(DisplayName(QByteArray::fromStdString(kept)));
  ShowMessage(message);
}

void TImageForm::Btn_DecodeClick() {
  const QByteArrayList selected = ui->FileListBox1->SelectedPaths();
  if (selected.size() >= 2) {
    decodeMany(selected);
    return;
  }
  JPGComment1.FileName = SelectedPath.toStdString();
  JPGComment1.ReadComment();
  ShowMessage(JPGComment1.Comment.empty() ? QStringLiteral("No Data")
                                          : CommentText(JPGComment1.Comment));
}

// Runs the window's events until `loop` quits: the window takes no input
// meanwhile, as behind a modal box, and Escape runs `onEscape`.
void TImageForm::waitFor(QEventLoop& loop, std::function<void()> onEscape) {
  EscapeAction = std::move(onEscape);
  QCoreApplication::instance()->installEventFilter(this);
  const TWaitCursor waiting;
  loop.exec();
  QCoreApplication::instance()->removeEventFilter(this);
  EscapeAction = nullptr;
}

// One text for all the files selected, through the batch `watermark embed`
// runs, on a thread of its own: each file durable, old or new at every
// moment, as a single embed leaves it. What the ".JPG" test refuses, the
// single embed could never be given, and is skipped. One box says how it
// went.
void TImageForm::embedMany(const QByteArrayList& paths) {
  QString text = QStringLiteral("zentok");
  if (!InputQuery(QStringLiteral("Input Data"), QStringLiteral("Please Input Data: "), text))
    return;
  QByteArrayList accepted;
  QStringList failures;
  for (const QByteArray& path : paths) {
    if (PassesTest(path))
      accepted << path;
    else
      failures << tr("%1: skipped: only files named *.jpg are embedded")
                      .arg(DisplayName(FileNameOf(path)));
  }

  const int total = int(accepted.size());
  QProgressDialog progress(tr("%1 of %2 files").arg(0).arg(total), tr("Cancel"), 0, total, this);
  progress.setWindowTitle(QCoreApplication::applicationName());
  progress.setAutoClose(false);
  progress.setAutoReset(false);
  progress.setMinimumDuration(kProgressDelayMilliseconds);
  progress.setValue(0);
  QEventLoop loop;
  qsizetype written = 0;
  bool stopped = false;
  connect(
      BatchRunner1, &TBatchRunner::Progress, &progress,
      [&progress, total](qulonglong done, const QByteArray& current) {
        progress.setValue(int(done));
        progress.setLabelText(
            tr("%1 of %2 files\n%3").arg(done).arg(total).arg(DisplayName(FileNameOf(current))));
      });
  connect(BatchRunner1, &TBatchRunner::Result, &progress,
          [&](const QByteArray& path, bool done, const QString& error) {
            if (done)
              ++written;
            else if (error != QLatin1String(kStoppedBeforeWritten))
              failures << DisplayName(FileNameOf(path)) + QStringLiteral(": ") +
                              TApplication::ErrorText(error);
          });
  connect(BatchRunner1, &TBatchRunner::Warning, &progress,
          [&](const QByteArray& path, const QString& message) {
            failures << DisplayName(FileNameOf(path)) + QStringLiteral(": ") + message;
          });
  connect(BatchRunner1, &TBatchRunner::Finished, &loop,
          [&](bool wasStopped, const QString& failure) {
            stopped = wasStopped;
            if (!failure.isEmpty()) failures << TApplication::ErrorText(failure);
            loop.quit();
          });
  connect(&progress, &QProgressDialog::canceled, BatchRunner1, &TBatchRunner::Stop);
  if (total > 0) {
    BatchRunner1->Start(CommentBytes(text), accepted, BatchJobs());
    waitFor(loop, [this] { BatchRunner1->Stop(); });
  }
  progress.close();
  ui->FileListBox1->ForgetComments();

  if (failures.isEmpty() && !stopped && written == paths.size()) {
    ShowMessage(QStringLiteral("Embbed OK"));
    return;
  }
  const QString count =
      stopped ? tr("Stopped: %1 of %2 files written.") : tr("%1 of %2 files written.");
  failures << count.arg(written).arg(paths.size());
  if (failures.size() == 1)
    ShowMessage(failures.front());
  else
    ShowErrorBox(failures.join(QLatin1Char('\n')));
}

// Each file's name and its comment, read off the window's thread, in one
// box that scrolls when the list is long; Escape ends the wait, and shows
// nothing.
void TImageForm::decodeMany(const QByteArrayList& paths) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  QFutureWatcher<QStringList> watcher;
  QEventLoop loop;
  connect(&watcher, &QFutureWatcher<QStringList>::finished, &loop, &QEventLoop::quit);
  watcher.setFuture(QtConcurrent::run(&CommentReadPool(), [paths, stop] {
    QStringList lines;
    for (const QByteArray& path : paths) {
      if (*stop) break;
      lines << DisplayName(FileNameOf(path)) + QStringLiteral(": ") + ShownComment(path);
    }
    return lines;
  }));
  // Escape ends the wait at once, even while a read is stuck on a share that
  // does not answer: the reads are left to end on their own, unshown.
  if (!watcher.isFinished())
    waitFor(loop, [stop, &loop] {
      *stop = true;
      loop.quit();
    });
  if (*stop) return;
  ShowMessage(watcher.result().join(QLatin1Char('\n')));
}
