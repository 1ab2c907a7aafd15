// Paths as the folder list, the file list and the drive chooser share them.
#pragma once

#include <QString>
#include <QStringList>

extern const QString kRootPath;

QString JoinPath(const QString& directory, const QString& name);
// `path` made absolute against the working directory, without "." and "..".
QString AbsoluteDirectory(const QString& path);
// Sorted as a user reads them: letters without regard to case.
void SortNames(QStringList& names);
