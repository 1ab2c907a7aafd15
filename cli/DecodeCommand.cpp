#include "DecodeCommand.h"

#include <exception>

#include "FilterCommand.h"
#include "Interruption.h"
#include "JPGComment.h"
#include "JsonText.h"
#include "ShownText.h"

TDecodeCommand::TDecodeCommand(TConsole& console, const TOptions& options)
    : console_(console),
      options_(options),
      withPaths_(options.recursive || options.paths.size() > 1) {}

int TDecodeCommand::Run(const std::vector<TTarget>& targets) {
  console_.StartProgress(targets.size());
  for (std::size_t done = 0; done < targets.size() && !Interrupted(); ++done) {
    Decode(targets[done]);
    console_.Progress(done + 1);
  }
  console_.EndProgress();
  if (!console_.FinishOutput()) failed_ = true;
  return failed_ ? 1 : 0;
}

void TDecodeCommand::Decode(const TTarget& target) {
  if (!target.error.empty()) return ShowError(target.path, target.error);
  TJPGComment jpg;
  jpg.FileName = target.path;
  try {
    if (target.path == kStandardStream) {
      jpg.Comment = TFilterCommand::ReadComment();
    } else if (target.folder) {
      PosixFile file = Reopen(target);
      jpg.ReadCommentStream(file);
    } else {
      jpg.ReadComment();
    }
  } catch (const std::exception& error) {
    return ShowError(target.path, error.what());
  }
  ShowComment(target.path, jpg.Comment);
}

// A file found by the walk is read through its folder's handle, as a batch
// writes it: a tree changed since cannot lead the read elsewhere.
PosixFile TDecodeCommand::Reopen(const TTarget& target) {
  return ReopenFile(ReopenFolder(*target.folder), target);
}

void TDecodeCommand::ShowComment(const std::string& path, const std::string& comment) {
  if (options_.raw) return console_.Output(comment);
  if (options_.json) {
    return console_.Output("{" + JsonPathMembers(path) + "," + JsonCommentMembers(comment) + "}\n");
  }
  // A comment alone keeps its line breaks; beside a path it stays on the
  // path's line, so that each file is one line.
  if (!withPaths_) return console_.Output(ShownComment(comment, TLineBreaks::Kept) + "\n");
  console_.Output(ShownPath(path) + ": " + ShownComment(comment, TLineBreaks::Escaped) + "\n");
}

void TDecodeCommand::ShowError(const std::string& path, const std::string& message) {
  failed_ = true;
  console_.Error(path, message);
  if (options_.json) {
    console_.Output("{" + JsonPathMembers(path) + ",\"error\":" + JsonQuoted(TextUtf8(message)) +
                    "}\n");
  }
}
