// The comments a file list's tooltips show. A read can take long on a slow
// share, or never end on one that has gone away, so each is made on a
// thread of its own pool, one at a time for a folder, and the list asks
// again once it is told the comment has been read; the window's thread never
// waits on one, and a folder listed anew never waits behind a read of the
// one before.
#pragma once

#include <QByteArray>
#include <QFutureWatcher>
#include <QHash>
#include <QObject>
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
  explicit TCommentTips(QObject* parent = nullptr);

  // The comment of `name` in `directory` as decode shows it, "No Data" for
  // none, or why it could not be read; nothing while it is being read.
  std::optional<QString> Comment(const QByteArray& directory, const QByteArray& name);
  // Drops what was read: the folder, or the files in it, changed.
  void Forget();

 signals:
  // The comment of `name` has been read and is there to be asked for.
  void Read(const QByteArray& name);

 private:
  struct TWanted {
    QByteArray directory, name;
  };
  void start(const TWanted& wanted);
  void finished();

  QHash<QByteArray, QString> comments_;  // by name, in the folder of `directory_`
  QByteArray directory_;
  std::optional<TWanted> reading_, next_;
  unsigned generation_ = 0, readingGeneration_ = 0;
  QFutureWatcher<QString> watcher_;
};
