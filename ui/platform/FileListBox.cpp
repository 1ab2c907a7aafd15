#include "platform/FileListBox.h"

#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSet>
#include <QSignalBlocker>
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "platform/DriveWait.h"
#include "platform/FilePaths.h"
#include "platform/FolderWatch.h"
#include "platform/WaitCursor.h"

namespace {

const QString DefaultFileMask = QStringLiteral("*.jpg");
// The first listing, while the window is made, waits no longer than this.
constexpr std::chrono::milliseconds kFirstListingWait{300};
// More rows than this changed at once are shown as a new list.
constexpr qsizetype kMostChangedRows = 2000;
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
      watch_(new TFolderWatch(this)) {
  connect(this, &QListWidget::itemClicked, this, &TFileListBox::Click);
  connect(this, &QListWidget::itemSelectionChanged, this, &TFileListBox::updateEdit);
  connect(watch_, &TFolderWatch::Changed, this, &TFileListBox::FolderChanged);
  list(Listing::First);
}

QString TFileListBox::Directory() const { return DisplayName(directory_); }

QByteArray TFileListBox::DirectoryPath() const { return directory_; }

void TFileListBox::SetDirectory(const QString& path) { SetDirectoryPath(QFile::encodeName(path)); }

void TFileListBox::SetDirectoryPath(const QByteArray& path) {
  directory_ = AbsolutePath(path);
  list(Listing::New);
}

QString TFileListBox::Mask() const { return mask_; }

void TFileListBox::SetMask(const QString& mask) {
  mask_ = mask;
  list(Listing::New);
}

void TFileListBox::Refresh() { list(Listing::Again); }

void TFileListBox::FolderChanged() {
  if (refreshing_) {
    refreshAgain_ = true;
    return;
  }
  list(Listing::Changed);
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
  // Focus gives a fresh list a current row, the first, but selects nothing:
  // the first Down selects that row rather than moving past it.
  if (!before && event->key() == Qt::Key_Down &&
      !(event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier)) && count() > 0) {
    setCurrentRow(0);
    emit Click();
    return;
  }
  QListWidget::keyPressEvent(event);
  const QListWidgetItem* after = selectedItem();
  if (after && after != before) emit Click();
}

// On a thread of its own: the folder's names that the mask lets through, in
// the order they are shown; for a change seen in the folder, also which of
// the rows shown before have gone and which of the new ones are new, so that
// only those rows change.
TFileListBox::FolderNames TFileListBox::listFolder(const QByteArray& directory, const QString& mask,
                                                   const std::optional<QByteArrayList>& before) {
  FolderNames listed;
  const QList<MaskPattern> patterns = maskPatterns(mask);
  for (ListedName& entry : ListNames(directory, EntryKind::RegularFile)) {
    if (!matches(patterns, entry.shown)) continue;
    listed.shown << std::move(entry.shown);
    listed.names << std::move(entry.name);
  }
  if (!before) return listed;
  // Both lists are sorted the same way, so the rows that stay keep their order.
  const QSet<QByteArray> now(listed.names.cbegin(), listed.names.cend());
  const QSet<QByteArray> then(before->cbegin(), before->cend());
  for (qsizetype row = 0; row < before->size(); ++row)
    if (!now.contains(before->at(row))) listed.removed << int(row);
  for (qsizetype row = 0; row < listed.names.size(); ++row)
    if (!then.contains(listed.names.at(row))) listed.inserted << int(row);
  listed.changes = listed.removed.size() + listed.inserted.size() <= kMostChangedRows;
  return listed;
}

// The folder's names are read on a thread of their own. A new folder or
// mask is waited for, as the user asked for it; the first listing only
// briefly, so that the window comes up whatever the drive does; a listing
// again (F5, or a change seen in the folder) is not waited for at all, and
// keeps the selection and the current file.
void TFileListBox::list(Listing listing) {
  const unsigned generation = ++generation_;
  const QByteArray directory = directory_;
  const QString mask = mask_;
  if (listing == Listing::First || listing == Listing::New) watch_->Watch(directory);
  std::optional<QByteArrayList> before;
  if (listing == Listing::Changed && names_.size() == count()) before = names_;
  auto listed = std::make_shared<FolderNames>();
  const bool keep = listing == Listing::Again || listing == Listing::Changed;
  refreshing_ = true;
  const auto call = DriveWait::Start(
      [directory, mask, before, listed] { *listed = listFolder(directory, mask, before); }, this,
      [this, generation, listed, keep] {
        if (generation != generation_) return;
        refreshing_ = false;
        showNames(*listed, keep);
        if (std::exchange(refreshAgain_, false)) FolderChanged();
      });
  if (keep) return;
  const TWaitCursor waiting;
  FolderNames none;
  const auto wait = listing == Listing::First ? kFirstListingWait : DriveWait::Patience();
  switch (DriveWait::WaitFor(call, wait)) {
    case DriveWait::Outcome::Answered:
      DriveWait::Forget(call);
      refreshing_ = false;
      showNames(*listed, false);
      return;
    case DriveWait::Outcome::NotAnswering:
      // The names come once the drive answers.
      showNames(none, false);
      if (listing == Listing::First) return;
      throw DriveWait::ENotAnswering(tr("Cannot list the folder \"%1\": %2")
                                         .arg(DisplayName(directory), DriveWait::NotAnsweringText())
                                         .toStdString());
    case DriveWait::Outcome::Ended:
      DriveWait::Forget(call);
      refreshing_ = false;
      showNames(none, false);
      throw DriveWait::EWaitEnded();
  }
}

void TFileListBox::showNames(FolderNames& listed, bool keep) {
  if (listed.changes && names_.size() == count()) {
    changeRows(listed);
  } else {
    replaceNames(listed, keep);
  }
  // 100,000 names are let go of on a thread of their own.
  QByteArrayList before = std::exchange(names_, listed.names);
  DriveWait::Start([before = std::move(before), listed = std::move(listed)] {});
  updateEdit();
}

// Only the rows that came or went change: the others keep their selection
// and the view its place, at a small part of the cost of 100,000 new rows.
void TFileListBox::changeRows(const FolderNames& listed) {
  for (auto row = listed.removed.crbegin(); row != listed.removed.crend(); ++row)
    delete takeItem(*row);
  for (const int row : listed.inserted) {
    auto* entry = new QListWidgetItem(listed.shown[row]);
    entry->setData(NameRole, listed.names[row]);
    insertItem(row, entry);
  }
  fitNewRows(listed.inserted);
}

void TFileListBox::replaceNames(const FolderNames& listed, bool keep) {
  QSet<QByteArray> selected;
  QByteArray current;
  if (keep) {
    for (const QListWidgetItem* item : selectedItems()) selected.insert(nameOf(*item));
    if (currentItem()) current = nameOf(*currentItem());
  }
  const int scrolled = verticalScrollBar()->value();
  {
    // What stays selected was never unselected, as far as anyone listening knows.
    const QSignalBlocker quiet(keep ? this : nullptr);
    const QByteArrayList& names = listed.names;
    replaceRows(listed.shown, {},
                [&names](int row, QListWidgetItem& item) { item.setData(NameRole, names[row]); });
    if (keep) {
      for (int row = 0; row < count(); ++row) {
        QListWidgetItem* entry = item(row);
        const QByteArray name = nameOf(*entry);
        if (name == current) setCurrentItem(entry, QItemSelectionModel::NoUpdate);
        if (selected.remove(name)) entry->setSelected(true);
      }
      verticalScrollBar()->setValue(scrolled);
    }
  }
  // A selected file that has gone is a change of the selection.
  if (keep && !selected.isEmpty()) emit itemSelectionChanged();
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
