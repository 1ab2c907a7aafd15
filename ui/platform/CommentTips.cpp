#include "platform/CommentTips.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>

#include "JPGComment.h"
#include "platform/Application.h"
#include "platform/TextEncoding.h"

namespace {

// More than a folder's worth of hovering; dropped all at once beyond.
constexpr qsizetype kKeptComments = 4096;

// A read left behind on a share that does not answer keeps its thread; the
// reads of the next folders take others.
constexpr int kReadThreads = 8;

}  // namespace

QThreadPool& CommentReadPool() {
  static QThreadPool* const pool = [] {
    auto* made = new QThreadPool;
    made->setMaxThreadCount(kReadThreads);
    return made;
  }();
  return *pool;
}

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

TCommentTips::TCommentTips(QObject* parent) : QObject(parent) {
  connect(&watcher_, &QFutureWatcher<QString>::finished, this, &TCommentTips::finished);
}

std::optional<QString> TCommentTips::Comment(const QByteArray& directory, const QByteArray& name) {
  if (directory != directory_) {
    Forget();
    directory_ = directory;
  }
  const auto known = comments_.constFind(name);
  if (known != comments_.constEnd()) return *known;
  const TWanted wanted{directory, name};
  if (reading_)
    next_ = wanted;
  else
    start(wanted);
  return std::nullopt;
}

// A read under way is left to end on its own, its result dropped: on a
// share that does not answer it may never end, and the next read must not
// wait behind it.
void TCommentTips::Forget() {
  comments_.clear();
  reading_.reset();
  next_.reset();
  ++generation_;
}

void TCommentTips::start(const TWanted& wanted) {
  reading_ = wanted;
  readingGeneration_ = generation_;
  const QByteArray path = wanted.directory + '/' + wanted.name;
  watcher_.setFuture(QtConcurrent::run(&CommentReadPool(), [path] { return ShownComment(path); }));
}

void TCommentTips::finished() {
  if (!reading_) return;
  const TWanted done = *std::exchange(reading_, std::nullopt);
  const bool current = readingGeneration_ == generation_ && done.directory == directory_;
  if (current) {
    if (comments_.size() >= kKeptComments) comments_.clear();
    comments_.insert(done.name, watcher_.result());
  }
  if (next_) {
    const TWanted wanted = *std::exchange(next_, std::nullopt);
    if (!comments_.contains(wanted.name) || wanted.directory != directory_) start(wanted);
  }
  if (current) emit Read(done.name);
}
