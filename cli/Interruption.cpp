#include "Interruption.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSignalStatusBase = 128;

// Set from a handler, on whichever thread the signal lands.
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free, "a handler may only touch a lock-free atomic");

void Note(int signal) {
  int none = 0;
  caught.compare_exchange_strong(none, signal);
}

void SetAction(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Calls under way go on: the work stops at its next step, not in a write.
  action.sa_flags = SA_RESTART;
  ::sigaction(signal, &action, nullptr);
}

}  // namespace

void CatchInterruptions() {
  for (const int signal : kSignals) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    SetAction(signal, Note);
  }
}

bool Interrupted() { return caught.load() != 0; }

void EndByInterruption() {
  const int signal = caught.load();
  SetAction(signal, SIG_DFL);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  sigaddset(&unblocked, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
  ::raise(signal);
  ::_exit(kSignalStatusBase + signal);  // only if the signal did not end the process
}
