// The watermark command run as a child process, the way users and scripts
// run it: its subcommands and exit status, the walk of a tree, comment bytes
// in and out exactly, JSON that a real parser reads, silence in a pipe, the
// progress line on a terminal, batches killed half-way, the command as a
// filter between pipes and files, and the times a file keeps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CommandRun.h"
#include "JPGComment.h"
#include "JpegFixture.h"
#include "TempDir.h"

namespace fs = std::filesystem;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kProgram = WATERMARK_PROGRAM;
const std::string kInstantProgress = "WATERMARK_PROGRESS_DELAY_MS=0";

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

CommandResult Watermark(std::vector<std::string> args, const std::string& input = "",
                        const std::vector<std::string>& variables = {}) {
  args.insert(args.begin(), kProgram);
  return RunCommand(args, input, variables);
}

bool OnPath(const std::string& tool) {
  return RunCommand({"sh", "-c", "command -v " + tool}).exitCode == 0;
}

// Each JSON line read by Python's own parser, which refuses raw control
// characters in strings, as objects of field names to UTF-8 values.
using JsonObject = std::map<std::string, std::string>;
constexpr char kJsonReader[] = R"(import json, sys
for line in sys.stdin.buffer.read().decode('utf-8').split('\n')[:-1]:
    fields = json.loads(line)
    print(' '.join(k + '=' + fields[k].encode('utf-8').hex() for k in sorted(fields)))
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

TEST_F(WatermarkCommand, HelpShowsEverySubcommandWithAnExample) {
  const CommandResult run = Watermark({"--help"});
  EXPECT_EQ(run.exitCode, 0);
  for (const char* subcommand : {"decode", "embed", "remove"}) {
    EXPECT_NE(run.out.find(std::string("\n  watermark ") + subcommand + " "), std::string::npos)
        << subcommand << " has no example in:\n"
        << run.out;
  }
}

TEST_F(WatermarkCommand, VersionIsTheProjectVersion) {
  const CommandResult run = Watermark({"--version"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "watermark " WATERMARKING_VERSION "\n");
}

TEST_F(WatermarkCommand, EmbedDecodeRemove) {
  EXPECT_EQ(Watermark({"embed", "new text", photo}).exitCode, 0);
  EXPECT_EQ(CommentOf(photo), "new text");
  const CommandResult decoded = Watermark({"decode", photo});
  EXPECT_EQ(decoded.exitCode, 0);
  EXPECT_EQ(decoded.out, "new text\n");
  EXPECT_EQ(Watermark({"remove", photo}).exitCode, 0);
  EXPECT_EQ(ReadFile(photo), Picture());  // the same file as one encoded without a comment
}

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

TEST_F(Tree, FolderWithoutWalkIsAnErrorOfItsOwn) {
  const CommandResult run = Watermark({"decode", root, photo});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, photo + ": old\n");
  EXPECT_EQ(run.err.rfind("watermark: " + root + ": ", 0), 0u) << run.err;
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
// leaves nothing of it on the line at the end.
TEST_F(Batch, ProgressLineOnATerminalIsClearedAtTheEnd) {
  if (!OnPath("script")) GTEST_SKIP() << "script (bsdutils) is needed for a pseudo-terminal";
  MakeFiles(Picture("old"));
  std::string command;
  for (const std::string& arg : Embed("new")) command += "'" + arg + "' ";
  const CommandResult run =
      RunCommand({"script", "-qfec", command, "/dev/null"}, "", {kInstantProgress});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(std::regex_search(run.out, std::regex("\r[0-9]+/40 files")))
      << "no progress line in: " << run.out;
  const std::size_t last = run.out.rfind('\r');
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(run.out.substr(last + 1), "") << "the line is not cleared";
  const std::size_t before = run.out.rfind('\r', last - 1);
  EXPECT_EQ(run.out.find_first_not_of(' ', before + 1), last) << "the clearing is not blank";
  for (const std::string& path : paths) EXPECT_EQ(CommentOf(path), "new");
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
