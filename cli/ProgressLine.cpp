#include "ProgressLine.h"

#include <cmath>
#include <cstdio>

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr double kSecondsPerMinute = 60;
// Up to this many seconds the time left is given in seconds.
constexpr double kSecondsShownUpTo = 90;

std::string TimeLeft(double seconds) {
  // Rounded up, so 0.2 seconds left shows as 1 s.
  if (seconds < kSecondsShownUpTo) return std::to_string(std::lround(std::ceil(seconds))) + " s";
  return std::to_string(std::lround(seconds / kSecondsPerMinute)) + " min";
}

}  // namespace

TProgressLine::TProgressLine(std::size_t total, Clock::duration delay, Clock::time_point start)
    : total_(total), delay_(delay), start_(start) {}

std::optional<std::string> TProgressLine::Next(std::size_t done, Clock::time_point now) {
  if (now - start_ < delay_) return std::nullopt;
  if (lastShown_ && now - *lastShown_ < kRedrawInterval) return std::nullopt;
  lastShown_ = now;
  return Format(done, now - start_);
}

std::string TProgressLine::Format(std::size_t done, Clock::duration elapsed) const {
  // A walk that is still going has no total yet, and so no time left; nor
  // has a tree that grew since it was counted.
  const bool known = total_ > 0 && done <= total_;
  std::string line = std::to_string(done) + (known ? "/" + std::to_string(total_) : "") + " files";
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (done == 0 || seconds <= 0) return line;
  const double rate = static_cast<double>(done) / seconds;
  char rateText[32];
  std::snprintf(rateText, sizeof rateText, ", %.1f files/s", rate);
  if (!known) return line + rateText;
  return line + rateText + ", " + TimeLeft(static_cast<double>(total_ - done) / rate) + " left";
}
