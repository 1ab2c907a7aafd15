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
  connect(watch_, &TFolderWatch::Changed, this, &TFileListBox::Refresh);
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

void TFileListBox::Refresh() {
  if (refreshing_) {
    refreshAgain_ = true;
    return;
  }
  list(Listing::Again);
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

// The folder's names are read on a thread of their own. A new folder or
// mask is waited for, as the user asked for it; the first listing only
// briefly, so that the window comes up whatever the drive does; a listing
// again (a change seen in the folder, F5) is not waited for at all, and
// keeps the selection and the current file.
void TFileListBox::list(Listing listing) {
  const unsigned generation = ++generation_;
  const QByteArray directory = directory_;
  if (listing != Listing::Again) watch_->Watch(directory);
  auto names = std::make_shared<std::vector<ListedName>>();
  const bool keep = listing == Listing::Again;
  refreshing_ = true;
  const auto call = DriveWait::Start(
      [directory, names] { *names = ListNames(directory, EntryKind::RegularFile); }, this,
      [this, generation, names, keep] {
        if (generation != generation_) return;
        refreshing_ = false;
        showNames(*names, keep);
        if (std::exchange(refreshAgain_, false)) Refresh();
      });
  if (listing == Listing::Again) return;
  const TWaitCursor waiting;
  const auto wait = listing == Listing::First ? kFirstListingWait : DriveWait::Patience();
  switch (DriveWait::WaitFor(call, wait)) {
    case DriveWait::Outcome::Answered:
      DriveWait::Forget(call);
      refreshing_ = false;
      showNames(*names, keep);
      return;
    case DriveWait::Outcome::NotAnswering:
      // The names come once the drive answers.
      showNames({}, false);
      if (listing == Listing::First) return;
      throw DriveWait::ENotAnswering(tr("Cannot list the folder \"%1\": %2")
                                         .arg(DisplayName(directory), DriveWait::NotAnsweringText())
                                         .toStdString());
    case DriveWait::Outcome::Ended:
      DriveWait::Forget(call);
      refreshing_ = false;
      showNames({}, false);
      throw DriveWait::EWaitEnded();
  }
}

void TFileListBox::showNames(const std::vector<ListedName>& listed, bool keep) {
  const QList<MaskPattern> patterns = maskPatterns(mask_);
  QStringList shown;
  QByteArrayList names;
  for (const ListedName& entry : listed) {
    if (!matches(patterns, entry.shown)) continue;
    shown << entry.shown;
    names << entry.name;
  }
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
    replaceRows(shown, {},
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
