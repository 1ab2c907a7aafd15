// What the folder list and the file list share: rows of one fixed height,
// each drawn shifted right by its level, and only whole rows shown. A folder
// may hold 100,000 entries, so the rows are replaced all in one step and all
// have one size, the widest row's, which the view then lays out at once.
#pragma once

#include <QListWidget>
#include <QStringList>
#include <functional>

class TRowListBox : public QListWidget {
  Q_OBJECT

 public:
  // The item role that holds a row's indent level.
  static constexpr int LevelRole = Qt::UserRole + 1;
  static constexpr int IndentWidth = 10;

  TRowListBox(int rowHeight, QWidget* parent);

 protected:
  // Gives the list one row for each text, at the level of the same index in
  // `levels` (all at level 0 when it is empty); `describe` then gives a row
  // its other data (icon, bytes).
  using RowDescriber = std::function<void(int row, QListWidgetItem& item)>;
  void replaceRows(const QStringList& texts, const QList<int>& levels,
                   const RowDescriber& describe);

  // Widens all rows when one of `rows`, added since, is wider than they are.
  void fitNewRows(const QList<int>& rows);

  void resizeEvent(QResizeEvent* event) override;
  // A row whose text the list clips shows its whole text as a tooltip.
  bool viewportEvent(QEvent* event) override;

 private:
  void fitRowWidth(const QStringList& texts, const QList<int>& levels);

  int rowHeight_;
};
