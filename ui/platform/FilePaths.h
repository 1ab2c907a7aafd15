// Paths as the folder list, the file list and the drive chooser share them.
// To the kernel a name is bytes, and they need not be UTF-8 (names from old
// archives, cameras and Windows copies are often Latin-1): the controls keep
// every path as its bytes and decode it only to show it.
#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QString>
#include <optional>
#include <vector>

inline const QByteArray kRootPath = QByteArrayLiteral("/");

// The bytes as UTF-8, with every byte that is not part of valid UTF-8 shown
// as U+FFFD.
QString DisplayName(const QByteArray& bytes);
QByteArray JoinPath(const QByteArray& directory, const QByteArray& name);
// `path` made absolute against the working directory, with "." and ".."
// taken away by name as QDir::cleanPath does.
QByteArray AbsolutePath(const QByteArray& path);
// What a file manager or a launcher's %U passes: a file:// URL, or a file:
// URL with one slash, names the local path its percent-encoded bytes spell;
// nullopt for a URL of another host. Anything else is a path already and
// comes back as it is.
std::optional<QByteArray> LocalPathOf(const QByteArray& argument);
// `path` made absolute, its folder resolved by the file system as the kernel
// resolves it (a link first, then ".."), and its last name kept, so that a
// link to a file stays in its own folder. 0, or the errno of the resolution.
int ResolveFolderOf(const QByteArray& path, QByteArray* resolved);
// The working directory; "/" when it is gone.
QByteArray CurrentDirectory();
// True for a folder or a link to one.
bool IsDirectory(const QByteArray& path);

enum class EntryKind { Folder, RegularFile };

// An entry's name as the file system holds it, and as it is shown.
struct ListedName {
  QByteArray name;
  QString shown;
};

// The names of the entries of `directory` that are of `kind` or link to one,
// hidden ones left out, sorted as a user reads them: by their shown names,
// letters without regard to case. Empty when the directory cannot be read.
std::vector<ListedName> ListNames(const QByteArray& directory, EntryKind kind);
