// `watermark decode`: shows the comment of each file. One file named alone
// gives its comment and a newline; several files, or a walk with -r, give
// "path: comment" lines. --raw gives one file's comment bytes as they are;
// --json one object per file and line, with "path" and "comment" or "error".
//
// Files are read on a few threads (-j) while the walk goes on, and shown in
// the walk's order: the walk hands them over in small groups, a group's
// results are shown once it is read, and only a bounded number of groups is
// out at a time, so that a tree of any size is read in the same memory.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Console.h"
#include "FileWalk.h"
#include "Options.h"

class TDecodeCommand {
 public:
  TDecodeCommand(TConsole& console, const TOptions& options);

  // 0 when every file was read, 1 when any failed. `total` is the number of
  // files for the progress line, 0 where it is not known.
  int Run(TFileWalk& walk, std::size_t total = 0);
  // The picture on the standard input.
  int RunFilter();

  // One file's outcome: what goes to the standard output, and the failure, if any.
  struct TRead {
    explicit TRead(TTarget shown, std::shared_ptr<const PosixFile> in = nullptr)
        : target(std::move(shown)), folder(std::move(in)) {}

    TTarget target;
    std::shared_ptr<const PosixFile> folder;  // where the walk found it, open
    std::string output;
    std::string error;
    bool failed = false;
    bool read = false;  // false where an interruption came first
  };

 private:
  void Read(TRead& read, std::vector<char>& buffer) const;
  std::string CommentOf(const TRead& read, std::vector<char>& buffer) const;
  std::string Shown(const std::string& path, const std::string& comment) const;
  void Show(const TRead& read);

  TConsole& console_;
  const TOptions& options_;
  bool withPaths_;
  bool failed_ = false;
  bool cut_ = false;  // a file was left unread: none after it is shown
};
