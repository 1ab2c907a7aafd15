#include "platform/DriveWait.h"

#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace DriveWait {

using Clock = std::chrono::steady_clock;

namespace {

// Time enough for a disk that sleeps to spin up; the wait can always be
// ended sooner with Escape.
std::atomic<long long> patienceMilliseconds{5000};
std::atomic<int> outstanding{0};
// A call on a local disk answers well within this, and is waited for
// without taking events, so that nothing else runs in the middle of it.
constexpr std::chrono::milliseconds kQuickAnswer{10};
constexpr std::chrono::milliseconds kPatienceCheck{25};

long long Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

// What the user does with the mouse and the keyboard.
bool IsInput(const QEvent& event) {
  switch (event.type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Shortcut:
    case QEvent::ShortcutOverride:
    case QEvent::ContextMenu: return true;
    default: return false;
  }
}

// Holds the program's input back while it lives, and quits `loop` on Escape.
class InputHold : public QObject {
 public:
  InputHold(QEventLoop& loop, bool escapable) : loop_(loop), escapable_(escapable) {
    QCoreApplication::instance()->installEventFilter(this);
  }
  ~InputHold() override { QCoreApplication::instance()->removeEventFilter(this); }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!IsInput(*event)) return QObject::eventFilter(watched, event);
    if (escapable_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
      loop_.quit();
    return true;
  }

 private:
  QEventLoop& loop_;
  bool escapable_;
};

// Hands the calls that answered to the window's thread. It is never deleted:
// a thread that answers late may still reach it.
class Relay : public QObject {
 public:
  void Post(std::shared_ptr<Call> call);

 private:
  void deliver();

  std::mutex mutex_;
  std::vector<std::shared_ptr<Call>> answered_;
};

Relay* TheRelay() {
  static Relay* relay = [] {
    auto* made = new Relay;
    made->moveToThread(QCoreApplication::instance()->thread());
    return made;
  }();
  return relay;
}

}  // namespace

struct Call {
  Work work;
  // Touched on the window's thread only.
  QPointer<QObject> context;
  std::function<void()> done;
  bool forgotten = false;
  // A wait for the call is in progress: what answers now is the waiter's.
  bool awaited = false;

  std::mutex mutex;
  std::condition_variable answered;
  bool finished = false;
  // The loop waiting for the call, if one is; quit from the call's thread.
  QEventLoop* waiting = nullptr;
  std::atomic<long long> lastAnswer{0};
};

namespace {

thread_local Call* current = nullptr;

Outcome wait(Call& call, std::chrono::milliseconds patience, bool escapable);

void Finish(const std::shared_ptr<Call>& call) {
  {
    const std::lock_guard<std::mutex> lock(call->mutex);
    call->finished = true;
    if (call->waiting)
      QMetaObject::invokeMethod(call->waiting, &QEventLoop::quit, Qt::QueuedConnection);
  }
  call->answered.notify_all();
  TheRelay()->Post(call);
  --outstanding;
}

void Relay::Post(std::shared_ptr<Call> call) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (answered_.empty()) QMetaObject::invokeMethod(this, &Relay::deliver, Qt::QueuedConnection);
  answered_.push_back(std::move(call));
}

void Relay::deliver() {
  std::vector<std::shared_ptr<Call>> calls;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    calls.swap(answered_);
  }
  for (const std::shared_ptr<Call>& call : calls) {
    if (call->forgotten || call->awaited || !call->done || !call->context) continue;
    const std::function<void()> done = std::move(call->done);
    call->done = nullptr;
    done();
  }
}

}  // namespace

std::chrono::milliseconds Patience() { return std::chrono::milliseconds(patienceMilliseconds); }

void SetPatience(std::chrono::milliseconds patience) { patienceMilliseconds = patience.count(); }

QString NotAnsweringText() { return QObject::tr("the drive does not answer"); }

int Outstanding() { return outstanding; }

void NoteAnswer() {
  if (current) current->lastAnswer = Now();
}

void NoteLastAnswer() {
  if (current) current->lastAnswer = std::numeric_limits<long long>::max() / 2;
}

std::shared_ptr<Call> Start(Work work, QObject* context, std::function<void()> done) {
  TheRelay();
  auto call = std::make_shared<Call>();
  call->work = std::move(work);
  call->context = context;
  call->done = std::move(done);
  call->lastAnswer = Now();
  ++outstanding;
  // A thread that cannot be made (too many of them) is a failure of the call
  // that asked for it.
  try {
    std::thread([call] {
      current = call.get();
      // What a work lets escape ends it, not the program; Run passes it on.
      try {
        call->work();
      } catch (...) {
      }
      // What the work held goes here, not on the window's thread.
      call->work = nullptr;
      current = nullptr;
      Finish(call);
    }).detach();
  } catch (...) {
    --outstanding;
    throw;
  }
  return call;
}

Outcome WaitFor(const std::shared_ptr<Call>& call, std::chrono::milliseconds patience,
                bool escapable) {
  call->awaited = true;
  const Outcome outcome = wait(*call, patience, escapable);
  call->awaited = false;
  // An answer waited for is the waiter's; `done` is for one that comes later.
  if (outcome == Outcome::Answered) Forget(call);
  return outcome;
}

namespace {

Outcome wait(Call& call, std::chrono::milliseconds patience, bool escapable) {
  {
    std::unique_lock<std::mutex> lock(call.mutex);
    if (call.answered.wait_for(lock, std::min(kQuickAnswer, patience),
                               [&call] { return call.finished; }))
      return Outcome::Answered;
  }
  QEventLoop loop;
  InputHold hold(loop, escapable);
  bool tooLong = false;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (Now() - call.lastAnswer <= patience.count()) return;
    tooLong = true;
    loop.quit();
  });
  check.start(kPatienceCheck);
  {
    const std::lock_guard<std::mutex> lock(call.mutex);
    if (call.finished) return Outcome::Answered;
    call.waiting = &loop;
  }
  QApplication::setOverrideCursor(Qt::WaitCursor);
  loop.exec();
  QApplication::restoreOverrideCursor();
  const std::lock_guard<std::mutex> lock(call.mutex);
  call.waiting = nullptr;
  if (call.finished) return Outcome::Answered;
  // The application quits, or the user pressed Escape.
  return tooLong ? Outcome::NotAnswering : Outcome::Ended;
}

}  // namespace

void Forget(const std::shared_ptr<Call>& call) {
  call->forgotten = true;
  call->done = nullptr;
}

TOutstanding::TOutstanding() { ++outstanding; }

TOutstanding::~TOutstanding() { --outstanding; }

}  // namespace DriveWait
