// Preview load of a 24-megapixel photo against decoding all of it, and
// against djpeg's own cropping, on baseline and progressive files; and of
// progressive pictures up to 600 megapixels and 65,500 pixels wide against
// libjpeg decoding them whole in the same run (two of them also against
// djpeg), the big ones previewed at a screen's scale of 1 and of 2. Every
// preview and full decode reports its peak memory, and every preview what it
// kept. Then the loader the window uses, on the 100-megapixel picture: how
// long the thread that takes the window's events waits at most while it
// decodes, and how soon a second click, ending a load of the panorama, has
// its own preview.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "JpegFixture.h"
#include "TempDir.h"
#include "platform/Picture.h"
#include "platform/PreviewLoader.h"

extern char** environ;

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kQuality = 90;
constexpr QSize kPreview(149, 210);
// The same panel on a screen of twice the scale.
constexpr QSize kPreviewAtScale2(298, 420);
const char* const kDjpeg = "djpeg";
const char* const kDjpegCrop = "149x210+0+0";
constexpr double kBytesPerKiB = 1024;
constexpr double kBytesPerMB = 1e6;
// How often the event loop is pinged while a load runs, and how long the
// first load runs before the second click ends it.
constexpr int kPingMilliseconds = 5;
constexpr int kFirstLoadMilliseconds = 50;

// Big progressive pictures, each held whole as 2-byte coefficients by a
// full decode. Made the first time a case needs them: libjpeg, too, holds a
// progressive picture whole to encode it, 1.8 GB for the largest.
struct BigPicture {
  const char* name;
  int width;
  int height;
  int lumaSampling;  // 2 for 4:2:0, 1 for 4:4:4
  bool djpeg;        // also decoded whole by djpeg
};

// A few hundred bytes whose header claims 40000 x 40000 pixels: 4.8 GB of
// coefficients, were it read.
constexpr int kBombSide = 40000;
constexpr size_t kSoiLength = 2;
constexpr unsigned char kSof2 = 0xC2;
// Offsets inside a frame header segment, counted from its 0xFF.
constexpr size_t kFrameHeight = 5;
constexpr size_t kFrameWidth = 7;

const BigPicture kBigPictures[] = {
    {"progressive-420-10000x10000", 10000, 10000, 2, true},
    {"progressive-444-8000x6000", 8000, 6000, 1, true},
    {"progressive-444-10000x10000", 10000, 10000, 1, false},
    {"progressive-420-30000x20000", 30000, 20000, 2, false},
    {"panorama-444-65500x4000", 65500, 4000, 1, false},
};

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

void WriteBigPicture(const std::string& path, const BigPicture& picture) {
  if (std::ifstream(path).good()) return;
  Encoding e;
  e.width = picture.width;
  e.height = picture.height;
  e.coding = Coding::Progressive;
  e.lumaH = picture.lumaSampling;
  e.lumaV = picture.lumaSampling;
  e.quality = kQuality;
  WriteFile(path, EncodeJpegRows(e, GradientRows(e.width)));
}

size_t ProgressiveFrameOffset(const std::string& bytes) {
  size_t at = kSoiLength;
  while (static_cast<unsigned char>(bytes.at(at + 1)) != kSof2) {
    const auto high = static_cast<unsigned char>(bytes.at(at + 2));
    const auto low = static_cast<unsigned char>(bytes.at(at + 3));
    at += 2 + (high << 8 | low);
  }
  return at;
}

void WriteBomb(const std::string& path) {
  std::string bytes = EncodeJpeg(16, 16, Coding::Progressive);
  const size_t frame = ProgressiveFrameOffset(bytes);
  for (const size_t field : {frame + kFrameHeight, frame + kFrameWidth}) {
    bytes[field] = static_cast<char>(kBombSide >> 8);
    bytes[field + 1] = static_cast<char>(kBombSide & 0xFF);
  }
  WriteFile(path, bytes);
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

// 0 when djpeg ran with `options` on `path` and succeeded, else an errno or -1.
// `usage` receives what the child used, its peak resident memory among it.
int RunDjpeg(std::vector<std::string> options, const std::string& path, rusage* usage) {
  options.insert(options.begin(), kDjpeg);
  options.insert(options.end(), {"-outfile", "/dev/null", path});
  std::vector<char*> argv;
  for (std::string& option : options) {
    argv.push_back(option.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, kDjpeg, nullptr, nullptr, argv.data(), environ);
  if (error != 0) {
    return error;
  }
  int status = 0;
  if (wait4(pid, &status, 0, usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return 0;
}

// From /proc/self/status: "VmRSS:" now, "VmHWM:" at its peak; 0 if unknown.
double ResidentMegabytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == key) {
      double kib = 0;
      status >> kib;
      return kib * kBytesPerKiB / kBytesPerMB;
    }
  }
  return 0;
}

// From here on VmHWM is the peak of what comes next, not of the run so far.
bool ResetPeakMemory() {
  std::ofstream clearRefs("/proc/self/clear_refs");
  return static_cast<bool>(clearRefs << "5" << std::flush);
}

// Peak memory above what the process held before the load, and what the
// load kept once its picture was gone.
void BM_PreviewOf(benchmark::State& state, const std::string& path, QSize visible) {
  const QString fileName = QString::fromStdString(path);
  double peak = 0;
  double kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool peakKnown = ResetPeakMemory();
    const double before = ResidentMegabytes("VmRSS:");
    state.ResumeTiming();
    {
      TPicture picture;
      picture.LoadFromFile(fileName, visible);
      benchmark::DoNotOptimize(picture.Image().constBits());
    }
    state.PauseTiming();
    if (peakKnown) {
      peak = std::max(peak, ResidentMegabytes("VmHWM:") - before);
    }
    kept = std::max(kept, ResidentMegabytes("VmRSS:") - before);
    state.ResumeTiming();
  }
  state.counters["peak_MB"] = peak;
  state.counters["kept_MB"] = kept;
}

void BM_Preview(benchmark::State& state, const std::string& path) {
  BM_PreviewOf(state, path, kPreview);
}

void BM_PreviewAtScale2(benchmark::State& state, const std::string& path) {
  BM_PreviewOf(state, path, kPreviewAtScale2);
}

// The same measures for a file the loader refuses.
void BM_Refusal(benchmark::State& state, const std::string& path) {
  const QString fileName = QString::fromStdString(path);
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool peakKnown = ResetPeakMemory();
    const double before = ResidentMegabytes("VmRSS:");
    state.ResumeTiming();
    try {
      TPicture picture;
      picture.LoadFromFile(fileName, kPreview);
      state.SkipWithError("the file loaded");
      return;
    } catch (const EJPEG&) {
    }
    state.PauseTiming();
    if (peakKnown) {
      peak = std::max(peak, ResidentMegabytes("VmHWM:") - before);
    }
    state.ResumeTiming();
  }
  state.counters["peak_MB"] = peak;
}

// With its peak memory, measured as the preview's.
void BM_FullDecode(benchmark::State& state, const std::string& path) {
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool peakKnown = ResetPeakMemory();
    const double before = ResidentMegabytes("VmRSS:");
    state.ResumeTiming();
    DecodeAll(path);
    state.PauseTiming();
    if (peakKnown) {
      peak = std::max(peak, ResidentMegabytes("VmHWM:") - before);
    }
    state.ResumeTiming();
  }
  state.counters["peak_MB"] = peak;
}

// Runs the event loop until `done`, pinging it; gives the longest time
// between two pings in ms: how long an event waited at most.
double LongestWaitUntil(const bool& done) {
  QEventLoop loop;
  QElapsedTimer sincePing;
  double longest = 0;
  QTimer ping;
  QObject::connect(&ping, &QTimer::timeout, [&] {
    longest = std::max(longest, static_cast<double>(sincePing.nsecsElapsed()) / 1e6);
    sincePing.restart();
    if (done) loop.quit();
  });
  sincePing.start();
  ping.start(kPingMilliseconds);
  loop.exec();
  return longest;
}

// A whole load through the loader, its time that of the decode; meanwhile
// the event loop keeps being pinged.
void BM_LoaderAnswers(benchmark::State& state, const std::string& path) {
  TPreviewLoader loader;
  double longest = 0;
  for (auto _ : state) {
    bool done = false;
    loader.Start(
        QByteArray::fromStdString(path), kPreview, [&](TPicture&) { done = true; },
        [&](const QString& error) {
          state.SkipWithError(error.toStdString().c_str());
          done = true;
        });
    longest = std::max(longest, LongestWaitUntil(done));
  }
  state.counters["longest_event_wait_ms"] = longest;
}

// A load of the big picture, ended after a while by a second click on a
// small one: timed from that click to the small one's preview, which waits
// for the first decode to stop and give its memory back.
void BM_SecondClickEndsLoad(benchmark::State& state, const std::string& big,
                            const std::string& small) {
  TPreviewLoader loader;
  double longest = 0;
  bool bigShown = false;
  for (auto _ : state) {
    state.PauseTiming();
    loader.Start(
        QByteArray::fromStdString(big), kPreview, [&](TPicture&) { bigShown = true; },
        [](const QString&) {});
    QEventLoop running;
    QTimer::singleShot(kFirstLoadMilliseconds, &running, &QEventLoop::quit);
    running.exec();
    state.ResumeTiming();
    bool done = false;
    loader.Start(
        QByteArray::fromStdString(small), kPreview, [&](TPicture&) { done = true; },
        [&](const QString&) { done = true; });
    longest = std::max(longest, LongestWaitUntil(done));
  }
  if (bigShown) state.SkipWithError("the ended load was shown");
  state.counters["longest_event_wait_ms"] = longest;
}

double Milliseconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_usec) / 1e3;
}

// djpeg in a child process, with its peak resident memory, program included,
// and its processor time, which the CPU column, counting this process only,
// leaves out.
void BM_Djpeg(benchmark::State& state, const std::vector<std::string>& options,
              const std::string& path) {
  rusage usage{};
  if (RunDjpeg(options, path, &usage) != 0) {
    state.SkipWithError("djpeg is not available");
    return;
  }
  double peak = 0;
  double cpu = 0;
  for (auto _ : state) {
    RunDjpeg(options, path, &usage);
    peak = std::max(peak, static_cast<double>(usage.ru_maxrss) * kBytesPerKiB / kBytesPerMB);
    cpu += Milliseconds(usage.ru_utime) + Milliseconds(usage.ru_stime);
  }
  state.counters["peak_MB"] = peak;
  state.counters["child_cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

void BM_DjpegCrop(benchmark::State& state, const std::string& path) {
  BM_Djpeg(state, {"-crop", kDjpegCrop}, path);
}

void BM_DjpegWhole(benchmark::State& state, const std::string& path) { BM_Djpeg(state, {}, path); }

long BytesOf(const std::string& path) {
  const FilePtr file = Open(path, "rb");
  std::fseek(file.get(), 0, SEEK_END);
  return std::ftell(file.get());
}

std::string MegabytesOf(const std::string& path) {
  return std::to_string(BytesOf(path) / kBytesPerMB) + " MB";
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  QCoreApplication application(argc, argv);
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
  for (const BigPicture& picture : kBigPictures) {
    const std::string path = dir.filePath(QString(picture.name) + ".jpg").toStdString();
    const auto addBig = [&](const char* kind, auto function) {
      benchmark::RegisterBenchmark((std::string(kind) + "/" + picture.name).c_str(),
                                   [=](benchmark::State& state) {
                                     WriteBigPicture(path, picture);
                                     state.counters["file_MB"] = BytesOf(path) / kBytesPerMB;
                                     function(state, path);
                                   })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    };
    addBig("Preview", BM_Preview);
    addBig("PreviewAtScale2", BM_PreviewAtScale2);
    addBig("FullDecode", BM_FullDecode);
    if (picture.djpeg) addBig("DjpegWhole", BM_DjpegWhole);
    if (&picture == &kBigPictures[0]) addBig("LoaderAnswers", BM_LoaderAnswers);
    if (&picture == &kBigPictures[4]) {
      addBig("SecondClickEndsLoad", [baseline](benchmark::State& state, const std::string& big) {
        BM_SecondClickEndsLoad(state, big, baseline);
      });
    }
  }
  const std::string bomb = dir.filePath(QStringLiteral("bomb.jpg")).toStdString();
  WriteBomb(bomb);
  benchmark::AddCustomContext("bomb file", std::to_string(BytesOf(bomb)) + " bytes");
  benchmark::RegisterBenchmark("Refusal/bomb-40000x40000", BM_Refusal, bomb)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
