// A batch's progress as one line of text: files done out of the total, the
// rate, and about how long the rest will take; for a walk whose total is not
// known yet (0), files done and the rate. A short batch shows nothing:
// the line comes only once the batch has run for a while, and is redrawn a
// few times a second at most.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

class TProgressLine {
 public:
  using Clock = std::chrono::steady_clock;

  TProgressLine(std::size_t total, Clock::duration delay, Clock::time_point start);

  // The line to show at `now`, or nothing when it is too early for one.
  std::optional<std::string> Next(std::size_t done, Clock::time_point now);

 private:
  std::string Format(std::size_t done, Clock::duration elapsed) const;

  std::size_t total_;
  Clock::duration delay_;
  Clock::time_point start_;
  std::optional<Clock::time_point> lastShown_;
};
