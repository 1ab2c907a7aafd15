#include "platform/FilePaths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCollator>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "platform/DriveWait.h"

namespace {

constexpr char kSeparator = '/';
// "file:///p" and "file://localhost/p", and "file:/p" as some programs
// write a URL without an authority.
const QByteArray kFileUrlPrefix = QByteArrayLiteral("file:/");
const QString kLocalHost = QStringLiteral("localhost");

struct FreeDeleter {
  void operator()(char* text) const { std::free(text); }
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// A URL holds printable ASCII only; other bytes, as a name that is not
// UTF-8 may bring, are percent-encoded before it is read, and so kept.
QByteArray encodeOutsideAscii(const QByteArray& text) {
  QByteArray encoded;
  for (const char byte : text) {
    const auto code = static_cast<unsigned char>(byte);
    if (code > ' ' && code < 0x7F)
      encoded += byte;
    else
      encoded += '%' + QByteArray::number(code, 16).rightJustified(2, '0');
  }
  return encoded;
}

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

// Sorts by a key made once for each shown name, so that a folder of 100,000
// names costs 100,000 keys and cheap comparisons instead of millions of
// collations.
template <typename MakeKey>
void sortByKey(std::vector<ListedName>& names, MakeKey makeKey) {
  using Key = decltype(makeKey(QString()));
  std::vector<std::pair<Key, ListedName>> keyed;
  keyed.reserve(names.size());
  for (ListedName& name : names) {
    Key key = makeKey(name.shown);
    keyed.emplace_back(std::move(key), std::move(name));
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    const int order = a.first.compare(b.first);
    if (order != 0) return order < 0;
    const ListedName& x = a.second;
    const ListedName& y = b.second;
    return x.shown != y.shown ? x.shown < y.shown : x.name < y.name;
  });
  for (size_t i = 0; i < names.size(); ++i) names[i] = std::move(keyed[i].second);
}

// In the C locale a collator compares the names' code points with their case
// folded, which the folded names themselves do without a key object each.
void sortByShownName(std::vector<ListedName>& names) {
  QCollator collator;
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  if (collator.locale().language() == QLocale::C) {
    sortByKey(names, [](const QString& shown) { return shown.toCaseFolded(); });
  } else {
    sortByKey(names, [&collator](const QString& shown) { return collator.sortKey(shown); });
  }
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

std::optional<QByteArray> LocalPathOf(const QByteArray& argument) {
  if (!argument.startsWith(kFileUrlPrefix)) return argument;
  const QUrl url = QUrl::fromEncoded(encodeOutsideAscii(argument));
  if (!url.isValid() || !(url.host().isEmpty() || url.host() == kLocalHost)) return std::nullopt;
  return QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
}

int ResolveFolderOf(const QByteArray& path, QByteArray* resolved) {
  const QByteArray absolute =
      path.startsWith(kSeparator) ? path : CurrentDirectory() + kSeparator + path;
  const qsizetype slash = absolute.lastIndexOf(kSeparator);
  QByteArray name = absolute.mid(slash + 1);
  // A path ending in "/", "." or ".." names a folder, which is resolved whole.
  if (name == "." || name == "..") name.clear();
  const QByteArray folder =
      name.isEmpty() ? absolute : absolute.left(std::max<qsizetype>(slash, 1));
  const std::unique_ptr<char, FreeDeleter> real(::realpath(folder.constData(), nullptr));
  if (!real) return errno;
  *resolved = name.isEmpty() ? QByteArray(real.get()) : JoinPath(real.get(), name);
  return 0;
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

std::vector<ListedName> ListNames(const QByteArray& directory, EntryKind kind) {
  std::vector<ListedName> names;
  const DirPtr dir(::opendir(directory.constData()));
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir.get())) {
    DriveWait::NoteAnswer();
    if (isHidden(entry->d_name) || !isOfKind(typeOf(dir.get(), *entry), kind)) continue;
    QByteArray name(entry->d_name);
    QString shown = DisplayName(name);
    names.push_back(ListedName{std::move(name), std::move(shown)});
  }
  DriveWait::NoteLastAnswer();
  sortByShownName(names);
  return names;
}
