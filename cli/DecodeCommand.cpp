#include "DecodeCommand.h"

#include <exception>

#include "CommentText.h"
#include "FilterCommand.h"
#include "JPGComment.h"
#include "JsonText.h"

namespace {

std::string JsonLine(const std::string& path, const char* field, const std::string& text) {
  return "{\"path\":" + JsonQuoted(TextUtf8(path)) + ",\"" + field + "\":" + JsonQuoted(text) +
         "}\n";
}

}  // namespace

TDecodeCommand::TDecodeCommand(TConsole& console, const TOptions& options)
    : console_(console),
      options_(options),
      withPaths_(options.recursive || options.paths.size() > 1) {}

int TDecodeCommand::Run(const std::vector<TTarget>& targets) {
  console_.StartProgress(targets.size());
  for (std::size_t done = 0; done < targets.size(); ++done) {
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
    } else {
      jpg.ReadComment();
    }
  } catch (const std::exception& error) {
    return ShowError(target.path, error.what());
  }
  ShowComment(target.path, jpg.Comment);
}

void TDecodeCommand::ShowComment(const std::string& path, const std::string& comment) {
  if (options_.raw) return console_.Output(comment);
  if (options_.json) return console_.Output(JsonLine(path, "comment", CommentTextUtf8(comment)));
  const std::string line = CommentTextUtf8(comment) + "\n";
  console_.Output(withPaths_ ? path + ": " + line : line);
}

void TDecodeCommand::ShowError(const std::string& path, const std::string& message) {
  failed_ = true;
  console_.Error(path, message);
  if (options_.json) console_.Output(JsonLine(path, "error", TextUtf8(message)));
}
