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

// The width of a terminal as GNU tools write for it.
constexpr std::size_t kColumns = 80;

// `text`, begun at column `column`, broken at spaces into lines of kColumns
// at most, each line after the first indented by `indent` columns. With
// `whole_groups`, no break falls inside brackets or parentheses, so that a
// synopsis keeps each of its groups ("[-q | -v]") on one line. A word longer
// than a line stays whole.
std::string Wrapped(const std::string& text, std::size_t column, std::size_t indent,
                    bool whole_groups) {
  std::vector<std::string> words{""};
  int depth = 0;
  for (const char c : text) {
    if (c == '[' || c == '(') ++depth;
    if (c == ']' || c == ')') --depth;
    if (c == ' ' && (!whole_groups || depth <= 0)) {
      words.emplace_back();
    } else {
      words.back() += c;
    }
  }
  std::string wrapped;
  std::size_t at = column;
  bool lineStart = true;
  for (const std::string& word : words) {
    if (word.empty()) continue;
    if (!lineStart && at + 1 + word.size() > kColumns) {
      wrapped += "\n" + std::string(indent, ' ');
      at = indent;
      lineStart = true;
    }
    if (!lineStart) {
      wrapped += ' ';
      ++at;
    }
    wrapped += word;
    at += word.size();
    lineStart = false;
  }
  return wrapped;
}

// One synopsis line after its label: a line too long goes on under the
// subcommand's first argument, as a man page's synopsis does.
std::string SynopsisLine(const std::string& label, const std::string& line) {
  const std::size_t name = line.find(' ', line.find(' ') + 1);
  const std::size_t arguments =
      name == std::string::npos ? name : line.find_first_not_of(' ', name);
  if (arguments == std::string::npos) return label + line + "\n";
  const std::size_t indent = label.size() + arguments;
  return label + line.substr(0, arguments) + Wrapped(line.substr(arguments), indent, indent, true) +
         "\n";
}

// A name and its description in two columns, the description begun at
// `column` and wrapped there; under the name when the name reaches it.
std::string TwoColumns(const std::string& name, const std::string& description,
                       std::size_t column) {
  std::string left = "  " + name;
  if (description.empty()) return left + "\n";
  if (left.size() >= column) {
    left += "\n" + std::string(column, ' ');
  } else {
    left.resize(column, ' ');
  }
  return left + Wrapped(description, column, column, false) + "\n";
}

}  // namespace

std::string UsageOf(const std::string& name) {
  for (const Synopsis& synopsis : kSynopses) {
    if (name == synopsis.subcommand && !name.empty()) return SynopsisLine(kLabel, synopsis.line);
  }
  std::string usage;
  for (const Synopsis& synopsis : kSynopses) {
    usage += SynopsisLine(usage.empty() ? kLabel : kIndent, synopsis.line);
  }
  return usage;
}

std::string TUsageFormatter::make_usage(const CLI::App* app, std::string) const {
  // An app without a parent is the whole command.
  return UsageOf(app->get_parent() ? app->get_name() : "");
}

std::string TUsageFormatter::make_description(const CLI::App* app) const {
  const std::string description = app->get_description();
  return description.empty() ? description : Wrapped(description, 0, 0, false) + "\n";
}

std::string TUsageFormatter::make_option(const CLI::Option* option, bool is_positional) const {
  return TwoColumns(make_option_name(option, is_positional) + make_option_opts(option),
                    make_option_desc(option), get_column_width());
}

std::string TUsageFormatter::make_subcommand(const CLI::App* subcommand) const {
  return TwoColumns(subcommand->get_display_name(), subcommand->get_description(),
                    get_column_width());
}
