// Embedding a comment in a 24-megapixel picture against a plain copy of the
// same file, and reading a comment from that picture against a 2 KB one.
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

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include "JPGComment.h"

namespace fs = std::filesystem;

namespace {

void Check(bool ok, const std::string& what) {
  if (!ok) throw std::system_error(errno, std::generic_category(), what);
}

// Smooth gradients under noise: the noise keeps the encoder from squeezing
// the picture much below a camera photo's size.
void WriteJpeg(const std::string& path, int width, int height, int quality, int noise) {
  FILE* file = std::fopen(path.c_str(), "wb");
  Check(file != nullptr, path);
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const char kOldComment[] = "old comment";
  jpeg_write_marker(&cinfo, JPEG_COM, reinterpret_cast<const JOCTET*>(kOldComment),
                    sizeof kOldComment - 1);

  std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * 3);
  std::uint32_t random = 2463534242u;
  while (cinfo.next_scanline < cinfo.image_height) {
    const int y = static_cast<int>(cinfo.next_scanline);
    for (int x = 0; x < width; ++x) {
      const int base[3] = {x * 200 / width + 20, y * 200 / height + 20,
                           (x + y) * 100 / (width + height) + 80};
      for (int c = 0; c < 3; ++c) {
        random ^= random << 13;
        random ^= random >> 17;
        random ^= random << 5;
        int value = base[c] + static_cast<int>(random % (2 * noise + 1)) - noise;
        row[static_cast<std::size_t>(x) * 3 + c] = static_cast<JSAMPLE>(std::clamp(value, 0, 255));
      }
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Check(std::fclose(file) == 0, path);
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

void WriteCommentInPlace(benchmark::State& state, const std::string& path) {
  TJPGComment component;
  component.FileName = path;
  component.Comment = "hello";
  for (auto _ : state) component.WriteComment();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
}

void CopyFile(benchmark::State& state, const std::string& path, bool sync) {
  const std::string copy = path + ".copy";
  for (auto _ : state) PlainCopy(path, copy, sync);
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

std::string& WorkDirectory() {
  static std::string directory;
  return directory;
}

// Registered with atexit, so that it also runs when libjpeg gives up with exit().
void RemoveWorkDirectory() {
  std::error_code ignored;
  if (!WorkDirectory().empty()) fs::remove_all(WorkDirectory(), ignored);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::string pattern = (fs::temp_directory_path() / "bench_comment-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  WorkDirectory() = pattern;
  std::atexit(RemoveWorkDirectory);

  const std::string big = pattern + "/big.jpg";
  const std::string small = pattern + "/small.jpg";
  try {
    // About 12.9 MB, the size of a 24-megapixel camera photo; the small one about 2 KB.
    WriteJpeg(big, 6000, 4000, 92, 32);
    WriteJpeg(small, 48, 48, 92, 32);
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
