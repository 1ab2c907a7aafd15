#include "platform/FilePaths.h"

#include <QCollator>
#include <QDir>
#include <algorithm>

const QString kRootPath = QStringLiteral("/");

QString JoinPath(const QString& directory, const QString& name) {
  return directory == kRootPath ? kRootPath + name : directory + u'/' + name;
}

QString AbsoluteDirectory(const QString& path) {
  return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

void SortNames(QStringList& names) {
  QCollator collator;
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  std::sort(names.begin(), names.end(), [&collator](const QString& a, const QString& b) {
    const int order = collator.compare(a, b);
    return order != 0 ? order < 0 : a < b;
  });
}
