// The `watermark` command: reads its arguments with CLI11, checks them, and
// hands the files to the subcommand asked for. Whatever is wrong with the
// arguments is found before any file is touched, and ends the command with
// status 2, a message and the usage line on the standard error.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "Options.h"

class TCommandLine {
 public:
  TCommandLine();

  // The exit status: 0 when every file succeeded, 1 when any failed, 2 for
  // a usage error.
  int Run(int argc, char** argv);

 private:
  void AddDecode();
  void AddEmbed();
  void AddRemove();
  void AddPaths(CLI::App* subcommand, bool required);
  void AddRecursive(CLI::App* subcommand);
  void AddJobs(CLI::App* subcommand, const std::string& description);
  void AddBatchFlags(CLI::App* subcommand);
  void AddPreserveTime(CLI::App* subcommand);
  std::vector<std::string> Arguments(int argc, char** argv) const;

  void CheckDecode() const;
  void TakeComment();
  void GuardText() const;
  bool Filtering() const;
  void CheckFilter() const;
  int RunSubcommand();
  bool Closed(int fd) const;
  int StreamClosed(const std::string& stream) const;
  int UsageError(const std::string& message) const;
  std::string SelectedName() const;

  CLI::App app_;
  CLI::App* decode_ = nullptr;
  CLI::App* embed_ = nullptr;
  CLI::App* remove_ = nullptr;
  CLI::Option* text_ = nullptr;
  CLI::Option* from_ = nullptr;
  CLI::Option* textFlag_ = nullptr;
  std::string textValue_;
  std::string fromValue_;
  std::string textOptionValue_;
  TOptions options_;
  unsigned closed_ = 0;  // the standard descriptors closed at the start, 1 << fd each
};
