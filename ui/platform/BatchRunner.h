// The window's Embbed of many files: the durable batch of `watermark embed`
// (ReplaceBatch.h) run on a thread of its own, its reports turned into
// signals that reach the window's thread queued, so that the window keeps
// answering while the files are written.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

class TBatchRunner : public QObject {
  Q_OBJECT

 public:
  explicit TBatchRunner(QObject* parent = nullptr);
  // Waits for a batch still running to stop between two steps, each file
  // old or new.
  ~TBatchRunner() override;

  // Puts `comment` (its bytes) into each of `paths` on `jobs` threads; one
  // batch at a time.
  void Start(std::string comment, const QByteArrayList& paths, unsigned jobs);
  bool Busy() const { return busy_; }
  // Asks the batch to stop at its next step between files.
  void Stop() { stop_ = true; }

 signals:
  // `done` files of the batch are through; `current` is being written.
  void Progress(qulonglong done, const QByteArray& current);
  // A file's result: whether it now holds the comment, or why not.
  void Result(const QByteArray& path, bool written, const QString& error);
  // What the person has to be told beside the results: another program's
  // file that the batch brought back in sight beside `path`.
  void Warning(const QByteArray& path, const QString& message);
  // The batch has ended; `stopped` when Stop ended it, `failure` when it
  // could not go on at all.
  void Finished(bool stopped, const QString& failure);

 private:
  class TReporter;

  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool busy_ = false;
};
