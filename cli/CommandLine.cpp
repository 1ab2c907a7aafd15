#include "CommandLine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "BatchConsole.h"
#include "Console.h"
#include "DecodeCommand.h"
#include "FileWalk.h"
#include "FilterCommand.h"
#include "Interruption.h"
#include "JPGComment.h"
#include "PosixFile.h"
#include "ShownText.h"
#include "UsageFormatter.h"

namespace {

constexpr int kUsageError = 2;
constexpr unsigned kMostJobs = 1024;

constexpr char kDescription[] =
    "Hides a line of text in JPEG files as a JPEG comment (a COM segment), and reads it back.";

constexpr char kFooter[] = R"(Examples:
  watermark embed "(c) 2026 Ana Lima" beach.jpg   store a comment
  watermark embed -r --from notice.txt photos/    a file's bytes, in photos/
  watermark decode beach.jpg                      show the comment
  watermark decode -r --json photos/              one JSON line per file
  watermark remove -r photos/                     drop every comment
  watermark embed "(c) Ana" - < in.jpg > out.jpg  as a filter

A PATH named is taken whatever its name. With -r, a folder is walked for files
named *.jpg or *.jpeg in any case; no symbolic link met there is followed, to a
file or a folder, unless -L is given, and FIFOs, devices and sockets are passed
over. The walk goes into the mount points below a PATH, unless -x is given,
which passes over each folder on another file system (-v names it). A named
link is followed, to a folder too. A file that does not start as a JPEG file
does is refused ("Not a JPEG file") and left as it was.
A PATH of - is the standard input, as the only PATH, without -r, -p or -n:
decode shows its comment, embed and remove write the new picture to the
standard output and touch no file (./- names a file called -).
Comments and paths are printed with their control characters as C escapes
(\033, \n, \x9b) and a backslash as \\; see 'watermark decode --help'.

Exit status: 0 when every file succeeded, 1 when any failed (a file that fails
is left as it was), 2 for a usage error (no file is touched). SIGINT, SIGTERM
or SIGHUP end it once the rename under way is done, every file old or new in
whole and nothing left beside: the shell sees 130, 143 or 129.
Run 'watermark SUBCOMMAND --help' (or 'watermark help SUBCOMMAND') for more.)";

constexpr char kDecodeFooter[] = R"(One PATH gives its comment and a newline; several, or -r, give a
"path: comment" line per file. A file without a comment gives an empty line
(or "path: "). The comment is shown as UTF-8 when it is valid UTF-8, otherwise
as Windows-1252, up to a zero byte.
Control characters in comments and paths are written as C escapes, on a
terminal and in a pipe alike: \a \b \t \n \v \f \r, octal \033 for the other
C0 controls and DEL, \x80 to \x9f for U+0080 to U+009F; a backslash is \\.
One comment alone keeps its line breaks (LF, CR LF); a "path: comment" line
escapes them, so that each file is one line. Error messages escape paths too.
--raw writes the comment's bytes exactly, with no newline added; it takes one
PATH and no -r (the bytes of several could not be told apart).
--json writes {"path": ..., "comment": ...} or {"path": ..., "error": ...}, one
object per file and line; a path or message that is not UTF-8 is shown there as
Windows-1252, and every control character is escaped (\u001b, \u009b).
"path_base64" gives the path's bytes when it is not UTF-8; "comment_base64"
the comment's when they are not exactly the UTF-8 of "comment" (not UTF-8, or
cut at a zero byte). Failures are reported on the standard error as well.

Examples:
  watermark decode beach.jpg
  watermark decode --raw beach.jpg > comment.bin
  watermark decode -r --json photos/ > comments.jsonl)";

constexpr char kEmbedFooter[] =
    R"(TEXT is stored as the bytes given. An empty TEXT, or one that names an
existing file or folder, is refused as a slip (exit 2): 'watermark remove'
drops comments, and --text TEXT stores any text, those included. --from FILE
stores the bytes of a file, --from - those of the standard input, byte for
byte. A comment holds at most 65533 bytes; a longer one is refused before any
file is touched (exit 2).
Every file is replaced in one step and made durable: killed at any moment, a
file holds its old or its new content in whole. A file that already holds the
comment is left alone. A file that fails is reported and left as it was; the
others go on. Nothing is printed on success in a pipe; on a terminal a last
line counts the files changed, failed and unchanged.
A changed file is modified now, so that a backup that compares sizes and times
sees it; -p keeps its access and modification times instead.
-n lists the files that would change and reports those that would fail,
writing nothing, and exits as the run would.

Examples:
  watermark embed "(c) 2026 Ana Lima" beach.jpg harbour.jpg
  watermark embed -n -r "(c) Ana" photos/          what would change
  watermark embed -r --from notice.txt photos/
  watermark embed --text beach.jpg beach.jpg       a text that names a file
  watermark embed -p -r "(c) Ana" photos/          its order by date kept
  curl -s URL | watermark embed "(c) Ana" - > tagged.jpg
  printf 'shot by\0 Ana' | watermark embed --from - beach.jpg)";

constexpr char kRemoveFooter[] =
    R"(Drops every comment segment. Every file is replaced in one step and made
durable; a file without a comment is left alone; a file that fails is reported
and left as it was. -p, -n, -q and -v work as for embed.

Examples:
  watermark remove beach.jpg
  watermark remove -n -r photos/          what would change
  watermark remove - < in.jpg > out.jpg)";

constexpr char kWrittenAtOnce[] = "Files written at once (default: the cores)";

unsigned DefaultJobs() { return std::max(std::thread::hardware_concurrency(), 1u); }

// At most one byte more than a comment holds is read: enough to refuse it.
std::string ReadCommentFrom(const std::string& source) {
  PosixFile input = source == kStandardStream
                        ? PosixFile(RetryOnInterrupt([] { return ::dup(STDIN_FILENO); }))
                        : PosixFile(source, O_RDONLY | O_NOCTTY);
  if (!input.IsOpen()) ThrowOSError(errno);
  std::string bytes(TJPGComment::MaxCommentLength + 1, '\0');
  bytes.resize(input.Read(bytes.data(), bytes.size()));
  return bytes;
}

// A usage error found before or after CLI11 has parsed the arguments.
class TUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr char kEndOfOptions[] = "--";
constexpr char kHelpCommand[] = "help";

// Where a standard descriptor is closed, the next file opened would take its
// number, and a picture could be written where the output was meant to go:
// /dev/null holds the place, as coreutils does, and the closed ones are
// remembered. Returns them as a set of bits, 1 << fd.
unsigned HoldClosedStandardDescriptors() {
  unsigned closed = 0;
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    closed |= 1u << fd;
    const int held = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
  return closed;
}

// The long options of `app` and its subcommands that take a value.
std::set<std::string> OptionsWithValues(const CLI::App& app) {
  std::set<std::string> names;
  std::vector<const CLI::App*> apps{&app};
  for (const CLI::App* subcommand : app.get_subcommands({})) apps.push_back(subcommand);
  for (const CLI::App* each : apps) {
    for (const CLI::Option* option : each->get_options()) {
      if (!option->nonpositional() || option->get_items_expected_min() == 0) continue;
      for (const std::string& name : option->get_lnames()) names.insert("--" + name);
    }
  }
  return names;
}

bool IsSubcommand(const CLI::App& app, const std::string& name) {
  const std::vector<const CLI::App*> subcommands = app.get_subcommands({});
  return std::any_of(subcommands.begin(), subcommands.end(),
                     [&](const CLI::App* subcommand) { return subcommand->get_name() == name; });
}

// A help that did not reach its reader is a failure, as any other output.
bool WriteOutput(const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::cerr << "watermark: standard output: " << std::strerror(n < 0 ? errno : ENOSPC) << "\n";
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// What CLI11 is to read, in its order (last argument first). CLI11 takes
// "--text=" for an option without a value and would take the next argument
// as the value: an empty value given with = is kept as the value, as
// "--text ''" gives it. "help [SUBCOMMAND]" asks for the help, as git's does;
// --version stands alone.
std::vector<std::string> TCommandLine::Arguments(int argc, char** argv) const {
  std::vector<std::string> given(argv + std::min(argc, 1), argv + argc);
  if (!given.empty() && given.front() == kHelpCommand) {
    if (given.size() > 2) throw TUsageError("help takes at most one SUBCOMMAND");
    if (given.size() == 2 && !IsSubcommand(app_, given[1])) {
      throw TUsageError("help: no subcommand '" + given[1] + "'");
    }
    given.front() = "--help";
    if (given.size() == 2) std::swap(given[0], given[1]);
  }
  if (given.size() > 1 && std::find(given.begin(), given.end(), "--version") != given.end()) {
    throw TUsageError("--version takes no other argument");
  }
  const std::set<std::string> withValues = OptionsWithValues(app_);
  std::vector<std::string> arguments;
  for (auto at = given.begin(); at != given.end(); ++at) {
    if (*at == kEndOfOptions) {
      arguments.insert(arguments.end(), at, given.end());
      break;
    }
    const bool emptyValue =
        at->size() > 1 && at->back() == '=' && withValues.count(at->substr(0, at->size() - 1)) > 0;
    arguments.push_back(emptyValue ? at->substr(0, at->size() - 1) : *at);
    if (emptyValue) arguments.emplace_back();
  }
  std::reverse(arguments.begin(), arguments.end());
  return arguments;
}

namespace {

// A folder passed over is no failure: -x asked for it. -v names each one.
void TellPassedOver(TConsole& console, const std::string& folder) {
  console.Error(folder, "on another file system: passed over (-x)");
}

// The number of targets a walk gives, for the progress line's total: a walk
// of its own, before the one that is worked on, that keeps nothing. It looks
// at no file the listing shows as one, so it costs a listing of each folder.
std::size_t CountTargets(const TOptions& options) {
  TFileWalk walk(options, options.paths, false);
  std::size_t count = 0;
  while (walk.Next()) ++count;
  return count;
}

// A source that cannot be read is a usage error too: no file is touched yet.
std::string CommentFrom(const std::string& source) {
  try {
    return ReadCommentFrom(source);
  } catch (const std::exception& error) {
    throw TUsageError(source + ": " + error.what());
  }
}

}  // namespace

TCommandLine::TCommandLine() : app_(kDescription, "watermark") {
  app_.formatter(std::make_shared<TUsageFormatter>());
  app_.set_version_flag("--version", std::string("watermark ") + WATERMARKING_VERSION,
                        "Show the version and exit");
  app_.set_help_flag("-h,--help", "Show this help and exit");
  app_.require_subcommand(1);
  app_.footer(kFooter);
  AddDecode();
  AddEmbed();
  AddRemove();
}

void TCommandLine::AddDecode() {
  decode_ = app_.add_subcommand("decode", "Show the comment of each file");
  AddRecursive(decode_);
  AddJobs(decode_, "Files read at once (default: the cores)");
  CLI::Option* json =
      decode_->add_flag("--json", options_.json, "One JSON object per file and line");
  decode_->add_flag("--raw", options_.raw, "The comment's bytes exactly, for one file")
      ->excludes(json);
  AddPaths(decode_, true);
  decode_->footer(kDecodeFooter);
}

void TCommandLine::AddEmbed() {
  embed_ = app_.add_subcommand("embed", "Store a comment in each file, in place of any it has");
  AddRecursive(embed_);
  AddJobs(embed_, kWrittenAtOnce);
  AddPreserveTime(embed_);
  AddBatchFlags(embed_);
  from_ = embed_->add_option("--from", fromValue_,
                             "Store the bytes of FILE, or of the standard input for -, not TEXT");
  from_->type_name("FILE");
  textFlag_ = embed_->add_option("-t,--text", textOptionValue_,
                                 "Store TEXT, whatever it is: empty, or a file's name");
  textFlag_->type_name("TEXT")->excludes(from_);
  text_ =
      embed_->add_option("TEXT", textValue_, "The comment, as bytes (not with --from or --text)");
  text_->type_name("");
  AddPaths(embed_, false);
  embed_->footer(kEmbedFooter);
}

void TCommandLine::AddRemove() {
  remove_ = app_.add_subcommand("remove", "Drop every comment of each file");
  AddRecursive(remove_);
  AddJobs(remove_, kWrittenAtOnce);
  AddPreserveTime(remove_);
  AddBatchFlags(remove_);
  AddPaths(remove_, true);
  remove_->footer(kRemoveFooter);
}

void TCommandLine::AddPaths(CLI::App* subcommand, bool required) {
  subcommand
      ->add_option("PATH", options_.paths,
                   "JPEG files, folders with -r, or - for the standard input")
      ->required(required)
      ->type_name("");
}

void TCommandLine::AddRecursive(CLI::App* subcommand) {
  subcommand->add_flag("-r,--recursive", options_.recursive,
                       "Walk folders for *.jpg and *.jpeg files (any case)");
  subcommand->add_flag("-L,--follow", options_.followLinks,
                       "With -r (refused without), follow links met in the walk; each file is "
                       "done once");
  subcommand->add_flag("-x,--one-file-system", options_.oneFileSystem,
                       "With -r (refused without), pass over folders on another file system "
                       "(mount points) than the PATH's");
}

void TCommandLine::AddJobs(CLI::App* subcommand, const std::string& description) {
  options_.jobs = DefaultJobs();
  subcommand->add_option("-j,--jobs", options_.jobs, description)
      ->type_name("N")
      ->check(CLI::Range(1u, kMostJobs));
}

void TCommandLine::AddBatchFlags(CLI::App* subcommand) {
  subcommand->add_flag(
      "-n,--dry-run", options_.dryRun,
      "Change nothing: list the files that would change, report those that would fail");
  CLI::Option* quiet = subcommand->add_flag(
      "-q,--quiet", options_.quiet, "No progress line and no count at the end, on a terminal");
  subcommand
      ->add_flag("-v,--verbose", options_.verbose,
                 "List each file changed, and each folder -x passes over")
      ->excludes(quiet);
}

void TCommandLine::AddPreserveTime(CLI::App* subcommand) {
  subcommand->add_flag("-p,--preserve-time", options_.keepTimes,
                       "Keep each file's access and modification times");
}

int TCommandLine::Run(int argc, char** argv) {
  closed_ = HoldClosedStandardDescriptors();
  try {
    app_.parse(Arguments(argc, argv));
    if (options_.followLinks && !options_.recursive) {
      throw TUsageError("-L follows the links met in a walk: it goes with -r");
    }
    if (options_.oneFileSystem && !options_.recursive) {
      throw TUsageError("-x keeps a walk on one file system: it goes with -r");
    }
    if (decode_->parsed()) CheckDecode();
    if (embed_->parsed()) TakeComment();  // checks the filter before reading --from -
    if (!embed_->parsed()) CheckFilter();
  } catch (const CLI::Success& done) {
    // Help or version, on the standard output.
    if (Closed(STDOUT_FILENO)) return StreamClosed("output");
    std::ostringstream out;
    const int status = app_.exit(done, out);
    return WriteOutput(out.str()) ? status : 1;
  } catch (const CLI::ParseError& error) {
    return UsageError(error.what());
  } catch (const TUsageError& error) {
    return UsageError(error.what());
  }
  return RunSubcommand();
}

void TCommandLine::CheckDecode() const {
  if (options_.raw && (options_.recursive || options_.paths.size() > 1)) {
    throw TUsageError("--raw shows the comment of one file: name one PATH, without -r");
  }
}

// Without --from or --text, the first positional is TEXT; with either, every
// positional is a PATH. The standard input is read only once the arguments
// are known good.
void TCommandLine::TakeComment() {
  const bool fromFile = from_->count() > 0;
  const bool named = fromFile || textFlag_->count() > 0;
  if (fromFile && fromValue_.empty()) {
    throw TUsageError("--from names no FILE: give a file, or - for the standard input");
  }
  if (named && text_->count() > 0) {
    options_.paths.insert(options_.paths.begin(), textValue_);
  }
  if (!named && text_->count() == 0) throw TUsageError("TEXT, --text or --from is required");
  if (options_.paths.empty()) throw TUsageError("PATH is required");
  if (!named) GuardText();
  CheckFilter();
  if (Filtering() && fromFile && fromValue_ == kStandardStream) {
    throw TUsageError("--from - and the PATH - cannot both be the standard input");
  }
  options_.comment = fromFile ? CommentFrom(fromValue_) : named ? textOptionValue_ : textValue_;
  if (options_.comment.size() > TJPGComment::MaxCommentLength) {
    throw TUsageError("the comment is longer than " +
                      std::to_string(TJPGComment::MaxCommentLength) +
                      " bytes, the most a JPEG comment holds; no file was touched");
  }
}

// A TEXT given in the place of one is taken for a slip: an empty one (an
// unset variable) would drop every comment, a file's name was most likely
// meant as a PATH, with the text forgotten.
void TCommandLine::GuardText() const {
  if (textValue_.empty()) {
    throw TUsageError(
        "TEXT is empty: 'watermark remove' drops comments (or give --text '' to mean it)");
  }
  struct stat st {};
  if (::lstat(textValue_.c_str(), &st) == 0) {
    throw TUsageError("TEXT '" + textValue_ +
                      "' names an existing file or folder: give the text with --text, or a "
                      "file's bytes with --from");
  }
}

bool TCommandLine::Filtering() const {
  return std::find(options_.paths.begin(), options_.paths.end(), kStandardStream) !=
         options_.paths.end();
}

// The standard input holds one picture, read once, front to back: it cannot
// be walked or listed with others, and has no file whose times could be kept.
void TCommandLine::CheckFilter() const {
  if (!Filtering()) return;
  if (options_.paths.size() > 1) throw TUsageError("- (the standard input) must be the only PATH");
  if (options_.recursive) throw TUsageError("- (the standard input) cannot be walked: no -r");
  if (options_.keepTimes) throw TUsageError("- (the standard input) has no times to keep: no -p");
  if (options_.dryRun) throw TUsageError("- (the standard input) is written to no file: no -n");
  if (!decode_->parsed() && ::isatty(STDOUT_FILENO) == 1) {
    throw TUsageError("the new picture would go to the terminal: redirect the standard output");
  }
}

// The subcommand ends its progress line before it returns, interrupted or not.
// A filter touches no file, so an interruption ends it at once, by default.
int TCommandLine::RunSubcommand() {
  const bool listing = decode_->parsed() || Filtering() || options_.dryRun || options_.verbose;
  if (listing && Closed(STDOUT_FILENO)) return StreamClosed("output");
  const bool reading = Filtering() || (from_->count() > 0 && fromValue_ == kStandardStream);
  if (reading && Closed(STDIN_FILENO)) return StreamClosed("input");
  TConsole console(options_.quiet);
  if (Filtering()) {
    // A reader that goes away is seen as a failed write, and the command ends quietly.
    ::signal(SIGPIPE, SIG_IGN);
    if (decode_->parsed()) return TDecodeCommand(console, options_).RunFilter();
    return TFilterCommand(console).Replace(options_.comment);
  }
  CatchInterruptions();
  // A reader opens each file in its folder's handle and checks it there; a
  // batch checks each file against what the walk found.
  TFileWalk walk(options_, options_.paths, !decode_->parsed());
  if (options_.verbose) {
    walk.OnPassedOver([&](const std::string& folder) { TellPassedOver(console, folder); });
  }
  // The walk is a stream, worked on a bounded group at a time; its total,
  // shown on the progress line only, comes from a walk of its own.
  const std::size_t total = console.ShowsProgress() ? CountTargets(options_) : 0;
  int status = 0;
  if (decode_->parsed()) {
    status = TDecodeCommand(console, options_).Run(walk, total);
  } else {
    status = TBatchConsole(console, options_, total).Run(walk);
  }
  if (Interrupted()) EndByInterruption();
  return status;
}

bool TCommandLine::Closed(int fd) const { return (closed_ & (1u << fd)) != 0; }

// A closed standard stream holds /dev/null: what the command would read or
// write there would be lost, so it says so rather than run.
int TCommandLine::StreamClosed(const std::string& stream) const {
  std::cerr << "watermark: standard " << stream << " is closed\n";
  return 1;
}

int TCommandLine::UsageError(const std::string& message) const {
  // The message may repeat an argument, a path or an option as typed.
  std::cerr << "watermark: " << ShownPath(message) << "\n" << UsageOf(SelectedName());
  return kUsageError;
}

std::string TCommandLine::SelectedName() const {
  for (const CLI::App* subcommand : {decode_, embed_, remove_}) {
    if (subcommand->parsed()) return subcommand->get_name();
  }
  return "";
}
