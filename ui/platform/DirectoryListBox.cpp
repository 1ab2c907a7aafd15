#include "platform/DirectoryListBox.h"

#include <unistd.h>

#include <QFile>
#include <QKeyEvent>
#include <QStyle>
#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/DriveWait.h"
#include "platform/FileListBox.h"
#include "platform/FilePaths.h"
#include "platform/WaitCursor.h"

namespace {

// What a folder's opening brings back from the thread that made it.
struct OpenedFolder {
  int error = 0;
  std::vector<ListedName> folders;
};

// The folder the window shows, for a change of working folder that comes
// back after the window stopped waiting for it.
std::mutex shownMutex;
QByteArray shownDirectory;

void SetShownDirectory(const QByteArray& directory) {
  const std::lock_guard<std::mutex> lock(shownMutex);
  shownDirectory = directory;
}

// On a thread of its own (see DriveWait.h).
OpenedFolder OpenFolder(const QByteArray& target, const std::shared_ptr<std::atomic<bool>>& given) {
  OpenedFolder opened;
  if (::chdir(target.constData()) != 0) {
    opened.error = errno;
    return opened;
  }
  {
    // The window gave up on this folder: its working folder goes back to the
    // one it shows, if it can; the folder list names it in any case.
    const std::lock_guard<std::mutex> lock(shownMutex);
    if (*given) {
      if (!shownDirectory.isEmpty() && ::chdir(shownDirectory.constData()) != 0)
        opened.error = errno;
      return opened;
    }
  }
  opened.folders = ListNames(target, EntryKind::Folder);
  return opened;
}

// The first listing, while the window is made, waits no longer than this:
// the window comes up at once, and the list fills in when the drive answers.
constexpr std::chrono::milliseconds kFirstListingWait{300};

}  // namespace

TDirectoryListBox::TDirectoryListBox(QWidget* parent)
    : TRowListBox(ItemHeight, parent), directory_(CurrentDirectory()) {
  connect(this, &QListWidget::itemDoubleClicked, this, &TDirectoryListBox::openItem);
  SetShownDirectory(directory_);
  listFolders(kFirstListingWait, false);
}

QString TDirectoryListBox::Directory() const { return DisplayName(directory_); }

QByteArray TDirectoryListBox::DirectoryPath() const { return directory_; }

void TDirectoryListBox::SetDirectory(const QString& path) {
  SetDirectoryPath(QFile::encodeName(path));
}

void TDirectoryListBox::SetDirectoryPath(const QByteArray& path) {
  const TWaitCursor waiting;
  const QByteArray target = AbsolutePath(path);
  const auto cannotOpen = [&target](const QString& reason) {
    const QString message =
        tr("Cannot open the folder \"%1\": %2").arg(DisplayName(target), reason);
    return std::runtime_error(message.toStdString());
  };
  const auto given = std::make_shared<std::atomic<bool>>(false);
  OpenedFolder opened;
  try {
    opened =
        DriveWait::Run<OpenedFolder>(target, [target, given] { return OpenFolder(target, given); });
  } catch (const DriveWait::ENotAnswering&) {
    *given = true;
    throw cannotOpen(DriveWait::NotAnsweringText());
  } catch (const DriveWait::EWaitEnded&) {
    *given = true;
    throw;
  }
  if (opened.error) throw cannotOpen(qt_error_string(opened.error));
  directory_ = target;
  SetShownDirectory(directory_);
  generation_++;
  rebuild(opened.folders);
  // The folder is open even when its files do not come: the drive chooser
  // and the window follow it before the box says why.
  std::exception_ptr unlisted;
  try {
    if (fileList_) fileList_->SetDirectoryPath(directory_);
  } catch (const std::exception&) {
    unlisted = std::current_exception();
  }
  emit DirectoryChanged(directory_);
  if (unlisted) std::rethrow_exception(unlisted);
}

bool TDirectoryListBox::OpenDirectory(const QString& path) {
  return OpenDirectoryPath(QFile::encodeName(path));
}

bool TDirectoryListBox::OpenDirectoryPath(const QByteArray& path) {
  bool opened = false;
  TApplication::Dispatch([&] {
    SetDirectoryPath(path);
    opened = true;
  });
  return opened;
}

// Both lists start in the working directory: the file list is listed again
// only when it shows another folder.
void TDirectoryListBox::SetFileList(TFileListBox* fileList) {
  fileList_ = fileList;
  if (fileList_ && fileList_->DirectoryPath() != directory_)
    fileList_->SetDirectoryPath(directory_);
}

void TDirectoryListBox::keyPressEvent(QKeyEvent* event) {
  const bool opens = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (opens && currentItem()) {
    openItem(currentItem());
    event->accept();
    return;
  }
  QListWidget::keyPressEvent(event);
}

void TDirectoryListBox::Refresh() {
  listFolders(DriveWait::Patience(), true);
  if (fileList_) fileList_->Refresh();
}

// Lists the subfolders of the folder shown, waiting at most `wait` for them;
// a drive that answers later fills the list in then. Shows a box for a drive
// that does not answer when `tell`.
void TDirectoryListBox::listFolders(std::chrono::milliseconds wait, bool tell) {
  const unsigned generation = ++generation_;
  const QByteArray directory = directory_;
  auto folders = std::make_shared<std::vector<ListedName>>();
  const auto call = DriveWait::Start(
      [directory, folders] { *folders = ListNames(directory, EntryKind::Folder); }, this,
      [this, generation, folders] {
        if (generation == generation_) rebuild(*folders);
      });
  const DriveWait::Outcome outcome = DriveWait::WaitFor(call, wait);
  if (outcome == DriveWait::Outcome::Answered) {
    DriveWait::Forget(call);
    rebuild(*folders);
    return;
  }
  rebuild({});
  switch (outcome) {
    case DriveWait::Outcome::Answered: break;
    case DriveWait::Outcome::NotAnswering:
      if (tell)
        ShowErrorBox(TApplication::ErrorText(
            tr("Cannot open the folder \"%1\": %2")
                .arg(DisplayName(directory), DriveWait::NotAnsweringText())));
      break;
    case DriveWait::Outcome::Ended: DriveWait::Forget(call); break;
  }
}

void TDirectoryListBox::rebuild(const std::vector<ListedName>& folders) {
  const TWaitCursor waiting;
  QStringList texts;
  QByteArrayList paths;
  QList<int> levels;
  const auto add = [&](const QString& text, const QByteArray& path, int level) {
    texts << text;
    paths << path;
    levels << level;
  };
  add(DisplayName(kRootPath), kRootPath, 0);
  QByteArray path = kRootPath;
  int level = 0;
  for (const QByteArray& part : directory_.split('/')) {
    if (part.isEmpty()) continue;
    path = JoinPath(path, part);
    add(DisplayName(part), path, ++level);
  }
  directoryRow_ = level;
  for (const ListedName& entry : folders)
    add(entry.shown, JoinPath(directory_, entry.name), level + 1);

  const QIcon open = style()->standardIcon(QStyle::SP_DirOpenIcon);
  const QIcon closed = style()->standardIcon(QStyle::SP_DirClosedIcon);
  replaceRows(texts, levels, [&](int row, QListWidgetItem& item) {
    item.setIcon(row <= directoryRow_ ? open : closed);
    item.setData(PathRole, paths[row]);
  });
  setCurrentRow(directoryRow_);
  scrollToItem(currentItem());
}

void TDirectoryListBox::openItem(QListWidgetItem* item) {
  // The path is copied out of the item before the call, and the item is not used afterwards,
  // because success rebuilds the rows.
  if (!item || OpenDirectoryPath(item->data(PathRole).toByteArray())) return;
  // The error has been shown; the highlight must not stay on a folder that
  // is not the one open, above the open folder's files.
  setCurrentRow(directoryRow_);
}
