#include "platform/DirectoryListBox.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QStyle>
#include <cerrno>
#include <stdexcept>

#include "platform/Application.h"
#include "platform/FileListBox.h"
#include "platform/FilePaths.h"

namespace {

QStringList subdirectoryNames(const QString& directory) {
  QStringList names = QDir(directory).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  SortNames(names);
  return names;
}

}  // namespace

TDirectoryListBox::TDirectoryListBox(QWidget* parent)
    : TRowListBox(ItemHeight, parent), directory_(QDir::cleanPath(QDir::currentPath())) {
  connect(this, &QListWidget::itemDoubleClicked, this, &TDirectoryListBox::openItem);
  rebuild();
}

QString TDirectoryListBox::Directory() const { return directory_; }

void TDirectoryListBox::SetDirectory(const QString& path) {
  const QString target = AbsoluteDirectory(path);
  if (::chdir(QFile::encodeName(target).constData()) != 0) {
    const int error = errno;
    const QString message =
        tr("Cannot open the folder \"%1\": %2").arg(target, qt_error_string(error));
    throw std::runtime_error(message.toStdString());
  }
  directory_ = target;
  rebuild();
  if (fileList_) fileList_->SetDirectory(directory_);
  emit DirectoryChanged(directory_);
}

bool TDirectoryListBox::OpenDirectory(const QString& path) {
  bool opened = false;
  TApplication::Dispatch([&] {
    SetDirectory(path);
    opened = true;
  });
  return opened;
}

void TDirectoryListBox::SetFileList(TFileListBox* fileList) {
  fileList_ = fileList;
  if (fileList_) fileList_->SetDirectory(directory_);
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
  const QStringList parts = directory_.split(u'/', Qt::SkipEmptyParts);
  QString path = kRootPath;
  for (int i = 0; i < parts.size(); ++i) {
    path = JoinPath(path, parts[i]);
    addEntry(parts[i], path, i + 1, true);
  }
  QListWidgetItem* current = item(int(parts.size()));
  const int childLevel = int(parts.size()) + 1;
  for (const QString& name : subdirectoryNames(directory_))
    addEntry(name, JoinPath(directory_, name), childLevel, false);
  setCurrentItem(current);
  scrollToItem(current);
}

void TDirectoryListBox::addEntry(const QString& text, const QString& path, int level, bool open) {
  const QIcon icon =
      style()->standardIcon(open ? QStyle::SP_DirOpenIcon : QStyle::SP_DirClosedIcon);
  auto* entry = new QListWidgetItem(icon, text, this);
  entry->setData(PathRole, path);
  entry->setData(LevelRole, level);
}

void TDirectoryListBox::openItem(QListWidgetItem* item) {
  if (item) OpenDirectory(item->data(PathRole).toString());
}
