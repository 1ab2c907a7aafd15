#include "platform/RowListBox.h"

#include <QHash>
#include <QHelpEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <algorithm>

namespace {

// A dotted outline in the row's text colour, as Windows marks the focus: the
// style's own mark hardly shows on a highlighted row, so a keyboard user
// could not tell which of the two lists the keys go to.
void drawFocusMark(QPainter* painter, const QStyleOptionViewItem& option) {
  const bool selected = option.state & QStyle::State_Selected;
  const QColor color = option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
  painter->save();
  painter->setPen(QPen(color, 1, Qt::DotLine));
  painter->drawRect(option.rect.adjusted(0, 0, -1, -1));
  painter->restore();
}

int indentOf(const QModelIndex& index) {
  return index.data(TRowListBox::LevelRole).toInt() * TRowListBox::IndentWidth;
}

// Draws every row at a fixed height, shifted right by its level; every row
// is as wide as the widest, once the list has measured that one.
class RowDelegate : public QStyledItemDelegate {
 public:
  RowDelegate(int rowHeight, QObject* parent)
      : QStyledItemDelegate(parent), rowHeight_(rowHeight) {}

  void SetRowWidth(int width) { rowWidth_ = width; }
  int RowWidth() const { return rowWidth_; }

  // The width a row needs for its icon, its text and its indent.
  int NaturalWidth(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    return QStyledItemDelegate::sizeHint(option, index).width() + indentOf(index);
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem shifted(option);
    shifted.rect.setLeft(option.rect.left() + indentOf(index));
    shifted.state &= ~QStyle::State_HasFocus;
    QStyledItemDelegate::paint(painter, shifted, index);
    if (option.state & QStyle::State_HasFocus) drawFocusMark(painter, shifted);
  }

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return QSize(rowWidth_, rowHeight_);
  }

 private:
  int rowHeight_;
  int rowWidth_ = 0;
};

// The advances of a text's characters, summed: no kerning and no shaping,
// so within a few pixels of the text's width, at a small part of its cost.
class CharacterWidths {
 public:
  explicit CharacterWidths(const QFontMetrics& metrics) : metrics_(metrics) {}

  int Of(const QString& text) {
    int width = 0;
    for (const QChar character : text) width += of(character);
    return width;
  }

 private:
  int of(QChar character) {
    auto known = widths_.constFind(character);
    if (known == widths_.constEnd())
      known = widths_.insert(character, metrics_.horizontalAdvance(character));
    return *known;
  }

  QFontMetrics metrics_;
  QHash<QChar, int> widths_;
};

// Height left over below the last row that fits completely.
int partialRowHeight(int availableHeight, int rowHeight) {
  return availableHeight > 0 ? availableHeight % rowHeight : 0;
}

}  // namespace

TRowListBox::TRowListBox(int rowHeight, QWidget* parent)
    : QListWidget(parent), rowHeight_(rowHeight) {
  setItemDelegate(new RowDelegate(rowHeight, this));
  setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setUniformItemSizes(true);
  // The strip below the last whole row must look like the list itself.
  setBackgroundRole(QPalette::Base);
  setAutoFillBackground(true);
}

void TRowListBox::resizeEvent(QResizeEvent* event) {
  QListWidget::resizeEvent(event);
  const int available = viewport()->height() + viewportMargins().bottom();
  setViewportMargins(0, 0, 0, partialRowHeight(available, rowHeight_));
}

bool TRowListBox::viewportEvent(QEvent* event) {
  if (event->type() != QEvent::ToolTip) return QListWidget::viewportEvent(event);
  const auto* help = static_cast<QHelpEvent*>(event);
  const QModelIndex index = indexAt(help->pos());
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  const auto* delegate = static_cast<RowDelegate*>(itemDelegate());
  const QRect row = visualRect(index);
  const bool clipped =
      row.left() < 0 || row.left() + delegate->NaturalWidth(option, index) > viewport()->width();
  if (index.isValid() && clipped)
    QToolTip::showText(help->globalPos(), index.data(Qt::DisplayRole).toString(), viewport(), row);
  else
    QToolTip::hideText();
  return true;
}

void TRowListBox::replaceRows(const QStringList& texts, const QList<int>& levels,
                              const RowDescriber& describe) {
  clear();
  addItems(texts);
  for (int row = 0; row < count(); ++row) {
    QListWidgetItem& entry = *item(row);
    if (!levels.isEmpty()) entry.setData(LevelRole, levels[row]);
    describe(row, entry);
  }
  fitRowWidth(texts, levels);
}

// Only the row that looks widest is measured in full: asking the style, or
// even the font, for each of 100,000 rows is what made a big folder slow.
void TRowListBox::fitRowWidth(const QStringList& texts, const QList<int>& levels) {
  CharacterWidths widths(fontMetrics());
  qsizetype widest = -1;
  int widestExtent = -1;
  for (qsizetype row = 0; row < texts.size(); ++row) {
    const int indent = levels.isEmpty() ? 0 : levels[row] * IndentWidth;
    const int extent = widths.Of(texts[row]) + indent;
    if (extent > widestExtent) {
      widest = row;
      widestExtent = extent;
    }
  }
  auto* delegate = static_cast<RowDelegate*>(itemDelegate());
  if (widest < 0) {
    delegate->SetRowWidth(0);
    return;
  }
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  delegate->SetRowWidth(delegate->NaturalWidth(option, model()->index(int(widest), 0)));
}

void TRowListBox::fitNewRows(const QList<int>& rows) {
  auto* delegate = static_cast<RowDelegate*>(itemDelegate());
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  int width = delegate->RowWidth();
  for (const int row : rows)
    width = std::max(width, delegate->NaturalWidth(option, model()->index(row, 0)));
  if (width == delegate->RowWidth()) return;
  delegate->SetRowWidth(width);
  doItemsLayout();
}
