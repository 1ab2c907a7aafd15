#pragma once

#include <QByteArray>
#include <QComboBox>
#include <QPointer>
#include <QString>
#include <vector>

class TDirectoryListBox;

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
  // False for a drive that has not answered yet, listed as not answering.
  bool Answering(const QString& mountPoint) const;

 private:
  // Paths as the file system's bytes (see FilePaths.h).
  struct DriveEntry {
    QByteArray mountPoint;
    QByteArray directory;
    bool notAnswering = false;
  };

  static QString notAnsweringText(const QString& text);
  void driveAnswered(const QByteArray& mountPoint, const QString& text, bool directory);

  void onActivated(int index);
  void followDirectory(const QByteArray& directory);
  int driveIndexOf(const QByteArray& path) const;
  QByteArray targetDirectory(int index) const;

  std::vector<DriveEntry> drives_;
  QPointer<TDirectoryListBox> dirList_;
  QMetaObject::Connection dirListConnection_;
  unsigned generation_ = 0;
};
