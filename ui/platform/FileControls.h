#pragma once

#include <QComboBox>
#include <QListWidget>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <vector>

class QLineEdit;
class TFileListBox;

// Folder list: the ancestors of the current directory from "/" down, then
// its subdirectories, each level drawn one step further indented.
class TDirectoryListBox : public QListWidget {
  Q_OBJECT

 public:
  static constexpr int PathRole = Qt::UserRole;
  static constexpr int LevelRole = Qt::UserRole + 1;
  static constexpr int IndentWidth = 10;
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
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuild();
  void addEntry(const QString& text, const QString& path, int level, bool open);
  void openItem(QListWidgetItem* item);

  QString directory_;
  QPointer<TFileListBox> fileList_;
};

// Chooser of the mounted file systems; each remembers its own directory.
class TDriveComboBox : public QComboBox {
  Q_OBJECT

 public:
  static constexpr const char* DefaultMountTable = "/proc/self/mounts";

  explicit TDriveComboBox(QWidget* parent = nullptr);

  void LoadMounts(const QString& mountTable);
  QString Drive() const;
  void SetDrive(const QString& mountPoint);
  void SetDirList(TDirectoryListBox* dirList);

 private:
  struct DriveEntry {
    QString mountPoint;
    QString directory;
  };

  void onActivated(int index);
  void followDirectory(const QString& directory);
  int driveIndexOf(const QString& path) const;
  QString targetDirectory(int index) const;

  std::vector<DriveEntry> drives_;
  QPointer<TDirectoryListBox> dirList_;
  QMetaObject::Connection dirListConnection_;
};

// Names of the files in a directory that match a mask such as "*.jpg;*.jpeg".
class TFileListBox : public QListWidget {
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
  void resizeEvent(QResizeEvent* event) override;

 private:
  void relist();
  QListWidgetItem* selectedItem() const;
  void updateEdit();

  QString directory_;
  QString mask_;
  QPointer<QLineEdit> edit_;
};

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
