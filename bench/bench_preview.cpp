// Preview load of a 24-megapixel photo against decoding all of it, and
// against djpeg's own cropping, on baseline and progressive files.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "JpegFixture.h"
#include "TempDir.h"
#include "platform/Picture.h"

extern char** environ;

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kQuality = 90;
constexpr QSize kPreview(149, 210);
const char* const kDjpeg = "djpeg";
const char* const kDjpegCrop = "149x210+0+0";

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

FilePtr Open(const std::string& path, const char* mode) {
  FilePtr file(std::fopen(path.c_str(), mode));
  if (!file) {
    throw std::runtime_error("cannot open " + path);
  }
  return file;
}

void WritePhoto(const std::string& path, Coding coding) {
  Encoding e;
  e.width = kWidth;
  e.height = kHeight;
  e.coding = coding;
  e.quality = kQuality;
  WriteFile(path, EncodeJpeg(e, PhotoPixels));
}

void DecodeAll(const std::string& path) {
  const FilePtr file = Open(path, "rb");
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, file.get());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_EXT_BGRX;
  jpeg_start_decompress(&cinfo);
  std::vector<JSAMPLE> row(static_cast<size_t>(cinfo.output_width) * cinfo.output_components);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[] = {row.data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
  }
  benchmark::DoNotOptimize(row.data());
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
}

// 0 when djpeg ran and succeeded, else an errno or -1.
int RunDjpegCrop(const std::string& path) {
  const std::string copy = path;
  char* argv[] = {const_cast<char*>(kDjpeg),
                  const_cast<char*>("-crop"),
                  const_cast<char*>(kDjpegCrop),
                  const_cast<char*>("-outfile"),
                  const_cast<char*>("/dev/null"),
                  const_cast<char*>(copy.c_str()),
                  nullptr};
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, kDjpeg, nullptr, nullptr, argv, environ);
  if (error != 0) {
    return error;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return 0;
}

void BM_Preview(benchmark::State& state, const std::string& path) {
  const QString fileName = QString::fromStdString(path);
  for (auto _ : state) {
    TPicture picture;
    picture.LoadFromFile(fileName, kPreview);
    benchmark::DoNotOptimize(picture.Image().constBits());
  }
}

void BM_FullDecode(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    DecodeAll(path);
  }
}

void BM_DjpegCrop(benchmark::State& state, const std::string& path) {
  if (RunDjpegCrop(path) != 0) {
    state.SkipWithError("djpeg is not available");
    return;
  }
  for (auto _ : state) {
    RunDjpegCrop(path);
  }
}

std::string MegabytesOf(const std::string& path) {
  const FilePtr file = Open(path, "rb");
  std::fseek(file.get(), 0, SEEK_END);
  return std::to_string(std::ftell(file.get()) / 1000000.0) + " MB";
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  QTemporaryDir dir;
  const std::string baseline = dir.filePath(QStringLiteral("baseline.jpg")).toStdString();
  const std::string progressive = dir.filePath(QStringLiteral("progressive.jpg")).toStdString();
  WritePhoto(baseline, Coding::Baseline);
  WritePhoto(progressive, Coding::Progressive);
  benchmark::AddCustomContext("baseline file", MegabytesOf(baseline));
  benchmark::AddCustomContext("progressive file", MegabytesOf(progressive));

  // djpeg does its work in a child process, so every case is timed by the wall clock.
  const auto add = [](const char* name, auto function, const std::string& path) {
    benchmark::RegisterBenchmark(name, function, path)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  add("Preview/baseline", BM_Preview, baseline);
  add("FullDecode/baseline", BM_FullDecode, baseline);
  add("DjpegCrop/baseline", BM_DjpegCrop, baseline);
  add("Preview/progressive", BM_Preview, progressive);
  add("FullDecode/progressive", BM_FullDecode, progressive);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
