#include "platform/RowListBox.h"

#include <QPainter>
#include <QStyledItemDelegate>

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

// Draws every row at a fixed height, shifted right by its level.
class RowDelegate : public QStyledItemDelegate {
 public:
  RowDelegate(int rowHeight, QObject* parent)
      : QStyledItemDelegate(parent), rowHeight_(rowHeight) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem shifted(option);
    shifted.rect.setLeft(option.rect.left() + indentOf(index));
    shifted.state &= ~QStyle::State_HasFocus;
    QStyledItemDelegate::paint(painter, shifted, index);
    if (option.state & QStyle::State_HasFocus) drawFocusMark(painter, shifted);
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const QSize natural = QStyledItemDelegate::sizeHint(option, index);
    return QSize(natural.width() + indentOf(index), rowHeight_);
  }

 private:
  static int indentOf(const QModelIndex& index) {
    return index.data(TRowListBox::LevelRole).toInt() * TRowListBox::IndentWidth;
  }

  int rowHeight_;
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
  // The strip below the last whole row must look like the list itself.
  setBackgroundRole(QPalette::Base);
  setAutoFillBackground(true);
}

void TRowListBox::resizeEvent(QResizeEvent* event) {
  QListWidget::resizeEvent(event);
  const int available = viewport()->height() + viewportMargins().bottom();
  setViewportMargins(0, 0, 0, partialRowHeight(available, rowHeight_));
}
