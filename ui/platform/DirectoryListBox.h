#pragma once

#include <QPointer>
#include <QString>

#include "platform/RowListBox.h"

class TFileListBox;

// Folder list: the ancestors of the current directory from "/" down, then
// its subdirectories, each level drawn one step further indented.
class TDirectoryListBox : public TRowListBox {
  Q_OBJECT

 public:
  static constexpr int PathRole = Qt::UserRole;
  static constexpr int ItemHeight = 16;

  explicit TDirectoryListBox(QWidget* parent = nullptr);

  QString Directory() const;
  // Makes path the process's working directory; throws std::runtime_error
  // (and changes nothing) when that fails.
  void SetDirectory(const QString& path);
  // Like SetDirectory, for the user's own actions: a failure goes to the
  // application's default failure handler.
  bool OpenDirectory(const QString& path);
  void SetFileList(TFileListBox* fileList);

 signals:
  void DirectoryChanged(const QString& directory);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void rebuild();
  void addEntry(const QString& text, const QString& path, int level, bool open);
  void openItem(QListWidgetItem* item);

  QString directory_;
  QPointer<TFileListBox> fileList_;
};
