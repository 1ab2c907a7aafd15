/*
 * Shows where the process is in the folder tree and moves it elsewhere. Double-clicks and the
 * Enter keys lead through openItem to OpenDirectoryPath, which turns the exceptions of
 * SetDirectoryPath into an error box and a false result. A successful move changes the working
 * directory, rebuilds the rows, updates the linked file list and then emits the signal, in that
 * order, so listeners find both lists already on the new folder.
 */
#include "platform/DirectoryListBox.h"

#include <unistd.h>

#include <QFile>
#include <QKeyEvent>
#include <QStyle>
#include <cerrno>
#include <stdexcept>

#include "platform/Application.h"
#include "platform/FileListBox.h"
#include "platform/FilePaths.h"
#include "platform/WaitCursor.h"

TDirectoryListBox::TDirectoryListBox(QWidget* parent)
    : TRowListBox(ItemHeight, parent), directory_(CurrentDirectory()) {
  connect(this, &QListWidget::itemDoubleClicked, this, &TDirectoryListBox::openItem);
  rebuild();
}

QString TDirectoryListBox::Directory() const { return DisplayName(directory_); }

QByteArray TDirectoryListBox::DirectoryPath() const { return directory_; }

void TDirectoryListBox::SetDirectory(const QString& path) {
  SetDirectoryPath(QFile::encodeName(path));
}

void TDirectoryListBox::SetDirectoryPath(const QByteArray& path) {
  const TWaitCursor waiting;
  const QByteArray target = AbsolutePath(path);
  // This call is also the test of the folder, made before any member changes, so that a failure
  // leaves path and rows as they were.
  if (::chdir(target.constData()) != 0) {
    // Saved at once, since the calls that build the message may overwrite errno.
    const int error = errno;
    const QString message =
        tr("Cannot open the folder \"%1\": %2").arg(DisplayName(target), qt_error_string(error));
    throw std::runtime_error(message.toStdString());
  }
  directory_ = target;
  rebuild();
  if (fileList_) fileList_->SetDirectoryPath(directory_);
  emit DirectoryChanged(directory_);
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

void TDirectoryListBox::rebuild() {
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
  // For "/usr/share" the split gives "", "usr" and "share"; the empty part is skipped, the rows
  // are "/", "/usr" and "/usr/share" at levels 0 to 2, directoryRow_ is 2 and the subfolders get
  // level 3. For "/" directoryRow_ stays 0.
  for (const QByteArray& part : directory_.split('/')) {
    if (part.isEmpty()) continue;
    path = JoinPath(path, part);
    add(DisplayName(part), path, ++level);
  }
  directoryRow_ = level;
  for (const ListedName& entry : ListNames(directory_, EntryKind::Folder))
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
