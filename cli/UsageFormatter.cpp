#include "UsageFormatter.h"

namespace {

struct Synopsis {
  const char* subcommand;
  const char* line;
};

constexpr Synopsis kSynopses[] = {
    {"decode", "watermark decode [-r [-L] [-x]] [-j N] [--json | --raw] PATH..."},
    {"embed",
     "watermark embed  [-r [-L] [-x]] [-j N] [-p] [-n] [-q | -v] (TEXT | -t TEXT | --from FILE | "
     "--from -) PATH..."},
    {"remove", "watermark remove [-r [-L] [-x]] [-j N] [-p] [-n] [-q | -v] PATH..."},
    {"", "watermark --help | --version | help [SUBCOMMAND]"},
};

constexpr char kLabel[] = "Usage: ";
constexpr char kIndent[] = "       ";

}  // namespace

std::string UsageOf(const std::string& name) {
  for (const Synopsis& synopsis : kSynopses) {
    if (name == synopsis.subcommand && !name.empty())
      return kLabel + std::string(synopsis.line) + "\n";
  }
  std::string usage;
  for (const Synopsis& synopsis : kSynopses) {
    usage += (usage.empty() ? kLabel : kIndent) + std::string(synopsis.line) + "\n";
  }
  return usage;
}

std::string TUsageFormatter::make_usage(const CLI::App* app, std::string) const {
  return UsageOf(app->get_parent() ? app->get_name() : "");
}
