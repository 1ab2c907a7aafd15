/*
 * Lists the mounted file systems worth browsing and keeps the selection on the one that holds the
 * open folder. LoadMounts filters the mount table into drives_ and the combo items, which share
 * one index. A choice by the user asks the folder list to move; its DirectoryChanged signal then
 * comes back to followDirectory, which selects the drive and remembers the folder for the next
 * visit. Without a folder list only the selection changes.
 */
#include "platform/DriveComboBox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSet>
#include <stdexcept>

#include "platform/DirectoryListBox.h"
#include "platform/FilePaths.h"

namespace {

const QString LabelDirectory = QStringLiteral("/dev/disk/by-label");
constexpr int MountPointField = 1;
constexpr int TypeField = 2;
constexpr int MinimumMountFields = 3;
constexpr int OctalEscapeLength = 4;
constexpr int HexEscapeLength = 4;

// Expects a backslash at the given position and wants three octal digits after it; the length test
// comes first so that no index passes the end.
bool isOctalEscape(const QByteArray& text, qsizetype at) {
  if (at + OctalEscapeLength > text.size()) return false;
  for (qsizetype i = at + 1; i < at + OctalEscapeLength; ++i) {
    if (text[i] < '0' || text[i] > '7') return false;
  }
  return true;
}

bool isHexEscape(const QByteArray& text, qsizetype at) {
  if (at + HexEscapeLength > text.size() || text[at + 1] != 'x') return false;
  bool ok = false;
  text.mid(at + 2, 2).toInt(&ok, 16);
  return ok;
}

// Decodes the "\040" escapes of the mount table and the "\x20" ones of udev.
QByteArray unescapeName(const QByteArray& text) {
  QByteArray plain;
  for (qsizetype i = 0; i < text.size(); ++i) {
    // In "My\040Disk" the backslash is at 2, the digits 040 give 32, a space, and i moves to 5, so
    // the loop goes on at the "D" at 6. A backslash that starts neither form is kept as it is.
    if (text[i] == '\\' && isOctalEscape(text, i)) {
      plain += char(text.mid(i + 1, 3).toInt(nullptr, 8));
      i += OctalEscapeLength - 1;
    } else if (text[i] == '\\' && isHexEscape(text, i)) {
      plain += char(text.mid(i + 2, 2).toInt(nullptr, 16));
      i += HexEscapeLength - 1;
    } else {
      plain += text[i];
    }
  }
  return plain;
}

struct MountEntry {
  QString source;
  QByteArray type;
};

bool isRealFileSystem(const QByteArray& mountPoint, const MountEntry& entry) {
  static const QSet<QByteArray> pseudoTypes = {
      "proc", "sysfs", "cgroup", "cgroup2", "devtmpfs", "devpts", "tmpfs", "ramfs", "mqueue",
      "debugfs", "tracefs", "securityfs", "pstore", "bpf", "autofs", "configfs", "binfmt_misc",
      "hugetlbfs", "fusectl", "nsfs", "efivarfs", "rpc_pipefs", "nfsd", "selinuxfs",
      // Snap packages mount their images from loop devices.
      "squashfs"};
  static const QSet<QByteArray> realTypes = {"nfs",   "nfs4", "cifs",  "smb3",    "fuseblk", "vfat",
                                             "exfat", "ntfs", "ntfs3", "iso9660", "udf",     "ext2",
                                             "ext3",  "ext4", "xfs",   "btrfs",   "zfs"};
  // The root is kept whatever its type or source, which also covers the empty entry LoadMounts
  // adds.
  if (mountPoint == kRootPath) return true;
  // Tested before the source, so a squashfs image on "/dev/loop3" is dropped although its source
  // starts with "/dev/".
  if (pseudoTypes.contains(entry.type)) return false;
  return entry.source.startsWith(QLatin1String("/dev/")) || realTypes.contains(entry.type) ||
         entry.type.startsWith("fuse.");
}

// The mount table by mount point; a later mount hides an earlier one.
QMap<QByteArray, MountEntry> readMountTable(const QString& mountTable) {
  QMap<QByteArray, MountEntry> mounts;
  QFile file(mountTable);
  if (!file.open(QIODevice::ReadOnly)) return mounts;
  for (const QByteArray& line : file.readAll().split('\n')) {
    // Splitting on spaces works because spaces inside names are still escaped here; unescaping has
    // to wait until the fields are apart.
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() < MinimumMountFields) continue;
    const QByteArray mountPoint = AbsolutePath(unescapeName(fields[MountPointField]));
    const QString source = QFile::decodeName(unescapeName(fields[0]));
    mounts.insert(mountPoint, MountEntry{source, fields[TypeField]});
  }
  return mounts;
}

// Label entries are links to devices, so both sides are resolved before comparing: a label that
// leads to "/dev/sdb1" matches that source. A source that resolves to no existing file gets no
// label.
QString volumeLabel(const QString& source) {
  const QString device = QFileInfo(source).canonicalFilePath();
  const QDir labels(LabelDirectory);
  if (device.isEmpty() || !labels.exists()) return QString();
  for (const QString& label : labels.entryList(QDir::Files | QDir::System)) {
    if (QFileInfo(labels.filePath(label)).canonicalFilePath() == device)
      return DisplayName(unescapeName(QFile::encodeName(label)));
  }
  return QString();
}

QString driveName(const QString& source) {
  const QString label = volumeLabel(source);
  if (!label.isEmpty()) return label;
  const QString baseName = QFileInfo(source).fileName();
  // Without a label "/dev/sda1" shows as "sda1"; a source ending in a slash has no file name and
  // is shown whole.
  return baseName.isEmpty() ? source : baseName;
}

QString driveText(const QString& mountPoint, const QString& name) {
  return name.isEmpty() ? mountPoint : QStringLiteral("%1  [%2]").arg(mountPoint, name);
}

bool isOnMountPoint(const QByteArray& path, const QByteArray& mountPoint) {
  // The added slash keeps "/mnt/data2" from counting as inside "/mnt/data". The root needs its own
  // test, as "//" would not match ordinary paths.
  return mountPoint == kRootPath || path == mountPoint || path.startsWith(mountPoint + '/');
}

}  // namespace

TDriveComboBox::TDriveComboBox(QWidget* parent) : QComboBox(parent) {
  // The activated signal comes from the user's choices only, so the setCurrentIndex calls below do
  // not start another folder change.
  connect(this, &QComboBox::activated, this, &TDriveComboBox::onActivated);
  LoadMounts(QString::fromLatin1(DefaultMountTable));
}

void TDriveComboBox::LoadMounts(const QString& mountTable) {
  QMap<QByteArray, MountEntry> mounts = readMountTable(mountTable);
  // An unreadable table gives an empty map; the root entry still leaves a drive to offer.
  if (!mounts.contains(kRootPath)) mounts.insert(kRootPath, MountEntry{});
  clear();
  drives_.clear();
  for (auto it = mounts.cbegin(); it != mounts.cend(); ++it) {
    if (!isRealFileSystem(it.key(), it.value()) || !IsDirectory(it.key())) continue;
    // Added together with the combo item to keep the indexes equal. The remembered folder starts
    // as the mount point, so reloading forgets earlier visits.
    drives_.push_back(DriveEntry{it.key(), it.key()});
    addItem(driveText(DisplayName(it.key()), driveName(it.value().source)), it.key());
  }
  followDirectory(dirList_ ? dirList_->DirectoryPath() : CurrentDirectory());
}

QString TDriveComboBox::Drive() const { return DisplayName(currentData().toByteArray()); }

void TDriveComboBox::SetDrive(const QString& mountPoint) {
  const int index = findData(AbsolutePath(QFile::encodeName(mountPoint)));
  if (index < 0)
    throw std::runtime_error(tr("\"%1\" is not a drive").arg(mountPoint).toStdString());
  // With a folder list the selection follows through its signal, after the move has succeeded; an
  // exception from the move leaves the selection alone.
  if (dirList_)
    dirList_->SetDirectoryPath(targetDirectory(index));
  else
    setCurrentIndex(index);
}

void TDriveComboBox::SetDirList(TDirectoryListBox* dirList) {
  // Ends the link to the previous list, which could otherwise still move this selection.
  disconnect(dirListConnection_);
  dirList_ = dirList;
  if (!dirList_) return;
  dirListConnection_ = connect(dirList_, &TDirectoryListBox::DirectoryChanged, this,
                               &TDriveComboBox::followDirectory);
  followDirectory(dirList_->DirectoryPath());
}

void TDriveComboBox::onActivated(int index) {
  // The box already shows the user's choice, so a failed move has to put the selection back on the
  // open folder's drive.
  if (dirList_ && !dirList_->OpenDirectoryPath(targetDirectory(index)))
    setCurrentIndex(driveIndexOf(dirList_->DirectoryPath()));
}

void TDriveComboBox::followDirectory(const QByteArray& directory) {
  const int index = driveIndexOf(directory);
  if (index < 0) return;
  drives_[size_t(index)].directory = directory;
  setCurrentIndex(index);
}

int TDriveComboBox::driveIndexOf(const QByteArray& path) const {
  int best = -1;
  for (size_t i = 0; i < drives_.size(); ++i) {
    const QByteArray& mountPoint = drives_[i].mountPoint;
    // The longest match wins: "/home/docs" lies on both "/" and "/home", and the latter is chosen.
    const bool longer = best < 0 || mountPoint.size() > drives_[size_t(best)].mountPoint.size();
    if (isOnMountPoint(path, mountPoint) && longer) best = int(i);
  }
  return best;
}

QByteArray TDriveComboBox::targetDirectory(int index) const {
  const DriveEntry& drive = drives_[size_t(index)];
  // The remembered folder may have been removed since the last visit; the mount point then takes
  // its place.
  return IsDirectory(drive.directory) ? drive.directory : drive.mountPoint;
}
