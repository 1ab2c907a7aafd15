// The program's one window: folder and file browsing, the preview with its
// caption line, and the two commands that embed and decode a file's comment.
#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QWidget>
#include <functional>
#include <memory>

#include "JPGComment.h"

class QEventLoop;
class TBatchRunner;
class TPicture;
class TPreviewLoader;

namespace Ui {
class TImageForm;
}

class TImageForm : public QWidget {
  Q_OBJECT

 public:
  explicit TImageForm(QWidget* parent = nullptr);
  ~TImageForm() override;

  // Full path of the last file whose selection was accepted, as the file
  // system's bytes: a name need not be UTF-8.
  QByteArray SelectedPath;
  TJPGComment JPGComment1;

  // Opens what the command line names, a path or a file:// URL: a folder as
  // a double-click on it does, a file's folder with the file then clicked.
  // The folder is found as the kernel finds it, links before "..". A path
  // that cannot be opened, or whose name the .jpg test refuses, is shown in
  // the error box, and the window stays where it was.
  void OpenPath(const QByteArray& path);
  // The same, once the window shows where the window manager placed it, so
  // that an error box comes up centred over it.
  void OpenPathWhenShown(const QByteArray& path);
  // Several paths, as "Open with" passes the pictures chosen in a file
  // manager: the pictures of one folder open that folder with all of them
  // selected and the first one clicked; what cannot be opened so, whatever
  // the reason, is told in one error box.
  void OpenPaths(const QByteArrayList& paths);
  void OpenPathsWhenShown(const QByteArrayList& paths);

  void FileListBox1Click();
  void Btn_EmbbedClick();
  void Btn_DecodeClick();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  using Command = void (TImageForm::*)();

  void SetUpWindow();
  void DescribeControls();
  void LinkControls();
  void openFile(const QByteArray& path);
  void acceptPicture(const QByteArray& path, TPicture& picture, qreal ratio);
  void setCaption(const QString& text);
  void decodeForNewRatio();
  void runAfterPreview(Command command);
  void runWaitingCommand();
  void cancelWaitingCommand();
  void updateCommands();
  void embedMany(const QByteArrayList& paths);
  void decodeMany(const QByteArrayList& paths);
  void waitFor(QEventLoop& loop, std::function<void()> onEscape);

  std::unique_ptr<Ui::TImageForm> ui;
  // Decodes the clicked picture off the window's thread; what the click
  // changes waits for its picture.
  TPreviewLoader* PreviewLoader1;
  // A command clicked while a preview loads: it runs once that load is
  // accepted or refused.
  Command WaitingCommand = nullptr;
  // Writes the comment into many files off the window's thread.
  TBatchRunner* BatchRunner1;
  // While the window waits on work of many files: what Escape does then.
  std::function<void()> EscapeAction;
  // A picture has been accepted: the commands act on SelectedPath.
  bool PictureAccepted = false;
};
