// Embedding a comment in a 24-megapixel picture against, in the same run, a
// plain copy of the same file, a durable replace through a named temporary
// file as a careful program makes it, and jhead -cl; and reading a comment
// from that picture against a 2 KB one. WATERMARK_BENCH_DIR names the folder
// to work in, on the disk to be measured (the system's temporary folder
// when unset).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "CommandRun.h"
#include "JPGComment.h"
#include "JpegFixture.h"
#include "TempDir.h"
#include "WorkDirectory.h"

namespace fs = std::filesystem;

namespace {

void Check(bool ok, const std::string& what) {
  if (!ok) throw std::system_error(errno, std::generic_category(), what);
}

// A 24-megapixel photo-like picture comes to about the size of a camera's.
void WritePhoto(const std::string& path, int width, int height) {
  Encoding e;
  e.width = width;
  e.height = height;
  e.quality = 83;
  e.comment = "old comment";
  WriteFile(path, EncodeJpeg(e, PhotoPixels));
}

// What cp does: the kernel copies the file into a new one, then the copy is
// made durable, as WriteComment makes its new file durable.
void PlainCopy(const std::string& from, const std::string& to, bool sync) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  Check(in >= 0, from);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Check(out >= 0, to);
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) break;
    Check(n > 0 || errno == EINTR, "copy_file_range");
  }
  if (sync) Check(::fsync(out) == 0, "fsync");
  Check(::close(out) == 0, to);
  Check(::close(in) == 0, from);
}

// What a careful program does without the component: the new content, here
// the file's own bytes, written to NAME.tmp beside it and made durable,
// renamed over it, and the folder made durable.
void DurableReplace(const std::string& path) {
  const std::string temporary = path + ".tmp";
  PlainCopy(path, temporary, true);
  Check(::rename(temporary.c_str(), path.c_str()) == 0, "rename");
  const std::string folder = fs::path(path).parent_path().string();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Check(fd >= 0, folder);
  Check(::fsync(fd) == 0, "fsync of " + folder);
  Check(::close(fd) == 0, folder);
}

void WriteCommentInPlace(benchmark::State& state, const std::string& path) {
  TJPGComment component;
  component.FileName = path;
  // Two comments in turn: a file that already holds the comment is left
  // alone, and every iteration has to write.
  const std::string comments[] = {"hello", "world"};
  std::size_t turn = 0;
  for (auto _ : state) {
    component.Comment = comments[turn++ % 2];
    component.WriteComment();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
}

void CopyFile(benchmark::State& state, const std::string& path, bool sync) {
  const std::string copy = path + ".copy";
  for (auto _ : state) PlainCopy(path, copy, sync);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
}

void ReplaceDurably(benchmark::State& state, const std::string& path) {
  for (auto _ : state) DurableReplace(path);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
}

// jhead as a user runs it, a child process, on a file of its own. It syncs
// nothing. Two comments in turn, as for WriteComment: jhead too leaves a file
// alone that holds the comment already.
void JheadComment(benchmark::State& state, const std::string& path) {
  if (!OnPath("jhead")) {
    state.SkipWithError("jhead is not installed: skipped");
    return;
  }
  const std::string comments[] = {"hello", "world"};
  std::size_t turn = 0;
  for (auto _ : state) {
    const int status =
        WaitFor(StartCommand({"jhead", "-q", "-cl", comments[turn++ % 2], path}, {}));
    Check(status == 0, "jhead failed with status " + std::to_string(status));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
}

void ReadComment(benchmark::State& state, const std::string& path) {
  TJPGComment component;
  component.FileName = path;
  for (auto _ : state) {
    component.ReadComment();
    benchmark::DoNotOptimize(component.Comment);
  }
}

// A failure ends the benchmark with its message instead of ending the run.
template <typename Body>
void Guarded(benchmark::State& state, Body body) {
  try {
    body();
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const std::string pattern = MakeWorkDirectory("bench_comment");
  if (pattern.empty()) {
    std::perror("mkdtemp");
    return 1;
  }

  const std::string big = pattern + "/big.jpg";
  const std::string replaced = pattern + "/replaced.jpg";
  const std::string jheads = pattern + "/jhead.jpg";
  const std::string small = pattern + "/small.jpg";
  try {
    WritePhoto(big, 6000, 4000);
    fs::copy_file(big, replaced);
    fs::copy_file(big, jheads);
    WritePhoto(small, 48, 48);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "cannot make the pictures: %s\n", error.what());
    return 1;
  }
  benchmark::AddCustomContext("big_jpeg_bytes", std::to_string(fs::file_size(big)));
  benchmark::AddCustomContext("small_jpeg_bytes", std::to_string(fs::file_size(small)));
  benchmark::AddCustomContext("work_directory", pattern);

  benchmark::RegisterBenchmark(
      "BM_WriteComment/24MP",
      [&](benchmark::State& state) { Guarded(state, [&] { WriteCommentInPlace(state, big); }); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(
      "BM_PlainCopy/24MP",
      [&](benchmark::State& state) { Guarded(state, [&] { CopyFile(state, big, true); }); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(
      "BM_DurableReplace/24MP",
      [&](benchmark::State& state) { Guarded(state, [&] { ReplaceDurably(state, replaced); }); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(
      "BM_Jhead/24MP",
      [&](benchmark::State& state) { Guarded(state, [&] { JheadComment(state, jheads); }); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(
      "BM_PlainCopyNoSync/24MP",
      [&](benchmark::State& state) { Guarded(state, [&] { CopyFile(state, big, false); }); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(
      "BM_ReadComment/24MP",
      [&](benchmark::State& state) { Guarded(state, [&] { ReadComment(state, big); }); })
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(
      "BM_ReadComment/2KB",
      [&](benchmark::State& state) { Guarded(state, [&] { ReadComment(state, small); }); })
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
