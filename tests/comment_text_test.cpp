// How comment bytes are shown as text, shared by the window and the command.
#include <gtest/gtest.h>

#include "CommentText.h"

namespace {

struct TextCase {
  const char* name;
  std::string bytes;
  std::string shown;  // UTF-8
};

// The fallback applies to the whole text, not to the faulty bytes alone: in CutSequenceIsNotUtf8
// the third byte after E2 9C is missing, so both are shown as Windows-1252 characters.
const TextCase kTextCases[] = {
    {"Ascii", "hello", "hello"},
    {"Utf8StaysAsItIs", "Été à Zürich ✓ 日本 😀", "Été à Zürich ✓ 日本 😀"},
    {"Windows1252WhenNotUtf8", "caf\xE9 \x80 \x93ok\x94", "café € “ok”"},
    {"UnassignedWindows1252BytesAreControls", "\x81\x8D\x8F\x90\x9D",
     "\u0081\u008D\u008F\u0090\u009D"},
    {"Latin1High", "\xFF\xA0", "ÿ\u00A0"},
    {"ShownUpToAZeroByte", std::string("top\0hidden", 10), "top"},
    {"ZeroByteFirst", std::string("\0x", 2), ""},
    {"ByteOrderMarkDropped", "\xEF\xBB\xBFtext", "text"},
    {"OverlongIsNotUtf8", "\xC0\xAF", "À¯"},
    {"SurrogateIsNotUtf8", "\xED\xA0\x80", "í\u00A0€"},
    {"AboveU10FFFFIsNotUtf8", "\xF4\x90\x80\x80", "ô\u0090€€"},
    {"CutSequenceIsNotUtf8", "ab\xE2\x9C", "abâœ"},
};

// Adds nothing of its own; it just carries the table row to the test.
class CommentTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(CommentTextTest, Shows) { EXPECT_EQ(CommentTextUtf8(GetParam().bytes), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(Bytes, CommentTextTest, ::testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Whatever the bytes, what is shown is valid UTF-8.
TEST(CommentTextTest, EveryByteGivesValidUtf8) {
  // Starts at 1 because a zero byte ends the shown text, which would then be empty.
  for (int byte = 1; byte < 256; ++byte) {
    // The "x" follows so that a lead byte such as E9 meets a byte that cannot continue it.
    const std::string shown = CommentTextUtf8(std::string(1, static_cast<char>(byte)) + "x");
    EXPECT_TRUE(IsValidUtf8(shown)) << byte;
  }
}

}  // namespace
