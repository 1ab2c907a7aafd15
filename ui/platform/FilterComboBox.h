/*
 * Offers file masks by their texts and drives a file list it does not own; the QPointer turns null
 * if that list is destroyed first.
 */
#pragma once

#include <QComboBox>
#include <QPointer>
#include <QString>

class TFileListBox;

// Chooser of file masks given as "text|mask|text|mask...".
class TFilterComboBox : public QComboBox {
  Q_OBJECT

 public:
  explicit TFilterComboBox(QWidget* parent = nullptr);

  void SetFilter(const QString& filter);
  QString Filter() const;
  QString Mask() const;
  void SetFileList(TFileListBox* fileList);

 private:
  void applyMask();

  QString filter_;
  QPointer<TFileListBox> fileList_;
};
