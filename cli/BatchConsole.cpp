/*
 * Runs one batch and serves as the reporter that batch calls back. Run copies the options into the
 * batch's settings and passes itself along, so progress, results and notes return through the
 * overrides and go on to the shared console. The counts handed back at the end give the closing
 * line and, with the output's fate, the exit status.
 */
#include "BatchConsole.h"

#include "Interruption.h"
#include "ShownText.h"

int TBatchConsole::Run(TTargetSource& targets) {
  TBatchSettings settings;
  settings.comment = options_.comment;
  settings.jobs = options_.jobs;
  settings.dryRun = options_.dryRun;
  settings.keepTimes = options_.keepTimes;
  const TReplaceBatch::TCounts counts = TReplaceBatch(settings, *this).Run(targets);
  console_.EndProgress();
  const bool written = console_.FinishOutput();
  if (!Interrupted()) console_.Summary(Summary(counts));  // an interruption says so instead
  // Output that could not be written gives 1 even when counts.failed is 0.
  return counts.failed == 0 && written ? 0 : 1;
}

// A total of 0 gives way to the constructor's: Started(0) with total_ at 120 starts a line of 120.
void TBatchConsole::Started(std::size_t total) { console_.StartProgress(total ? total : total_); }

void TBatchConsole::Progress(std::size_t done, const std::string&) { console_.Progress(done); }

void TBatchConsole::Result(const TFileResult& result) {
  // The files an interruption left as they were go unnamed: it says so itself.
  if (result.outcome == TOutcome::Failed && result.error == kStoppedBeforeWritten) return;
  if (result.outcome == TOutcome::Failed) {
    console_.Error(result.path, result.error);
  } else if (result.outcome == TOutcome::Changed && (options_.dryRun || options_.verbose)) {
    console_.Output(ShownPath(result.path) + "\n");
  }
}

// Unlike a warning, a note is dropped without -v or -n.
void TBatchConsole::Note(const std::string& path, const std::string& message) {
  if (options_.verbose || options_.dryRun) console_.Error(path, message);
}

void TBatchConsole::Warning(const std::string& path, const std::string& message) {
  console_.Error(path, message);
}

bool TBatchConsole::StopRequested() { return Interrupted(); }

std::string TBatchConsole::Summary(const TReplaceBatch::TCounts& counts) const {
  const bool dry = options_.dryRun;
  // Counts of 3, 1 and 5 give "3 changed, 1 failed, 5 unchanged".
  const std::string line = std::to_string(counts.changed) +
                           (dry ? " would change, " : " changed, ") +
                           std::to_string(counts.failed) + (dry ? " would fail, " : " failed, ") +
                           std::to_string(counts.unchanged) + " unchanged";
  return dry ? line + " (dry run: nothing was written)" : line;
}
