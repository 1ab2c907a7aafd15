#pragma once

#include <QPointer>
#include <QString>

#include "platform/RowListBox.h"

class QLineEdit;

// Names of the files in a directory that match a mask such as "*.jpg;*.jpeg".
class TFileListBox : public TRowListBox {
  Q_OBJECT

 public:
  static constexpr int ItemHeight = 13;

  explicit TFileListBox(QWidget* parent = nullptr);

  QString Directory() const;
  void SetDirectory(const QString& path);
  QString Mask() const;
  void SetMask(const QString& mask);
  QString FileName() const;
  void SetFileEdit(QLineEdit* edit);

 signals:
  void Click();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void relist();
  QListWidgetItem* selectedItem() const;
  void updateEdit();

  QString directory_;
  QString mask_;
  QPointer<QLineEdit> edit_;
};
