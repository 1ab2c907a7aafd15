#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "platform/FilePaths.h"
#include "platform/RowListBox.h"

class QLineEdit;
class TFolderWatch;

// Names of the regular files in a directory that match a mask such as
// "*.jpg;*.jpeg"; links to regular files count as files. Each entry keeps its
// name's bytes (see FilePaths.h); the QString functions are for paths that
// are valid UTF-8.
class TFileListBox : public TRowListBox {
  Q_OBJECT

 public:
  // The item role that holds the file's name bytes.
  static constexpr int NameRole = Qt::UserRole;
  static constexpr int ItemHeight = 13;

  explicit TFileListBox(QWidget* parent = nullptr);

  QString Directory() const;
  QByteArray DirectoryPath() const;
  void SetDirectory(const QString& path);
  void SetDirectoryPath(const QByteArray& path);
  QString Mask() const;
  void SetMask(const QString& mask);
  // The selected file's path; empty when none is selected.
  QString FileName() const;
  QByteArray FilePath() const;
  // Selects the entry named `name` as a click on it does, Click included;
  // false, with nothing changed, when the list does not show it.
  bool SelectFile(const QByteArray& name);
  void SetFileEdit(QLineEdit* edit);
  // Lists the folder again, keeping the selection and the current file, as
  // when another program adds, removes or renames files in it (F5).
  void Refresh();

 signals:
  void Click();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  enum class Listing { First, New, Again, Changed };
  struct FolderNames {
    QStringList shown;
    QByteArrayList names;
    // True when only the rows `removed` (of the rows before) and `inserted`
    // (of these) change.
    bool changes = false;
    QList<int> removed;
    QList<int> inserted;
  };
  static FolderNames listFolder(const QByteArray& directory, const QString& mask,
                                const std::optional<QByteArrayList>& before);
  void FolderChanged();
  void list(Listing listing);
  void showNames(FolderNames& listed, bool keep);
  void changeRows(const FolderNames& listed);
  void replaceNames(const FolderNames& listed, bool keep);
  QListWidgetItem* selectedItem() const;
  void updateEdit();

  QByteArray directory_;
  QString mask_;
  QPointer<QLineEdit> edit_;
  TFolderWatch* watch_;
  // The names of the rows, in their order, as the last listing gave them.
  QByteArrayList names_;
  // Counts the listings asked for: one that answers after a newer one was
  // asked for is dropped.
  unsigned generation_ = 0;
  bool refreshing_ = false;
  bool refreshAgain_ = false;
};
