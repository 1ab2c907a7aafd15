// What the folder list and the file list share: rows of one fixed height,
// each drawn shifted right by its level, and only whole rows shown.
#pragma once

#include <QListWidget>

class TRowListBox : public QListWidget {
  Q_OBJECT

 public:
  // The item role that holds a row's indent level.
  static constexpr int LevelRole = Qt::UserRole + 1;
  static constexpr int IndentWidth = 10;

  TRowListBox(int rowHeight, QWidget* parent);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  int rowHeight_;
};
