// A PATH of "-": the picture comes on the standard input, and `embed` and
// `remove` send the new picture to the standard output, the way wrjpgcom
// does, touching no file. The header is walked as it comes and the rest is
// passed on in the kernel where it can, so a picture of any size streams
// through a small buffer. A reader that goes away ends the command quietly.
#pragma once

#include <string>

#include "Console.h"
#include "PosixFile.h"

constexpr char kStandardStream[] = "-";

class TFilterCommand {
 public:
  explicit TFilterCommand(TConsole& console) : console_(console) {}

  // The picture on the standard input with `comment` in place of its own
  // (none for a remove), on the standard output. 0 when it went out whole,
  // 1 when it failed, reported, or when the output pipe was closed.
  int Replace(const std::string& comment);

  // The comment of the picture on the standard input. A pipe is then read to
  // its end, so that the program writing into it sees no broken pipe.
  static std::string ReadComment();

 private:
  TConsole& console_;
};
