#include "platform/FileListBox.h"

#include <QCursor>
#include <QFile>
#include <QHash>
#include <QItemSelection>
#include <QKeyEvent>
#include <QLineEdit>
#include <QRegularExpression>
#include <QToolTip>
#include <algorithm>
#include <utility>

#include "platform/CommentTips.h"
#include "platform/FilePaths.h"
#include "platform/WaitCursor.h"

namespace {

const QString DefaultFileMask = QStringLiteral("*.jpg");
constexpr QChar MaskSeparator = u';';

bool isWildcard(QChar character) {
  return character == u'*' || character == u'?' || character == u'[' || character == u'\\';
}

// One wildcard of a mask. The commonest, "*.jpg", is a "*" and plain text:
// for a name (which never holds a "/") that is a test of how the name ends,
// a small part of the cost of a regular expression's match, which counts in
// a folder of 100,000 names.
class MaskPattern {
 public:
  explicit MaskPattern(const QString& wildcard) {
    const QString rest = wildcard.mid(1);
    if (wildcard.startsWith(u'*') && std::none_of(rest.cbegin(), rest.cend(), isWildcard)) {
      suffix_ = rest;
      return;
    }
    pattern_ = QRegularExpression(QRegularExpression::wildcardToRegularExpression(wildcard),
                                  QRegularExpression::CaseInsensitiveOption);
  }

  bool Matches(const QString& name) const {
    if (pattern_.pattern().isEmpty()) return name.endsWith(suffix_, Qt::CaseInsensitive);
    return pattern_.match(name).hasMatch();
  }

 private:
  QString suffix_;
  QRegularExpression pattern_;
};

QList<MaskPattern> maskPatterns(const QString& mask) {
  QList<MaskPattern> patterns;
  for (const QString& part : mask.split(MaskSeparator, Qt::SkipEmptyParts)) {
    const QString wildcard = part.trimmed();
    patterns << MaskPattern(wildcard);
    // As on Windows, "name.*" also matches "name" without any extension.
    if (wildcard.endsWith(QLatin1String(".*"))) patterns << MaskPattern(wildcard.chopped(2));
  }
  if (patterns.isEmpty()) patterns << MaskPattern(QStringLiteral("*"));
  return patterns;
}

bool matches(const QList<MaskPattern>& patterns, const QString& name) {
  return std::any_of(patterns.cbegin(), patterns.cend(),
                     [&name](const MaskPattern& pattern) { return pattern.Matches(name); });
}

// An item added by hand carries no bytes; its text is its name.
QByteArray nameOf(const QListWidgetItem& item) {
  const QVariant name = item.data(TFileListBox::NameRole);
  return name.isValid() ? name.toByteArray() : QFile::encodeName(item.text());
}

}  // namespace

TFileListBox::TFileListBox(QWidget* parent)
    : TRowListBox(ItemHeight, parent),
      directory_(CurrentDirectory()),
      mask_(DefaultFileMask),
      tips_(new TCommentTips(this)) {
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  // A Ctrl+click that takes a row out of the selection leaves the preview.
  connect(this, &QListWidget::itemClicked, this, [this](QListWidgetItem* clicked) {
    if (clicked->isSelected()) emit Click();
  });
  connect(tips_, &TCommentTips::Read, this, [this](const QByteArray& name) {
    // The tooltip is shown again with the comment while the mouse stays on
    // its row.
    const QPoint at = viewport()->mapFromGlobal(QCursor::pos());
    const QModelIndex index = indexAt(at);
    if (!index.isValid() || !viewport()->rect().contains(at)) return;
    if (nameOf(*item(index.row())) != name || !QToolTip::isVisible()) return;
    ShowToolTip(index, QCursor::pos());
  });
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

QByteArrayList TFileListBox::SelectedPaths() const {
  QModelIndexList rows = selectionModel()->selectedRows();
  std::sort(rows.begin(), rows.end(),
            [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  QByteArrayList paths;
  paths.reserve(rows.size());
  for (const QModelIndex& row : rows) paths << JoinPath(directory_, nameOf(*item(row.row())));
  return paths;
}

void TFileListBox::ForgetComments() { tips_->Forget(); }

QString TFileListBox::ToolTipFor(const QModelIndex& index, bool clipped) {
  const QByteArray name = nameOf(*item(index.row()));
  const std::optional<QString> comment = tips_->Comment(directory_, name);
  QString text = clipped ? index.data(Qt::DisplayRole).toString() + QLatin1Char('\n') : QString();
  return text + comment.value_or(QStringLiteral("\u2026"));
}

bool TFileListBox::SelectFile(const QByteArray& name) {
  for (int row = 0; row < count(); ++row) {
    QListWidgetItem* entry = item(row);
    if (nameOf(*entry) != name) continue;
    setCurrentItem(entry, QItemSelectionModel::ClearAndSelect);
    scrollToItem(entry);
    emit Click();
    return true;
  }
  return false;
}

QByteArrayList TFileListBox::SelectFiles(const QByteArrayList& names) {
  QHash<QByteArray, QListWidgetItem*> found;
  for (const QByteArray& name : names) found.insert(name, nullptr);
  for (int row = 0; row < count(); ++row) {
    QListWidgetItem* entry = item(row);
    const auto named = found.find(nameOf(*entry));
    if (named != found.end() && !*named) *named = entry;
  }
  QByteArrayList missing;
  QListWidgetItem* first = nullptr;
  for (const QByteArray& name : names) {
    QListWidgetItem* entry = found.value(name);
    if (!entry) missing << name;
    if (!first) first = entry;
  }
  if (!first) return missing;
  QItemSelection selection;
  for (QListWidgetItem* entry : std::as_const(found)) {
    if (!entry) continue;
    const QModelIndex index = indexFromItem(entry);
    selection.select(index, index);
  }
  setCurrentItem(first, QItemSelectionModel::NoUpdate);
  selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
  scrollToItem(first);
  emit Click();
  return missing;
}

void TFileListBox::SetFileEdit(QLineEdit* edit) {
  edit_ = edit;
  updateEdit();
}

void TFileListBox::keyPressEvent(QKeyEvent* event) {
  const QListWidgetItem* before = selectedItem();
  // Focus gives a fresh list a current row, the first, but selects nothing:
  // the first Down selects that row rather than moving past it.
  if (!before && event->key() == Qt::Key_Down &&
      !(event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier)) && count() > 0) {
    setCurrentRow(0);
    emit Click();
    return;
  }
  QListWidget::keyPressEvent(event);
  QListWidgetItem* after = selectedItem();
  if (after && after != before && after == currentItem()) emit Click();
}

// The row the window shows: the current one while it is selected.
QListWidgetItem* TFileListBox::selectedItem() const {
  QListWidgetItem* current = currentItem();
  if (current && current->isSelected()) return current;
  const QList<QListWidgetItem*> selected = selectedItems();
  return selected.isEmpty() ? nullptr : selected.first();
}

void TFileListBox::relist() {
  const TWaitCursor waiting;
  const QList<MaskPattern> patterns = maskPatterns(mask_);
  QStringList shown;
  QByteArrayList names;
  for (ListedName& entry : ListNames(directory_, EntryKind::RegularFile)) {
    if (!matches(patterns, entry.shown)) continue;
    shown << std::move(entry.shown);
    names << std::move(entry.name);
  }
  tips_->Forget();
  replaceRows(shown, {},
              [&names](int row, QListWidgetItem& item) { item.setData(NameRole, names[row]); });
  updateEdit();
}

void TFileListBox::updateEdit() {
  if (!edit_) return;
  const QListWidgetItem* selected = selectedItem();
  edit_->setText(selected ? selected->text() : mask_);
  edit_->selectAll();
}
