// The usage lines of the command, shown at the top of its help and under a
// usage error, in the form the tools users know for this job write them.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

// "Usage: ..." for the subcommand `name`, or for the whole command when
// `name` names none.
std::string UsageOf(const std::string& name);

// CLI11's help, with these usage lines in place of the generated one, and
// every line in 80 columns, as GNU tools write their help: descriptions are
// wrapped at words, in their column.
class TUsageFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override;
  std::string make_description(const CLI::App* app) const override;
  std::string make_option(const CLI::Option* option, bool is_positional) const override;
  std::string make_subcommand(const CLI::App* subcommand) const override;
};
