// How `watermark embed` and `remove` show a batch: a failure as
// "watermark: PATH: message", the files that change (or would) listed with
// -v or -n, the progress line on a terminal, and one line of counts at the
// end. An interruption (Interruption.h) stops the batch.
#pragma once

#include <cstddef>
#include <string>

#include "Console.h"
#include "Options.h"
#include "ReplaceBatch.h"

class TBatchConsole : public TBatchReporter {
 public:
  TBatchConsole(TConsole& console, const TOptions& options, std::size_t total)
      : console_(console), options_(options), total_(total) {}

  // 0 when every file was replaced (or would be), 1 when any failed.
  int Run(TTargetSource& targets);

  void Started(std::size_t total) override;
  void Progress(std::size_t done, const std::string& current) override;
  void Result(const TFileResult& result) override;
  void Note(const std::string& path, const std::string& message) override;
  void Warning(const std::string& path, const std::string& message) override;
  bool StopRequested() override;

 private:
  std::string Summary(const TReplaceBatch::TCounts& counts) const;

  TConsole& console_;
  const TOptions& options_;
  std::size_t total_;
};
