/*
 * Runs a replace batch on a worker thread and turns its reports into the runner's signals. Start
 * moves settings and targets into the thread, where the reporter emits Progress, Result and
 * Warning, and Finished comes last. The slot on Finished joins the thread and clears busy_, which
 * lets the next Start through. The atomic stop_ carries a stop request to the worker.
 */
#include "platform/BatchRunner.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "BatchTarget.h"
#include "ReplaceBatch.h"

namespace {

// Progress is told at most this often: each report is an event the window's
// thread takes, and a batch goes through a small file in a millisecond.
constexpr std::chrono::milliseconds kProgressInterval{25};

}  // namespace

class TBatchRunner::TReporter : public TBatchReporter {
 public:
  explicit TReporter(TBatchRunner& runner) : runner_(runner) {}

  void Progress(std::size_t done, const std::string& current) override {
    const auto now = std::chrono::steady_clock::now();
    // A report that comes too soon is dropped, not kept: after one at 0 ms, one at 20 ms is lost
    // and one at 25 ms goes out.
    if (now - told_ < kProgressInterval) return;
    told_ = now;
    emit runner_.Progress(done, QByteArray::fromStdString(current));
  }

  void Result(const TFileResult& result) override {
    emit runner_.Result(QByteArray::fromStdString(result.path), result.outcome != TOutcome::Failed,
                        QString::fromStdString(result.error));
  }

  void Warning(const std::string& path, const std::string& message) override {
    emit runner_.Warning(QByteArray::fromStdString(path), QString::fromStdString(message));
  }

  bool StopRequested() override { return runner_.stop_; }

 private:
  TBatchRunner& runner_;
  std::chrono::steady_clock::time_point told_{};
};

TBatchRunner::TBatchRunner(QObject* parent) : QObject(parent) {
  // Emitted on the worker, Finished is queued to this object's thread, so the worker never joins
  // itself.
  connect(this, &TBatchRunner::Finished, this, [this] {
    if (thread_.joinable()) thread_.join();
    busy_ = false;
  });
}

TBatchRunner::~TBatchRunner() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void TBatchRunner::Start(std::string comment, const QByteArrayList& paths, unsigned jobs) {
  // busy_ holds until the old thread is joined: assigning to a joinable std::thread ends the
  // program.
  if (busy_) throw std::logic_error("a batch is already running");
  std::vector<TTarget> targets;
  targets.reserve(paths.size());
  for (const QByteArray& path : paths) targets.emplace_back(path.toStdString());
  TBatchSettings settings;
  settings.comment = std::move(comment);
  settings.jobs = jobs;
  stop_ = false;
  busy_ = true;
  thread_ =
      std::thread([this, settings = std::move(settings), targets = std::move(targets)]() mutable {
        bool stopped = false;
        QString failure;
        try {
          TReporter reporter(*this);
          TTargetList list(std::move(targets));
          stopped = TReplaceBatch(std::move(settings), reporter).Run(list).stopped;
        } catch (const std::exception& error) {
          failure = QString::fromStdString(error.what());
        }
        emit Finished(stopped, failure);
      });
}
