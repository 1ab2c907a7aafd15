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
  const QByteArray target = AbsolutePath(path);
  if (::chdir(target.constData()) != 0) {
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

void TDirectoryListBox::SetFileList(TFileListBox* fileList) {
  fileList_ = fileList;
  if (fileList_) fileList_->SetDirectoryPath(directory_);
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
  clear();
  addEntry(kRootPath, kRootPath, 0, true);
  const QByteArrayList parts = directory_.split('/');
  QByteArray path = kRootPath;
  int level = 0;
  for (const QByteArray& part : parts) {
    if (part.isEmpty()) continue;
    path = JoinPath(path, part);
    addEntry(part, path, ++level, true);
  }
  directoryRow_ = level;
  for (const QByteArray& name : ListNames(directory_, EntryKind::Folder))
    addEntry(name, JoinPath(directory_, name), level + 1, false);
  setCurrentRow(directoryRow_);
  scrollToItem(currentItem());
}

void TDirectoryListBox::addEntry(const QByteArray& name, const QByteArray& path, int level,
                                 bool open) {
  const QIcon icon =
      style()->standardIcon(open ? QStyle::SP_DirOpenIcon : QStyle::SP_DirClosedIcon);
  auto* entry = new QListWidgetItem(icon, DisplayName(name), this);
  entry->setData(PathRole, path);
  entry->setData(LevelRole, level);
}

void TDirectoryListBox::openItem(QListWidgetItem* item) {
  if (!item || OpenDirectoryPath(item->data(PathRole).toByteArray())) return;
  // The error has been shown; the highlight must not stay on a folder that
  // is not the one open, above the open folder's files.
  setCurrentRow(directoryRow_);
}
