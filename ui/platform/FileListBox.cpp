#include "platform/FileListBox.h"

#include <QFile>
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

bool matches(const QList<QRegularExpression>& patterns, const QString& name) {
  return std::any_of(
      patterns.cbegin(), patterns.cend(),
      [&name](const QRegularExpression& pattern) { return pattern.match(name).hasMatch(); });
}

// An item added by hand carries no bytes; its text is its name.
QByteArray nameOf(const QListWidgetItem& item) {
  const QVariant name = item.data(TFileListBox::NameRole);
  return name.isValid() ? name.toByteArray() : QFile::encodeName(item.text());
}

}  // namespace

TFileListBox::TFileListBox(QWidget* parent)
    : TRowListBox(ItemHeight, parent), directory_(CurrentDirectory()), mask_(DefaultFileMask) {
  connect(this, &QListWidget::itemClicked, this, &TFileListBox::Click);
  connect(this, &QListWidget::itemSelectionChanged, this, &TFileListBox::updateEdit);
  relist();
}

QString TFileListBox::Directory() const { return DisplayName(directory_); }

QByteArray TFileListBox::DirectoryPath() const { return directory_; }

void TFileListBox::SetDirectory(const QString& path) { SetDirectoryPath(QFile::encodeName(path)); }

void TFileListBox::SetDirectoryPath(const QByteArray& path) {
  directory_ = AbsolutePath(path);
  relist();
}

QString TFileListBox::Mask() const { return mask_; }

void TFileListBox::SetMask(const QString& mask) {
  mask_ = mask;
  relist();
}

QString TFileListBox::FileName() const { return DisplayName(FilePath()); }

QByteArray TFileListBox::FilePath() const {
  const QListWidgetItem* selected = selectedItem();
  return selected ? JoinPath(directory_, nameOf(*selected)) : QByteArray();
}

bool TFileListBox::SelectFile(const QByteArray& name) {
  for (int row = 0; row < count(); ++row) {
    QListWidgetItem* entry = item(row);
    if (nameOf(*entry) != name) continue;
    setCurrentItem(entry);
    scrollToItem(entry);
    emit Click();
    return true;
  }
  return false;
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
  const QList<QRegularExpression> patterns = maskPatterns(mask_);
  for (const QByteArray& name : ListNames(directory_, EntryKind::RegularFile)) {
    const QString shown = DisplayName(name);
    if (!matches(patterns, shown)) continue;
    auto* entry = new QListWidgetItem(shown, this);
    entry->setData(NameRole, name);
  }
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
