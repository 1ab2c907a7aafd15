/*
 * Splits a filter string into text and mask pairs, keeps each mask as its entry's item data, and
 * passes the current one to the attached list when the index changes or a list is attached.
 */
#include "platform/FilterComboBox.h"

#include "platform/FileListBox.h"

namespace {

const QString DefaultFilter = QStringLiteral("All files (*.*)|*.*");
constexpr QChar FilterSeparator = u'|';

}  // namespace

TFilterComboBox::TFilterComboBox(QWidget* parent) : QComboBox(parent) {
  connect(this, &QComboBox::currentIndexChanged, this, &TFilterComboBox::applyMask);
  SetFilter(DefaultFilter);
}

void TFilterComboBox::SetFilter(const QString& filter) {
  filter_ = filter;
  clear();
  const QStringList parts = filter.split(FilterSeparator);
  // A last text without a mask is dropped: "A|*.a|B" gives one entry, and an empty filter none.
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) addItem(parts[i], parts[i + 1]);
  setCurrentIndex(0);
}

QString TFilterComboBox::Filter() const { return filter_; }

QString TFilterComboBox::Mask() const { return currentData().toString(); }

void TFilterComboBox::SetFileList(TFileListBox* fileList) {
  fileList_ = fileList;
  applyMask();
}

// A list that already has the mask is not listed again: at start both hold
// the first entry's.
void TFilterComboBox::applyMask() {
  // clear() moves the index to -1, which must not send an empty mask.
  if (fileList_ && currentIndex() >= 0 && fileList_->Mask() != Mask()) fileList_->SetMask(Mask());
}
