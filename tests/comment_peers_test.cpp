// The comment component checked by libjpeg-turbo's own tools: cjpeg makes the
// pictures, rdjpgcom and wrjpgcom judge the comment, djpeg proves the picture
// itself untouched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "CommandRun.h"
#include "JPGComment.h"
#include "TempDir.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

const std::string kComment = "tag: caf\xc3\xa9 \x01\x7f"s;
// A zero byte, a line break and an FF D9 pair that a reader walking bytes
// instead of lengths would take for the end of the picture.
const std::string kOtherComment = "second\0line\nends \xff\xd9 here"s;

std::string Hex(const std::string& bytes, std::size_t from, std::size_t to) {
  std::string text;
  char byte[4];
  for (std::size_t i = from; i < std::min(to, bytes.size()); ++i) {
    std::snprintf(byte, sizeof byte, "%02X ", static_cast<unsigned char>(bytes[i]));
    text += byte;
  }
  return text;
}

// Pictures and files are too large to print whole: report where they part.
testing::AssertionResult SameBytes(const std::string& expected, const std::string& actual) {
  if (expected == actual) return testing::AssertionSuccess();
  std::size_t at = static_cast<std::size_t>(
      std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end()).first -
      expected.begin());
  std::size_t from = at < 8 ? 0 : at - 8;
  return testing::AssertionFailure()
         << "sizes " << expected.size() << " and " << actual.size() << ", first difference at byte "
         << at << "\n  expected from " << from << ": " << Hex(expected, from, at + 8)
         << "\n  actual   from " << from << ": " << Hex(actual, from, at + 8);
}

CommandResult Decode(const std::string& jpeg) { return RunCommand({"djpeg", "-ppm", jpeg}); }

// rdjpgcom -raw prints each comment's bytes as they are, then a line break.
std::string PeerComments(const std::string& jpeg) {
  CommandResult run = RunCommand({"rdjpgcom", "-raw", jpeg});
  if (run.exitCode != 0) throw std::runtime_error("rdjpgcom failed on " + jpeg);
  return run.out;
}

void WriteComment(const std::string& jpeg, const std::string& comment) {
  TJPGComment component;
  component.FileName = jpeg;
  component.Comment = comment;
  component.WriteComment();
}

class PeerTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"cjpeg", "djpeg", "rdjpgcom", "wrjpgcom"}) {
      if (!OnPath(tool)) GTEST_SKIP() << tool << " (libjpeg-turbo-progs) is not on PATH";
    }
  }
  std::string Path(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
};

struct Variant {
  const char* name;
  std::vector<std::string> cjpegOptions;
  bool gray;
  std::vector<std::string> oldComments;  // put in by wrjpgcom before the test
};

void PrintTo(const Variant& variant, std::ostream* out) { *out << variant.name; }

const Variant kVariants[] = {
    {"Baseline", {}, false, {}},
    {"Progressive", {"-progressive"}, false, {}},
    {"Arithmetic", {"-arithmetic"}, false, {}},
    {"RestartMarkers", {"-restart", "1"}, false, {}},
    {"Grayscale", {"-grayscale"}, true, {}},
    {"TwoOldComments", {}, false, {"old", "older"}},
};

// Gradients in an odd size, so that the edges hold partial blocks.
std::string Picture(bool gray) {
  constexpr int kWidth = 67, kHeight = 45;
  std::string pixels;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      if (gray) {
        pixels += static_cast<char>((x * 255 / (kWidth - 1) + y * 2) % 256);
      } else {
        pixels += static_cast<char>(x * 255 / (kWidth - 1));
        pixels += static_cast<char>(y * 255 / (kHeight - 1));
        pixels += static_cast<char>((x * y) % 256);
      }
    }
  }
  return (gray ? "P5\n" : "P6\n") + std::to_string(kWidth) + " " + std::to_string(kHeight) +
         "\n255\n" + pixels;
}

class EncoderVariantTest : public PeerTest, public testing::WithParamInterface<Variant> {
 protected:
  // plain_: the encoder's output; jpeg_: the same with the variant's old
  // comments, the file under test; pixels_: what djpeg makes of it.
  void SetUp() override {
    PeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string picture = Path(GetParam().gray ? "picture.pgm" : "picture.ppm");
    WriteFile(picture, Picture(GetParam().gray));
    plain_ = Path("plain.jpg");
    std::vector<std::string> cjpeg{"cjpeg"};
    cjpeg.insert(cjpeg.end(), GetParam().cjpegOptions.begin(), GetParam().cjpegOptions.end());
    cjpeg.insert(cjpeg.end(), {"-outfile", plain_, picture});
    ASSERT_EQ(RunCommand(cjpeg).exitCode, 0);

    jpeg_ = Path("picture.jpg");
    fs::copy_file(plain_, jpeg_);
    std::string expectedOld;
    for (const std::string& old : GetParam().oldComments) {
      CommandResult run = RunCommand({"wrjpgcom", "-comment", old, jpeg_});
      ASSERT_EQ(run.exitCode, 0);
      WriteFile(jpeg_, run.out);
      expectedOld += old + "\n";
    }
    ASSERT_EQ(PeerComments(jpeg_), expectedOld);

    CommandResult decoded = Decode(jpeg_);
    ASSERT_EQ(decoded.exitCode, 0);
    pixels_ = decoded.out;
  }

  std::string plain_, jpeg_, pixels_;
};

TEST_P(EncoderVariantTest, ReadsTheLastCommentPeersWrote) {
  const std::vector<std::string>& old = GetParam().oldComments;
  TJPGComment reader;
  reader.FileName = jpeg_;
  reader.ReadComment();
  EXPECT_EQ(reader.Comment, old.empty() ? "" : old.back());
}

TEST_P(EncoderVariantTest, InPlaceLeavesOnlyTheNewCommentAndThePixels) {
  WriteComment(jpeg_, kComment);

  EXPECT_EQ(PeerComments(jpeg_), kComment + "\n");
  CommandResult decoded = Decode(jpeg_);
  EXPECT_EQ(decoded.exitCode, 0);
  EXPECT_TRUE(SameBytes(pixels_, decoded.out));
  // wrjpgcom too puts its comment right before the frame header.
  CommandResult peer = RunCommand({"wrjpgcom", "-replace", "-comment", kComment, plain_});
  ASSERT_EQ(peer.exitCode, 0);
  EXPECT_TRUE(SameBytes(peer.out, ReadFile(jpeg_)));
}

TEST_P(EncoderVariantTest, CopyCarriesAnyBytesAndReadsBack) {
  const std::string copy = Path("copy.jpg");
  TJPGComment writer;
  writer.FileName = jpeg_;
  writer.Comment = kOtherComment;
  writer.WriteCommentTo(copy);

  TJPGComment reader;
  reader.FileName = copy;
  reader.ReadComment();
  EXPECT_EQ(reader.Comment, kOtherComment);
  EXPECT_EQ(PeerComments(copy), kOtherComment + "\n");
  EXPECT_TRUE(SameBytes(pixels_, Decode(copy).out));
}

TEST_P(EncoderVariantTest, EmptyCommentGivesBackTheEncoderOutput) {
  WriteComment(jpeg_, kComment);
  WriteComment(jpeg_, "");

  EXPECT_EQ(PeerComments(jpeg_), "");
  EXPECT_TRUE(SameBytes(ReadFile(plain_), ReadFile(jpeg_)));
}

INSTANTIATE_TEST_SUITE_P(Cjpeg, EncoderVariantTest, testing::ValuesIn(kVariants),
                         [](const testing::TestParamInfo<Variant>& info) {
                           return info.param.name;
                         });

// Pictures made by other encoders: the project's example always, and camera
// pictures where a folder of them lies beside the clone (they are not part of
// the repository).
TEST_F(PeerTest, CameraCorpusKeepsPixels) {
  std::vector<fs::path> pictures = {fs::path(WATERMARKING_EXAMPLES_DIR) / "lighthouse.jpg"};
  const fs::path corpus = WATERMARKING_CORPUS_DIR;
  if (fs::is_directory(corpus)) {
    for (const fs::directory_entry& entry : fs::directory_iterator(corpus)) {
      if (entry.path().extension() == ".jpg") pictures.push_back(entry.path());
    }
  } else {
    std::cout << "no camera pictures at " << corpus << ": the example picture alone is checked\n";
  }
  int checked = 0;
  for (const fs::path& picture : pictures) {
    SCOPED_TRACE(picture.string());
    const CommandResult before = Decode(picture.string());
    // A picture djpeg cannot read tells nothing about the component.
    if (before.exitCode != 0) continue;
    const std::string jpeg = Path(picture.filename().string());
    fs::copy_file(picture, jpeg);
    fs::permissions(jpeg, fs::perms::owner_write, fs::perm_options::add);

    try {
      WriteComment(jpeg, kComment);
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
      continue;
    }

    EXPECT_EQ(PeerComments(jpeg), kComment + "\n");
    CommandResult after = Decode(jpeg);
    EXPECT_EQ(after.exitCode, 0);
    EXPECT_TRUE(SameBytes(before.out, after.out));
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "djpeg decodes none of the pictures";
}

}  // namespace
