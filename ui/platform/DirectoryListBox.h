#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <chrono>
#include <vector>

#include "platform/FilePaths.h"
#include "platform/RowListBox.h"

class TFileListBox;

// Folder list: the ancestors of the current directory from "/" down, then
// its subdirectories, each level drawn one step further indented. Paths are
// kept as the file system's bytes (see FilePaths.h); the QString functions
// are for paths that are valid UTF-8.
class TDirectoryListBox : public TRowListBox {
  Q_OBJECT

 public:
  // The item role that holds the folder's path bytes.
  static constexpr int PathRole = Qt::UserRole;
  static constexpr int ItemHeight = 16;

  explicit TDirectoryListBox(QWidget* parent = nullptr);

  QString Directory() const;
  QByteArray DirectoryPath() const;
  // Makes path the process's working directory; throws std::runtime_error
  // (and changes nothing) when that fails.
  void SetDirectory(const QString& path);
  void SetDirectoryPath(const QByteArray& path);
  // Like SetDirectory, for the user's own actions: a failure goes to the
  // application's default failure handler.
  bool OpenDirectory(const QString& path);
  bool OpenDirectoryPath(const QByteArray& path);
  void SetFileList(TFileListBox* fileList);
  // Lists the folder again, and the file list with it (F5).
  void Refresh();

 signals:
  void DirectoryChanged(const QByteArray& path);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void listFolders(std::chrono::milliseconds wait, bool tell);
  void rebuild(const std::vector<ListedName>& folders);
  void openItem(QListWidgetItem* item);

  QByteArray directory_;
  int directoryRow_ = 0;
  // Counts the listings asked for: one that answers after a newer one was
  // asked for is dropped.
  unsigned generation_ = 0;
  QPointer<TFileListBox> fileList_;
};
