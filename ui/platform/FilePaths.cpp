#include "platform/FilePaths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCollator>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

namespace {

constexpr char kSeparator = '/';

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

bool isHidden(const char* name) { return name[0] == '.'; }

// The entry's file type with links followed; 0 when a link leads nowhere.
mode_t typeOf(DIR* dir, const dirent& entry) {
  if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return DTTOIF(entry.d_type);
  struct stat status {};
  return ::fstatat(::dirfd(dir), entry.d_name, &status, 0) == 0 ? status.st_mode & S_IFMT : 0;
}

bool isOfKind(mode_t type, EntryKind kind) {
  return kind == EntryKind::Folder ? S_ISDIR(type) : S_ISREG(type);
}

void sortByShownName(QByteArrayList& names) {
  std::vector<std::pair<QString, QByteArray>> shown;
  shown.reserve(size_t(names.size()));
  for (const QByteArray& name : names) shown.emplace_back(DisplayName(name), name);
  QCollator collator;
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  std::sort(shown.begin(), shown.end(), [&collator](const auto& a, const auto& b) {
    const int order = collator.compare(a.first, b.first);
    if (order != 0) return order < 0;
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  });
  names.clear();
  for (const auto& entry : shown) names << entry.second;
}

}  // namespace

QString DisplayName(const QByteArray& bytes) { return QString::fromUtf8(bytes); }

QByteArray JoinPath(const QByteArray& directory, const QByteArray& name) {
  return directory == kRootPath ? kRootPath + name : directory + kSeparator + name;
}

QByteArray AbsolutePath(const QByteArray& path) {
  const QByteArray whole =
      path.startsWith(kSeparator) ? path : CurrentDirectory() + kSeparator + path;
  QByteArrayList parts;
  for (const QByteArray& part : whole.split(kSeparator)) {
    if (part == "..") {
      if (!parts.isEmpty()) parts.removeLast();
    } else if (!part.isEmpty() && part != ".") {
      parts << part;
    }
  }
  return kRootPath + parts.join(kSeparator);
}

QByteArray CurrentDirectory() {
  QByteArray buffer(256, '\0');
  while (!::getcwd(buffer.data(), size_t(buffer.size()))) {
    if (errno != ERANGE) return kRootPath;
    buffer.resize(buffer.size() * 2);
  }
  return QByteArray(buffer.constData());
}

bool IsDirectory(const QByteArray& path) {
  struct stat status {};
  return ::stat(path.constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

QByteArrayList ListNames(const QByteArray& directory, EntryKind kind) {
  QByteArrayList names;
  const DirPtr dir(::opendir(directory.constData()));
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!isHidden(entry->d_name) && isOfKind(typeOf(dir.get(), *entry), kind))
      names << QByteArray(entry->d_name);
  }
  sortByShownName(names);
  return names;
}
