/*
 * Implements four linked file-chooser widgets and the helpers that list directories, match masks
 * and parse the mount table. Choosing a drive opens its remembered directory in the directory
 * list, which changes the process's working directory, rebuilds its rows, passes the path to the
 * file list and then emits DirectoryChanged, which brings the drive selection into line. The
 * filter chooser hands its mask to the file list, which puts the selected name, or else the mask,
 * into a linked edit. The links are optional QPointers, so a deleted partner reads as null.
 */
#include "platform/FileControls.h"

#include <unistd.h>

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QStyle>
#include <QStyledItemDelegate>
#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "platform/Application.h"

namespace {

const QString RootPath = QStringLiteral("/");
const QString DefaultFileMask = QStringLiteral("*.jpg");
const QString DefaultFilter = QStringLiteral("All files (*.*)|*.*");
const QString LabelDirectory = QStringLiteral("/dev/disk/by-label");
constexpr QChar MaskSeparator = u';';
constexpr QChar FilterSeparator = u'|';
constexpr int MountPointField = 1;
constexpr int TypeField = 2;
// A line needs at least this many fields so that index TypeField, the last one read, exists.
constexpr int MinimumMountFields = 3;
// Counts the backslash as well as the three digits; the hexadecimal form likewise counts the
// backslash, the "x" and two digits.
constexpr int OctalEscapeLength = 4;
constexpr int HexEscapeLength = 4;

// The root already ends in the separator, so "/" and "usr" give "/usr" rather than "//usr".
QString joinPath(const QString& directory, const QString& name) {
  return directory == RootPath ? RootPath + name : directory + u'/' + name;
}

// Resolves a relative path against the process's working directory, then removes "." and ".." by
// text alone, without following links.
QString absoluteDirectory(const QString& path) {
  return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

void sortNames(QStringList& names) {
  QCollator collator;
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  std::sort(names.begin(), names.end(), [&collator](const QString& a, const QString& b) {
    const int order = collator.compare(a, b);
    // Names that differ only in case compare as equal in the collator; the plain comparison then
    // gives them a fixed order, whatever order the directory listing had.
    return order != 0 ? order < 0 : a < b;
  });
}

// Draws every row at a fixed height, shifted right by its level.
class RowDelegate : public QStyledItemDelegate {
 public:
  RowDelegate(int rowHeight, QObject* parent)
      : QStyledItemDelegate(parent), rowHeight_(rowHeight) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem shifted(option);
    shifted.rect.setLeft(option.rect.left() + indentOf(index));
    QStyledItemDelegate::paint(painter, shifted, index);
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // The width grows by the indent so that a shifted row still has room for its whole text. The
    // height must be exactly rowHeight_, because partialRowHeight() counts on equal rows.
    const QSize natural = QStyledItemDelegate::sizeHint(option, index);
    return QSize(natural.width() + indentOf(index), rowHeight_);
  }

 private:
  static int indentOf(const QModelIndex& index) {
    // A row without a LevelRole value yields 0, so the file list's rows stay unindented; a row at
    // level 3 moves 30 pixels to the right.
    return index.data(TDirectoryListBox::LevelRole).toInt() * TDirectoryListBox::IndentWidth;
  }

  int rowHeight_;
};

void configureRows(QListWidget& list, int rowHeight) {
  // The view does not take ownership of a delegate, so the list is made its parent and deletes it.
  list.setItemDelegate(new RowDelegate(rowHeight, &list));
  list.setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  list.setSelectionMode(QAbstractItemView::SingleSelection);
  // The strip below the last whole row must look like the list itself.
  list.setBackgroundRole(QPalette::Base);
  list.setAutoFillBackground(true);
}

// Height left over below the last row that fits completely.
int partialRowHeight(int availableHeight, int rowHeight) {
  // With 100 pixels and rows of 16, six rows fit and 4 pixels are left over; a height of zero or
  // less leaves nothing.
  return availableHeight > 0 ? availableHeight % rowHeight : 0;
}

QStringList subdirectoryNames(const QString& directory) {
  QStringList names = QDir(directory).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  sortNames(names);
  return names;
}

// Turns "*.jpg; *.jpeg" into two case-insensitive patterns, each of which has to match a whole
// name. A mask without any parts, such as "" or ";", becomes "*" and so shows every listed file.
QList<QRegularExpression> maskPatterns(const QString& mask) {
  QList<QRegularExpression> patterns;
  auto add = [&patterns](const QString& wildcard) {
    patterns << QRegularExpression(QRegularExpression::wildcardToRegularExpression(wildcard),
                                   QRegularExpression::CaseInsensitiveOption);
  };
  for (const QString& part : mask.split(MaskSeparator, Qt::SkipEmptyParts)) {
    const QString wildcard = part.trimmed();
    add(wildcard);
    // As on Windows, "name.*" also matches "name" without any extension.
    if (wildcard.endsWith(QLatin1String(".*"))) add(wildcard.chopped(2));
  }
  if (patterns.isEmpty()) add(QStringLiteral("*"));
  return patterns;
}

QStringList matchingFiles(const QString& directory, const QString& mask) {
  const QList<QRegularExpression> patterns = maskPatterns(mask);
  QStringList names;
  for (const QString& name : QDir(directory).entryList(QDir::Files)) {
    // One matching pattern is enough, and a name that fits several of them is still added only
    // once.
    const bool matches = std::any_of(
        patterns.cbegin(), patterns.cend(),
        [&name](const QRegularExpression& pattern) { return pattern.match(name).hasMatch(); });
    if (matches) names << name;
  }
  sortNames(names);
  return names;
}

bool isOctalEscape(const QByteArray& text, qsizetype at) {
  if (at + OctalEscapeLength > text.size()) return false;
  for (qsizetype i = at + 1; i < at + OctalEscapeLength; ++i) {
    if (text[i] < '0' || text[i] > '7') return false;
  }
  return true;
}

bool isHexEscape(const QByteArray& text, qsizetype at) {
  // The length test has to come first, since it keeps the index at + 1 within the text.
  if (at + HexEscapeLength > text.size() || text[at + 1] != 'x') return false;
  bool ok = false;
  text.mid(at + 2, 2).toInt(&ok, 16);
  return ok;
}

// Decodes the "\040" escapes of the mount table and the "\x20" ones of udev.
QString unescapeName(const QByteArray& text) {
  // Bytes are collected first and decoded together at the end, because a character of several
  // bytes may be escaped one byte at a time.
  QByteArray plain;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && isOctalEscape(text, i)) {
      plain += char(text.mid(i + 1, 3).toInt(nullptr, 8));
      // The loop's own increment passes the fourth character of the escape, so only three are
      // skipped here.
      i += OctalEscapeLength - 1;
    } else if (text[i] == '\\' && isHexEscape(text, i)) {
      plain += char(text.mid(i + 2, 2).toInt(nullptr, 16));
      i += HexEscapeLength - 1;
    } else {
      plain += text[i];
    }
  }
  return QFile::decodeName(plain);
}

struct MountEntry {
  QString source;
  QByteArray type;
};

// The order of the tests matters: the root passes whatever its type, then a pseudo type is refused
// even when its source is a device, as with squashfs on "/dev/loop0". What remains needs a device
// source, a listed type or a "fuse." type.
bool isRealFileSystem(const QString& mountPoint, const MountEntry& entry) {
  static const QSet<QByteArray> pseudoTypes = {
      "proc", "sysfs", "cgroup", "cgroup2", "devtmpfs", "devpts", "tmpfs", "ramfs", "mqueue",
      "debugfs", "tracefs", "securityfs", "pstore", "bpf", "autofs", "configfs", "binfmt_misc",
      "hugetlbfs", "fusectl", "nsfs", "efivarfs", "rpc_pipefs", "nfsd", "selinuxfs",
      // Snap packages mount their images from loop devices.
      "squashfs"};
  static const QSet<QByteArray> realTypes = {"nfs",   "nfs4", "cifs",  "smb3",    "fuseblk", "vfat",
                                             "exfat", "ntfs", "ntfs3", "iso9660", "udf",     "ext2",
                                             "ext3",  "ext4", "xfs",   "btrfs",   "zfs"};
  if (mountPoint == RootPath) return true;
  if (pseudoTypes.contains(entry.type)) return false;
  return entry.source.startsWith(QLatin1String("/dev/")) || realTypes.contains(entry.type) ||
         entry.type.startsWith("fuse.");
}

// The mount table by mount point; a later mount hides an earlier one.
QMap<QString, MountEntry> readMountTable(const QString& mountTable) {
  QMap<QString, MountEntry> mounts;
  QFile file(mountTable);
  // An unreadable table gives an empty map, to which LoadMounts() still adds the root.
  if (!file.open(QIODevice::ReadOnly)) return mounts;
  for (const QByteArray& line : file.readAll().split('\n')) {
    // Splitting at spaces works because spaces inside names are escaped in the table: "/dev/sdb1
    // /media/My\040Disk vfat rw" gives four fields, and the mount point is unescaped only
    // afterwards to "/media/My Disk".
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() < MinimumMountFields) continue;
    const QString mountPoint = QDir::cleanPath(unescapeName(fields[MountPointField]));
    mounts.insert(mountPoint, MountEntry{unescapeName(fields[0]), fields[TypeField]});
  }
  return mounts;
}

// Finds the label whose link resolves to the same device as the source. A source that is no
// existing path, such as a network share, has no canonical path and therefore no label.
QString volumeLabel(const QString& source) {
  const QString device = QFileInfo(source).canonicalFilePath();
  const QDir labels(LabelDirectory);
  if (device.isEmpty() || !labels.exists()) return QString();
  // The links lead to block devices, which are not regular files, so QDir::System is needed for
  // them to be listed.
  for (const QString& label : labels.entryList(QDir::Files | QDir::System)) {
    if (QFileInfo(labels.filePath(label)).canonicalFilePath() == device)
      return unescapeName(QFile::encodeName(label));
  }
  return QString();
}

// Prefers the volume label, then the last part of the source: "/dev/sda1" gives "sda1". A source
// ending in "/", such as "server:/", has no last part and is used whole.
QString driveName(const QString& source) {
  const QString label = volumeLabel(source);
  if (!label.isEmpty()) return label;
  const QString baseName = QFileInfo(source).fileName();
  return baseName.isEmpty() ? source : baseName;
}

QString driveText(const QString& mountPoint, const QString& name) {
  return name.isEmpty() ? mountPoint : QStringLiteral("%1  [%2]").arg(mountPoint, name);
}

bool isOnMountPoint(const QString& path, const QString& mountPoint) {
  // The added separator keeps "/media/disk2" from counting as a directory on "/media/disk".
  return mountPoint == RootPath || path == mountPoint || path.startsWith(mountPoint + u'/');
}

}  // namespace

// ---------------------------------------------------------------------------

TDirectoryListBox::TDirectoryListBox(QWidget* parent)
    : QListWidget(parent), directory_(QDir::cleanPath(QDir::currentPath())) {
  configureRows(*this, ItemHeight);
  connect(this, &QListWidget::itemDoubleClicked, this, &TDirectoryListBox::openItem);
  rebuild();
}

QString TDirectoryListBox::Directory() const { return directory_; }

void TDirectoryListBox::SetDirectory(const QString& path) {
  // A relative path must be made absolute before chdir() changes what it is relative to.
  const QString target = absoluteDirectory(path);
  if (::chdir(QFile::encodeName(target).constData()) != 0) {
    // Saved at once, because the calls that build the message may overwrite errno.
    const int error = errno;
    const QString message =
        tr("Cannot open the folder \"%1\": %2").arg(target, qt_error_string(error));
    throw std::runtime_error(message.toStdString());
  }
  // Reached only after chdir() has succeeded, so a failure leaves the directory, the rows and the
  // file list as they were. The file list is updated before the signal, so receivers find both
  // lists in step.
  directory_ = target;
  rebuild();
  if (fileList_) fileList_->SetDirectory(directory_);
  emit DirectoryChanged(directory_);
}

bool TDirectoryListBox::OpenDirectory(const QString& path) {
  bool opened = false;
  // When SetDirectory() throws, the assignment after it is skipped and opened stays false, which
  // tells the caller about the failure.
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

void TDirectoryListBox::resizeEvent(QResizeEvent* event) {
  QListWidget::resizeEvent(event);
  // Adding the present margin back gives the full height, so the result does not depend on the
  // margin set last time. Without it, each resize would start from an already shortened viewport.
  const int available = viewport()->height() + viewportMargins().bottom();
  setViewportMargins(0, 0, 0, partialRowHeight(available, ItemHeight));
}

// For "/usr/lib" the rows are "/", "usr" and "lib" at levels 0 to 2, then the subdirectories at
// level 3.
void TDirectoryListBox::rebuild() {
  clear();
  addEntry(RootPath, RootPath, 0, true);
  const QStringList parts = directory_.split(u'/', Qt::SkipEmptyParts);
  QString path = RootPath;
  for (int i = 0; i < parts.size(); ++i) {
    path = joinPath(path, parts[i]);
    addEntry(parts[i], path, i + 1, true);
  }
  // Row 0 is the root and each path part adds one row, so the number of parts is the current
  // directory's row. It is fetched before the subdirectories are added, but their rows come after
  // it and do not move it.
  QListWidgetItem* current = item(int(parts.size()));
  const int childLevel = int(parts.size()) + 1;
  for (const QString& name : subdirectoryNames(directory_))
    addEntry(name, joinPath(directory_, name), childLevel, false);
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
  // The path is copied out of the item before the call, since a successful change rebuilds the
  // list and deletes the item. Callers must not use the item afterwards.
  if (item) OpenDirectory(item->data(PathRole).toString());
}

// ---------------------------------------------------------------------------

TDriveComboBox::TDriveComboBox(QWidget* parent) : QComboBox(parent) {
  // The activated signal comes only from the user's choice, so the setCurrentIndex() calls in this
  // class do not lead back into onActivated().
  connect(this, &QComboBox::activated, this, &TDriveComboBox::onActivated);
  LoadMounts(QString::fromLatin1(DefaultMountTable));
}

void TDriveComboBox::LoadMounts(const QString& mountTable) {
  QMap<QString, MountEntry> mounts = readMountTable(mountTable);
  // Guarantees an entry for "/", on which every absolute path lies, so driveIndexOf() can find a
  // drive even when the table could not be read.
  if (!mounts.contains(RootPath)) mounts.insert(RootPath, MountEntry{});
  clear();
  drives_.clear();
  for (auto it = mounts.cbegin(); it != mounts.cend(); ++it) {
    if (!isRealFileSystem(it.key(), it.value()) || !QFileInfo(it.key()).isDir()) continue;
    // drives_ and the combo box items are filled side by side and must keep the same indexes.
    // Reloading forgets the remembered directories: each drive starts again at its mount point.
    drives_.push_back(DriveEntry{it.key(), it.key()});
    addItem(driveText(it.key(), driveName(it.value().source)), it.key());
  }
  followDirectory(dirList_ ? dirList_->Directory() : QDir::currentPath());
}

QString TDriveComboBox::Drive() const { return currentData().toString(); }

// Accepts only the exact mount point of a listed drive, after path cleaning, and throws
// std::runtime_error for anything else.
void TDriveComboBox::SetDrive(const QString& mountPoint) {
  const int index = findData(QDir::cleanPath(mountPoint));
  if (index < 0)
    throw std::runtime_error(tr("\"%1\" is not a drive").arg(mountPoint).toStdString());
  // With a directory list, the selection changes only through DirectoryChanged and
  // followDirectory(), so if the directory cannot be opened the exception leaves the old drive
  // selected.
  if (dirList_)
    dirList_->SetDirectory(targetDirectory(index));
  else
    setCurrentIndex(index);
}

void TDriveComboBox::SetDirList(TDirectoryListBox* dirList) {
  // Without this, a directory list that was replaced would go on moving the selection.
  disconnect(dirListConnection_);
  dirList_ = dirList;
  if (!dirList_) return;
  dirListConnection_ = connect(dirList_, &TDirectoryListBox::DirectoryChanged, this,
                               &TDriveComboBox::followDirectory);
  followDirectory(dirList_->Directory());
}

void TDriveComboBox::onActivated(int index) {
  // The combo box already shows the new choice at this point, so after a failure it is set back to
  // the drive of the directory that is still open.
  if (dirList_ && !dirList_->OpenDirectory(targetDirectory(index)))
    setCurrentIndex(driveIndexOf(dirList_->Directory()));
}

// Remembers the directory for the drive it lies on and selects that drive, which may differ from
// the one chosen before.
void TDriveComboBox::followDirectory(const QString& directory) {
  const int index = driveIndexOf(directory);
  if (index < 0) return;
  drives_[size_t(index)].directory = directory;
  setCurrentIndex(index);
}

// Picks the longest mount point that holds the path: "/media/disk/a" lies on both "/" and
// "/media/disk", and the latter wins. Returns -1 when none holds it.
int TDriveComboBox::driveIndexOf(const QString& path) const {
  int best = -1;
  for (size_t i = 0; i < drives_.size(); ++i) {
    const QString& mountPoint = drives_[i].mountPoint;
    const bool longer = best < 0 || mountPoint.size() > drives_[size_t(best)].mountPoint.size();
    if (isOnMountPoint(path, mountPoint) && longer) best = int(i);
  }
  return best;
}

QString TDriveComboBox::targetDirectory(int index) const {
  const DriveEntry& drive = drives_[size_t(index)];
  // The remembered directory may have been removed since the last visit; the mount point then
  // takes its place.
  return QFileInfo(drive.directory).isDir() ? drive.directory : drive.mountPoint;
}

// ---------------------------------------------------------------------------

TFileListBox::TFileListBox(QWidget* parent)
    : QListWidget(parent),
      directory_(QDir::cleanPath(QDir::currentPath())),
      mask_(DefaultFileMask) {
  configureRows(*this, ItemHeight);
  connect(this, &QListWidget::itemClicked, this, &TFileListBox::Click);
  connect(this, &QListWidget::itemSelectionChanged, this, &TFileListBox::updateEdit);
  relist();
}

QString TFileListBox::Directory() const { return directory_; }

// Unlike the directory list, this leaves the process's working directory alone.
void TFileListBox::SetDirectory(const QString& path) {
  directory_ = absoluteDirectory(path);
  relist();
}

QString TFileListBox::Mask() const { return mask_; }

void TFileListBox::SetMask(const QString& mask) {
  mask_ = mask;
  relist();
}

QString TFileListBox::FileName() const {
  const QListWidgetItem* selected = selectedItem();
  return selected ? joinPath(directory_, selected->text()) : QString();
}

void TFileListBox::SetFileEdit(QLineEdit* edit) {
  edit_ = edit;
  updateEdit();
}

void TFileListBox::keyPressEvent(QKeyEvent* event) {
  const QListWidgetItem* before = selectedItem();
  QListWidget::keyPressEvent(event);
  const QListWidgetItem* after = selectedItem();
  // Lets a selection made by keyboard act like a mouse click, but only when a different item is
  // selected. The earlier pointer is compared and never dereferenced.
  if (after && after != before) emit Click();
}

void TFileListBox::resizeEvent(QResizeEvent* event) {
  QListWidget::resizeEvent(event);
  const int available = viewport()->height() + viewportMargins().bottom();
  setViewportMargins(0, 0, 0, partialRowHeight(available, ItemHeight));
}

void TFileListBox::relist() {
  clear();
  addItems(matchingFiles(directory_, mask_));
  // Called directly because nothing may have been selected before, in which case no selection
  // change is signalled, yet the edit must show a new mask.
  updateEdit();
}

QListWidgetItem* TFileListBox::selectedItem() const {
  const QList<QListWidgetItem*> selected = selectedItems();
  return selected.isEmpty() ? nullptr : selected.first();
}

void TFileListBox::updateEdit() {
  if (!edit_) return;
  const QListWidgetItem* selected = selectedItem();
  edit_->setText(selected ? selected->text() : mask_);
  edit_->selectAll();
}

// ---------------------------------------------------------------------------

TFilterComboBox::TFilterComboBox(QWidget* parent) : QComboBox(parent) {
  connect(this, &QComboBox::currentIndexChanged, this, &TFilterComboBox::applyMask);
  SetFilter(DefaultFilter);
}

void TFilterComboBox::SetFilter(const QString& filter) {
  filter_ = filter;
  clear();
  const QStringList parts = filter.split(FilterSeparator);
  // Texts and masks alternate, so "All|*.*|JPEG|*.jpg;*.jpeg" gives two rows with the mask as item
  // data. A last text without a mask is dropped.
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) addItem(parts[i], parts[i + 1]);
  setCurrentIndex(0);
}

QString TFilterComboBox::Filter() const { return filter_; }

QString TFilterComboBox::Mask() const { return currentData().toString(); }

void TFilterComboBox::SetFileList(TFileListBox* fileList) {
  fileList_ = fileList;
  applyMask();
}

void TFilterComboBox::applyMask() {
  // Clearing the items sets the index to -1 and triggers this slot; without the index test, the
  // file list would briefly get an empty mask and list every file.
  if (fileList_ && currentIndex() >= 0) fileList_->SetMask(Mask());
}
