// The watermark command run as a child process, the way users and scripts
// run it: its subcommands and exit status, the walk of a tree, comment bytes
// in and out exactly, JSON that a real parser reads, silence in a pipe, the
// progress line and the count on a terminal, a dry run that changes nothing,
// the syncs of a batch, batches killed half-way, the command as a filter
// between pipes and files, and the times a file keeps.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CommandRun.h"
#include "CommentText.h"
#include "JPGComment.h"
#include "JpegFixture.h"
#include "TempDir.h"

namespace fs = std::filesystem;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kProgram = WATERMARK_PROGRAM;
const std::string kInstantProgress = "WATERMARK_PROGRESS_DELAY_MS=0";
constexpr uid_t kNobody = 65534;

std::string Picture(const std::string& comment = "", int width = 32, int height = 24) {
  Encoding e;
  e.width = width;
  e.height = height;
  e.comment = comment;
  return EncodeJpeg(e, PhotoPixels);
}

std::string CommentOf(const std::string& path) {
  TJPGComment jpg;
  jpg.FileName = path;
  jpg.ReadComment();
  return jpg.Comment;
}

// Where the command would put it, so that storing it again changes nothing.
void EmbedIn(const std::string& path, const std::string& comment) {
  TJPGComment jpg;
  jpg.FileName = path;
  jpg.Comment = comment;
  jpg.WriteComment();
}

CommandResult Watermark(std::vector<std::string> args, const std::string& input = "",
                        const std::vector<std::string>& variables = {}) {
  args.insert(args.begin(), kProgram);
  return RunCommand(args, input, variables);
}

bool OnPath(const std::string& tool) {
  return RunCommand({"sh", "-c", "command -v " + tool}).exitCode == 0;
}

// Each JSON line read by Python's own parser, which refuses raw control
// characters in strings, as objects of field names to values: UTF-8, or the
// bytes a *_base64 member stands for.
using JsonObject = std::map<std::string, std::string>;
constexpr char kJsonReader[] = R"(import base64, json, sys
def value(key, text):
    return base64.b64decode(text, validate=True) if key.endswith('_base64') else text.encode('utf-8')
for line in sys.stdin.buffer.read().decode('utf-8').split('\n')[:-1]:
    fields = json.loads(line)
    print(' '.join(k + '=' + value(k, fields[k]).hex() for k in sorted(fields)))
)";

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::vector<JsonObject> ParseJsonLines(const std::string& lines) {
  const CommandResult parsed = RunCommand({"python3", "-c", kJsonReader}, lines);
  if (parsed.exitCode != 0) throw std::runtime_error("not JSON lines: " + parsed.err);
  std::vector<JsonObject> objects;
  std::istringstream in(parsed.out);
  for (std::string line; std::getline(in, line);) {
    JsonObject object;
    std::istringstream fields(line);
    for (std::string field; fields >> field;) {
      const std::size_t equals = field.find('=');
      object[field.substr(0, equals)] = FromHex(field.substr(equals + 1));
    }
    objects.push_back(object);
  }
  return objects;
}

class WatermarkCommand : public ::testing::Test {
 protected:
  TempDir dir;
  const std::string photo = dir / "photo.jpg";
  const std::string photoBytes = Picture("old");

  void SetUp() override { WriteFile(photo, photoBytes); }
};

// ---- Exit status and usage errors ----------------------------------------------------------

struct UsageCase {
  const char* name;
  std::vector<std::string> args;  // "PHOTO" stands for the test's picture
};

const UsageCase kUsageErrors[] = {
    {"NoSubcommand", {}},
    {"UnknownSubcommand", {"paint", "PHOTO"}},
    {"UnknownOption", {"decode", "--colour", "PHOTO"}},
    {"DecodeWithoutPath", {"decode"}},
    {"JsonAndRaw", {"decode", "--json", "--raw", "PHOTO"}},
    {"RawWithSeveralFiles", {"decode", "--raw", "PHOTO", "PHOTO"}},
    {"RawWithWalk", {"decode", "--raw", "-r", "PHOTO"}},
    {"EmbedWithoutText", {"embed"}},
    {"EmbedWithoutPath", {"embed", "text"}},
    {"EmbedFromWithoutPath", {"embed", "--from", "-"}},
    {"EmbedFromMissingFile", {"embed", "--from", "/nonexistent/comment", "PHOTO"}},
    {"CommentTooLong", {"embed", std::string(TJPGComment::MaxCommentLength + 1, 'x'), "PHOTO"}},
    {"NoJobs", {"embed", "-j", "0", "text", "PHOTO"}},
    {"TextAndFrom", {"embed", "--text", "x", "--from", "-", "PHOTO"}},
    {"QuietAndVerbose", {"remove", "-q", "-v", "PHOTO"}},
    {"RemoveWithoutPath", {"remove"}},
    {"TimesKeptByDecode", {"decode", "-p", "PHOTO"}},
    {"StandardInputTwice", {"decode", "-", "-"}},
    {"StandardInputWithAFile", {"decode", "-", "PHOTO"}},
    {"StandardInputEmbeddedWithAFile", {"embed", "text", "PHOTO", "-"}},
    {"StandardInputWalked", {"decode", "-r", "-"}},
    {"StandardInputWalkedByRemove", {"remove", "-r", "-"}},
    {"StandardInputWithTimesKept", {"embed", "-p", "text", "-"}},
    {"StandardInputWithTimesKeptByRemove", {"remove", "--preserve-time", "-"}},
    {"StandardInputForCommentAndPicture", {"embed", "--from", "-", "-"}},
    {"StandardInputInADryRun", {"embed", "-n", "text", "-"}},
    {"StandardInputInADryRunOfRemove", {"remove", "--dry-run", "-"}},
    // A value given with = is the value, empty or not: the next argument stays a PATH.
    {"FromWithAnEmptyValue", {"embed", "--from=", "PHOTO", "PHOTO"}},
    {"JobsWithAnEmptyValue", {"embed", "--jobs=", "text", "PHOTO"}},
    {"FollowWithoutWalk", {"decode", "-L", "PHOTO"}},
    {"FollowWithoutWalkByEmbed", {"embed", "--follow", "text", "PHOTO"}},
    {"OneFileSystemWithoutWalk", {"decode", "-x", "PHOTO"}},
    {"OneFileSystemWithoutWalkByRemove", {"remove", "--one-file-system", "PHOTO"}},
    {"VersionWithMore", {"--version", "PHOTO"}},
    {"HelpOfNoSubcommand", {"help", "paint"}},
    {"HelpOfTwoSubcommands", {"help", "embed", "decode"}},
};

class UsageError : public WatermarkCommand, public ::testing::WithParamInterface<UsageCase> {};

// A usage error prints nothing on the standard output, a message and the
// usage on the standard error, and touches no file.
TEST_P(UsageError, ExitsWithTwoAndTouchesNothing) {
  std::vector<std::string> args = GetParam().args;
  std::replace(args.begin(), args.end(), "PHOTO"s, photo);
  const CommandResult run = Watermark(args);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("watermark: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("\nUsage: watermark"), std::string::npos) << run.err;
  EXPECT_EQ(ReadFile(photo), photoBytes);
}

INSTANTIATE_TEST_SUITE_P(Arguments, UsageError, ::testing::ValuesIn(kUsageErrors),
                         [](const auto& info) { return std::string(info.param.name); });

// A usage error that repeats a path shows it escaped, as every message does.
TEST_F(WatermarkCommand, UsageErrorShowsAPathEscaped) {
  const std::string source = dir / "\033]0;owned\a.txt";
  const CommandResult run = Watermark({"embed", "--from", source, photo});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err.rfind("watermark: " + dir.Path() + "/\\033]0;owned\\a.txt: ", 0), 0u)
      << run.err;
  EXPECT_EQ(run.err.find_first_of("\033\a"), std::string::npos) << run.err;
}

TEST_F(WatermarkCommand, HelpShowsEverySubcommandWithAnExample) {
  const CommandResult run = Watermark({"--help"});
  EXPECT_EQ(run.exitCode, 0);
  for (const char* subcommand : {"decode", "embed", "remove"}) {
    EXPECT_NE(run.out.find(std::string("\n  watermark ") + subcommand + " "), std::string::npos)
        << subcommand << " has no example in:\n"
        << run.out;
  }
}

// The lines of `text` wider than a terminal of 80 columns; the first
// `skipped` lines are not looked at.
std::vector<std::string> WideLines(const std::string& text, std::size_t skipped = 0) {
  std::vector<std::string> wide;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (skipped > 0) {
      --skipped;
    } else if (line.size() > 80) {
      wide.push_back(line);
    }
  }
  return wide;
}

// Every help, the command's and each subcommand's that it lists, and the
// usage under a usage error, fits a terminal of 80 columns, as GNU tools'.
TEST_F(WatermarkCommand, HelpFitsEightyColumns) {
  const CommandResult top = Watermark({"--help"});
  ASSERT_EQ(top.exitCode, 0);
  std::vector<std::string> subcommands;
  std::istringstream lines(top.out);
  bool listed = false;
  for (std::string line; std::getline(lines, line) && !(listed && line.empty());) {
    if (listed && line.size() > 2 && line.rfind("  ", 0) == 0 && line[2] != ' ') {
      subcommands.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    listed = listed || line == "Subcommands:";
  }
  EXPECT_EQ(subcommands, (std::vector<std::string>{"decode", "embed", "remove"})) << top.out;
  EXPECT_EQ(WideLines(top.out), std::vector<std::string>{}) << top.out;
  for (const std::string& subcommand : subcommands) {
    const CommandResult help = Watermark({subcommand, "--help"});
    EXPECT_EQ(help.exitCode, 0) << subcommand;
    EXPECT_EQ(WideLines(help.out), std::vector<std::string>{}) << help.out;
    // The message, on the first line, repeats what was typed.
    const CommandResult slip = Watermark({subcommand, "--bogus"});
    EXPECT_EQ(slip.exitCode, 2) << subcommand;
    EXPECT_EQ(WideLines(slip.err, 1), std::vector<std::string>{}) << slip.err;
  }
}

TEST_F(WatermarkCommand, VersionIsTheProjectVersion) {
  const CommandResult run = Watermark({"--version"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "watermark " WATERMARKING_VERSION "\n");
}

// ---- What the command says where its streams fail ----------------------------------------------

// A run with its standard streams redirected as `redirect` says (a shell's
// redirections; SOCKET, OTHER and PHOTO stand for the test's files).
struct SpeechCase {
  const char* name;
  std::string redirect;
  std::vector<std::string> args;
  int exitCode;
  std::string err;      // found in the standard error; "" for an empty one
  std::string out;      // found in the standard output
  std::string comment;  // what PHOTO and OTHER hold afterwards
};

const std::string kClosedOutput = "watermark: standard output is closed\n";
const std::string kFullDevice = "watermark: standard output: No space left on device\n";

const SpeechCase kSpeechCases[] = {
    // With the bug, the first PATH became the text.
    {"EmptyTextWithEquals", "", {"embed", "--text=", "PHOTO", "OTHER"}, 0, "", "", ""},
    {"TextWithEquals", "", {"embed", "--text=new", "PHOTO", "OTHER"}, 0, "", "", "new"},
    {"HelpToAFullDevice", ">/dev/full", {"--help"}, 1, kFullDevice, "", "old"},
    {"VersionToAFullDevice", ">/dev/full", {"--version"}, 1, kFullDevice, "", "old"},
    {"HelpOfEmbedToAFullDevice", ">/dev/full", {"help", "embed"}, 1, kFullDevice, "", "old"},
    {"HelpCommand", "", {"help"}, 0, "", "\nUsage: watermark decode", "old"},
    {"HelpCommandOfASubcommand", "", {"help", "remove"}, 0, "", "\nUsage: watermark remove", "old"},
    {"HelpWithTheOutputClosed", ">&-", {"--help"}, 1, kClosedOutput, "", "old"},
    {"FilterWithTheOutputClosed", ">&- <PHOTO", {"embed", "new", "-"}, 1, kClosedOutput, "", "old"},
    {"DecodeWithTheOutputClosed", ">&-", {"decode", "PHOTO"}, 1, kClosedOutput, "", "old"},
    {"DryRunWithTheOutputClosed",
     ">&-",
     {"embed", "-n", "new", "PHOTO"},
     1,
     kClosedOutput,
     "",
     "old"},
    {"ListWithTheOutputClosed", ">&-", {"remove", "-v", "PHOTO"}, 1, kClosedOutput, "", "old"},
    {"EmbedWithTheOutputClosed", ">&-", {"embed", "new", "PHOTO", "OTHER"}, 0, "", "", "new"},
    // /dev/null would give an empty comment: every comment dropped.
    {"CommentFromAClosedInput",
     "<&-",
     {"embed", "--from", "-", "PHOTO", "OTHER"},
     1,
     "watermark: standard input is closed\n",
     "",
     "old"},
    {"FilterFromAClosedInput",
     "<&- >/dev/null",
     {"remove", "-"},
     1,
     "watermark: standard input is closed\n",
     "",
     "old"},
    {"SocketEmbedded",
     "",
     {"embed", "new", "SOCKET"},
     1,
     "SOCKET: Not a regular file\n",
     "",
     "old"},
    {"SocketDecoded", "", {"decode", "SOCKET"}, 1, "SOCKET: Not a regular file\n", "", "old"},
};

class Speech : public WatermarkCommand, public ::testing::WithParamInterface<SpeechCase> {
 protected:
  const std::string other = dir / "other.jpg";
  const std::string socketPath = dir / "socket.jpg";

  void SetUp() override {
    WatermarkCommand::SetUp();
    WriteFile(other, photoBytes);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(socket);  // the socket stays in the folder
  }

  std::string Placed(std::string text) const {
    for (const auto& [name, path] : {std::pair<std::string, std::string>{"SOCKET", socketPath},
                                     {"OTHER", other},
                                     {"PHOTO", photo}}) {
      for (std::size_t at; (at = text.find(name)) != std::string::npos;) {
        text.replace(at, name.size(), path);
      }
    }
    return text;
  }
};

TEST_P(Speech, SaysWhatFailedAndExitsAsItShould) {
  const SpeechCase& c = GetParam();
  std::vector<std::string> args = {"sh", "-c", "exec \"$0\" \"$@\" " + Placed(c.redirect),
                                   kProgram};
  for (const std::string& arg : c.args) args.push_back(Placed(arg));
  const CommandResult run = RunCommand(args);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
  if (c.err.empty()) {
    EXPECT_EQ(run.err, "");
  } else {
    EXPECT_NE(run.err.find(Placed(c.err)), std::string::npos) << run.err;
  }
  EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
  EXPECT_EQ(CommentOf(photo), c.comment);
  EXPECT_EQ(CommentOf(other), c.comment);
}

INSTANTIATE_TEST_SUITE_P(Streams, Speech, ::testing::ValuesIn(kSpeechCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WatermarkCommand, EmbedDecodeRemove) {
  EXPECT_EQ(Watermark({"embed", "new text", photo}).exitCode, 0);
  EXPECT_EQ(CommentOf(photo), "new text");
  const CommandResult decoded = Watermark({"decode", photo});
  EXPECT_EQ(decoded.exitCode, 0);
  EXPECT_EQ(decoded.out, "new text\n");
  EXPECT_EQ(Watermark({"remove", photo}).exitCode, 0);
  EXPECT_EQ(ReadFile(photo), Picture());  // the same file as one encoded without a comment
}

// ---- TEXT guarded against slips -------------------------------------------------------------

struct GuardCase {
  const char* name;
  std::vector<std::string> args;  // "PHOTO": the test's picture, "DIR": its folder
  const char* refusal;            // what the message points to; empty when it is taken
  std::string stored;             // the comment then, with "PHOTO" and "DIR" for their paths
};

const GuardCase kGuardCases[] = {
    {"EmptyText", {"embed", "", "PHOTO"}, "watermark remove", ""},
    {"TextNamesAFile", {"embed", "PHOTO", "PHOTO"}, "--text", ""},
    {"TextNamesAFolder", {"embed", "DIR", "PHOTO"}, "--from", ""},
    {"TextNamesABrokenLink", {"embed", "DIR/dangling", "PHOTO"}, "--text", ""},
    {"EmptyTextOption", {"embed", "--text", "", "PHOTO"}, "", ""},
    {"FileNameAsTextOption", {"embed", "--text", "PHOTO", "PHOTO"}, "", "PHOTO"},
    {"FolderNameAsShortTextOption", {"embed", "-t", "DIR", "PHOTO"}, "", "DIR"},
    {"OtherText", {"embed", "DIR/none.jpg", "PHOTO"}, "", "DIR/none.jpg"},
};

class TextGuard : public WatermarkCommand, public ::testing::WithParamInterface<GuardCase> {
 protected:
  std::string Substitute(std::string text) const {
    text = std::regex_replace(text, std::regex("PHOTO"), photo);
    return std::regex_replace(text, std::regex("DIR"), dir.Path());
  }
};

// A slip is refused with a pointer to what was meant, touching nothing;
// --text stores whatever it is given.
TEST_P(TextGuard, RefusesSlipsAndTakesTextOption) {
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  std::vector<std::string> args;
  for (const std::string& arg : GetParam().args) args.push_back(Substitute(arg));
  const CommandResult run = Watermark(args);
  const std::string refusal = GetParam().refusal;
  if (!refusal.empty()) {
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find(refusal), std::string::npos) << run.err;
    EXPECT_EQ(ReadFile(photo), photoBytes);
    return;
  }
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(CommentOf(photo), Substitute(GetParam().stored));
}

INSTANTIATE_TEST_SUITE_P(Texts, TextGuard, ::testing::ValuesIn(kGuardCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed file is reported with its path and left as it was; the others go on.
TEST_F(WatermarkCommand, FailureOfOneFileEndsWithOneAndTheOthersGoOn) {
  const std::string text = dir / "notes.jpg";
  WriteFile(text, "not a picture\n");
  const CommandResult run = Watermark({"embed", "new", text, photo});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("watermark: " + text + ": ", 0), 0u) << run.err;
  EXPECT_EQ(ReadFile(text), "not a picture\n");
  EXPECT_EQ(CommentOf(photo), "new");
}

// ---- What decode prints ----------------------------------------------------------------------

struct DecodeCase {
  const char* name;
  std::vector<std::string> args;  // <a> and <b>: pictures with the comment "first" and none
  std::string out;                // with <a> and <b> for their paths
};

const DecodeCase kDecodeCases[] = {
    {"OneFile", {"<a>"}, "first\n"},
    {"OneFileWithoutComment", {"<b>"}, "\n"},
    {"SeveralFiles", {"<a>", "<b>"}, "<a>: first\n<b>: \n"},
    {"RawBytesWithoutNewline", {"--raw", "<a>"}, "first"},
    {"RawWithoutComment", {"--raw", "<b>"}, ""},
    {"Json",
     {"--json", "<a>", "<b>"},
     "{\"path\":\"<a>\",\"comment\":\"first\"}\n{\"path\":\"<b>\",\"comment\":\"\"}\n"},
};

class DecodeOutput : public WatermarkCommand, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(DecodeOutput, Prints) {
  const std::string a = dir / "a.jpg", b = dir / "b.jpg";
  WriteFile(a, Picture("first"));
  WriteFile(b, Picture());
  const auto substitute = [&](std::string text) {
    text = std::regex_replace(text, std::regex("<a>"), a);
    return std::regex_replace(text, std::regex("<b>"), b);
  };
  std::vector<std::string> args = {"decode"};
  for (const std::string& arg : GetParam().args) args.push_back(substitute(arg));
  const CommandResult run = Watermark(args);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, substitute(GetParam().out));
}

INSTANTIATE_TEST_SUITE_P(Forms, DecodeOutput, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A tree walked with -r -------------------------------------------------------------------

class Tree : public WatermarkCommand {
 protected:
  const std::string root = dir / "root";
  const std::string outside = dir / "outside";
  const std::string broken = root + "/broken.jpg";
  const std::string text = root + "/text.jpg";
  const std::string missing = dir / "missing.jpg";
  // Cut inside its header, in the marker after the first segment.
  const std::string brokenBytes = Picture("old").substr(0, 21);
  // The pictures the walk must find; one name is not UTF-8.
  const std::vector<std::string> pictures = {root + "/B.JPG", root + "/a.jpg",
                                             root + "/caf\xE9.jpg", root + "/sub/c.jpeg",
                                             root + "/sub/deep/d.JpEg"};

  void SetUp() override {
    WatermarkCommand::SetUp();
    fs::create_directories(root + "/sub/deep");
    fs::create_directories(outside);
    for (const std::string& path : pictures) WriteFile(path, Picture("old"));
    WriteFile(broken, brokenBytes);
    WriteFile(text, "not a picture\n");
    WriteFile(root + "/notes.txt", Picture("old"));  // a picture, but not by its name
    WriteFile(outside + "/e.jpg", Picture("old"));
    fs::create_directory_symlink(outside, root + "/link");
    ASSERT_EQ(::mkfifo((root + "/fifo.jpg").c_str(), 0644), 0);
  }
};

TEST_F(Tree, DecodeFindsPicturesByNameAndReportsWhatFails) {
  if (!OnPath("python3")) GTEST_SKIP() << "python3 is needed to read the JSON";
  const CommandResult run = Watermark({"decode", "-r", "--json", root, missing});
  EXPECT_EQ(run.exitCode, 1);
  std::map<std::string, JsonObject> byPath;
  for (const JsonObject& object : ParseJsonLines(run.out)) byPath[object.at("path")] = object;

  // JSON shows the name that is not UTF-8 in Windows-1252.
  const std::string notUtf8 = root + "/caf\xC3\xA9.jpg";
  const std::set<std::string> expected = {
      root + "/B.JPG",           root + "/a.jpg", notUtf8, root + "/sub/c.jpeg",
      root + "/sub/deep/d.JpEg", broken,          text,    missing};
  std::set<std::string> found;
  for (const auto& [path, object] : byPath) found.insert(path);
  EXPECT_EQ(found, expected);
  for (const std::string& failed : {broken, text, missing}) {
    EXPECT_EQ(byPath[failed].count("error"), 1u) << failed;
    EXPECT_NE(run.err.find("watermark: " + failed + ": "), std::string::npos) << run.err;
  }
  EXPECT_EQ(byPath[notUtf8].at("comment"), "old");
  EXPECT_EQ(byPath[notUtf8].at("path_base64"), root + "/caf\xE9.jpg");
}

TEST_F(Tree, EmbedChangesThePicturesFoundAndLeavesTheRestAsItWas) {
  const CommandResult run = Watermark({"embed", "-r", "new", root, missing});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  for (const std::string& path : pictures) EXPECT_EQ(CommentOf(path), "new") << path;
  EXPECT_EQ(ReadFile(broken), brokenBytes);
  EXPECT_EQ(ReadFile(text), "not a picture\n");
  EXPECT_EQ(CommentOf(root + "/notes.txt"), "old");
  EXPECT_EQ(CommentOf(outside + "/e.jpg"), "old") << "the walk followed a link to a folder";
  EXPECT_TRUE(fs::is_fifo(root + "/fifo.jpg"));
  std::istringstream errors(run.err);
  std::vector<std::string> lines;
  for (std::string line; std::getline(errors, line);) lines.push_back(line);
  EXPECT_EQ(lines.size(), 3u) << run.err;  // broken, text and missing, the FIFO passed over
}

// A link planted in the tree must not lead an embed to a file outside it.
// With -L links are followed, and each file is done once however many ways
// lead to it, a link back to the top included.
TEST_F(Tree, LinksInTheWalkAreFollowedOnlyWhenAsked) {
  const std::string outsideFile = outside + "/e.jpg";
  fs::create_symlink(outsideFile, root + "/cute.jpg");
  fs::create_directory_symlink(root, root + "/sub/top");
  fs::create_symlink(root + "/a.jpg", root + "/sub/again.jpg");
  fs::create_symlink(dir / "nowhere.jpg", root + "/dangling.jpg");

  const CommandResult walked = Watermark({"remove", "-r", root});
  EXPECT_EQ(walked.exitCode, 1);  // broken and text
  EXPECT_EQ(CommentOf(outsideFile), "old") << "a link in the walk was followed";
  EXPECT_TRUE(fs::is_symlink(root + "/cute.jpg"));
  for (const std::string& path : pictures) EXPECT_EQ(CommentOf(path), "") << path;

  const CommandResult listed = Watermark({"decode", "-r", "-L", root});
  EXPECT_EQ(listed.exitCode, 1);
  std::multiset<std::string> shown;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) shown.insert(line.substr(0, line.find(": ")));
  EXPECT_EQ(shown.size(), pictures.size() + 1) << listed.out;
  // e.jpg by its first name in the order of names, a.jpg by its own; the
  // link back to the top is not walked again.
  for (const std::string& path :
       {root + "/B.JPG", root + "/a.jpg", root + "/sub/c.jpeg", root + "/cute.jpg"}) {
    EXPECT_EQ(shown.count(path), 1u) << path << " in:\n" << listed.out;
  }
  EXPECT_EQ(listed.out.find("/top/"), std::string::npos) << listed.out;

  const CommandResult followed = Watermark({"embed", "--follow", "-r", "new", root});
  EXPECT_EQ(followed.exitCode, 1);
  EXPECT_EQ(CommentOf(outsideFile), "new");
  EXPECT_TRUE(fs::is_symlink(root + "/cute.jpg")) << "the link was replaced, not its file";
  for (const std::string& path : pictures) EXPECT_EQ(CommentOf(path), "new") << path;
}

// A named link is followed, to a file or a folder, with or without -L.
TEST_F(Tree, NamedLinksAreFollowed) {
  fs::create_symlink(outside + "/e.jpg", dir / "named.jpg");
  fs::create_directory_symlink(outside, dir / "named-folder");
  const CommandResult run = Watermark({"embed", "-r", "new", dir / "named.jpg"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(CommentOf(outside + "/e.jpg"), "new");
  EXPECT_TRUE(fs::is_symlink(dir / "named.jpg"));
  const CommandResult decoded = Watermark({"decode", "-r", dir / "named-folder"});
  EXPECT_EQ(decoded.out, dir / "named-folder/e.jpg: new\n") << decoded.err;
}

// Files read on several threads are shown in the walk's order, each folder's
// names sorted, in every form: what one thread shows, byte for byte, with
// the failures on the standard error in the same order. Many more files than
// a reader takes at a time, in folders of different sizes, a folder among
// the names of its parent, some files failing.
TEST_F(WatermarkCommand, DecodeOnSeveralThreadsShowsTheWalksOrder) {
  const std::string top = dir / "many";
  const std::vector<std::pair<std::string, int>> folders = {
      {top + "/f0", 150}, {top + "/f0/inner", 5}, {top + "/f1", 1}, {top + "/f2", 300}};
  const std::string plain = Picture();
  std::string expectedOut;
  std::string expectedErr;
  int number = 0;
  for (const auto& [folder, count] : folders) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i, ++number) {
      char name[32];
      std::snprintf(name, sizeof name, "/IMG_%04d.jpg", number);
      const std::string path = folder + name;
      if (number % 7 == 3) {
        WriteFile(path, "not a picture\n");
        expectedErr += "watermark: " + path + ": Not a JPEG file\n";
      } else if (number % 3 == 0) {
        WriteFile(path, plain);
        expectedOut += path + ": \n";
      } else {
        WriteFile(path, Picture("c" + std::to_string(number)));
        expectedOut += path + ": c" + std::to_string(number) + "\n";
      }
    }
  }
  for (const char* jobs : {"1", "2", "8"}) {
    const CommandResult run = Watermark({"decode", "-r", "-j", jobs, top});
    EXPECT_EQ(run.exitCode, 1) << jobs;
    EXPECT_EQ(run.out, expectedOut) << jobs;
    EXPECT_EQ(run.err, expectedErr) << jobs;
  }
  const CommandResult serial = Watermark({"decode", "-r", "--json", "-j", "1", top});
  const CommandResult parallel = Watermark({"decode", "-r", "--json", "-j", "8", top});
  EXPECT_GT(serial.out.size(), expectedOut.size());
  EXPECT_EQ(parallel.out, serial.out);
  EXPECT_EQ(parallel.err, serial.err);
  EXPECT_EQ(parallel.err, expectedErr);
}

// The walk is a stream and its files go to the work in bounded groups: a
// tree five times the size takes no more memory to decode, or to run a batch
// over, once both are larger than what is out at a time (a few groups for
// each of the jobs). Each run is measured in a process of its own, by GNU
// time, whose child starts from its small memory and not from this test's.
TEST_F(WatermarkCommand, MemoryOfAWalkDoesNotGrowWithTheTree) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer holds freed memory back, so a longer run takes more";
#endif
  constexpr char kTime[] = "/usr/bin/time";
  if (!fs::exists(kTime)) GTEST_SKIP() << "GNU time is needed to measure a child's peak memory";
  const std::string bytes = Picture("old");
  const auto makeTree = [&](const std::string& top, int files) {
    for (int i = 0; i < files; ++i) {
      const std::string folder = top + "/f" + std::to_string(i / 500);
      if (i % 500 == 0) fs::create_directories(folder);
      WriteFile(folder + "/IMG_" + std::to_string(i) + ".jpg", bytes);
    }
  };
  const std::string small = dir / "small";
  const std::string large = dir / "large";
  makeTree(small, 2500);
  makeTree(large, 12500);
  const std::string peakFile = dir / "peak";
  const auto peakKiB = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {kTime, "-f", "%M", "-o", peakFile, kProgram});
    const CommandResult run = RunCommand(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return std::stol(ReadFile(peakFile));
  };
  // A file kept for each file found would take more than 100 bytes each.
  constexpr long kMostGrowthKiB = 1024;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"decode", "-r", "-j", "4"},
        std::vector<std::string>{"remove", "-n", "-r", "-j", "4"}}) {
    std::vector<std::string> onSmall = args;
    onSmall.push_back(small);
    std::vector<std::string> onLarge = args;
    onLarge.push_back(large);
    const long smallPeak = peakKiB(onSmall);
    const long largePeak = peakKiB(onLarge);
    EXPECT_LT(largePeak - smallPeak, kMostGrowthKiB)
        << args[0] << ": " << smallPeak << " KiB for 2,500 files, " << largePeak
        << " KiB for 12,500";
  }
}

// ---- Mount points in a walk -----------------------------------------------------------------

// Mounts made in a mount namespace of the test process's own, which ends
// with it: nothing is left mounted on the machine, whatever happens. Empty,
// or why there can be none.
std::string EnterMountNamespace() {
  if (::geteuid() != 0) return "not root: mounts need it";
  if (::unshare(CLONE_NEWNS) != 0) return "no mount namespace: "s + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "mounts not made private: "s + std::strerror(errno);
  }
  return "";
}

struct MountCase {
  const char* name;
  bool bound;  // a folder of another file system bound there, not a file system's root
};

const MountCase kMountCases[] = {{"Tmpfs", false}, {"BindMountOfAnotherFileSystem", true}};

// A tree with another file system mounted at tree/mnt, pictures on both.
class MountInTree : public WatermarkCommand, public ::testing::WithParamInterface<MountCase> {
 protected:
  const std::string tree = dir / "tree";
  const std::string mnt = tree + "/mnt";
  const std::string other = dir / "other";  // where a bound folder comes from
  const std::vector<std::string> here = {tree + "/a.jpg", tree + "/sub/b.jpg"};
  const std::vector<std::string> there = {mnt + "/c.jpg", mnt + "/deeper/d.jpg"};

  void SetUp() override {
    WatermarkCommand::SetUp();
    fs::create_directories(tree + "/sub");
    fs::create_directories(mnt);
    fs::create_directories(other);
    const std::string reason = EnterMountNamespace();
    if (!reason.empty()) GTEST_SKIP() << reason;
    if (GetParam().bound) {
      ASSERT_EQ(::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
      fs::create_directory(other + "/photos");
      ASSERT_EQ(::mount((other + "/photos").c_str(), mnt.c_str(), nullptr, MS_BIND, nullptr), 0)
          << std::strerror(errno);
    } else {
      ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    }
    fs::create_directory(mnt + "/deeper");
    for (const std::string& path : here) WriteFile(path, Picture("old"));
    for (const std::string& path : there) WriteFile(path, Picture("old"));
  }

  void TearDown() override {
    ::umount2(mnt.c_str(), MNT_DETACH);
    ::umount2(other.c_str(), MNT_DETACH);
  }
};

// With -x the walk keeps to the PATH's file system, and -v names the folder
// passed over, which is no failure; without it, the walk goes into the mount.
TEST_P(MountInTree, OneFileSystemPassesOverTheMountPoint) {
  const CommandResult kept = Watermark({"embed", "-r", "-x", "-v", "new", tree});
  EXPECT_EQ(kept.exitCode, 0) << kept.err;
  EXPECT_EQ(kept.out, here[0] + "\n" + here[1] + "\n");
  EXPECT_EQ(kept.err, "watermark: " + mnt + ": on another file system: passed over (-x)\n");
  for (const std::string& path : here) EXPECT_EQ(CommentOf(path), "new") << path;
  for (const std::string& path : there) EXPECT_EQ(CommentOf(path), "old") << path;

  const CommandResult quiet = Watermark({"remove", "-r", "--one-file-system", tree});
  EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "") << "only -v names the folders passed over";
  fs::create_directory_symlink(mnt + "/deeper", tree + "/link");
  const CommandResult listed = Watermark({"decode", "-r", "-L", "-x", tree});
  EXPECT_EQ(listed.out, here[0] + ": \n" + here[1] + ": \n") << "a link led off the file system";

  const CommandResult named = Watermark({"embed", "-r", "-x", "named", mnt});
  EXPECT_EQ(named.exitCode, 0) << named.err;
  for (const std::string& path : there) EXPECT_EQ(CommentOf(path), "named") << path;

  const CommandResult across = Watermark({"embed", "-r", "new", tree});
  EXPECT_EQ(across.exitCode, 0) << across.err;
  for (const std::string& path : there) EXPECT_EQ(CommentOf(path), "new") << path;
}

INSTANTIATE_TEST_SUITE_P(Mounts, MountInTree, ::testing::ValuesIn(kMountCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Past PATH_MAX no path reaches a file: the walk says which folder it could
// not enter, and the exit status says that not everything was done.
class DeepTree : public WatermarkCommand {
 protected:
  static constexpr int kLevels = PATH_MAX / 200 + 2;
  const std::string top = dir / "deep";
  std::string deepest;  // the path of the last folder, too long to use

  void SetUp() override {
    WatermarkCommand::SetUp();
    fs::create_directory(top);
    WriteFile(top + "/top.jpg", photoBytes);
    int folder = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    deepest = top;
    for (int level = 0; level < kLevels; ++level) {
      const std::string name(200, static_cast<char>('a' + level % 26));
      ASSERT_EQ(::mkdirat(folder, name.c_str(), 0755), 0);
      const int inner = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(folder);
      folder = inner;
      deepest += "/" + name;
    }
    const int picture = ::openat(folder, "bottom.jpg", O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::write(picture, photoBytes.data(), photoBytes.size()),
              static_cast<ssize_t>(photoBytes.size()));
    ::close(picture);
    ::close(folder);
  }

  // Neither the test's removal nor any other by path reaches so deep.
  void TearDown() override { RemoveBelow(AT_FDCWD, top); }

  static void RemoveBelow(int parent, const std::string& name) {
    const int folder = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (folder < 0) return;
    for (const std::string& entry : EntriesOf(folder)) {
      if (::unlinkat(folder, entry.c_str(), 0) != 0) RemoveBelow(folder, entry);
      ::unlinkat(folder, entry.c_str(), AT_REMOVEDIR);
    }
    ::close(folder);
  }

  static std::vector<std::string> EntriesOf(int folder) {
    std::vector<std::string> names;
    DIR* listing = ::fdopendir(::dup(folder));
    while (const dirent* entry = ::readdir(listing)) {
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") {
        names.push_back(entry->d_name);
      }
    }
    ::closedir(listing);
    return names;
  }

  std::string BottomBytes() const {
    const int chain = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    int folder = chain;
    for (int level = 0; level < kLevels; ++level) {
      const int inner =
          ::openat(folder, std::string(200, static_cast<char>('a' + level % 26)).c_str(), O_RDONLY);
      ::close(folder);
      folder = inner;
    }
    const int picture = ::openat(folder, "bottom.jpg", O_RDONLY);
    ::close(folder);
    std::string bytes(photoBytes.size() + 1, '\0');
    bytes.resize(static_cast<std::size_t>(
        std::max<ssize_t>(0, ::read(picture, bytes.data(), bytes.size()))));
    ::close(picture);
    return bytes;
  }
};

TEST_F(DeepTree, FolderOutOfReachIsReported) {
  for (const char* subcommand : {"decode", "remove"}) {
    SCOPED_TRACE(subcommand);
    const CommandResult run = Watermark({subcommand, "-r", top});
    EXPECT_EQ(run.exitCode, 1);
    const std::regex reported("watermark: " + top + "(/[a-z]{200})+: File name too long\n");
    EXPECT_TRUE(std::regex_search(run.err, reported)) << run.err.substr(0, 300);
  }
  EXPECT_EQ(CommentOf(top + "/top.jpg"), "");
  EXPECT_TRUE(BottomBytes() == photoBytes);
}

TEST_F(Tree, FolderWithoutWalkIsAnErrorOfItsOwn) {
  const CommandResult run = Watermark({"decode", root, photo});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, photo + ": old\n");
  EXPECT_EQ(run.err.rfind("watermark: " + root + ": ", 0), 0u) << run.err;
}

// ---- A dry run ----------------------------------------------------------------------------------

// What a tree holds: every entry's type, bytes and times. The access time
// of a folder is left out: listing it is reading it; so is that of a file
// whose owner is not `reader`, which only its owner may read unseen.
struct EntryState {
  fs::file_type type;
  std::string bytes;
  std::vector<long> times;
  bool operator==(const EntryState& other) const {
    return type == other.type && bytes == other.bytes && times == other.times;
  }
};

// Read without touching the access time, as the owner or root may.
std::string ReadUntouched(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot read " + path + " without its access time");
  std::string bytes;
  char block[65536];
  for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;) bytes.append(block, n);
  ::close(fd);
  return bytes;
}

std::map<std::string, EntryState> StateOf(const std::string& root, uid_t reader) {
  std::map<std::string, EntryState> state;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    EntryState& e = state[entry.path().string()];
    e.type = entry.symlink_status().type();
    if (e.type == fs::file_type::regular) e.bytes = ReadUntouched(entry.path());
    e.times = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    if (e.type == fs::file_type::regular && st.st_uid == reader) {
      e.times.insert(e.times.end(), {st.st_atim.tv_sec, st.st_atim.tv_nsec});
    }
  }
  return state;
}

// Sets or clears inode flags (chattr); false where the file system or the
// caller cannot.
bool SetInodeFlags(const std::string& path, int flags, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int now = 0;
  const bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &now) == 0 &&
                    (now = on ? now | flags : now & ~flags, ::ioctl(fd, FS_IOC_SETFLAGS, &now) == 0);
  if (fd >= 0) ::close(fd);
  return done;
}

// A file or folder the system protects, and the words its refusal names.
struct Protected {
  std::string path;  // the picture
  std::string flagged;
  int flag;
  std::string message;
};

// A tree with pictures that would change, one that already holds the text,
// and files that would fail for each reason a dry run can find. Run by root,
// the command runs as nobody, so that permission and owner are faults, and
// root marks files and folders immutable or append-only, which no one may
// replace.
class DryRun : public Tree {
 protected:
  const std::string same = root + "/same.jpg";
  const std::string noFrame = root + "/noframe.jpg";
  const std::string readOnly = root + "/readonly.jpg";
  const std::string theirs = root + "/theirs.jpg";
  std::vector<std::string> asCaller;
  std::vector<Protected> protectedFiles;

  void Protect(const std::string& name, bool folder, int flag, const std::string& cause) {
    const std::string path = root + "/" + name + (folder ? "/in.jpg" : ".jpg");
    if (folder) fs::create_directory(root + "/" + name);
    WriteFile(path, Picture("old"));
    const std::string flagged = folder ? root + "/" + name : path;
    for (const std::string& owned : {flagged, path}) {
      ASSERT_EQ(::lchown(owned.c_str(), kNobody, kNobody), 0);
    }
    if (!SetInodeFlags(flagged, flag, true)) return;
    protectedFiles.push_back({path, flagged, flag, "File access denied: " + cause});
  }

  void TearDown() override {
    for (const Protected& p : protectedFiles) SetInodeFlags(p.flagged, p.flag, false);
  }

  void SetUp() override {
    Tree::SetUp();
    WriteFile(same, Picture());
    EmbedIn(same, "new");
    WriteFile(noFrame, "\xFF\xD8\xFF\xFE\x00\x03x\xFF\xDA\x00\x03\x07\x11"s);
    WriteFile(readOnly, Picture("old"));
    fs::permissions(readOnly, fs::perms(0444));
    if (::geteuid() == 0) {
      asCaller = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                  "--inh-caps=-all"};
      fs::permissions(dir.Path(), fs::perms(0755));
      for (const auto& entry : fs::recursive_directory_iterator(dir.Path())) {
        ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
      }
      WriteFile(theirs, Picture("old"));  // root's, writable by all: its owner is the fault
      fs::permissions(theirs, fs::perms(0666));
      Protect("immutable", false, FS_IMMUTABLE_FL, "the file is immutable (chattr +i)");
      Protect("appendonly", false, FS_APPEND_FL, "the file is append-only (chattr +a)");
      Protect("frozen", true, FS_IMMUTABLE_FL, "the folder is immutable (chattr +i)");
      Protect("growing", true, FS_APPEND_FL, "the folder is append-only (chattr +a)");
    }
  }

  std::map<std::string, EntryState> State() const {
    return StateOf(dir.Path(), asCaller.empty() ? ::geteuid() : kNobody);
  }

  CommandResult Run(const std::vector<std::string>& args) const {
    std::vector<std::string> command = asCaller;
    command.push_back(kProgram);
    command.insert(command.end(), args.begin(), args.end());
    return RunCommand(command);
  }
};

// The dry run changes nothing, not a byte nor a time; it lists what the run
// then changes, reports what the run then fails on, and ends as the run does.
TEST_F(DryRun, ListsAndReportsWhatTheRunDoesAndChangesNothing) {
  const std::map<std::string, EntryState> before = State();
  const CommandResult dry = Run({"embed", "-n", "-r", "new", root, missing});
  EXPECT_TRUE(State() == before) << "the dry run changed something";

  const CommandResult run = Run({"embed", "-v", "-r", "new", root, missing});
  EXPECT_EQ(dry.exitCode, 1);
  EXPECT_EQ(run.exitCode, dry.exitCode);
  EXPECT_EQ(run.out, dry.out);
  EXPECT_EQ(run.err, dry.err);

  std::set<std::string> listed;
  std::istringstream lines(dry.out);
  for (std::string line; std::getline(lines, line);) listed.insert(line);
  std::set<std::string> shown;  // the name that is not UTF-8 in Windows-1252, as ever
  for (const std::string& path : pictures) {
    shown.insert(std::regex_replace(path, std::regex("\xE9"), "\xC3\xA9"));
  }
  EXPECT_EQ(listed, shown);
  for (const std::string& path : pictures) EXPECT_EQ(CommentOf(path), "new") << path;
  std::vector<std::string> failing = {broken, text, noFrame, missing, readOnly};
  if (!asCaller.empty()) failing.push_back(theirs);
  for (const std::string& path : failing) {
    EXPECT_NE(dry.err.find("watermark: " + path + ": "), std::string::npos) << path;
    if (fs::exists(path)) {
      EXPECT_TRUE(State().at(path) == before.at(path)) << path;
    }
  }
  for (const Protected& p : protectedFiles) {
    EXPECT_NE(dry.err.find("watermark: " + p.path + ": " + p.message + "\n"), std::string::npos)
        << dry.err;
    EXPECT_TRUE(State().at(p.path) == before.at(p.path)) << p.path;
  }
  EXPECT_TRUE(State().at(same) == before.at(same)) << "a file left as it was";
}

// ---- Files that are not JPEG files ------------------------------------------------------------

// Each starts as its format does, then holds bytes that a walk which took
// the first two bytes as they are would read as a frame header and a scan.
const std::string kSegmentsAfter = "\xFF\xC0\x00\x03\x05\xFF\xDA\x00\x03\x07\x11"s;

const std::pair<const char*, std::string> kNotJpegs[] = {
    {"png.jpg", "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"s + kSegmentsAfter},
    {"gif.jpg", "GIF89a\x01\0\x01\0"s + kSegmentsAfter},
    {"webp.jpg", "RIFF\x24\0\0\0WEBPVP8 "s + kSegmentsAfter},
    {"pdf.jpg", "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n" + kSegmentsAfter},
    {"tiff.jpg", "II*\0\x08\0\0\0"s + kSegmentsAfter},
    {"jp2.jpg", "\0\0\0\x0CjP  \r\n\x87\n"s + kSegmentsAfter},
    {"text.jpg", "not a picture\n" + kSegmentsAfter},
    {"empty.jpg", ""},
    {"one-byte.jpg", "\xFF"},
};

// Every subcommand, on files named and walked: each such file is reported
// and left byte for byte, and the picture beside them is still done.
TEST_F(WatermarkCommand, FilesThatAreNotJpegFilesAreReportedAndLeftAsTheyWere) {
  const std::string folder = dir / "mixed";
  fs::create_directory(folder);
  WriteFile(folder + "/photo.jpg", photoBytes);
  std::vector<std::string> named;
  for (const auto& [name, bytes] : kNotJpegs) {
    WriteFile(folder + "/" + name, bytes);
    named.push_back(folder + "/" + name);
  }
  const std::vector<std::vector<std::string>> runs = {
      {"decode", "-r", folder}, {"embed", "-r", "new", folder}, {"remove", "-r", folder}};
  for (std::vector<std::string> args : runs) {
    for (const bool walked : {true, false}) {
      SCOPED_TRACE(args[0] + (walked ? " walked" : " named"));
      if (!walked) {
        args.erase(std::find(args.begin(), args.end(), "-r"));
        args.pop_back();
        args.insert(args.end(), named.begin(), named.end());
        args.push_back(folder + "/photo.jpg");
      }
      const CommandResult run = Watermark(args);
      EXPECT_EQ(run.exitCode, 1);
      for (const auto& [name, bytes] : kNotJpegs) {
        const std::string path = folder + "/" + name;
        EXPECT_NE(run.err.find("watermark: " + path + ": Not a JPEG file\n"), std::string::npos)
            << name << " in:\n"
            << run.err;
        EXPECT_TRUE(ReadFile(path) == bytes) << name;
      }
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'),
                static_cast<std::ptrdiff_t>(std::size(kNotJpegs)))
          << run.err;
      EXPECT_EQ(run.out.find(": \n"), std::string::npos) << "a file shown without a comment";
      const std::map<std::string, std::string> comments = {
          {"decode", "old"}, {"embed", "new"}, {"remove", ""}};
      EXPECT_EQ(CommentOf(folder + "/photo.jpg"), comments.at(args[0]));
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(std::size(kNotJpegs) + 1));
}

// ---- Exact bytes -------------------------------------------------------------------------------

std::string EveryByteValue() {
  std::string bytes;
  for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
  return bytes;
}

struct BytesCase {
  const char* name;
  std::string bytes;
};

const BytesCase kBytesCases[] = {
    {"EveryByteValue", EveryByteValue()},
    {"ZeroBytesAround", "\0\0middle\0\0"s},
    {"HighBytes", "\x80\x9F\xA0\xFF\xFE\xFF\xD9"},
    {"Longest", std::string(TJPGComment::MaxCommentLength, '\xFF')},
};

class ExactBytes : public WatermarkCommand, public ::testing::WithParamInterface<BytesCase> {};

TEST_P(ExactBytes, ThroughStandardInputAndFileAndRaw) {
  const std::string& bytes = GetParam().bytes;
  ASSERT_EQ(Watermark({"embed", "--from", "-", photo}, bytes).exitCode, 0);
  const CommandResult raw = Watermark({"decode", "--raw", photo});
  EXPECT_EQ(raw.exitCode, 0);
  EXPECT_TRUE(raw.out == bytes) << raw.out.size() << " bytes back for " << bytes.size();
  if (OnPath("python3")) {
    const std::vector<JsonObject> json = ParseJsonLines(Watermark({"decode", "--json", photo}).out);
    ASSERT_EQ(json.size(), 1u);
    const bool asText = json[0].count("comment_base64") == 0;
    EXPECT_TRUE(json[0].at(asText ? "comment" : "comment_base64") == bytes) << "not back from JSON";
  }

  const std::string source = dir / "comment.bin";
  WriteFile(source, bytes);
  ASSERT_EQ(Watermark({"remove", photo}).exitCode, 0);
  ASSERT_EQ(Watermark({"embed", "--from", source, photo}).exitCode, 0);
  EXPECT_TRUE(CommentOf(photo) == bytes);
}

INSTANTIATE_TEST_SUITE_P(Comments, ExactBytes, ::testing::ValuesIn(kBytesCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- JSON --------------------------------------------------------------------------------------

struct JsonCase {
  const char* name;
  std::string comment;
  std::string shown;  // the comment as the window shows it, UTF-8
};

const JsonCase kJsonCases[] = {
    {"QuotesAndBackslash", R"(say "hi" \ \\n)", R"(say "hi" \ \\n)"},
    {"ControlCharacters", "a\tb\nc\rd\x01\x1F\x7F\b\f", "a\tb\nc\rd\x01\x1F\x7F\b\f"},
    {"Utf8", "Été à Zürich ✓ 😀", "Été à Zürich ✓ 😀"},
    {"NotUtf8", "caf\xE9 \x80 \x93ok\x94", "café € “ok”"},
    {"UpToZeroByte", "top\0hidden"s, "top"},
};

TEST_F(WatermarkCommand, JsonLinesParseAndShowTheCommentsAsTheWindowDoes) {
  if (!OnPath("python3")) GTEST_SKIP() << "python3 is needed to read the JSON";
  std::vector<std::string> args = {"decode", "--json"};
  for (const JsonCase& json : kJsonCases) {
    args.push_back(dir / (std::string(json.name) + ".jpg"));
    WriteFile(args.back(), Picture(json.comment));
  }
  const CommandResult run = Watermark(args);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const std::vector<JsonObject> objects = ParseJsonLines(run.out);
  ASSERT_EQ(objects.size(), std::size(kJsonCases));
  for (std::size_t i = 0; i < objects.size(); ++i) {
    EXPECT_EQ(objects[i].at("path"), args[i + 2]);
    EXPECT_EQ(objects[i].at("comment"), kJsonCases[i].shown) << kJsonCases[i].name;
  }
}

// ---- What reaches a terminal -------------------------------------------------------------------

// Long enough that no progress line ever comes between the outputs compared.
const std::string kNoProgress = "WATERMARK_PROGRESS_DELAY_MS=86400000";

// Runs `args` with a pseudo-terminal as its standard input, output and error,
// as from a terminal window, and gives in `out` what the terminal got, both
// outputs in the order written. The terminal passes the bytes on as they are
// (no LF made CR LF), so that they compare exactly with a pipe's.
CommandResult RunOnTerminal(const std::vector<std::string>& args,
                            const std::vector<std::string>& variables) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), "openpty");
  }
  for (int descriptor : {master, slave}) ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
  termios settings{};
  ::tcgetattr(slave, &settings);
  settings.c_oflag &= ~OPOST;
  ::tcsetattr(slave, TCSANOW, &settings);
  const pid_t pid = StartCommand(args, variables, slave, slave, slave);
  ::close(slave);
  CommandResult result;
  for (char buffer[4096];;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      result.out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;  // EIO once the program's side is closed
    }
  }
  ::close(master);
  result.exitCode = WaitFor(pid);
  return result;
}

// Where `output` holds a byte a terminal acts on: a C0 control but the LF
// that ends a line (and the CR of a CR LF where `crLf` allows it), DEL, or a
// C1 control in UTF-8 (C2 80 to C2 9F); npos when none.
std::size_t FirstControl(const std::string& output, bool crLf) {
  for (std::size_t at = 0; at < output.size(); ++at) {
    const auto byte = static_cast<unsigned char>(output[at]);
    const auto next = at + 1 < output.size() ? static_cast<unsigned char>(output[at + 1]) : 0;
    if (byte == '\n' || (crLf && byte == '\r' && next == '\n')) continue;
    if (byte < 0x20 || byte == 0x7F || (byte == 0xC2 && next >= 0x80 && next <= 0x9F)) return at;
  }
  return std::string::npos;
}

// The command run from the test's folder, so that the paths it prints are
// the short ones the cases spell out.
std::vector<std::string> InFolder(const std::string& folder, const std::vector<std::string>& args) {
  std::vector<std::string> command = {"sh", "-c", "cd \"$0\" && exec \"$@\"", folder, kProgram};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

struct ShownCase {
  const char* name;
  std::string fileName;                // in the folder f, alone
  std::optional<std::string> comment;  // none: the file is text, not a JPEG
  std::string plain;                   // the output of decode f/NAME
  std::string listed;                  // of decode -r f
  std::string json;                    // the line of decode --json f/NAME
  std::string error;  // the standard error of each; <error> for the component's message
};

const ShownCase kShownCases[] = {
    {"WindowTitle", "photo.jpg", "\033]0;owned\a", "\\033]0;owned\\a\n",
     "f/photo.jpg: \\033]0;owned\\a\n",
     R"({"path":"f/photo.jpg","comment":"\u001b]0;owned\u0007"})", ""},
    {"ClearScreen", "photo.jpg", "\033[2J\033[H", "\\033[2J\\033[H\n",
     "f/photo.jpg: \\033[2J\\033[H\n", R"({"path":"f/photo.jpg","comment":"\u001b[2J\u001b[H"})",
     ""},
    {"ClipboardWrite", "photo.jpg", "\033]52;c;cm0gLXJmIH4K\a", "\\033]52;c;cm0gLXJmIH4K\\a\n",
     "f/photo.jpg: \\033]52;c;cm0gLXJmIH4K\\a\n",
     R"({"path":"f/photo.jpg","comment":"\u001b]52;c;cm0gLXJmIH4K\u0007"})", ""},
    {"Bell", "photo.jpg", "ding\a", "ding\\a\n", "f/photo.jpg: ding\\a\n",
     R"({"path":"f/photo.jpg","comment":"ding\u0007"})", ""},
    {"LoneCarriageReturn", "photo.jpg", "safe\rforged", "safe\\rforged\n",
     "f/photo.jpg: safe\\rforged\n", R"({"path":"f/photo.jpg","comment":"safe\rforged"})", ""},
    {"CrLfAndLfAlone", "photo.jpg", "one\r\ntwo\r", "one\r\ntwo\\r\n",
     "f/photo.jpg: one\\r\\ntwo\\r\n", R"({"path":"f/photo.jpg","comment":"one\r\ntwo\r"})", ""},
    {"ForgedLine", "photo.jpg", "fine\nother.jpg: forged", "fine\nother.jpg: forged\n",
     "f/photo.jpg: fine\\nother.jpg: forged\n",
     R"({"path":"f/photo.jpg","comment":"fine\nother.jpg: forged"})", ""},
    {"C1InUtf8", "photo.jpg",
     "\xC2\x9B"
     "31mred",
     "\\x9b31mred\n", "f/photo.jpg: \\x9b31mred\n",
     R"({"path":"f/photo.jpg","comment":"\u009b31mred"})", ""},
    {"UndefinedInWindows1252", "photo.jpg", "\x81\x8D\x8F\x90\x9D", "\\x81\\x8d\\x8f\\x90\\x9d\n",
     "f/photo.jpg: \\x81\\x8d\\x8f\\x90\\x9d\n",
     R"({"path":"f/photo.jpg","comment":"\u0081\u008d\u008f\u0090\u009d","comment_base64":"gY2PkJ0="})",
     ""},
    {"ZeroByte", "photo.jpg", "top\0\033[2J!"s, "top\n", "f/photo.jpg: top\n",
     R"({"path":"f/photo.jpg","comment":"top","comment_base64":"dG9wABtbMkoh"})", ""},
    {"ByteOrderMark", "photo.jpg", "\xEF\xBB\xBFtext", "text\n", "f/photo.jpg: text\n",
     R"({"path":"f/photo.jpg","comment":"text","comment_base64":"77u/dGV4dA=="})", ""},
    {"Backslash", "photo.jpg", R"(C:\new\x9b\033)", "C:\\\\new\\\\x9b\\\\033\n",
     "f/photo.jpg: C:\\\\new\\\\x9b\\\\033\n",
     R"({"path":"f/photo.jpg","comment":"C:\\new\\x9b\\033"})", ""},
    {"TabAndDelete", "photo.jpg",
     "a\tb\x7F"
     "c",
     "a\\tb\\177c\n", "f/photo.jpg: a\\tb\\177c\n",
     R"({"path":"f/photo.jpg","comment":"a\tb\u007fc"})", ""},
    {"EscapeInName", "\033[31mred.jpg", "ok", "ok\n", "f/\\033[31mred.jpg: ok\n",
     R"({"path":"f/\u001b[31mred.jpg","comment":"ok"})", ""},
    {"BellInName", "ding\a.jpg", "ok", "ok\n", "f/ding\\a.jpg: ok\n",
     R"({"path":"f/ding\u0007.jpg","comment":"ok"})", ""},
    {"NewlineInName", "a.jpg: forged\nb.jpg", "ok", "ok\n", "f/a.jpg: forged\\nb.jpg: ok\n",
     R"({"path":"f/a.jpg: forged\nb.jpg","comment":"ok"})", ""},
    {"NameNotUtf8",
     "\x81"
     "caf\xE9.jpg",
     "ok", "ok\n", "f/\\x81café.jpg: ok\n",
     R"({"path":"f/\u0081café.jpg","path_base64":"Zi+BY2Fm6S5qcGc=","comment":"ok"})", ""},
    {"NotAJpegWithEscapeInName", "\033]0;owned\a.jpg", std::nullopt, "", "",
     R"({"path":"f/\u001b]0;owned\u0007.jpg","error":"<error>"})",
     "watermark: f/\\033]0;owned\\a.jpg: <error>\n"},
};

class ShownOutput : public WatermarkCommand, public ::testing::WithParamInterface<ShownCase> {
 protected:
  const std::string file = "f/" + GetParam().fileName;
  std::string message;  // the component's, for the file that is not a JPEG

  struct Form {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    bool crLf;  // whether the output may hold CR LF line breaks
  };

  void SetUp() override {
    WatermarkCommand::SetUp();
    fs::create_directory(dir / "f");
    const std::optional<std::string>& comment = GetParam().comment;
    WriteFile(dir / file, comment ? Picture(*comment) : "not a picture\n");
    if (comment) return;
    try {
      CommentOf(dir / file);
    } catch (const std::exception& error) {
      message = error.what();
    }
    ASSERT_FALSE(message.empty()) << "the component read a text file as a JPEG";
  }

  std::string WithMessage(std::string text) const {
    const std::size_t at = text.find("<error>");
    return at == std::string::npos ? text : text.replace(at, 7, message);
  }

  std::vector<Form> Forms() const {
    const ShownCase& shown = GetParam();
    return {{"plain", {"decode", file}, shown.plain, true},
            {"-r", {"decode", "-r", "f"}, shown.listed, false},
            {"--json", {"decode", "--json", file}, WithMessage(shown.json) + "\n", false},
            {"--raw", {"decode", "--raw", file}, shown.comment.value_or(""), true}};
  }

  int ExitCode() const { return GetParam().comment ? 0 : 1; }
};

TEST_P(ShownOutput, InAPipe) {
  const std::string error = WithMessage(GetParam().error);
  for (const Form& form : Forms()) {
    const CommandResult run = RunCommand(InFolder(dir.Path(), form.args), "", {kNoProgress});
    EXPECT_EQ(run.exitCode, ExitCode()) << form.name;
    EXPECT_EQ(run.out, form.out) << form.name;
    EXPECT_EQ(run.err, error) << form.name;
    EXPECT_EQ(FirstControl(run.err, false), std::string::npos) << form.name << ": " << run.err;
    if (std::string(form.name) == "--raw") continue;  // the bytes as they are, by design
    EXPECT_EQ(FirstControl(run.out, form.crLf), std::string::npos) << form.name << ": " << run.out;
  }
}

// On a terminal the command writes the same, the error before the output.
TEST_P(ShownOutput, OnATerminal) {
  const std::string error = WithMessage(GetParam().error);
  for (const Form& form : Forms()) {
    const CommandResult run = RunOnTerminal(InFolder(dir.Path(), form.args), {kNoProgress});
    EXPECT_EQ(run.exitCode, ExitCode()) << form.name;
    EXPECT_EQ(run.out, error + form.out) << form.name;
    if (std::string(form.name) == "--raw") continue;
    EXPECT_EQ(FirstControl(run.out, form.crLf), std::string::npos) << form.name << ": " << run.out;
  }
}

// A script gets the exact bytes of path and comment back from the JSON.
TEST_P(ShownOutput, JsonGivesBackTheBytes) {
  if (!OnPath("python3")) GTEST_SKIP() << "python3 is needed to read the JSON";
  const CommandResult run = RunCommand(InFolder(dir.Path(), {"decode", "--json", file}));
  const std::vector<JsonObject> objects = ParseJsonLines(run.out);
  ASSERT_EQ(objects.size(), 1u) << run.out;
  const JsonObject& object = objects[0];
  const auto bytesOf = [&](const std::string& member) {
    return object.count(member + "_base64") ? object.at(member + "_base64") : object.at(member);
  };
  EXPECT_EQ(bytesOf("path"), file);
  if (GetParam().comment) {
    EXPECT_TRUE(bytesOf("comment") == *GetParam().comment);
  } else {
    EXPECT_EQ(object.at("error"), message);
    EXPECT_EQ(object.count("comment"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Controls, ShownOutput, ::testing::ValuesIn(kShownCases),
                         [](const auto& info) { return std::string(info.param.name); });

// C's own escapes read back what the plain and "path: comment" forms show to
// the text the window shows, for every character up to U+00FF: nothing is
// lost or made ambiguous by the escaping.
constexpr char kUnescape[] = R"(import sys
text = sys.stdin.buffer.read().decode('utf-8')
sys.stdout.buffer.write(text.encode('latin-1', 'backslashreplace').decode('unicode_escape').encode('utf-8'))
)";

std::string Utf8UpToFF() {
  std::string text;
  for (unsigned code = 1; code < 0x100; ++code) {
    if (code >= 0x80) text.push_back(static_cast<char>(0xC0 | code >> 6));
    text.push_back(static_cast<char>(code < 0x80 ? code : 0x80 | (code & 0x3F)));
  }
  return text + "\r\n\\x41\\101";
}

std::string EveryByteButZero() { return EveryByteValue().substr(1); }

const BytesCase kReadBackCases[] = {
    {"EveryCharacterUpToFFInUtf8", Utf8UpToFF()},
    {"EveryByteButZeroInWindows1252", EveryByteButZero()},
};

class ReadBack : public WatermarkCommand, public ::testing::WithParamInterface<BytesCase> {};

TEST_P(ReadBack, EscapesReadBackToTheText) {
  if (!OnPath("python3")) GTEST_SKIP() << "python3 is needed to read the escapes back";
  WriteFile(photo, Picture(GetParam().bytes));
  const std::string text = CommentTextUtf8(GetParam().bytes);
  const struct {
    std::vector<std::string> args;
    std::string text;
    bool crLf;
  } forms[] = {
      {{"decode", photo}, text + "\n", true},
      {{"decode", photo, photo}, photo + ": " + text + "\n" + photo + ": " + text + "\n", false}};
  for (const auto& form : forms) {
    const CommandResult run = Watermark(form.args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(FirstControl(run.out, form.crLf), std::string::npos) << run.out;
    const CommandResult read = RunCommand({"python3", "-c", kUnescape}, run.out);
    ASSERT_EQ(read.exitCode, 0) << read.err;
    EXPECT_TRUE(read.out == form.text) << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Comments, ReadBack, ::testing::ValuesIn(kReadBackCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Silence in a pipe, progress on a terminal -------------------------------------------------

class Batch : public WatermarkCommand {
 protected:
  static constexpr int kFiles = 40;
  std::vector<std::string> paths;

  void MakeFiles(const std::string& bytes) {
    for (int i = 0; i < kFiles; ++i) {
      paths.push_back(dir / ("IMG_" + std::to_string(i) + ".jpg"));
      WriteFile(paths.back(), bytes);
    }
  }

  std::vector<std::string> Embed(const std::string& text) const {
    std::vector<std::string> args = {kProgram, "embed", text};
    args.insert(args.end(), paths.begin(), paths.end());
    return args;
  }
};

TEST_F(Batch, QuietInAPipeEvenWhenProgressWouldShow) {
  MakeFiles(Picture("old"));
  const CommandResult run = RunCommand(Embed("new"), "", {kInstantProgress});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

// Under a pseudo-terminal (script), with the progress delay set to nothing,
// a batch shows "done/total files" redrawn with a carriage return, and
// leaves nothing of it on the line at the end, where the count comes.
TEST_F(Batch, ProgressLineOnATerminalIsClearedAtTheEnd) {
  if (!OnPath("script")) GTEST_SKIP() << "script (bsdutils) is needed for a pseudo-terminal";
  MakeFiles(Picture("old"));
  std::string command;
  for (const std::string& arg : Embed("new")) command += "'" + arg + "' ";
  CommandResult run = RunCommand({"script", "-qfec", command, "/dev/null"}, "", {kInstantProgress});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(std::regex_search(run.out, std::regex("\r[0-9]+/40 files")))
      << "no progress line in: " << run.out;
  const std::string count = "40 changed, 0 failed, 0 unchanged\r\n";
  ASSERT_GT(run.out.size(), count.size());
  EXPECT_EQ(run.out.substr(run.out.size() - count.size()), count) << run.out;
  run.out.resize(run.out.size() - count.size());
  const std::size_t last = run.out.rfind('\r');
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(run.out.substr(last + 1), "") << "the line is not cleared";
  const std::size_t before = run.out.rfind('\r', last - 1);
  EXPECT_EQ(run.out.find_first_not_of(' ', before + 1), last) << "the clearing is not blank";
  for (const std::string& path : paths) EXPECT_EQ(CommentOf(path), "new");
}

// ---- The count at the end ----------------------------------------------------------------------

struct CountCase {
  const char* name;
  std::vector<std::string> options;
  bool terminal;
  std::string out;  // everything written, both streams; <a>, <b> for the paths
};

// <a> and <b> would change, a third file already holds the text, a fourth is
// no picture.
const CountCase kCountCases[] = {
    {"OnATerminal",
     {},
     true,
     "watermark: <bad>: Not a JPEG file\r\n2 changed, 1 failed, 1 unchanged\r\n"},
    {"QuietOnATerminal", {"-q"}, true, "watermark: <bad>: Not a JPEG file\r\n"},
    {"VerboseOnATerminal",
     {"-v"},
     true,
     "<a>\r\nwatermark: <bad>: Not a JPEG file\r\n<b>\r\n"
     "2 changed, 1 failed, 1 unchanged\r\n"},
    {"DryRunOnATerminal",
     {"-n"},
     true,
     "<a>\r\nwatermark: <bad>: Not a JPEG file\r\n<b>\r\n"
     "2 would change, 1 would fail, 1 unchanged (dry run: nothing was written)\r\n"},
    {"InAPipe", {}, false, "watermark: <bad>: Not a JPEG file\n"},
    {"VerboseInAPipe", {"-v"}, false, "<a>\n<b>\nwatermark: <bad>: Not a JPEG file\n"},
};

class Count : public WatermarkCommand, public ::testing::WithParamInterface<CountCase> {};

TEST_P(Count, EndsABatchOnATerminalOnly) {
  const CountCase& c = GetParam();
  if (c.terminal && !OnPath("script")) GTEST_SKIP() << "script (bsdutils) is needed";
  const std::string a = dir / "a.jpg", b = dir / "b.jpg", same = dir / "same.jpg",
                    bad = dir / "bad.jpg";
  WriteFile(a, Picture("old"));
  WriteFile(b, Picture());
  WriteFile(same, Picture());
  EmbedIn(same, "new");
  WriteFile(bad, "no picture");
  std::vector<std::string> args = {kProgram, "embed"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.insert(args.end(), {"new", a, same, bad, b});
  CommandResult run;
  if (c.terminal) {
    std::string command;
    for (const std::string& arg : args) command += "'" + arg + "' ";
    // script gives both streams one terminal, and that terminal's output.
    run = RunCommand({"script", "-qfec", command, "/dev/null"});
  } else {
    run = RunCommand(args);
    run.out += run.err;  // the listing is on the standard output, the rest on the error
  }
  std::string expected = std::regex_replace(c.out, std::regex("<a>"), a);
  expected = std::regex_replace(expected, std::regex("<b>"), b);
  expected = std::regex_replace(expected, std::regex("<bad>"), bad);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, expected);
}

INSTANTIATE_TEST_SUITE_P(Forms, Count, ::testing::ValuesIn(kCountCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Syncs
// ---------------------------------------------------------------------------------------

// Which sync calls a batch makes, seen by strace.
std::string SyncCalls(const std::vector<std::string>& args) {
  TempDir trace;
  std::vector<std::string> command = {
      "strace", "-f", "-qq", "-y", "-e", "trace=fsync,syncfs", "-o", trace / "calls", kProgram};
  command.insert(command.end(), args.begin(), args.end());
  // LeakSanitizer cannot work under ptrace; a sanitized build runs without it.
  const CommandResult run = RunCommand(command, "", {"ASAN_OPTIONS=detect_leaks=0"});
  if (run.exitCode != 0) throw std::runtime_error("strace: " + run.err);
  return ReadFile(trace / "calls");
}

// One file syncs itself and its folder, and never waits for what other
// programs wrote on the same file system; a batch of many syncs the file
// system for the new files (twice: the second call makes durable what the
// first wrote last), then its folder for their exchanges with the originals
// and again for the removal of the old copies, and no file alone.
TEST_F(Batch, OneFileSyncsItselfAndManySyncTheFileSystem) {
  if (!OnPath("strace")) GTEST_SKIP() << "strace is needed to see the sync calls";
  MakeFiles(Picture("old"));
  const std::string one = SyncCalls({"embed", "new", paths[0]});
  EXPECT_EQ(one.find("syncfs("), std::string::npos) << one;
  EXPECT_GE(std::count(one.begin(), one.end(), '\n'), 2) << "no fsync of the file and folder:\n"
                                                         << one;
  std::vector<std::string> all = {"embed", "new"};
  all.insert(all.end(), paths.begin() + 1, paths.end());
  for (int i = 0; i < 64; ++i) {  // enough for a sync of the file system to pay
    all.push_back(dir / ("more_" + std::to_string(i) + ".jpg"));
    WriteFile(all.back(), Picture("old"));
  }
  const std::string many = SyncCalls(all);
  const std::regex syncfs("syncfs\\(");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(many.begin(), many.end(), syncfs), std::sregex_iterator()),
      2)
      << many;
  const std::regex fsync("fsync\\([0-9]+<([^>]*)>\\)");
  std::size_t folderSyncs = 0;
  for (auto at = std::sregex_iterator(many.begin(), many.end(), fsync); at != std::sregex_iterator();
       ++at, ++folderSyncs) {
    EXPECT_EQ((*at)[1].str(), dir.Path()) << many;
  }
  EXPECT_EQ(folderSyncs, 2u) << many;
}

// ---- Another program, and the user, at a chosen step of a batch --------------------------------

// Preloads the seam (fault/batch_seam.c); a sanitizer runtime then does not
// come first, which is harmless here.
std::vector<std::string> Seam(const std::string& variable) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {"LD_PRELOAD=" BATCH_SEAM, variable,
          "ASAN_OPTIONS="s + (asan ? asan : "") + ":verify_asan_link_order=0"};
}

std::set<std::string> LeftBeside(const TempDir& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("IMG_", 0) != 0 && name != "photo.jpg") names.insert(name);
  }
  return names;
}

// Files changed by another program once their new content is written beside
// them keep that change, and fail; the others take the comment.
TEST_F(Batch, ChangeByAnotherProgramDuringTheBatchIsKept) {
  MakeFiles(Picture("old"));
  const std::set<int> changed = {0, 7, 39};
  std::string list;
  for (const int i : changed) list += paths[i] + "\n";
  const CommandResult run = RunCommand(Embed("new"), "", Seam("WATERMARK_SEAM_APPEND=" + list));
  EXPECT_EQ(run.exitCode, 1);
  for (int i = 0; i < kFiles; ++i) {
    const std::string message = "watermark: " + paths[i] +
                                ": Changed by another program while the comment was being "
                                "written; left as it was\n";
    if (changed.count(i)) {
      EXPECT_EQ(ReadFile(paths[i]), Picture("old") + "appended by another program\n") << i;
      EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(CommentOf(paths[i]), "new") << i;
      EXPECT_EQ(run.err.find(message), std::string::npos) << run.err;
    }
  }
  EXPECT_EQ(LeftBeside(dir), std::set<std::string>());
}

// Another program's save that lands after every check, right before the
// new file takes the name, comes out of the exchange and is put back: the
// picture holds what that program saved, and nothing is left beside it.
TEST_F(Batch, SaveInTheLastMomentIsPutBack) {
  MakeFiles(Picture("old"));
  const std::string saved = dir / "saved.tmp";
  WriteFile(saved, Picture("theirs"));
  const CommandResult run = RunCommand(
      Embed("new"), "", Seam("WATERMARK_SEAM_BEFORE=2 mv '" + saved + "' '" + paths[1] + "'"));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "watermark: " + paths[1] +
                         ": Changed by another program while the comment was being written; "
                         "left as it was\n");
  EXPECT_EQ(ReadFile(paths[1]), Picture("theirs"));
  for (int i = 0; i < kFiles; ++i) {
    if (i != 1) {
      EXPECT_EQ(CommentOf(paths[i]), "new") << i;
    }
  }
  EXPECT_EQ(LeftBeside(dir), std::set<std::string>());
}

// Another program writing to the picture right after the check has read it
// loses nothing: the write is in the copy, or the
// picture is left as that program made it. A write in place of the same
// size and an append, to a picture named and to one found by the walk.
TEST_F(Batch, WriteRightAfterTheCheckReadIsKept) {
  const std::string picture = dir / "photo.jpg";
  const std::string old = Picture("old");
  const std::string theirs = "OTHERPROGRAMSAVE";
  std::string inPlace = old;
  inPlace.replace(old.size() - 40, theirs.size(), theirs);
  const struct {
    const char* name;
    std::string command;
    std::string after;  // the picture as the other program leaves it
  } writes[] = {
      {"in place",
       "printf " + theirs + " | dd of='" + picture + "' bs=1 seek=" +
           std::to_string(old.size() - 40) + " conv=notrunc 2>/dev/null",
       inPlace},
      {"appended", "printf " + theirs + " >> '" + picture + "'", old + theirs},
  };
  for (const auto& write : writes) {
    for (const bool walked : {false, true}) {
      SCOPED_TRACE(std::string(write.name) + (walked ? ", walked" : ", named"));
      WriteFile(picture, old);
      const std::vector<std::string> args =
          walked ? std::vector<std::string>{kProgram, "embed", "-r", "new", dir.Path()}
                 : std::vector<std::string>{kProgram, "embed", "new", picture};
      const CommandResult run =
          RunCommand(args, "", Seam("WATERMARK_SEAM_READ=" + picture + " " + write.command));
      if (run.exitCode == 0) {
        // Where the file system's times could not show the write.
        EXPECT_NE(ReadFile(picture).find(theirs), std::string::npos) << "the write was lost";
        EXPECT_EQ(CommentOf(picture), "new");
      } else {
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, "watermark: " + picture +
                               ": Changed by another program while the comment was being "
                               "written; left as it was\n");
        EXPECT_EQ(ReadFile(picture), write.after);
      }
      EXPECT_EQ(LeftBeside(dir), std::set<std::string>());
    }
  }
}

// An editor saving the picture its usual way (a copy beside it, renamed
// over it) once just before the exchange and once just after: its last save
// ends under the picture's name, the first under a visible name the message
// gives, and the next run in the folder takes neither.
TEST_F(Batch, SavesRightBeforeAndAfterTheExchangeAreKeptInSight) {
  MakeFiles(Picture("old"));
  WriteFile(dir / "first.tmp", Picture("first save"));
  WriteFile(dir / "second.tmp", Picture("second save"));
  const std::string picture = paths[0];
  const std::string kept = dir / "IMG_0 (kept 1).jpg";
  const CommandResult run =
      RunCommand({kProgram, "embed", "new", picture}, "",
                 {"LD_PRELOAD=" BATCH_SEAM, "WATERMARK_SEAM_BEFORE=1 mv '" + (dir / "first.tmp") +
                                                "' '" + picture + "'",
                  "WATERMARK_SEAM_AFTER=1 mv '" + (dir / "second.tmp") + "' '" + picture + "'",
                  "ASAN_OPTIONS=verify_asan_link_order=0"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "watermark: " + picture +
                         ": Changed by another program while the comment was being written; "
                         "left as it was, and an earlier version it saved is kept as IMG_0 "
                         "(kept 1).jpg\n");
  EXPECT_EQ(ReadFile(picture), Picture("second save"));
  EXPECT_EQ(ReadFile(kept), Picture("first save"));
  EXPECT_EQ(LeftBeside(dir), std::set<std::string>());
  EXPECT_EQ(RunCommand({kProgram, "embed", "new", paths[1]}).exitCode, 0);
  EXPECT_EQ(ReadFile(picture), Picture("second save"));
  EXPECT_EQ(ReadFile(kept), Picture("first save"));
}

// A save just before the exchange, then the picture moved away just after:
// the save goes back under the picture's name.
TEST_F(Batch, SaveThenMoveAroundTheExchangeLeavesTheSaveUnderTheName) {
  MakeFiles(Picture("old"));
  WriteFile(dir / "first.tmp", Picture("first save"));
  const std::string picture = paths[0];
  const CommandResult run = RunCommand(
      {kProgram, "embed", "new", picture}, "",
      {"LD_PRELOAD=" BATCH_SEAM,
       "WATERMARK_SEAM_BEFORE=1 mv '" + (dir / "first.tmp") + "' '" + picture + "'",
       "WATERMARK_SEAM_AFTER=1 mv '" + picture + "' '" + (dir / "moved.jpg") + "'",
       "ASAN_OPTIONS=verify_asan_link_order=0"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "watermark: " + picture +
                         ": Changed by another program while the comment was being written; "
                         "left as it was\n");
  EXPECT_EQ(ReadFile(picture), Picture("first save"));
  EXPECT_EQ(LeftBeside(dir), std::set<std::string>{"moved.jpg"});
}

// A program that opened the first picture before its exchange (an editor
// that saves in place, a tagger) writes to it once the exchange is done,
// while the batch goes on with the others and syncs the folder: what it
// wrote lands in the old content, under the hidden name, and has to end in
// sight, not go with the old copy.
TEST_F(Batch, WriteInPlaceAfterTheExchangeStaysInSight) {
  MakeFiles(Picture("old"));
  const std::string picture = paths[0];
  const std::string opened = dir / "opened", go = dir / "go", written = dir / "written";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // The writer holds the picture open from before the first exchange, and
  // writes once the second is done.
  const std::string writer = "(exec 3>>'" + picture + "'; touch '" + opened + "'; cat '" + go +
                             "' >/dev/null; echo 'appended by another program' >&3; touch '" +
                             written + "') & while [ ! -e '" + opened + "' ]; do sleep 0.01; done";
  const std::string write = "echo > '" + go + "'; while [ ! -e '" + written +
                            "' ]; do sleep 0.01; done";
  const CommandResult run =
      RunCommand({kProgram, "embed", "new", paths[0], paths[1]}, "",
                 {"LD_PRELOAD=" BATCH_SEAM, "WATERMARK_SEAM_BEFORE=1 " + writer,
                  "WATERMARK_SEAM_AFTER=2 " + write, "ASAN_OPTIONS=verify_asan_link_order=0"});
  std::vector<std::string> holding;
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    const std::string name = entry.path().filename().string();
    if (name[0] != '.' && entry.is_regular_file() &&
        ReadFile(entry.path()).find("appended by another program") != std::string::npos) {
      holding.push_back(name);
    }
  }
  EXPECT_EQ(holding.size(), 1u) << "what the other program wrote is under no visible name; "
                                << "the run said (" << run.exitCode << "): " << run.err;
  EXPECT_NE(run.exitCode, 0) << "the run did not say that the picture was changed meanwhile";
  EXPECT_EQ(LeftBeside(dir), (std::set<std::string>{"go", "opened", "written"}));
}

// An editor's save just before the exchange, and the run killed right after
// it, before it could swap the save back: the save is under the hidden name,
// and the next run in the folder has to bring it back in sight (it is no
// leftover of ours, and must not go), and say so without -v.
TEST_F(Batch, SaveSwappedOutByARunKilledThenComesBackInSight) {
  MakeFiles(Picture("old"));
  WriteFile(dir / "first.tmp", Picture("first save"));
  const std::string picture = paths[0];
  const CommandResult killed = RunCommand(
      {kProgram, "embed", "new", picture}, "",
      {"LD_PRELOAD=" BATCH_SEAM,
       "WATERMARK_SEAM_BEFORE=1 mv '" + (dir / "first.tmp") + "' '" + picture + "'",
       "WATERMARK_SEAM_SIGNAL=2 " + std::to_string(SIGKILL),
       "ASAN_OPTIONS=verify_asan_link_order=0"});
  ASSERT_NE(killed.exitCode, 0) << "the run was not killed";
  const CommandResult next = RunCommand({kProgram, "embed", "new", paths[1]});
  std::vector<std::string> holding;
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    if (entry.is_regular_file() && ReadFile(entry.path()) == Picture("first save")) {
      holding.push_back(entry.path().filename().string());
    }
  }
  ASSERT_EQ(holding.size(), 1u);
  EXPECT_NE(holding[0][0], '.') << "the save is still under a hidden name: " << holding[0];
  EXPECT_NE(next.err.find(holding[0]), std::string::npos)
      << "the next run did not say where the save is: " << next.err;
}

// Where no name beside the picture can be taken for the save (every kept
// name is), it stays under its hidden name, and the run says so, without -v,
// as its dry run said it would bring it back: not that it was a hidden file
// of no one's, nor nothing at all.
TEST_F(Batch, SaveSwappedOutThatCannotComeBackInSightIsToldOf) {
  MakeFiles(Picture("old"));
  const std::string picture = dir / "photo.jpg";
  WriteFile(picture, Picture("new"));
  struct stat cut {};
  ASSERT_EQ(::stat(picture.c_str(), &cut), 0);
  char hidden[64];
  std::snprintf(hidden, sizeof hidden, ".~tmppig.1.%llx.Ab12Cd",
                static_cast<unsigned long long>(cut.st_ino));
  WriteFile(dir / hidden, Picture("first save"));
  for (int i = 1; i <= 100; ++i) {
    WriteFile(dir / ("photo (kept " + std::to_string(i) + ").jpg"), "taken");
  }
  const CommandResult dry = RunCommand({kProgram, "embed", "-n", "new", paths[0]});
  EXPECT_NE(dry.err.find(hidden), std::string::npos) << dry.err;
  const CommandResult run = RunCommand({kProgram, "embed", "new", paths[0]});
  EXPECT_EQ(ReadFile(dir / hidden), Picture("first save"));
  EXPECT_NE(run.err.find(picture + ": "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(hidden), std::string::npos)
      << "the run did not say where the save is: " << run.err;
  EXPECT_EQ(run.err.find("not shown to be a leftover"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("would"), std::string::npos) << run.err;
}

// A file under a hidden name goes only where the name carries its own
// number: what a run cut off left goes with the next run in that folder,
// even one that changes nothing there, and is named with -v; what a live run
// holds, a file of the user's under such a name and a copy of a leftover
// stay.
TEST_F(Batch, LeftoversOfAnEarlierRunAreRemovedAndNamedWithV) {
  MakeFiles(Picture(""));
  const auto leftover = [&](const std::string& content) {
    WriteFile(dir / "made", content);
    struct stat st {};
    ::stat((dir / "made").c_str(), &st);
    char name[64];
    std::snprintf(name, sizeof name, ".~tmppig.%llx.1.Ab12Cd",
                  static_cast<unsigned long long>(st.st_ino));
    fs::rename(dir / "made", dir / name);
    return std::string(name);
  };
  const std::string old = leftover(Picture("PRIVATE"));
  const std::string held = leftover(Picture("live"));
  const int live = ::open((dir / held).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  WriteFile(dir / ".~tmppig.Notes2", "notes\n");
  std::string random(100000, '\0');
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>(i * 7919 % 251);
  WriteFile(dir / ".~tmppig.1.2.Ab12Cd", random);
  fs::copy_file(dir / old, dir / ".~tmppig.5.6.Zz99Yy");
  const std::set<std::string> stays = {held, ".~tmppig.Notes2", ".~tmppig.1.2.Ab12Cd",
                                       ".~tmppig.5.6.Zz99Yy"};
  // A remove that has nothing to change: the old copy goes all the same.
  const CommandResult quiet = RunCommand({kProgram, "remove", paths[0]});
  EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(LeftBeside(dir), stays);

  const std::string again = leftover(Picture("half"));
  const CommandResult told = RunCommand({kProgram, "embed", "-v", "new", paths[0], paths[1]});
  ::close(live);
  EXPECT_EQ(told.exitCode, 0) << told.err;
  EXPECT_NE(told.err.find("watermark: " + (dir / again) + ": removed a leftover of an earlier run\n"),
            std::string::npos)
      << told.err;
  EXPECT_EQ(LeftBeside(dir), stays);
  EXPECT_EQ(ReadFile(dir / ".~tmppig.Notes2"), "notes\n");
  EXPECT_EQ(ReadFile(dir / ".~tmppig.1.2.Ab12Cd"), random);
}

// A leftover that another run removes between this run's listing of the
// folder and its look at the name is gone, and nothing is said of it: not
// that it was left as it was.
TEST_F(Batch, LeftoverGoneBeforeItsLookIsNotToldOf) {
  MakeFiles(Picture(""));
  WriteFile(dir / "made", Picture("PRIVATE"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "made").c_str(), &st), 0);
  char name[64];
  std::snprintf(name, sizeof name, ".~tmppig.%llx.1.Ab12Cd",
                static_cast<unsigned long long>(st.st_ino));
  fs::rename(dir / "made", dir / name);
  const CommandResult run =
      RunCommand({kProgram, "embed", "-v", "new", paths[0]}, "",
                 Seam("WATERMARK_SEAM_LOOK="s + name + " rm -f '" + (dir / name) + "'"));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_FALSE(fs::exists(dir / name)) << "the seam did not run";
  EXPECT_EQ(run.err.find(name), std::string::npos) << run.err;
  EXPECT_EQ(CommentOf(paths[0]), "new");
}

// A folder whose sync fails: each file holds its new comment, but the change
// may not survive a power cut, and the command says so and fails, for one
// file as for a batch.
TEST_F(Batch, FailedSyncOfTheFolderIsAFailure) {
  MakeFiles(Picture("old"));
  for (const bool many : {false, true}) {
    std::vector<std::string> args = {kProgram, "embed", many ? "many" : "one"};
    if (many) args.push_back(dir.Path());
    if (many) args.insert(args.begin() + 2, "-r");
    if (!many) args.push_back(paths[0]);
    const CommandResult run = RunCommand(args, "", Seam("WATERMARK_SEAM_FOLDER_SYNC_FAILS=1"));
    EXPECT_EQ(run.exitCode, 1) << many;
    EXPECT_NE(run.err.find("watermark: " + paths[0] +
                           ": Written, but the folder could not be synced, so the change may not "
                           "survive a power cut: I/O error 5 (Input/output error)"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(CommentOf(paths[0]), many ? "many" : "one");
    EXPECT_EQ(LeftBeside(dir), std::set<std::string>());
  }
}

// Four runs with four texts over the same files at once, a few rounds: every
// file whole, holding one run's text, no hidden name left once all have
// returned, and no run that said it left a file as it was has its text in it.
TEST_F(Batch, FourRunsAtOnceLeaveNothingBehindAndReportTruly) {
  MakeFiles(Picture("old"));
  const std::vector<std::string> texts = {"one", "two", "three", "four"};
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<CommandResult>> runs;
    for (const std::string& text : texts) {
      runs.push_back(std::async(std::launch::async, [&, text] { return RunCommand(Embed(text)); }));
    }
    std::map<std::string, std::string> errors;
    for (std::size_t i = 0; i < texts.size(); ++i) errors[texts[i]] = runs[i].get().err;
    EXPECT_EQ(LeftBeside(dir), std::set<std::string>()) << "round " << round;
    for (const std::string& path : paths) {
      const std::string comment = CommentOf(path);
      ASSERT_TRUE(errors.count(comment)) << path << " holds \"" << comment << "\"";
      EXPECT_EQ(errors[comment].find("watermark: " + path + ":"), std::string::npos)
          << "the run of \"" << comment << "\" said: " << errors[comment];
    }
  }
}

// One file reached twice in a batch, by its name or by another hard link, is
// not taken for another program's change to it.
TEST_F(Batch, SameFileTwiceIsNoChangeByAnotherProgram) {
  MakeFiles(Picture("old"));
  fs::create_hard_link(paths[1], dir / "IMG_linked.jpg");
  std::vector<std::string> args = Embed("new");
  args.push_back(paths[0]);
  args.push_back(dir / "IMG_linked.jpg");
  const CommandResult run = RunCommand(args);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  for (const std::string& path : {paths[0], paths[1], dir / "IMG_linked.jpg"}) {
    EXPECT_EQ(CommentOf(path), "new") << path;
  }
}

// A picture with other names (hard links) gets a new inode under the name
// given, and its other names keep the old content: -v and the dry run say
// how many there are. A run without -v, and a file that would not change,
// say nothing.
TEST_F(WatermarkCommand, OtherNamesOfAPictureKeepTheOldContentAndAreToldOf) {
  const std::vector<std::string> others = {dir / "second.jpg", dir / "third.jpg"};
  for (const std::string& other : others) fs::create_hard_link(photo, other);
  const std::string note =
      "watermark: " + photo + ": has 2 other names, which keep the old content\n";
  const CommandResult dry = Watermark({"embed", "-n", "new", photo});
  EXPECT_EQ(dry.exitCode, 0);
  EXPECT_EQ(dry.out, photo + "\n");
  EXPECT_EQ(dry.err, note);
  EXPECT_EQ(fs::hard_link_count(photo), 3u) << "the dry run changed the file";

  const CommandResult run = Watermark({"embed", "-v", "new", photo});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, dry.out);
  EXPECT_EQ(run.err, note);
  EXPECT_EQ(CommentOf(photo), "new");
  EXPECT_EQ(fs::hard_link_count(photo), 1u);
  for (const std::string& other : others) {
    EXPECT_EQ(ReadFile(other), photoBytes) << other;
    EXPECT_EQ(fs::hard_link_count(other), 2u) << other;
  }

  const CommandResult quiet = Watermark({"remove", others[0]});
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(CommentOf(others[0]), "");
  EXPECT_EQ(ReadFile(others[1]), photoBytes);
  const std::string same = dir / "same.jpg";
  WriteFile(same, Picture());
  EmbedIn(same, "new");
  fs::create_hard_link(same, dir / "same-too.jpg");
  for (const char* option : {"-n", "-v"}) {
    const CommandResult unchanged = Watermark({"embed", option, "new", same});
    EXPECT_EQ(unchanged.exitCode, 0) << option;
    EXPECT_EQ(unchanged.out + unchanged.err, "") << option;
  }
}

// ---- Room on the disk for the batch's own copies --------------------------------------------

// A tmpfs of 20 MB with ten pictures of 1.2 MB has 9 MB free: each picture
// fits one at a time, all ten at once do not. With six, and one of 8 MB that
// the room left cannot hold, that one fails alone. The batch forms its
// groups around the room there is, with one job or eight writing at once,
// and the dry run forms the same: both runs say the same, and no file fails
// for the room the others' copies take.
struct RoomCase {
  const char* name;
  unsigned jobs;
  bool tooBig;
};

const RoomCase kRoomCases[] = {{"OneJob", 1, false},
                               {"EightJobs", 8, false},
                               {"OneJobAndAPictureTooBig", 1, true},
                               {"EightJobsAndAPictureTooBig", 8, true}};

std::string LargePicture(int width, int height) {
  Encoding e;
  e.width = width;
  e.height = height;
  e.quality = 98;
  e.comment = "old";
  return EncodeJpeg(e, PhotoPixels);
}

class RoomOnTheDisk : public WatermarkCommand, public ::testing::WithParamInterface<RoomCase> {
 protected:
  const std::string card = dir / "card";
  const std::string big = card + "/p3big.jpg";  // in the middle of the walk
  const std::string bigBytes = GetParam().tooBig ? LargePicture(2900, 2200) : "";
  std::vector<std::string> fitting;

  void SetUp() override {
    WatermarkCommand::SetUp();
    fs::create_directory(card);
    const std::string reason = EnterMountNamespace();
    if (!reason.empty()) GTEST_SKIP() << reason;
    ASSERT_EQ(::mount("tmpfs", card.c_str(), "tmpfs", 0, "size=20m"), 0) << std::strerror(errno);
    const std::string picture = LargePicture(1100, 870);
    const int count = GetParam().tooBig ? 6 : 10;
    for (int i = 0; i < count; ++i) {
      fitting.push_back(card + "/p" + std::to_string(i) + ".jpg");
      WriteFile(fitting.back(), picture);
    }
    if (GetParam().tooBig) WriteFile(big, bigBytes);
    struct statvfs disk {};
    ASSERT_EQ(::statvfs(card.c_str(), &disk), 0);
    const double free = static_cast<double>(disk.f_bavail) * disk.f_frsize;
    const double margin = static_cast<double>(disk.f_blocks) * disk.f_frsize / 100;
    ASSERT_GT(free, picture.size() + margin) << "one picture does not fit";
    ASSERT_LT(free, count * (picture.size() + 7.0) + margin) << "all pictures fit at once";
    if (GetParam().tooBig) {
      ASSERT_LT(free, bigBytes.size() + margin) << "the big one fits";
    }
  }

  void TearDown() override { ::umount2(card.c_str(), MNT_DETACH); }
};

TEST_P(RoomOnTheDisk, DryRunAndRunAgreeAndNoFileFailsForTheOthersCopies) {
  const std::string jobs = std::to_string(GetParam().jobs);
  const CommandResult dry = Watermark({"embed", "-n", "-r", "-j", jobs, "new", card});
  const CommandResult run = Watermark({"embed", "-v", "-r", "-j", jobs, "new", card});
  const int status = GetParam().tooBig ? 1 : 0;
  EXPECT_EQ(dry.exitCode, status) << dry.err;
  EXPECT_EQ(run.exitCode, status) << run.err;
  std::set<std::string> listed;
  std::istringstream lines(dry.out);
  for (std::string line; std::getline(lines, line);) listed.insert(line);
  EXPECT_EQ(listed, std::set<std::string>(fitting.begin(), fitting.end()));
  EXPECT_EQ(run.out, dry.out);
  // What is free when the big one is checked differs by what the comments took.
  const std::regex free("[0-9]+ MB are free");
  EXPECT_EQ(std::regex_replace(run.err, free, "N MB are free"),
            std::regex_replace(dry.err, free, "N MB are free"));
  if (GetParam().tooBig) {
    EXPECT_TRUE(std::regex_match(
        run.err,
        std::regex("watermark: " + big +
                   ": Not enough space: the new copy needs [0-9]+ MB, [0-9]+ MB are free\n")))
        << run.err;
    EXPECT_EQ(ReadFile(big), bigBytes);
  } else {
    EXPECT_EQ(run.err, "");
  }
  for (const std::string& path : fitting) EXPECT_EQ(CommentOf(path), "new") << path;
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(card)) left.insert(entry.path().string());
  std::set<std::string> expected(fitting.begin(), fitting.end());
  if (GetParam().tooBig) expected.insert(big);
  EXPECT_EQ(left, expected);
}

INSTANTIATE_TEST_SUITE_P(Disks, RoomOnTheDisk, ::testing::ValuesIn(kRoomCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A tree changed under a batch ---------------------------------------------------------------

// What another user who may write in the tree does between two groups of a
// root batch: a shell command, run in the test's folder.
struct TreeChange {
  const char* name;
  std::string command;
};

const TreeChange kTreeChanges[] = {
    {"FolderSwappedForALink", "mv tree/sub tree/old && ln -s ../victim tree/sub"},
    {"FilesSwappedForLinks",
     "for f in tree/sub/*.jpg; do ln -sf \"../../victim/${f##*/}\" \"$f\"; done"},
    {"FolderReplacedByAnother", "mv tree/sub tree/old && mkdir tree/sub && cp victim/* tree/sub/"},
};

class ChangedTree : public WatermarkCommand, public ::testing::WithParamInterface<TreeChange> {
 protected:
  // The batch's groups are sized by its open-file limit: this one makes
  // groups of kGroup files with one job, so that the first group is the
  // top of the tree and the second its folder sub.
  static constexpr int kGroup = 6;
  static constexpr int kOpenFiles = 64 + 1 + 3 * kGroup;
  const std::string tree = dir / "tree";
  const std::string victim = dir / "victim";  // outside the tree

  void SetUp() override {
    WatermarkCommand::SetUp();
    fs::create_directories(tree + "/sub");
    fs::create_directories(victim);
    for (int i = 0; i < kGroup; ++i) {
      WriteFile(tree + "/a" + std::to_string(i) + ".jpg", photoBytes);
      WriteFile(tree + "/sub/" + Name(i), photoBytes);
      WriteFile(victim + "/" + Name(i), photoBytes);
    }
  }

  static std::string Name(int i) { return "b" + std::to_string(i) + ".jpg"; }

  // Whether the file the walk found as sub's i-th took the comment, wherever
  // it is now (never through a link).
  bool Done(int i) const {
    for (const std::string& folder : {tree + "/old/", tree + "/sub/"}) {
      const fs::path path = folder + Name(i);
      if (fs::is_regular_file(fs::symlink_status(path)) && CommentOf(path) == "new") return true;
    }
    return false;
  }
};

// Nothing outside the tree changes, and each file of sub is done or reported:
// none is passed over in silence.
TEST_P(ChangedTree, BatchIsNotLedOutOfTheTree) {
  const std::string between =
      std::to_string(kGroup) + " cd '" + dir.Path() + "' && " + GetParam().command;
  const CommandResult run =
      RunCommand({"sh", "-c", "ulimit -n " + std::to_string(kOpenFiles) + " && exec \"$0\" \"$@\"",
                  kProgram, "embed", "-j", "1", "-r", "new", tree},
                 "", Seam("WATERMARK_SEAM_AFTER=" + between));
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_EQ(run.err.find("seam:"), std::string::npos) << run.err;
  for (int i = 0; i < kGroup; ++i) {
    EXPECT_EQ(ReadFile(victim + "/" + Name(i)), photoBytes) << i;
    EXPECT_EQ(CommentOf(tree + "/a" + std::to_string(i) + ".jpg"), "new") << i;
    const std::string reported = "watermark: " + tree + "/sub/" + Name(i) +
                                 ": Moved or replaced while the batch ran; left as it was\n";
    const bool wasReported = run.err.find(reported) != std::string::npos;
    EXPECT_NE(wasReported, Done(i)) << i << ": " << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedTree, ::testing::ValuesIn(kTreeChanges),
                         [](const auto& info) { return std::string(info.param.name); });

// What another user does between the walk's listing of tree and its opening
// of tree/sub.
const TreeChange kWalkChanges[] = {
    {"FolderSwappedForALink", "mv tree/sub tree/old && ln -s ../victim tree/sub"},
    {"FolderSwappedForAFile", "mv tree/sub tree/old && touch tree/sub"},
    {"FolderMovedAway", "mv tree/sub tree/old"},
};

class ChangedWalk : public ChangedTree {};

// The folder that is not what the listing showed is reported in the words
// of a tree changed under a batch, and nothing outside the tree changes.
TEST_P(ChangedWalk, FolderChangedBeforeItIsOpenedIsMovedOrReplaced) {
  const std::string change = "sub cd '" + dir.Path() + "' && " + GetParam().command;
  const CommandResult run = RunCommand({kProgram, "embed", "-r", "new", tree}, "",
                                       Seam("WATERMARK_SEAM_ENTER=" + change));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err,
            "watermark: " + tree + "/sub: Moved or replaced while the batch ran; left as it was\n");
  for (int i = 0; i < kGroup; ++i) {
    EXPECT_EQ(ReadFile(victim + "/" + Name(i)), photoBytes) << i;
    EXPECT_EQ(ReadFile(tree + "/old/" + Name(i)), photoBytes) << i;
    EXPECT_EQ(CommentOf(tree + "/a" + std::to_string(i) + ".jpg"), "new") << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedWalk, ::testing::ValuesIn(kWalkChanges),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- ACLs -------------------------------------------------------------------------------------

// The access ACL of `path`, as the file system keeps it; none when it has none.
std::optional<std::string> AccessAcl(const std::string& path) {
  std::string value(4096, '\0');
  const ssize_t size =
      ::getxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size());
  if (size < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(size));
  return value;
}

// A folder's default ACL is for files made anew there: a file the batch
// replaces keeps its own ACL, or none.
TEST_F(WatermarkCommand, BatchGivesAFileNoAclButItsOwn) {
  const std::string shared = dir / "shared";
  const std::string plain = shared + "/plain.jpg";
  const std::string withAcl = shared + "/acl.jpg";
  fs::create_directory(shared);
  if (RunCommand({"setfacl", "-d", "-m", "u:nobody:rwx", shared}).exitCode != 0) {
    GTEST_SKIP() << "setfacl is not available here, or the file system has no ACLs";
  }
  for (const std::string& path : {plain, withAcl}) {
    WriteFile(path, photoBytes);
    ASSERT_EQ(RunCommand({"setfacl", "-b", path}).exitCode, 0);  // it took the folder's
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }
  ASSERT_EQ(RunCommand({"setfacl", "-m", "u:daemon:r", withAcl}).exitCode, 0);
  const std::optional<std::string> acl = AccessAcl(withAcl);
  ASSERT_TRUE(acl);
  ASSERT_FALSE(AccessAcl(plain));

  const CommandResult run = Watermark({"embed", "-r", "new", shared});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(CommentOf(plain), "new");
  EXPECT_FALSE(AccessAcl(plain)) << "the folder's default ACL came along";
  struct stat st {};
  ASSERT_EQ(::stat(plain.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(AccessAcl(withAcl), acl);
}

// The output of a program run on a new pseudo-terminal, in raw mode so that
// its bytes come as written, and how it ended; `whileRunning` acts on it
// meanwhile (RunOnTerminal waits for it alone).
struct TerminalRun {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string output;
};

TerminalRun RunOnTerminalWhile(const std::vector<std::string>& args,
                               const std::vector<std::string>& variables,
                               const std::function<void(pid_t)>& whileRunning) {
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  const int side = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios raw{};
  ::tcgetattr(side, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(side, TCSANOW, &raw);
  const pid_t pid = StartCommand(args, variables, -1, side, side);
  ::close(side);
  TerminalRun run;
  // Read all along, so that the program never waits on a full terminal.
  std::thread reader([&] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(terminal, buffer, sizeof buffer);
      if (n > 0) run.output.append(buffer, static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR)) break;  // EIO once the program is gone
    }
  });
  whileRunning(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  reader.join();
  ::close(terminal);
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

// Ended by `signal` as a shell sees it: by the signal itself, or with 128 + it.
bool EndedBy(const TerminalRun& run, int signal) {
  return run.signal == signal || run.exitCode == 128 + signal;
}

// Nothing of a progress line is left on the terminal: whatever was drawn is
// blanked out last, before the count of a batch that finished.
void ExpectLineCleared(std::string output) {
  output = std::regex_replace(output,
                              std::regex("[0-9]+ changed, [0-9]+ failed, [0-9]+ unchanged\n$"), "");
  const std::size_t last = output.rfind('\r');
  if (last == std::string::npos) return;  // no line was drawn
  EXPECT_EQ(output.substr(last + 1), "") << "the line is not cleared: " << output;
  const std::size_t before = output.rfind('\r', last - 1);
  ASSERT_NE(before, std::string::npos) << output;
  const std::string blank = output.substr(before + 1, last - before - 1);
  EXPECT_EQ(blank.find_first_not_of(' '), std::string::npos) << "not blanked: " << output;
}

constexpr int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP};

// The signal comes as the third rename begins: that rename is finished, the
// files after it keep their old content, and no new file is left beside.
TEST_F(Batch, InterruptedDuringTheCommitsFinishesTheRenameUnderWay) {
  MakeFiles(Picture("old"));
  const std::string oldBytes = Picture("old");
  for (const int signal : kInterruptions) {
    SCOPED_TRACE(strsignal(signal));
    for (const std::string& path : paths) WriteFile(path, oldBytes);
    std::vector<std::string> variables = Seam("WATERMARK_SEAM_SIGNAL=3 " + std::to_string(signal));
    variables.push_back(kInstantProgress);
    const TerminalRun run = RunOnTerminalWhile(Embed("new"), variables, [](pid_t) {});
    EXPECT_TRUE(EndedBy(run, signal)) << run.exitCode << " " << run.signal << " " << run.output;
    for (int i = 0; i < kFiles; ++i) {
      EXPECT_EQ(CommentOf(paths[i]), i < 3 ? "new" : "old") << i;
    }
    EXPECT_EQ(LeftBeside(dir), std::set<std::string>());
    EXPECT_TRUE(std::regex_search(run.output, std::regex("\r[0-9]+/40 files"))) << run.output;
    ExpectLineCleared(run.output);
  }
}

// Signals at moments spread over a whole batch: each file old or new in
// whole, nothing left beside, the line cleared, and the command ended by the
// signal unless it had already finished.
TEST_F(Batch, InterruptedAtAnyMomentLeavesNothingHalfDone) {
  MakeFiles(Picture("", 1280, 720));
  ASSERT_EQ(RunCommand(Embed("new")).exitCode, 0);
  const std::string newBytes = ReadFile(paths[0]);
  const std::string oldBytes = Picture("", 1280, 720);
  Clock::duration batch = Clock::duration::max();
  for (int i = 0; i < 2; ++i) {  // from the old content: a file that holds the new one is left
    for (const std::string& path : paths) WriteFile(path, oldBytes);
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(RunCommand(Embed("new")).exitCode, 0);
    batch = std::min(batch, Clock::now() - start);
  }
  constexpr int kMoments = 12;
  int interrupted = 0;
  for (int moment = 0; moment < kMoments; ++moment) {
    const int signal = kInterruptions[moment % std::size(kInterruptions)];
    SCOPED_TRACE("moment " + std::to_string(moment) + ", " + strsignal(signal));
    for (const std::string& path : paths) WriteFile(path, oldBytes);
    const TerminalRun run = RunOnTerminalWhile(Embed("new"), {kInstantProgress}, [&](pid_t pid) {
      std::this_thread::sleep_for(batch * (2 * moment + 1) / (2 * kMoments) * 5 / 4);
      ::kill(pid, signal);
    });
    int renewed = 0;
    for (const std::string& path : paths) {
      const std::string now = ReadFile(path);
      ASSERT_TRUE(now == oldBytes || now == newBytes) << path << " holds neither";
      renewed += now == newBytes;
    }
    const bool finished = run.exitCode == 0 && renewed == kFiles;
    EXPECT_TRUE(EndedBy(run, signal) || finished) << run.exitCode << " " << run.signal;
    interrupted += !finished;
    EXPECT_EQ(LeftBeside(dir), std::set<std::string>());
    ExpectLineCleared(run.output);
  }
  EXPECT_GT(interrupted, 0) << "every signal came too late";
}

// ---- A batch killed half-way -------------------------------------------------------------------

constexpr int kKills = 16;

// Kills land at moments spread over one and a half times a whole batch;
// after each, every file holds its old or its new content in whole, never a
// mix, a shorter file or nothing.
TEST_F(Batch, KilledBatchLeavesEachFileOldOrNewInWhole) {
  MakeFiles(Picture("", 1920, 1080));
  std::map<std::string, std::string> byText;
  for (const char* text : {"one", "two"}) {
    ASSERT_EQ(RunCommand(Embed(text)).exitCode, 0);
    byText[text] = ReadFile(paths[0]);
  }

  Clock::duration batch = Clock::duration::max();
  for (const char* text : {"one", "two"}) {
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(RunCommand(Embed(text)).exitCode, 0);
    batch = std::min(batch, Clock::now() - start);
  }

  int completed = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const std::string text = kill % 2 == 0 ? "one" : "two";
    const pid_t child = StartCommand(Embed(text), {});
    std::this_thread::sleep_for(batch * 3 / 2 * kill / kKills);
    ::kill(child, SIGKILL);
    WaitFor(child);
    int changed = 0;
    for (const std::string& path : paths) {
      const std::string now = ReadFile(path);
      ASSERT_TRUE(now == byText.at("one") || now == byText.at("two"))
          << "kill " << kill << ": " << path << " holds " << now.size() << " bytes of neither";
      changed += now == byText.at(text);
    }
    completed += changed == kFiles;
  }
  // Both outcomes must have been met, or the moments missed the batch.
  EXPECT_GT(completed, 0);
  EXPECT_LT(completed, kKills);
  RecordProperty("batches_completed", completed);
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("IMG_", 0) != 0 && name != "photo.jpg") {
      EXPECT_EQ(name.rfind(".~tmppig.", 0), 0u) << name << " was left beside the pictures";
    }
  }
}

// A remove killed at moments spread over the batch, then run again to its
// end: no file in the folder, hidden or not, holds the removed comment.
TEST_F(Batch, KilledRemoveThenRerunLeavesNoRemovedText) {
  constexpr char kPrivate[] = "PRIVATE: home address";
  MakeFiles(Picture(kPrivate, 1920, 1080));
  const Clock::time_point start = Clock::now();
  std::vector<std::string> remove = {kProgram, "remove"};
  remove.insert(remove.end(), paths.begin(), paths.end());
  ASSERT_EQ(RunCommand(remove).exitCode, 0);
  const Clock::duration batch = Clock::now() - start;
  for (int kill = 0; kill < kKills / 2; ++kill) {
    for (const std::string& path : paths) WriteFile(path, Picture(kPrivate, 1920, 1080));
    const pid_t child = StartCommand(remove, {});
    std::this_thread::sleep_for(batch * kill / (kKills / 2));
    ::kill(child, SIGKILL);
    WaitFor(child);
    const CommandResult rerun = RunCommand(remove);
    ASSERT_EQ(rerun.exitCode, 0) << rerun.err;
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
      EXPECT_EQ(ReadFile(entry.path()).find(kPrivate), std::string::npos)
          << "kill " << kill << ": " << entry.path().filename() << " holds the removed comment";
    }
  }
}

// ---- A filter: - is the standard input ----------------------------------------------------------

// Where the standard input comes from or the standard output goes. Appended is
// a file opened for appending (>>), which the kernel's copies refuse.
enum class Stream { Pipe, File, Appended };

const char* const kStreamNames[] = {"Pipe", "File", "Appended"};

// Runs the command with `input` on its standard input and returns what came
// out on its standard output, read from a pipe or from the file, after any
// bytes the file held.
CommandResult RunFilter(std::vector<std::string> args, const std::string& input, Stream from,
                        Stream to, const TempDir& dir, const std::string& outputBefore = "") {
  args.insert(args.begin(), kProgram);
  const std::string inPath = dir / "standard-input", outPath = dir / "standard-output";
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  if (from == Stream::Pipe) {
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  } else {
    WriteFile(inPath, input);
    in[0] = ::open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (to == Stream::Pipe) {
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  } else {
    WriteFile(outPath, outputBefore);
    out[1] =
        ::open(outPath.c_str(), O_WRONLY | O_CLOEXEC | (to == Stream::Appended ? O_APPEND : 0));
  }
  ::signal(SIGPIPE, SIG_IGN);
  const pid_t pid = StartCommand(args, {}, in[0], out[1], err[1]);
  for (int fd : {in[0], out[1], err[1]}) ::close(fd);
  CommandResult result;
  Exchange(in[1], from == Stream::Pipe ? input : "", out[0], err[0], result);
  result.exitCode = WaitFor(pid);
  if (to != Stream::Pipe) result.out = ReadFile(outPath);
  return result;
}

// What the in-place command makes of `input`, the filter's model.
std::string InPlace(const std::vector<std::string>& args, const std::string& input,
                    const TempDir& dir) {
  const std::string path = dir / "in-place.jpg";
  WriteFile(path, input);
  std::vector<std::string> withPath(args);
  withPath.back() = path;
  const CommandResult run = Watermark(withPath);
  if (run.exitCode != 0) throw std::runtime_error("in place: " + run.err);
  return ReadFile(path);
}

// A picture of a camera's 24 megapixels, made once: its data runs to
// megabytes, far past any buffer of the walk and any pipe's.
const std::string& LargePicture() {
  static const std::string picture = [] {
    Encoding e;
    e.width = 6000;
    e.height = 4000;
    e.comment = "old";
    return EncodeJpegRows(e, GradientRows(e.width));
  }();
  return picture;
}

enum class Size { Small, Large };

using FilterCase = std::tuple<Size, Stream, Stream>;

class Filter : public WatermarkCommand, public ::testing::WithParamInterface<FilterCase> {
 protected:
  const std::string& Input() const {
    return std::get<0>(GetParam()) == Size::Small ? photoBytes : LargePicture();
  }
};

// Whatever the standard input and output are, the picture that comes out is
// byte for byte the one an embed or remove in place makes, and no file is
// touched.
TEST_P(Filter, WritesTheSameBytesAsInPlace) {
  const auto [size, from, to] = GetParam();
  const std::string before = to == Stream::Appended ? "kept before " : "";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"embed", "new text", "-"}, {"remove", "-"}}) {
    SCOPED_TRACE(args[0]);
    const CommandResult run = RunFilter(args, Input(), from, to, dir, before);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string expected = before + InPlace(args, Input(), dir);
    EXPECT_TRUE(run.out == expected)
        << run.out.size() << " bytes out, " << expected.size() << " expected";
  }
  EXPECT_EQ(ReadFile(photo), photoBytes);
}

INSTANTIATE_TEST_SUITE_P(Streams, Filter,
                         ::testing::Combine(::testing::Values(Size::Small, Size::Large),
                                            ::testing::Values(Stream::Pipe, Stream::File),
                                            ::testing::Values(Stream::Pipe, Stream::File,
                                                              Stream::Appended)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == Size::Small ? "Small"
                                                                                     : "Large") +
                                  kStreamNames[static_cast<int>(std::get<1>(info.param))] + "To" +
                                  kStreamNames[static_cast<int>(std::get<2>(info.param))];
                         });

// A removed comment leaves exactly the picture encoded without one.
TEST_F(WatermarkCommand, FilterRemovesTheCommentAsIfNeverWritten) {
  const CommandResult run = RunFilter({"remove", "-"}, photoBytes, Stream::Pipe, Stream::Pipe, dir);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(run.out == Picture());
}

struct DecodeInputCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
};

const DecodeInputCase kDecodeInputCases[] = {
    {"Plain", {"decode", "-"}, "old\n"},
    {"Raw", {"decode", "--raw", "-"}, "old"},
    {"Json", {"decode", "--json", "-"}, "{\"path\":\"-\",\"comment\":\"old\"}\n"},
};

class DecodeInput : public WatermarkCommand,
                    public ::testing::WithParamInterface<DecodeInputCase> {};

TEST_P(DecodeInput, ShowsTheCommentOfThePictureOnTheStandardInput) {
  for (const std::string* input : {&photoBytes, &LargePicture()}) {
    const CommandResult run = RunFilter(GetParam().args, *input, Stream::Pipe, Stream::Pipe, dir);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, GetParam().out);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, DecodeInput, ::testing::ValuesIn(kDecodeInputCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The comment is known from the header, but the pipe is read to its end: the
// program writing the picture into it ends well, as pipefail asks.
TEST_F(WatermarkCommand, DecodeOfAPipeLetsItsWriterFinish) {
  const std::string large = dir / "large.jpg";
  WriteFile(large, LargePicture());
  const CommandResult run = RunCommand(
      {"bash", "-c", "set -o pipefail; cat \"$1\" | \"$2\" decode -", "bash", large, kProgram});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "old\n");
}

// What is not a picture fails as a file would, with nothing written out.
TEST_F(WatermarkCommand, FilterOfSomethingElseFailsWithNothingWritten) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"embed", "new", "-"}, {"remove", "-"}, {"decode", "-"}}) {
    for (const std::string& input : {""s, "not a picture\n"s, photoBytes.substr(0, 21)}) {
      const CommandResult run = RunFilter(args, input, Stream::Pipe, Stream::Pipe, dir);
      EXPECT_EQ(run.exitCode, 1) << args[0] << " of " << input.size() << " bytes";
      EXPECT_EQ(run.out, "") << args[0];
      EXPECT_EQ(run.err.rfind("watermark: -: ", 0), 0u) << run.err;
    }
  }
}

// A reader that goes away (head -c, a closed connection) ends the command
// with status 1 and no message; it is not killed by SIGPIPE, which the shell
// hands it at its default.
TEST_F(WatermarkCommand, ClosedOutputPipeEndsQuietlyWithOne) {
  const std::string large = dir / "large.jpg";
  WriteFile(large, LargePicture());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"embed", "new", "-"},
                                               {"remove", "-"},
                                               {"decode", "-"},
                                               {"decode", "--raw", "-"}}) {
    std::vector<std::string> command(args);
    command.insert(command.begin(), kProgram);
    int out[2], err[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    ::close(out[0]);  // nobody reads
    const int in = ::open(large.c_str(), O_RDONLY | O_CLOEXEC);
    ::signal(SIGPIPE, SIG_DFL);  // as a shell starts it
    const pid_t pid = StartCommand(command, {}, in, out[1], err[1]);
    ::signal(SIGPIPE, SIG_IGN);
    for (int fd : {in, out[1], err[1]}) ::close(fd);
    CommandResult result;
    Exchange(-1, "", -1, err[0], result);
    EXPECT_EQ(WaitFor(pid), 1) << args[0] << " did not exit with 1 (-1: killed by a signal)";
    EXPECT_EQ(result.err, "") << args[0];
  }
}

// A picture is no text for a terminal: it is refused before anything is read.
TEST_F(WatermarkCommand, FilterRefusesToWriteAPictureToATerminal) {
  if (!OnPath("script")) GTEST_SKIP() << "script (bsdutils) is needed for a pseudo-terminal";
  const CommandResult run = RunCommand(
      {"script", "-qfec", "'" + kProgram + "' embed new - < '" + photo + "'", "/dev/null"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.out.find("terminal"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("\xFF\xD8"), std::string::npos) << "the picture was written";
}

// ---- Times
// ---------------------------------------------------------------------------------------

constexpr timespec kOldAccess = {1234567890, 123456789};
constexpr timespec kOldModification = {1345678901, 987654321};

bool operator==(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string Shown(const timespec& time) {
  return std::to_string(time.tv_sec) + "." + std::to_string(time.tv_nsec);
}

class Times : public Batch, public ::testing::WithParamInterface<std::vector<std::string>> {
 protected:
  void SetUp() override {
    Batch::SetUp();
    MakeFiles(Picture("old"));
    const timespec times[] = {kOldAccess, kOldModification};
    for (const std::string& path : paths)
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  CommandResult Run(const std::vector<std::string>& options) const {
    std::vector<std::string> args = GetParam();
    args.insert(args.begin() + 1, options.begin(), options.end());
    args.insert(args.end(), paths.begin(), paths.end());
    return Watermark(args);
  }

  static struct stat StatOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st;
  }
};

TEST_P(Times, PreservedToTheNanosecondWithP) {
  for (const char* option : {"-p", "--preserve-time"}) {
    const CommandResult run = Run({option});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    for (const std::string& path : paths) {
      const struct stat st = StatOf(path);
      EXPECT_TRUE(st.st_atim == kOldAccess) << path << ": " << Shown(st.st_atim);
      EXPECT_TRUE(st.st_mtim == kOldModification) << path << ": " << Shown(st.st_mtim);
    }
  }
  EXPECT_EQ(CommentOf(paths.front()), GetParam()[0] == "embed" ? "new" : "");
}

// By default a changed file is modified now: a backup that compares sizes and
// times must see a comment changed for one of the same length.
TEST_P(Times, NewByDefault) {
  const CommandResult run = Run({});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  for (const std::string& path : paths) {
    const struct stat st = StatOf(path);
    EXPECT_GT(st.st_mtim.tv_sec, kOldModification.tv_sec) << path;
    EXPECT_GT(st.st_atim.tv_sec, kOldAccess.tv_sec) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, Times,
                         ::testing::Values(std::vector<std::string>{"embed", "new"},
                                           std::vector<std::string>{"remove"}),
                         [](const auto& info) { return info.param[0]; });

}  // namespace
