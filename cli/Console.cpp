/*
 * Sends results through stdio's buffer to the standard output, and errors and the progress line to
 * the standard error. The methods share shownWidth_, the columns the progress line holds on the
 * terminal: Progress raises it, and ClearProgress blanks that many columns and sets it back to 0.
 * Progress draws nothing until StartProgress has made progress_, which EndProgress drops again.
 * FinishOutput belongs after the last Output, since a failed write may show only when the buffer
 * is flushed.
 */
#include "Console.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ShownText.h"

namespace {

constexpr char kProgram[] = "watermark";
constexpr auto kProgressDelay = std::chrono::milliseconds(500);
// Lets a test see the progress line of a batch too short to show one.
constexpr char kProgressDelayVariable[] = "WATERMARK_PROGRESS_DELAY_MS";

std::chrono::steady_clock::duration ProgressDelay() {
  const char* value = std::getenv(kProgressDelayVariable);
  if (!value || !*value) return kProgressDelay;
  char* end = nullptr;
  const long milliseconds = std::strtol(value, &end, 10);
  // The whole value must be a number: "250" gives 250 ms and "0" no delay, while "250ms" or "-1"
  // falls back to the default.
  if (*end != '\0' || milliseconds < 0) return kProgressDelay;
  return std::chrono::milliseconds(milliseconds);
}

void WriteError(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace

TConsole::TConsole()
    : terminal_(::isatty(STDERR_FILENO) == 1),
      outputToTerminal_(::isatty(STDOUT_FILENO) == 1),
      progressDelay_(ProgressDelay()) {}

void TConsole::Output(const std::string& bytes) {
  if (outputToTerminal_) ClearProgress();
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

void TConsole::Error(const std::string& path, const std::string& message) {
  ClearProgress();
  WriteError(std::string(kProgram) + ": " + ShownPath(path) + ": " + ShownPath(message) + "\n");
}

void TConsole::StartProgress(std::size_t total) {
  if (terminal_) progress_.emplace(total, progressDelay_, std::chrono::steady_clock::now());
}

void TConsole::Progress(std::size_t done) {
  if (!progress_) return;
  const std::optional<std::string> line = progress_->Next(done, std::chrono::steady_clock::now());
  if (!line) return;
  std::fflush(stdout);  // results shown before the line, when both go to the terminal
  std::string text = "\r" + *line;
  // Spaces cover what a longer line left behind: after 20 columns, a line of 17 gets 3 spaces.
  if (line->size() < shownWidth_) text.append(shownWidth_ - line->size(), ' ');
  WriteError(text);
  shownWidth_ = std::max(shownWidth_, line->size());
}

void TConsole::EndProgress() {
  ClearProgress();
  progress_.reset();
}

void TConsole::ClearProgress() {
  if (shownWidth_ == 0) return;
  WriteError("\r" + std::string(shownWidth_, ' ') + "\r");
  shownWidth_ = 0;
}

bool TConsole::FinishOutput() {
  // The error flag also tells of a write that failed earlier, when this flush itself succeeds.
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  // A reader that went away has had what it wanted: nothing to report.
  if (errno != EPIPE) Error("standard output", std::strerror(errno));
  return false;
}
