#include "platform/CommentTips.h"

#include <QFutureWatcher>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>

#include "JPGComment.h"
#include "platform/Application.h"
#include "platform/FilePaths.h"
#include "platform/TextEncoding.h"

namespace {

// Reads at once: a read left behind on a share that does not answer keeps
// its thread, and the others go on.
constexpr int kReadThreads = 8;
// More than a folder's worth of hovering; dropped all at once beyond.
constexpr qsizetype kKeptComments = 4096;

}  // namespace

QString ShownComment(const QByteArray& path) {
  try {
    TJPGComment jpg;
    jpg.FileName = path.toStdString();
    jpg.ReadComment();
    return jpg.Comment.empty() ? QStringLiteral("No Data") : CommentText(jpg.Comment);
  } catch (const std::exception& error) {
    return TApplication::ErrorText(QString::fromStdString(error.what()));
  }
}

QThreadPool& CommentReadPool() {
  static QThreadPool* const pool = [] {
    auto* made = new QThreadPool;
    made->setMaxThreadCount(kReadThreads);
    return made;
  }();
  return *pool;
}

std::optional<QString> TCommentTips::Comment(const QByteArray& directory, const QByteArray& name) {
  if (directory != directory_) {
    Forget();
    directory_ = directory;
  }
  const auto known = comments_.constFind(name);
  if (known != comments_.constEnd()) return *known;
  // A mouse that sweeps the list asks for many; the reads queued stay a few,
  // and a row is asked for again when the mouse comes back to it.
  if (!reading_.contains(name) && reading_.size() < kReadThreads) start(name);
  return std::nullopt;
}

// A read under way is left to end on its own, its result dropped: on a
// share that does not answer it may never end.
void TCommentTips::Forget() {
  comments_.clear();
  reading_.clear();
  ++generation_;
}

void TCommentTips::start(const QByteArray& name) {
  reading_.insert(name);
  auto* watcher = new QFutureWatcher<QString>(this);
  const unsigned generation = generation_;
  connect(watcher, &QFutureWatcher<QString>::finished, this, [this, watcher, name, generation] {
    watcher->deleteLater();
    if (generation != generation_) return;
    reading_.remove(name);
    if (comments_.size() >= kKeptComments) comments_.clear();
    comments_.insert(name, watcher->result());
    emit Read(name);
  });
  const QByteArray path = JoinPath(directory_, name);
  watcher->setFuture(QtConcurrent::run(&CommentReadPool(), [path] { return ShownComment(path); }));
}
