// The comment component on hand-made headers and through real files.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "FileMetadata.h"
#include "JPGComment.h"
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

// "FF D8 00" -> the three bytes.
std::string Hex(const std::string& text) {
  // Whitespace splits the text, so each byte needs its own token: "FF D8" gives two bytes, while
  // "FFD8" would be a single token whose low byte D8 alone survives the cast.
  std::istringstream in(text);
  std::string out, token;
  while (in >> token) out.push_back(static_cast<char>(std::stoi(token, nullptr, 16)));
  return out;
}

// What an operation should give: the bytes it yields, or the failure it raises
// (an EInOutError code, kNoFrame for the refusal to lose a comment, or
// kNotJpeg for a file that does not start as a JPEG file).
struct Outcome {
  // Empty optional means failure. Gives("") is still a success, with no bytes as its result, and
  // differs from Fails.
  std::optional<std::string> bytes;
  int error = 0;
};
// Negative, so that neither value can be mistaken for the positive codes the tests expect from
// EInOutError, such as 2, 5 or 100.
constexpr int kNoFrame = -1;
constexpr int kNotJpeg = -2;
Outcome Gives(const std::string& bytes) { return {bytes, 0}; }
Outcome Fails(int error) { return {std::nullopt, error}; }

// Runs `operation`, returning the failure it raised as an Outcome code.
template <typename Operation>
int FailureOf(Operation operation) {
  // Handlers are tried in order, so EInOutError stands first to keep its own code even if it is
  // also a std::runtime_error. Exceptions of other types, std::length_error among them, pass
  // through to the caller.
  try {
    operation();
  } catch (const EInOutError& e) {
    return e.ErrorCode;
  } catch (const std::runtime_error&) {
    return kNoFrame;
  } catch (const std::invalid_argument& e) {
    return std::string(e.what()) == "Not a JPEG file" ? kNotJpeg : 0;
  }
  return 0;
}

// The word struct is needed in the return type because the function stat hides the type of the
// same name. The call follows symbolic links, and the zeroed struct leaves zeros instead of stack
// garbage if it fails.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st;
}

ino_t InodeOf(const std::string& path) { return StatOf(path).st_ino; }

// Access time is compared as well, so a read that the file system records counts as a change.
// Setting the old times back would not hide it, since that moves the change time.
bool SameTimes(const struct stat& a, const struct stat& b) {
  const auto same = [](const timespec& x, const timespec& y) {
    return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
  };
  return same(a.st_atim, b.st_atim) && same(a.st_mtim, b.st_mtim) && same(a.st_ctim, b.st_ctim);
}

// Building blocks for the headers below. After the start marker, each segment is FF, a code, a
// two-byte big-endian length that counts itself, and the body: in kApp0 the length 4 covers its
// own two bytes and the body 01 02.
const std::string kSoi = Hex("FF D8");
const std::string kApp0 = Hex("FF E0 00 04 01 02");
const std::string kQuant = Hex("FF DB 00 03 09");
const std::string kFrame = Hex("FF C0 00 03 05");
const std::string kScan = Hex("FF DA 00 03 07");
// Image data holding a stuffed FF 00 pair and closed by the end-of-image marker FF D9.
const std::string kData = Hex("11 FF 00 22 FF D9");
// The high length byte is fixed at zero, so the text may have at most 253 bytes. Com("abc") gives
// FF FE 00 05 61 62 63, where 5 is 3 + 2.
std::string Com(const std::string& text) {
  return Hex("FF FE 00") + static_cast<char>(text.size() + 2) + text;
}

// One row drives all four Walk tests. The outcome in written serves the copy, the in-place write
// and the check that writes nothing, so a changed expectation applies to all three.
struct WalkCase {
  const char* name;
  std::string file;
  std::string comment;  // what is written
  // Does not depend on the comment field: reading can succeed where writing is refused, as in
  // NoFrameHeaderRefusesAComment.
  Outcome read;         // ReadComment on `file`
  Outcome written;      // WriteCommentTo from `file` with `comment`
};

// Together the rows fix these rules. Comments ahead of the scan go, and the new one lands before
// the first C0 or C4 segment but after DB. The header may end after a whole segment or inside a
// body: length 00 10 promises 14 bytes, and with two present the comment reads "ab". Ending right
// after the start marker, or inside a marker or length, gives 100. FF D9 without a scan gives 100
// too, because the file stops where a length is due. Lengths 0, 1 and 2 all mean an empty body.
const WalkCase kWalkCases[] = {
    {"NoComment", kSoi + kApp0 + kQuant + kFrame + kScan + kData, "abc", Gives(""),
     Gives(kSoi + kApp0 + kQuant + Hex("FF FE 00 05 61 62 63") + kFrame + kScan + kData)},
    {"LastOfTwoCommentsWinsAndBothGo",
     kSoi + Com("one") + kApp0 + Com("two") + kFrame + kScan + kData, "abc", Gives("two"),
     Gives(kSoi + kApp0 + Com("abc") + kFrame + kScan + kData)},
    {"CommentAfterFrameAlsoGoes", kSoi + kFrame + Com("late") + kScan + kData, "new", Gives("late"),
     Gives(kSoi + Com("new") + kFrame + kScan + kData)},
    {"EmptyCommentRemovesAll", kSoi + Com("one") + kFrame + Com("two") + kScan + kData, "",
     Gives("two"), Gives(kSoi + kFrame + kScan + kData)},
    {"CommentAfterScanIsImageData", kSoi + kFrame + kScan + Com("tail") + kData, "x", Gives(""),
     Gives(kSoi + Com("x") + kFrame + kScan + Com("tail") + kData)},
    {"MarkerBytesInsideABodyAreData",
     kSoi + Hex("FF FE 00 06 FF DA FF C0") + kFrame + kScan + kData, "x", Gives(Hex("FF DA FF C0")),
     Gives(kSoi + Com("x") + kFrame + kScan + kData)},
    {"StrayBytesAreDropped", kSoi + Hex("00 11") + kApp0 + Hex("33") + kFrame + kScan + kData, "",
     Gives(""), Gives(kSoi + kApp0 + kFrame + kScan + kData)},
    {"FillBytesAreSkipped", kSoi + Hex("FF FF FF") + kFrame + Hex("FF") + Com("c") + kScan + kData,
     "ab", Gives("c"), Gives(kSoi + Com("ab") + kFrame + kScan + kData)},
    {"ShortLengthsCarryNoBody",
     kSoi + Hex("FF E1 00 00 FF E2 00 01 FF E3 00 02 FF FE 00 02") + kFrame + kScan + kData, "",
     Gives(""), Gives(kSoi + Hex("FF E1 00 00 FF E2 00 01 FF E3 00 02") + kFrame + kScan + kData)},
    {"TablesBeforeFrameTakeTheComment", kSoi + Hex("FF C4 00 03 00") + kFrame + kScan + kData, "x",
     Gives(""), Gives(kSoi + Com("x") + Hex("FF C4 00 03 00") + kFrame + kScan + kData)},
    {"NoFrameHeaderRefusesAComment", kSoi + kApp0 + kScan + kData, "abc", Gives(""),
     Fails(kNoFrame)},
    {"NoFrameHeaderTakesAnEmptyComment", kSoi + Com("old") + kApp0 + kScan + kData, "",
     Gives("old"), Gives(kSoi + kApp0 + kScan + kData)},
    {"NoScanEndingOnASegment", kSoi + kApp0 + kFrame, "abc", Gives(""),
     Gives(kSoi + kApp0 + Com("abc") + kFrame)},
    {"NoScanEndingOnEndOfImage", kSoi + kFrame + Hex("FF D9"), "abc", Fails(100), Fails(100)},
    {"FirstTwoBytesNotStartOfImage", Hex("00 01") + kFrame + kScan + kData, "x", Fails(kNotJpeg),
     Fails(kNotJpeg)},
    {"StartOfImageReversed", Hex("D8 FF") + kFrame + kScan + kData, "x", Fails(kNotJpeg),
     Fails(kNotJpeg)},
    {"FillByteBeforeStartOfImage", Hex("FF FF D8") + kFrame + kScan + kData, "x", Fails(kNotJpeg),
     Fails(kNotJpeg)},
    {"BodyCutShortByEndOfFile", kSoi + kFrame + Hex("FF FE 00 10 61 62"), "x", Gives("ab"),
     Gives(kSoi + Com("x") + kFrame)},
    {"FrameBodyCutShortIsKept", kSoi + Hex("FF C0 00 10 01 02"), "x", Gives(""),
     Gives(kSoi + Com("x") + Hex("FF C0 00 10 01 02"))},
    {"SameCommentInItsPlaceLeavesTheFile", kSoi + kApp0 + Com("abc") + kFrame + kScan + kData,
     "abc", Gives("abc"), Gives(kSoi + kApp0 + Com("abc") + kFrame + kScan + kData)},
    {"NothingToRemoveLeavesTheFile", kSoi + kApp0 + kFrame + kScan + kData, "", Gives(""),
     Gives(kSoi + kApp0 + kFrame + kScan + kData)},
    {"SameCommentElsewhereIsMoved", kSoi + Com("abc") + kApp0 + kFrame + kScan + kData, "abc",
     Gives("abc"), Gives(kSoi + kApp0 + Com("abc") + kFrame + kScan + kData)},
    {"SameCommentTwiceBecomesOne", kSoi + kApp0 + Com("abc") + Com("abc") + kFrame + kScan + kData,
     "abc", Gives("abc"), Gives(kSoi + kApp0 + Com("abc") + kFrame + kScan + kData)},
    {"SameCommentWithFillBytesIsRewritten",
     kSoi + kApp0 + Hex("FF") + Com("abc") + kFrame + kScan + kData, "abc", Gives("abc"),
     Gives(kSoi + kApp0 + Com("abc") + kFrame + kScan + kData)},
    {"EmptyFile", "", "", Fails(kNotJpeg), Fails(kNotJpeg)},
    {"EndsWithinStartOfImage", Hex("FF"), "", Fails(kNotJpeg), Fails(kNotJpeg)},
    {"EndsBeforeFirstMarker", kSoi, "", Fails(100), Fails(100)},
    {"EndsInStrayBytes", kSoi + Hex("00 00"), "", Fails(100), Fails(100)},
    {"EndsAfterPrefix", kSoi + Hex("FF"), "", Fails(100), Fails(100)},
    {"EndsInFillBytes", kSoi + Hex("FF FF FF"), "", Fails(100), Fails(100)},
    {"EndsAfterMarkerCode", kSoi + Hex("FF E0"), "", Fails(100), Fails(100)},
    {"EndsInLength", kSoi + Hex("FF E0 00"), "", Fails(100), Fails(100)},
};

// The framework builds a new fixture for each test, so every row starts in its own directory,
// which lets the tests below count the files in it.
class Walk : public ::testing::TestWithParam<WalkCase> {
 protected:
  TempDir dir;
};

TEST_P(Walk, ReadComment) {
  const WalkCase& c = GetParam();
  WriteFile(dir / "in.jpg", c.file);
  TJPGComment jpg;
  jpg.FileName = dir / "in.jpg";
  // A value no row expects, which tells a successful read of no comment (the field becomes empty)
  // from a failed one (the field stays).
  jpg.Comment = "previous";
  EXPECT_EQ(FailureOf([&] { jpg.ReadComment(); }), c.read.error);
  // A failed read leaves the comment as it was.
  EXPECT_EQ(jpg.Comment, c.read.bytes.value_or("previous"));
  EXPECT_EQ(ReadFile(dir / "in.jpg"), c.file);
}

TEST_P(Walk, WriteCommentTo) {
  const WalkCase& c = GetParam();
  WriteFile(dir / "in.jpg", c.file);
  TJPGComment jpg;
  jpg.FileName = dir / "in.jpg";
  jpg.Comment = c.comment;
  EXPECT_EQ(FailureOf([&] { jpg.WriteCommentTo(dir / "out.jpg"); }), c.written.error);
  // A failing row has no expected bytes, and out.jpg need not exist then.
  if (c.written.bytes) {
    EXPECT_EQ(ReadFile(dir / "out.jpg"), *c.written.bytes);
  }
  EXPECT_EQ(ReadFile(dir / "in.jpg"), c.file);
}

// A file that would come out the same is left alone: the same inode.
TEST_P(Walk, WriteCommentInPlace) {
  const WalkCase& c = GetParam();
  WriteFile(dir / "in.jpg", c.file);
  // Taken before the write, since a new file moved into the old one's place shows up as a
  // different inode.
  const ino_t before = InodeOf(dir / "in.jpg");
  TJPGComment jpg;
  jpg.FileName = dir / "in.jpg";
  jpg.Comment = c.comment;
  EXPECT_EQ(FailureOf([&] { jpg.WriteComment(); }), c.written.error);
  // For a failing row the expected content falls back to the original, so a failed write must
  // leave the picture as it was.
  EXPECT_EQ(ReadFile(dir / "in.jpg"), c.written.bytes.value_or(c.file));
  // Both sides are booleans. In SameCommentWithFillBytesIsRewritten one FF is dropped, so the
  // inode must differ; in SameCommentInItsPlaceLeavesTheFile and in failing rows it must stay.
  EXPECT_EQ(InodeOf(dir / "in.jpg") == before, c.written.bytes.value_or(c.file) == c.file)
      << "a file is replaced exactly when its bytes change";
  // The distance to a default-made end iterator is the number of entries, here in.jpg alone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1)
      << "a temporary file was left behind";
}

// The check that writes nothing fails as the write does, and tells whether
// the bytes would change; the file keeps its bytes and every time.
TEST_P(Walk, CheckWriteCommentFindsWhatTheWriteWould) {
  const WalkCase& c = GetParam();
  WriteFile(dir / "in.jpg", c.file);
  const struct stat before = StatOf(dir / "in.jpg");
  TJPGComment jpg;
  jpg.FileName = dir / "in.jpg";
  jpg.Comment = c.comment;
  // Stays false when the check throws, which is what the comparison below expects of a failing
  // row.
  bool changes = false;
  EXPECT_EQ(FailureOf([&] { changes = jpg.CheckWriteComment(); }), c.written.error);
  EXPECT_EQ(changes, c.written.bytes && *c.written.bytes != c.file);
  // Compared before ReadFile, whose own read could move the access time.
  EXPECT_TRUE(SameTimes(StatOf(dir / "in.jpg"), before));
  EXPECT_EQ(ReadFile(dir / "in.jpg"), c.file);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

// Row names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Headers, Walk, ::testing::ValuesIn(kWalkCases),
                         [](const auto& info) { return std::string(info.param.name); });

std::string AllByteValues() {
  std::string bytes;
  // The counter is an int because an unsigned char could never reach 256 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  return bytes;
}

TEST(RoundTrip, EveryByteValueComesBack) {
  TempDir dir;
  WriteFile(dir / "in.jpg", kSoi + kFrame + kScan + kData);
  TJPGComment jpg;
  jpg.FileName = dir / "in.jpg";
  // The explicit length 3 keeps the leading zero byte, at which a plain C string would stop. The
  // comment is 259 bytes long, so its length field is 261, or 01 05, and the high byte is in use
  // too.
  jpg.Comment = AllByteValues() + std::string("\0\x80\xff", 3);
  jpg.WriteCommentTo(dir / "out.jpg");

  TJPGComment reader;
  reader.FileName = dir / "out.jpg";
  reader.ReadComment();
  EXPECT_EQ(reader.Comment, jpg.Comment);
}

// Headers and tails larger than the read buffer, and the longest comment.
TEST(RoundTrip, LargeHeaderTailAndLongestComment) {
  // The largest segment there can be: length FF FF is 65535, less its own two bytes leaves 65533
  // of body. Filling it with FF would mislead a walk that searched bodies for markers.
  std::string bigSegment = Hex("FF E1 FF FF") + std::string(0xFFFF - 2, '\xFF');
  std::string tail;
  // Unsigned arithmetic wraps by definition when the product outgrows 32 bits. The varied bytes
  // make a lost or shifted block visible, which a constant tail would hide.
  for (unsigned i = 0; i < 3'000'000u; ++i) tail.push_back(static_cast<char>(i * 7919u >> 3));
  std::string header = kSoi + bigSegment + bigSegment + kFrame + kScan;

  TempDir dir;
  WriteFile(dir / "in.jpg", header + tail);
  TJPGComment jpg;
  jpg.FileName = dir / "in.jpg";
  jpg.Comment = std::string(TJPGComment::MaxCommentLength, 'c');
  jpg.WriteComment();

  // The comment's length field is FF FF, the 65533 bytes of text plus two, so one more byte would
  // not fit.
  std::string expected =
      kSoi + bigSegment + bigSegment + Hex("FF FE FF FF") + jpg.Comment + kFrame + kScan + tail;
  EXPECT_EQ(ReadFile(dir / "in.jpg"), expected);
  // Cleared so that the size checked below can only come from the file.
  jpg.Comment.clear();
  jpg.ReadComment();
  EXPECT_EQ(jpg.Comment.size(), TJPGComment::MaxCommentLength);
}

// Files on both sides of the size a check reads with one call: below it the
// copy is made from what the check read, above it the file is read again.
TEST(RoundTrip, FilesAroundTheSizeReadAtOnce) {
  // The head is 2 + 7 + 5 + 5 = 19 bytes and the tail fills the file up to exactly the wanted
  // size. "new" is as long as "old", so the result has that size too.
  const std::string head = kSoi + Com("old") + kFrame + kScan;
  for (const std::size_t size : {std::size_t{65535}, std::size_t{65536}, std::size_t{65537}}) {
    std::string tail;
    for (std::size_t i = head.size(); i < size; ++i) tail.push_back(static_cast<char>(i * 31 >> 2));
    TempDir dir;
    WriteFile(dir / "in.jpg", head + tail);
    TJPGComment jpg;
    jpg.FileName = dir / "in.jpg";
    jpg.Comment = "new";
    jpg.WriteComment();
    EXPECT_EQ(ReadFile(dir / "in.jpg"), kSoi + Com("new") + kFrame + kScan + tail) << size;
  }
}

// ---- Failures through real files -------------------------------------

const std::string kPicture = kSoi + Com("old") + kFrame + kScan + kData;

TEST(Failures, MissingFileAndBadPath) {
  TempDir dir;
  // A regular file that the second case uses as if it were a directory.
  WriteFile(dir / "plain", kPicture);
  struct Case {
    std::string path;
    int code;
    const char* message;
  } cases[] = {{dir / "missing.jpg", 2, "File not found"},
               {dir / "plain/inside.jpg", 3, "Invalid filename"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TJPGComment jpg;
    jpg.FileName = c.path;
    jpg.Comment = "x";
    // The list compiles only while both methods have the same signature, since one pointer type is
    // deduced for them.
    for (auto operation : {&TJPGComment::ReadComment, &TJPGComment::WriteComment}) {
      try {
        (jpg.*operation)();
        // Reached only if the call returns without throwing.
        ADD_FAILURE() << "no failure";
      } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode, c.code);
        EXPECT_STREQ(e.what(), c.message);
      }
    }
    EXPECT_THROW(jpg.WriteCommentTo(dir / "out.jpg"), EInOutError);
  }
  EXPECT_EQ(ReadFile(dir / "plain"), kPicture);
}

TEST(Failures, CommentTooLongIsRefusedBeforeAnyFileIsTouched) {
  TempDir dir;
  WriteFile(dir / "in.jpg", kPicture);
  TJPGComment jpg;
  jpg.FileName = dir / "in.jpg";
  // 65534 bytes, which with the two length bytes makes 65536, one more than a two-byte field can
  // hold.
  jpg.Comment = std::string(TJPGComment::MaxCommentLength + 1, 'x');
  try {
    jpg.WriteCommentTo(dir / "out.jpg");
    ADD_FAILURE() << "no failure";
  } catch (const std::length_error& e) {
    EXPECT_NE(std::string(e.what()).find("65533"), std::string::npos) << e.what();
  }
  EXPECT_THROW(jpg.WriteComment(), std::length_error);
  EXPECT_FALSE(fs::exists(dir / "out.jpg"));
  EXPECT_EQ(ReadFile(dir / "in.jpg"), kPicture);
}

TEST(Failures, WritingAFileOntoItselfIsRefused) {
  TempDir dir;
  WriteFile(dir / "in.jpg", kPicture);
  fs::create_symlink(dir / "in.jpg", dir / "link.jpg");
  fs::create_hard_link(dir / "in.jpg", dir / "hard.jpg");
  TJPGComment jpg;
  jpg.FileName = dir / "in.jpg";
  jpg.Comment = "new";
  // Four names for one file. Comparing the text would catch only the first, and even resolved
  // paths would miss the hard link, which shares nothing but the inode.
  for (const std::string& destination :
       {dir / "in.jpg", dir / "link.jpg", dir / "hard.jpg", dir.Path() + "/./in.jpg"}) {
    EXPECT_THROW(jpg.WriteCommentTo(destination), std::invalid_argument) << destination;
    // Checked after every attempt, so a destination emptied before the refusal would be noticed.
    EXPECT_EQ(ReadFile(dir / "in.jpg"), kPicture);
  }
}

TEST(InPlace, KeepsPermissionBitsAndFollowsSymbolicLinks) {
  TempDir dir;
  fs::create_directory(dir / "photos");
  WriteFile(dir / "photos/in.jpg", kPicture);
  // Differs both from the 0600 that mkstemp gives and from the 0644 usual under umask 022, so the
  // final check shows that the mode was carried over.
  fs::permissions(dir / "photos/in.jpg", fs::perms(0640));
  // A relative target is resolved from the link's own directory, not from the working directory.
  fs::create_symlink("photos/in.jpg", dir / "link.jpg");

  TJPGComment jpg;
  jpg.FileName = dir / "link.jpg";
  jpg.Comment = "new";
  jpg.WriteComment();

  EXPECT_TRUE(fs::is_symlink(dir / "link.jpg"));
  EXPECT_EQ(fs::read_symlink(dir / "link.jpg"), "photos/in.jpg");
  EXPECT_EQ(ReadFile(dir / "photos/in.jpg"), kSoi + Com("new") + kFrame + kScan + kData);
  EXPECT_EQ(fs::status(dir / "photos/in.jpg").permissions(), fs::perms(0640));
  // Counts the directory of the real file, not that of the link, so link.jpg is not among the
  // entries.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "photos"), fs::directory_iterator()), 1);
}

TEST(InPlace, RelativeNameResolvesAgainstWorkingDirectory) {
  TempDir dir;
  WriteFile(dir / "in.jpg", kPicture);
  // The working directory belongs to the whole process, so it is saved here and put back before
  // the temporary directory goes away.
  const fs::path previous = fs::current_path();
  fs::current_path(dir.Path());
  TJPGComment jpg;
  jpg.FileName = "in.jpg";
  jpg.Comment = "rel";
  jpg.WriteComment();
  jpg.Comment.clear();
  jpg.ReadComment();
  fs::current_path(previous);
  EXPECT_EQ(jpg.Comment, "rel");
}

// Mounts a small tmpfs for a test; only root may, elsewhere the test skips.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& options) {
    // The mount covers the temporary directory, which exists by now because members are built
    // before the constructor body runs.
    mounted_ = ::mount("tmpfs", dir_.Path().c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    // Runs before dir_ is destroyed, so the directory is no longer a mount point when its turn
    // comes. MNT_DETACH lets the unmount succeed even while something in it is still in use.
    if (mounted_) ::umount2(dir_.Path().c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  const TempDir& Dir() const { return dir_; }
  bool RemountReadOnly() {
    // The kernel refuses this while a file there is open for writing, so writers must be closed
    // first.
    return ::mount("tmpfs", dir_.Path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

// Unlike FailureOf, this lets every other exception through, so a refusal of another type cannot
// pass for an error code. Zero means that nothing was thrown.
int ErrorCodeOf(TJPGComment& jpg, void (TJPGComment::*operation)()) {
  try {
    (jpg.*operation)();
  } catch (const EInOutError& e) {
    return e.ErrorCode;
  }
  return 0;
}

TEST(Failures, FullDiskLeavesThePictureIntact) {
  // Room for the picture of about 100 KB, with the rest left for the filler to use up.
  SmallFileSystem disk("size=256k");
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  const std::string path = disk.Dir() / "in.jpg";
  const std::string picture = kSoi + kFrame + kScan + std::string(100'000, '\x55');
  WriteFile(path, picture);
  // Fill the rest of the file system.
  std::ofstream filler(disk.Dir() / "filler", std::ios::binary);
  std::string block(4096, '\0');
  // Writes until the stream reports failure, after which a second copy of the picture has no room.
  while (filler.write(block.data(), block.size())) {
  }

  TJPGComment jpg;
  jpg.FileName = path;
  jpg.Comment = "hello";
  EXPECT_EQ(ErrorCodeOf(jpg, &TJPGComment::WriteComment), 101);
  EXPECT_EQ(ReadFile(path), picture);
  // The picture and the filler; a third entry would be a leftover of the failed write.
  EXPECT_EQ(std::distance(fs::directory_iterator(disk.Dir().Path()), fs::directory_iterator()), 2);
}

TEST(Failures, ReadOnlyFileSystem) {
  SmallFileSystem disk("size=256k");
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  const std::string path = disk.Dir() / "in.jpg";
  WriteFile(path, kPicture);
  // The picture has to be written before this, as nothing can be created afterwards. If the
  // remount fails, the checks below would prove nothing, so the test stops.
  ASSERT_TRUE(disk.RemountReadOnly());

  TJPGComment jpg;
  jpg.FileName = path;
  jpg.Comment = "hello";
  EXPECT_EQ(ErrorCodeOf(jpg, &TJPGComment::WriteComment), 5);
  EXPECT_THROW(jpg.WriteCommentTo(disk.Dir() / "out.jpg"), EInOutError);
  EXPECT_EQ(ReadFile(path), kPicture);
  // Reading must still work here, and it replaces the "hello" that the failed writes left in the
  // field.
  jpg.ReadComment();
  EXPECT_EQ(jpg.Comment, "old");
}

// Between two file systems the kernel may refuse to copy the tail itself;
// the copy then goes through memory.
TEST(RoundTrip, TailCopiesAcrossFileSystems) {
  SmallFileSystem disk("size=8m");
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  std::string tail;
  for (unsigned i = 0; i < 3'000'000u; ++i) tail.push_back(static_cast<char>(i * 40503u >> 7));
  WriteFile(disk.Dir() / "in.jpg", kSoi + kFrame + kScan + tail);

  // Lies outside the mounted tmpfs, so source and destination are on different file systems
  // whatever holds the temporary directories.
  TempDir elsewhere;
  TJPGComment jpg;
  jpg.FileName = disk.Dir() / "in.jpg";
  jpg.Comment = "x";
  jpg.WriteCommentTo(elsewhere / "out.jpg");
  EXPECT_EQ(ReadFile(elsewhere / "out.jpg"), kSoi + Com("x") + kFrame + kScan + tail);
}

TEST(Failures, NoWritePermission) {
  TempDir dir;
  // Lets other users pass through the directory, so that the modes set below are what decides the
  // outcome, even for a process without the owner's rights.
  fs::permissions(dir.Path(), fs::perms(0755));
  fs::create_directory(dir / "locked");
  fs::create_directory(dir / "open");
  WriteFile(dir / "locked/in.jpg", kPicture);
  WriteFile(dir / "open/readonly.jpg", kPicture);
  fs::permissions(dir / "locked/in.jpg", fs::perms(0644));
  fs::permissions(dir / "open/readonly.jpg", fs::perms(0444));
  // Set only after the file inside was written, because creating an entry needs write permission
  // on the directory.
  fs::permissions(dir / "locked", fs::perms(0555));
  // Anyone may add or replace entries here, so the 0444 of the file alone stands in the way.
  // Replacing a file by rename needs no permission on the file itself, hence this case checks that
  // its mode is respected anyway.
  fs::permissions(dir / "open", fs::perms(0777));

  for (const char* name : {"locked/in.jpg", "open/readonly.jpg"}) {
    SCOPED_TRACE(name);
    const std::string path = dir / name;
    // The lambda turns the failure into a plain number, and an empty result means that the attempt
    // could not be made under working permission bits.
    std::optional<int> code = WherePermissionBitsHold([&] {
      TJPGComment jpg;
      jpg.FileName = path;
      jpg.Comment = "hello";
      return ErrorCodeOf(jpg, &TJPGComment::WriteComment);
    });
    if (!code)
      GTEST_SKIP()
          << "permission bits do not hold here: cannot drop privileges, or CAP_DAC_OVERRIDE";
    EXPECT_EQ(*code, 5);
    EXPECT_EQ(ReadFile(path), kPicture);
  }
  // Only the open directory is counted, since it is the one where a temporary file could have been
  // created.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "open"), fs::directory_iterator()), 1);
}

}  // namespace
