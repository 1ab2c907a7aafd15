#include "platform/FileListBox.h"

#include <QDir>
#include <QKeyEvent>
#include <QLineEdit>
#include <QRegularExpression>
#include <algorithm>

#include "platform/FilePaths.h"

namespace {

const QString DefaultFileMask = QStringLiteral("*.jpg");
constexpr QChar MaskSeparator = u';';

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
    const bool matches = std::any_of(
        patterns.cbegin(), patterns.cend(),
        [&name](const QRegularExpression& pattern) { return pattern.match(name).hasMatch(); });
    if (matches) names << name;
  }
  SortNames(names);
  return names;
}

}  // namespace

TFileListBox::TFileListBox(QWidget* parent)
    : TRowListBox(ItemHeight, parent),
      directory_(QDir::cleanPath(QDir::currentPath())),
      mask_(DefaultFileMask) {
  connect(this, &QListWidget::itemClicked, this, &TFileListBox::Click);
  connect(this, &QListWidget::itemSelectionChanged, this, &TFileListBox::updateEdit);
  relist();
}

QString TFileListBox::Directory() const { return directory_; }

void TFileListBox::SetDirectory(const QString& path) {
  directory_ = AbsoluteDirectory(path);
  relist();
}

QString TFileListBox::Mask() const { return mask_; }

void TFileListBox::SetMask(const QString& mask) {
  mask_ = mask;
  relist();
}

QString TFileListBox::FileName() const {
  const QListWidgetItem* selected = selectedItem();
  return selected ? JoinPath(directory_, selected->text()) : QString();
}

void TFileListBox::SetFileEdit(QLineEdit* edit) {
  edit_ = edit;
  updateEdit();
}

void TFileListBox::keyPressEvent(QKeyEvent* event) {
  const QListWidgetItem* before = selectedItem();
  QListWidget::keyPressEvent(event);
  const QListWidgetItem* after = selectedItem();
  if (after && after != before) emit Click();
}

void TFileListBox::relist() {
  clear();
  addItems(matchingFiles(directory_, mask_));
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
