// The comments a file list's tooltips show. A read can take long on a slow
// share, or never end on one that has gone away, so each is made on a
// thread of a pool of a few, and the list asks again once it is told the
// comment has been read: the window's thread never waits on a read, and a
// file that is slow to read holds up no other file's tooltip.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <optional>

class QThreadPool;

// A file's comment as decode shows it, "No Data" for none, or why it could
// not be read. It reads the file: not for the window's thread.
QString ShownComment(const QByteArray& path);
// The threads comments are read on. The pool is never destroyed, so that a
// read stuck on a share that does not answer does not hold the program's end.
QThreadPool& CommentReadPool();

class TCommentTips : public QObject {
  Q_OBJECT

 public:
  explicit TCommentTips(QObject* parent = nullptr) : QObject(parent) {}

  // The comment of `name` in `directory` as ShownComment gives it; nothing
  // while it is being read.
  std::optional<QString> Comment(const QByteArray& directory, const QByteArray& name);
  // Drops what was read, and the results of the reads under way: the
  // folder, or the files in it, changed.
  void Forget();

 signals:
  // The comment of `name` has been read and is there to be asked for.
  void Read(const QByteArray& name);

 private:
  void start(const QByteArray& name);

  QByteArray directory_;
  QHash<QByteArray, QString> comments_;  // by name, in `directory_`
  QSet<QByteArray> reading_;
  unsigned generation_ = 0;  // counts the Forgets
};
