// `watermark decode`: shows the comment of each file. One file named alone
// gives its comment and a newline; several files, or a walk with -r, give
// "path: comment" lines. --raw gives one file's comment bytes as they are;
// --json one object per file and line, with "path" and "comment" or "error".
#pragma once

#include <string>
#include <vector>

#include "Console.h"
#include "FileWalk.h"
#include "Options.h"

class TDecodeCommand {
 public:
  TDecodeCommand(TConsole& console, const TOptions& options);

  // 0 when every file was read, 1 when any failed.
  int Run(const std::vector<TTarget>& targets);

 private:
  void Decode(const TTarget& target);
  static PosixFile Reopen(const TTarget& target);
  void ShowComment(const std::string& path, const std::string& comment);
  void ShowError(const std::string& path, const std::string& message);

  TConsole& console_;
  const TOptions& options_;
  bool withPaths_;
  bool failed_ = false;
};
