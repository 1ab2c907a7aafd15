// Where the command speaks: results on the standard output, failures as
// "watermark: PATH: message" on the standard error, and, on a terminal, one
// progress line that is redrawn in place and cleared before anything else is
// written, and a last line that sums a batch up (quiet: neither of those).
// Paths and messages are shown escaped (ShownText.h): whatever their bytes,
// an error is one line that does nothing to the terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "ProgressLine.h"

class TConsole {
 public:
  explicit TConsole(bool quiet = false);

  void Output(const std::string& bytes);
  void Error(const std::string& path, const std::string& message);

  // A batch of `total` files begins; a progress line is shown when the
  // standard error is a terminal and the batch lasts.
  void StartProgress(std::size_t total);
  // Whether a batch may show a progress line, and so needs its total.
  bool ShowsProgress() const { return terminal_; }
  void Progress(std::size_t done);
  void EndProgress();
  // One line on a terminal, none in a pipe: the sum of a batch, once its
  // progress line is cleared.
  void Summary(const std::string& line);

  // Writes out what is buffered; false, with the failure reported, when the
  // standard output did not take everything (unreported when its reader is
  // gone).
  bool FinishOutput();

 private:
  void ClearProgress();

  bool terminal_;  // the standard error, and not quiet
  bool outputToTerminal_;
  std::chrono::steady_clock::duration progressDelay_;
  std::optional<TProgressLine> progress_;
  std::size_t shownWidth_ = 0;
};
