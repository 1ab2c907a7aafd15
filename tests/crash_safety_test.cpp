// An embed killed at any moment leaves the picture with its old or its new
// content in whole, never a mix, a shorter file or nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "JPGComment.h"
#include "JpegFixture.h"
#include "TempDir.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kScanBytes = 32 << 20;
constexpr int kKills = 60;

// A real header followed by a large scan: the copy of the tail takes time.
std::string LargePicture() {
  std::string small = EncodeJpeg(16, 16);
  std::string picture = small.substr(0, small.find("\xFF\xDA") + 12);
  std::string scan(kScanBytes, '\0');
  uint32_t state = 7;
  for (char& byte : scan) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 25);  // below 0x80: no marker in the scan
  }
  return picture + scan + "\xFF\xD9";
}

void Embed(const std::string& path, const std::string& comment) {
  TJPGComment jpg;
  jpg.FileName = path;
  jpg.Comment = comment;
  jpg.WriteComment();
}

std::string WithComment(const std::string& path, const std::string& comment) {
  Embed(path, comment);
  return ReadFile(path);
}

// Starts an embed of `comment` in a child process; returns its pid.
pid_t StartEmbed(const std::string& path, const std::string& comment) {
  pid_t pid = ::fork();
  if (pid == 0) {
    try {
      Embed(path, comment);
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  return pid;
}

// The shortest of a few embeds, the span in which the kills are spread. Each
// stores a text of its own: a file that already holds one is left alone.
Clock::duration TimeOfOneEmbed(const std::string& path) {
  Clock::duration shortest = Clock::duration::max();
  for (int run = 0; run < 3; ++run) {
    const Clock::time_point start = Clock::now();
    ::waitpid(StartEmbed(path, "timing " + std::to_string(run)), nullptr, 0);
    shortest = std::min(shortest, Clock::now() - start);
  }
  return shortest;
}

TEST(CrashSafety, KilledEmbedLeavesOldOrNewContentInWhole) {
  TempDir dir;
  const std::string path = dir / "photo.jpg";
  WriteFile(path, LargePicture());
  const std::string contents[] = {WithComment(path, "one"), WithComment(path, "two")};
  const Clock::duration embed = TimeOfOneEmbed(path);
  WriteFile(path, contents[1]);
  int current = 1;

  int changed = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const int next = 1 - current;
    pid_t child = StartEmbed(path, next == 0 ? "one" : "two");
    // Moments spread over twice the time of an embed: about half of the kills
    // cut an embed short, the others come after it is done.
    std::this_thread::sleep_for(embed * 2 * kill / kKills);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    const std::string now = ReadFile(path);
    ASSERT_TRUE(now == contents[current] || now == contents[next])
        << "kill " << kill << ": the picture holds " << now.size() << " bytes of neither content";
    if (now == contents[next]) {
      current = next;
      ++changed;
    }
  }
  // Both outcomes must have been met, or the moments missed the embed.
  EXPECT_GT(changed, 0);
  EXPECT_LT(changed, kKills);
  RecordProperty("kills", kKills);
  RecordProperty("embeds_completed", changed);

  // The new content is written into an unnamed file, named under a hidden
  // name only once it is whole; after the exchange, that name holds the old
  // content until it is removed. A kill during the copy leaves nothing beside
  // the picture; one between the naming and the removal leaves a whole new
  // or old picture under a name that no file list takes for a picture, and
  // that the next embed removes.
  int leftovers = 0;
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    const std::string name = entry.path().filename().string();
    if (name == "photo.jpg") continue;
    ++leftovers;
    EXPECT_EQ(name.rfind(".~tmppig.", 0), 0u) << name;
    const std::string left = ReadFile(entry.path().string());
    EXPECT_TRUE(left == contents[0] || left == contents[1])
        << name << ": a kill during the copy left " << left.size() << " bytes behind";
  }
  RecordProperty("leftovers", leftovers);
}

}  // namespace
