// Calls that may wait on a drive: a stat, a chdir, a folder's listing, a
// watch. A share whose server has gone away (sshfs, NFS, SMB on a suspended
// laptop, a stuck USB disk) holds such a call for ever, and no signal ends a
// call that a FUSE server has taken and not answered. So each runs on a
// thread of its own, which is left to itself when it does not answer, never
// joined; the window's thread waits for it only as a modal box waits, taking
// its events, until the call answers, goes too long without answering, or
// Escape ends the wait.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace DriveWait {

// The wait ended because the drive did not answer; its text is for the box.
class ENotAnswering : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The user ended the wait with Escape: nothing to show.
class EWaitEnded : public std::runtime_error {
 public:
  EWaitEnded() : std::runtime_error("the wait was ended") {}
};

// How long a call may go without an answer before its drive is said not to
// answer. A listing that goes on reading names is answering.
std::chrono::milliseconds Patience();
void SetPatience(std::chrono::milliseconds patience);

// The reason shown for a drive that does not answer.
QString NotAnsweringText();

// Calls still running on a thread of their own, answered or not: a process
// that ends with some left must not wait for them (see main).
int Outstanding();

// Said by a call between the system calls it makes, so that a long listing
// of a slow share is not taken for one that does not answer.
void NoteAnswer();
// Said by a call that is done with the drive: what is left of it (sorting
// the names it read) cannot be kept waiting, and is waited for to its end.
void NoteLastAnswer();

struct Call;
using Work = std::function<void()>;

// Starts `work` on a thread of its own; once it has answered, `done` runs on
// the window's thread if `context` is still there. `work` must own all it
// touches (capture by value): it may outlive whoever started it.
std::shared_ptr<Call> Start(Work work, QObject* context = nullptr, std::function<void()> done = {});

enum class Outcome { Answered, NotAnswering, Ended };

// Waits for `call`, taking events meanwhile, at most `patience` without an
// answer. Input to the program's windows is held back, as behind a modal
// box; Escape ends the wait when `escapable`. A call that did not answer
// keeps running, and its `done` runs if it ever answers.
Outcome WaitFor(const std::shared_ptr<Call>& call, std::chrono::milliseconds patience,
                bool escapable = true);

// `call` will run no `done` any more.
void Forget(const std::shared_ptr<Call>& call);

// Runs `work` on a thread of its own and gives back what it returns, or what
// it throws; throws ENotAnswering, with `path` named, once it has gone
// Patience() without an answer, and EWaitEnded on Escape.
template <typename Result>
Result Run(const QByteArray& path, std::function<Result()> work) {
  struct Answer {
    std::optional<Result> result;
    std::exception_ptr error;
  };
  auto answer = std::make_shared<Answer>();
  const auto call = Start([answer, work = std::move(work)] {
    try {
      answer->result.emplace(work());
    } catch (...) {
      answer->error = std::current_exception();
    }
  });
  switch (WaitFor(call, Patience())) {
    case Outcome::Answered: break;
    case Outcome::NotAnswering:
      throw ENotAnswering(QObject::tr("Cannot open \"%1\": %2")
                              .arg(QString::fromUtf8(path), NotAnsweringText())
                              .toStdString());
    case Outcome::Ended: throw EWaitEnded();
  }
  if (answer->error) std::rethrow_exception(answer->error);
  return std::move(*answer->result);
}

// Counts a call of another kind (a preview's decode) among the outstanding
// ones for as long as it lives.
class TOutstanding {
 public:
  TOutstanding();
  ~TOutstanding();
  TOutstanding(const TOutstanding&) = delete;
  TOutstanding& operator=(const TOutstanding&) = delete;
};

}  // namespace DriveWait
