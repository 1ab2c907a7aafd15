/*
 * Fills a combo box with the mounted drives and keeps it in step with a folder list. LoadMounts
 * reads the mount table, drops pseudo file systems and probes each remaining mount point through
 * DriveWait, and driveAnswered corrects entries whose answer comes late. A drive the user picks
 * opens in the folder list, whose DirectoryChanged signal then moves the selection through
 * followDirectory. Rows of the box and elements of drives_ share their index, so both must be
 * added to and removed from together.
 */
#include "platform/DriveComboBox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSet>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include "platform/Application.h"
#include "platform/DirectoryListBox.h"
#include "platform/DriveWait.h"
#include "platform/FilePaths.h"

namespace {

const QString LabelDirectory = QStringLiteral("/dev/disk/by-label");
constexpr int MountPointField = 1;
constexpr int TypeField = 2;
constexpr int MinimumMountFields = 3;
constexpr int OctalEscapeLength = 4;
constexpr int HexEscapeLength = 4;
// How long the drives are waited for all together, while the window is made;
// and each at least, so that a drive that answers at once is never taken
// for one that does not.
constexpr std::chrono::milliseconds kProbeWait{300};
constexpr std::chrono::milliseconds kLeastProbeWait{20};

bool isOctalEscape(const QByteArray& text, qsizetype at) {
  if (at + OctalEscapeLength > text.size()) return false;
  // Three digits from 0 to 7 have to follow the backslash; a name cut short before that is taken
  // literally.
  for (qsizetype i = at + 1; i < at + OctalEscapeLength; ++i) {
    if (text[i] < '0' || text[i] > '7') return false;
  }
  return true;
}

bool isHexEscape(const QByteArray& text, qsizetype at) {
  // The length is tested first, so that reading the character after the backslash stays inside the
  // text.
  if (at + HexEscapeLength > text.size() || text[at + 1] != 'x') return false;
  bool ok = false;
  text.mid(at + 2, 2).toInt(&ok, 16);
  return ok;
}

// Decodes the "\040" escapes of the mount table and the "\x20" ones of udev.
QByteArray unescapeName(const QByteArray& text) {
  QByteArray plain;
  // One pass over bytes, with decoded characters never looked at again: "\134040" gives the four
  // characters "\040", not a space. In "My\040Disk" the escape at index 2 adds byte 32, i moves to
  // 5, and the loop's own step lands on "D".
  for (qsizetype i = 0; i < text.size(); ++i) {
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

// The order of the tests matters. The root is kept whatever its type, even with the empty entry
// LoadMounts makes for it. Pseudo types are refused before the source is looked at, so a squashfs
// image on /dev/loop0 stays out. Network shares have no /dev/ source and get in by their type.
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
  if (mountPoint == kRootPath) return true;
  if (pseudoTypes.contains(entry.type)) return false;
  return entry.source.startsWith(QLatin1String("/dev/")) || realTypes.contains(entry.type) ||
         entry.type.startsWith("fuse.");
}

// The mount table by mount point; a later mount hides an earlier one.
QMap<QByteArray, MountEntry> readMountTable(const QString& mountTable) {
  // A table that cannot be opened gives an empty map. Insert replaces an entry with the same key,
  // and the map's order by path becomes the order of the rows.
  QMap<QByteArray, MountEntry> mounts;
  QFile file(mountTable);
  if (!file.open(QIODevice::ReadOnly)) return mounts;
  for (const QByteArray& line : file.readAll().split('\n')) {
    // Splitting at spaces works because spaces inside names are still escaped here; unescaping has
    // to come after it.
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() < MinimumMountFields) continue;
    const QByteArray mountPoint = AbsolutePath(unescapeName(fields[MountPointField]));
    const QString source = QFile::decodeName(unescapeName(fields[0]));
    mounts.insert(mountPoint, MountEntry{source, fields[TypeField]});
  }
  return mounts;
}

QString volumeLabel(const QString& source) {
  // Both sides are resolved through their links, since a mount source and a label may reach the
  // same device by different paths. A source that is no existing path resolves to nothing and has
  // no label.
  const QString device = QFileInfo(source).canonicalFilePath();
  const QDir labels(LabelDirectory);
  if (device.isEmpty() || !labels.exists()) return QString();
  // The links lead to device nodes, which QDir lists only with the System filter.
  for (const QString& label : labels.entryList(QDir::Files | QDir::System)) {
    if (QFileInfo(labels.filePath(label)).canonicalFilePath() == device)
      return DisplayName(unescapeName(QFile::encodeName(label)));
  }
  return QString();
}

// Prefers the volume label, then the last part of the source: "/dev/sda1" gives "sda1". A source
// ending in a slash has no last part and is used whole.
QString driveName(const QString& source) {
  const QString label = volumeLabel(source);
  if (!label.isEmpty()) return label;
  const QString baseName = QFileInfo(source).fileName();
  return baseName.isEmpty() ? source : baseName;
}

QString driveText(const QString& mountPoint, const QString& name) {
  return name.isEmpty() ? mountPoint : QStringLiteral("%1  [%2]").arg(mountPoint, name);
}

bool isOnMountPoint(const QByteArray& path, const QByteArray& mountPoint) {
  // The added slash keeps "/media/usb2" from counting as a folder on "/media/usb".
  return mountPoint == kRootPath || path == mountPoint || path.startsWith(mountPoint + '/');
}

}  // namespace

TDriveComboBox::TDriveComboBox(QWidget* parent) : QComboBox(parent) {
  // The activated signal comes from the user's choice and not from setCurrentIndex, so
  // followDirectory can move the selection without opening a folder again.
  connect(this, &QComboBox::activated, this, &TDriveComboBox::onActivated);
  LoadMounts(QString::fromLatin1(DefaultMountTable));
}

// Each drive is looked at on a thread of its own, all at once, and waited for
// a moment only: one that has not answered by then is listed as not
// answering, and put right, or taken away, when it answers.
void TDriveComboBox::LoadMounts(const QString& mountTable) {
  QMap<QByteArray, MountEntry> mounts = readMountTable(mountTable);
  if (!mounts.contains(kRootPath)) mounts.insert(kRootPath, MountEntry{});
  const unsigned generation = ++generation_;
  struct Probe {
    QByteArray mountPoint;
    QString text;
    std::shared_ptr<std::atomic<bool>> directory;
    std::shared_ptr<DriveWait::Call> call;
  };
  std::vector<Probe> probes;
  for (auto it = mounts.cbegin(); it != mounts.cend(); ++it) {
    if (!isRealFileSystem(it.key(), it.value())) continue;
    const QByteArray mountPoint = it.key();
    const QString text = driveText(DisplayName(mountPoint), driveName(it.value().source));
    // Shared with the probe's thread, which may still write its answer after this function has
    // returned.
    auto directory = std::make_shared<std::atomic<bool>>(false);
    auto call =
        DriveWait::Start([mountPoint, directory] { *directory = IsDirectory(mountPoint); }, this,
                         [this, generation, mountPoint, text, directory] {
                           // An answer from before a newer LoadMounts is dropped, as its row may
                           // no longer exist.
                           if (generation == generation_)
                             driveAnswered(mountPoint, text, *directory);
                         });
    probes.push_back(Probe{mountPoint, text, std::move(directory), std::move(call)});
  }
  clear();
  drives_.clear();
  // All probes are already running and share one deadline, so silent drives do not add up to 300
  // ms each: with two of them the first takes the 300 ms and the second its least 20, about 320 in
  // all.
  const auto until = std::chrono::steady_clock::now() + kProbeWait;
  for (const Probe& probe : probes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    const bool answered = DriveWait::WaitFor(probe.call, std::max(left, kLeastProbeWait), false) ==
                          DriveWait::Outcome::Answered;
    if (answered) DriveWait::Forget(probe.call);
    // A mount point that answered but is no directory gets no row; a silent one gets a marked row.
    if (answered && !*probe.directory) continue;
    drives_.push_back(DriveEntry{probe.mountPoint, probe.mountPoint, !answered});
    addItem(answered ? probe.text : notAnsweringText(probe.text), probe.mountPoint);
  }
  followDirectory(dirList_ ? dirList_->DirectoryPath() : CurrentDirectory());
}

QString TDriveComboBox::notAnsweringText(const QString& text) {
  return tr("%1  (not answering)").arg(text);
}

bool TDriveComboBox::Answering(const QString& mountPoint) const {
  const int index = findData(AbsolutePath(QFile::encodeName(mountPoint)));
  // A path that is not listed counts as not answering.
  return index >= 0 && !drives_[size_t(index)].notAnswering;
}

void TDriveComboBox::driveAnswered(const QByteArray& mountPoint, const QString& text,
                                   bool directory) {
  const int index = findData(mountPoint);
  if (index < 0) return;
  if (!directory) {
    // Removing the current row would make the box select another drive while the folder list stays
    // where it is, so this row remains, still marked.
    if (index == currentIndex()) return;
    drives_.erase(drives_.begin() + index);
    removeItem(index);
    return;
  }
  drives_[size_t(index)].notAnswering = false;
  setItemText(index, text);
}

QString TDriveComboBox::Drive() const { return DisplayName(currentData().toByteArray()); }

// With a folder list attached the selection is not set here: it follows from DirectoryChanged, so
// a folder that fails to open throws and leaves the box as it was.
void TDriveComboBox::SetDrive(const QString& mountPoint) {
  const int index = findData(AbsolutePath(QFile::encodeName(mountPoint)));
  if (index < 0)
    throw std::runtime_error(tr("\"%1\" is not a drive").arg(mountPoint).toStdString());
  if (dirList_)
    dirList_->SetDirectoryPath(targetDirectory(index));
  else
    setCurrentIndex(index);
}

void TDriveComboBox::SetDirList(TDirectoryListBox* dirList) {
  // Otherwise a list attached earlier would go on moving the selection.
  disconnect(dirListConnection_);
  dirList_ = dirList;
  if (!dirList_) return;
  dirListConnection_ = connect(dirList_, &TDirectoryListBox::DirectoryChanged, this,
                               &TDriveComboBox::followDirectory);
  followDirectory(dirList_->DirectoryPath());
}

void TDriveComboBox::onActivated(int index) {
  if (!dirList_) return;
  std::optional<QByteArray> target;
  // A failure to reach the drive is shown by Dispatch and leaves `target` empty.
  TApplication::Dispatch([&] { target = targetDirectory(index); });
  if (!dirList_) return;
  // The box already shows the user's pick; when nothing was opened it goes back to the drive of
  // the folder still shown.
  if (!target || !dirList_->OpenDirectoryPath(*target))
    setCurrentIndex(driveIndexOf(dirList_->DirectoryPath()));
}

void TDriveComboBox::followDirectory(const QByteArray& directory) {
  const int index = driveIndexOf(directory);
  if (index < 0) return;
  // Remembers the folder for its drive, so that choosing the drive again returns there.
  drives_[size_t(index)].directory = directory;
  setCurrentIndex(index);
}

// The longest mount point that contains the path wins: for "/home/ann/x", "/home" beats "/". Gives
// -1 when no drive contains it.
int TDriveComboBox::driveIndexOf(const QByteArray& path) const {
  int best = -1;
  for (size_t i = 0; i < drives_.size(); ++i) {
    const QByteArray& mountPoint = drives_[i].mountPoint;
    const bool longer = best < 0 || mountPoint.size() > drives_[size_t(best)].mountPoint.size();
    if (isOnMountPoint(path, mountPoint) && longer) best = int(i);
  }
  return best;
}

QByteArray TDriveComboBox::targetDirectory(int index) const {
  // A copy, so that a change to drives_ during the wait below cannot pull the entry away. When the
  // remembered folder is gone, the drive opens at its mount point.
  const DriveEntry drive = drives_[size_t(index)];
  const QByteArray directory = drive.directory;
  const bool there =
      DriveWait::Run<bool>(directory, [directory] { return IsDirectory(directory); });
  return there ? drive.directory : drive.mountPoint;
}
