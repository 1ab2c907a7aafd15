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
class TCommentTips;
class TFolderWatch;

// Names of the regular files in a directory that match a mask such as
// "*.jpg;*.jpeg"; links to regular files count as files. Each entry keeps its
// name's bytes (see FilePaths.h); the QString functions are for paths that
// are valid UTF-8.
//
// The list takes an extended selection, as Windows' list boxes do with
// Ctrl and Shift: Ctrl+click, Shift+click, Shift+arrows and Ctrl+A select
// many. The file the window shows is the current one: Click comes each time
// a click or a key leaves a selected row current. A row's tooltip holds the
// file's comment, read off the window's thread (see TCommentTips).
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
  // The current file's path, when it is selected; else the first selected
  // file's; empty when none is selected.
  QString FileName() const;
  QByteArray FilePath() const;
  // Every selected file's path, in the list's order.
  QByteArrayList SelectedPaths() const;
  // The comments the tooltips hold are read again: the window wrote some.
  void ForgetComments();
  // Selects the entry named `name` as a click on it does, Click included;
  // false, with nothing changed, when the list does not show it.
  bool SelectFile(const QByteArray& name);
  // Selects the entries named in `names` and no other, the first of them
  // current and clicked; gives the names the list does not show, all of
  // them, with nothing changed, when it shows none.
  QByteArrayList SelectFiles(const QByteArrayList& names);
  void SetFileEdit(QLineEdit* edit);
  // Lists the folder again, keeping the selection and the current file, as
  // when another program adds, removes or renames files in it (F5).
  void Refresh();

 signals:
  void Click();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  QString ToolTipFor(const QModelIndex& index, bool clipped) override;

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
  TCommentTips* tips_;
  TFolderWatch* watch_;
  // The names of the rows, in their order, as the last listing gave them.
  QByteArrayList names_;
  // Counts the listings asked for: one that answers after a newer one was
  // asked for is dropped.
  unsigned generation_ = 0;
  bool refreshing_ = false;
  bool refreshAgain_ = false;
};
