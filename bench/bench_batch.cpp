// `watermark embed` over 200 pictures of 2 megapixels against the peers that
// write JPEG comments (jhead, exiftool) and against a durable copy of the same
// folder; `watermark decode` over 2,000 small pictures against exiftool;
// `watermark embed TEXT -` as a filter against wrjpgcom, a 24-megapixel picture
// piped in by cat and written to a file. Every tool runs as a child process on
// the same files, in the same run. A peer that is not installed is skipped
// with a note.
//
// Then how a group is made durable: an embed of one picture while another
// process keeps 1 GB of written data waiting for the disk on the same file
// system, against the same embed without it; and groups of a few pictures
// synced file by file against one sync of the file system, which sets the
// line between the two.
//
// WATERMARK_BENCH_DIR names the folder to work in, on the disk to be measured
// (a camera card, a stick, a share); the system's temporary folder when
// unset. bench/disk_benchmarks.sh runs this on this machine's disk and on an
// exFAT image through FUSE.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "CommandRun.h"
#include "JpegFixture.h"
#include "TempDir.h"
#include "WorkDirectory.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kBatchFiles = 200;
constexpr int kPictureWidth = 1920;  // 2.07 megapixels
constexpr int kPictureHeight = 1080;
constexpr int kDecodeFiles = 2000;
constexpr int kSmallSide = 64;
constexpr int kFilterWidth = 6000;  // 24 megapixels, a camera's
constexpr int kFilterHeight = 4000;
constexpr int kHugeSide = 10000;    // 100 megapixels
constexpr char kText[] = "(c) 2024 Ana Lima";

constexpr long long kDirtyBytes = 1LL << 30;
constexpr long long kBlock = 16LL << 20;  // what the other writer writes at a time
constexpr int kGroupSizes[] = {1, 4, 16, 64};
constexpr char kSyncFileSystemFrom[] = "WATERMARK_SYNCFS_FROM=";

// Runs a tool with its output thrown away; throws when it does not succeed.
void Run(const std::vector<std::string>& args, const std::vector<std::string>& variables = {}) {
  const int status = WaitFor(StartCommand(args, variables));
  if (status != 0)
    throw std::runtime_error(args[0] + " failed with status " + std::to_string(status));
}

std::vector<std::string> Concat(std::vector<std::string> head,
                                const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// `count` copies of one picture in a folder of their own.
std::vector<std::string> MakeFolder(const std::string& folder, const std::string& picture,
                                    int count) {
  fs::create_directory(folder);
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/IMG_%04d.jpg", i);
    paths.push_back(folder + name);
    WriteFile(paths.back(), picture);
  }
  return paths;
}

std::string Picture(int width, int height, const std::string& comment = "old comment") {
  Encoding e;
  e.width = width;
  e.height = height;
  e.comment = comment;
  return EncodeJpeg(e, PhotoPixels);
}

// `cat picture | filter > output`, both ended before it returns.
void RunPiped(const std::string& picture, const std::vector<std::string>& filter,
              const std::string& output) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw std::system_error(errno, std::generic_category(), output);
  const pid_t cat = StartCommand({"cat", picture}, {}, -1, pipe[1]);
  const pid_t filtering = StartCommand(filter, {}, pipe[0], out);
  for (int fd : {pipe[0], pipe[1], out}) ::close(fd);
  const int catStatus = WaitFor(cat), filterStatus = WaitFor(filtering);
  if (catStatus != 0 || filterStatus != 0) {
    throw std::runtime_error(filter[0] + " in a pipe failed with status " +
                             std::to_string(filterStatus) + ", cat " + std::to_string(catStatus));
  }
}

// Where the durable copy goes; made anew by every run of the copy.
std::string CopyFolder() { return WorkDirectory() + "/copy"; }

// What one tool does to the whole folder, timed from its start to its exit.
// Between runs, untimed, the last copy is removed and the disk catches up on
// whatever the last run left unwritten, so that no tool pays for another's
// writes. Each run writes a text of its own: jhead leaves a file alone when
// its comment is already the one asked for.
template <typename Body>
void TimeRuns(benchmark::State& state, const char* tool, int files, Body body) {
  if (tool && !OnPath(tool)) {
    state.SkipWithError((std::string(tool) + " is not installed: skipped").c_str());
    return;
  }
  static int run = 0;
  try {
    for (auto _ : state) {
      state.PauseTiming();
      const std::string text = kText + std::string(" #") + std::to_string(++run);
      fs::remove_all(CopyFolder());
      ::sync();
      state.ResumeTiming();
      body(text);
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
}

struct Folders {
  std::string batch;
  std::vector<std::string> batchFiles;
  std::string small;
  std::string large;  // one 24-megapixel picture without a comment
};

void RegisterEmbeds(const Folders& folders) {
  const auto add = [](const char* name, const char* tool, auto body) {
    benchmark::RegisterBenchmark(
        name, [=](benchmark::State& state) { TimeRuns(state, tool, kBatchFiles, body); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(5);
  };
  const std::vector<std::string> files = folders.batchFiles;
  add("BM_Embed200/watermark", nullptr, [=](const std::string& text) {
    Run(Concat({WATERMARK_PROGRAM, "embed", text}, files));
  });
  // The same folder walked (-r): each file reached again through its folder's handle.
  add("BM_Embed200/watermark_walk", nullptr, [=](const std::string& text) {
    Run({WATERMARK_PROGRAM, "embed", "-r", text, folders.batch});
  });
  add("BM_Embed200/jhead", "jhead", [=](const std::string& text) {
    Run(Concat({"jhead", "-q", "-cl", text}, files));
  });
  add("BM_Embed200/exiftool", "exiftool", [=](const std::string& text) {
    Run(Concat({"exiftool", "-q", "-overwrite_original", "-Comment=" + text}, files));
  });
  const std::string copy = CopyFolder();
  add("BM_Embed200/durable_copy", "cp", [=](const std::string&) {
    Run({"cp", "-r", folders.batch, copy});
    Run({"sync", "-f", copy});
  });
}

// What the whole system holds written but not yet on the disk.
long long DirtyBytes() {
  std::ifstream meminfo("/proc/meminfo");
  for (std::string name; meminfo >> name;) {
    long long kilobytes = 0;
    meminfo >> kilobytes;
    if (name == "Dirty:") return kilobytes * 1024;
    meminfo.ignore(64, '\n');
  }
  return 0;
}

// A child process that keeps about 1 GB of written data waiting for the disk,
// in a file of its own beside the pictures, as a large download does.
class DirtyWriter {
 public:
  explicit DirtyWriter(const std::string& path) : path_(path) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) KeepDirty();
  }
  ~DirtyWriter() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    WaitFor(pid_);
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  // Waits until the data is there again, after a sync of the disk, and the
  // writer has stopped: the embed measured shares the processors with nothing
  // of it.
  static void WaitForData() {
    for (long long last = -1;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const long long now = DirtyBytes();
      if (now >= kDirtyBytes * 9 / 10 && last >= 0 && now - last < kBlock) return;
      last = now;
    }
  }

 private:
  [[noreturn]] void KeepDirty() {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string block(kBlock, 'd');
    off_t written = 0;
    for (;;) {
      if (DirtyBytes() >= kDirtyBytes) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      if (written >= 4 * kDirtyBytes && ::ftruncate(fd, 0) == 0) written = 0;
      if (::pwrite(fd, block.data(), block.size(), written) > 0) written += block.size();
    }
  }

  std::string path_;
  pid_t pid_ = -1;
};

// One embed of one picture, timed from its start to its exit; between runs,
// untimed, the disk catches up and the other writer's data is made again.
void TimeOneEmbed(benchmark::State& state, const std::string& picture, bool dirty,
                  const std::vector<std::string>& variables) {
  std::optional<DirtyWriter> writer;
  if (dirty) writer.emplace(WorkDirectory() + "/download");
  static int run = 0;
  try {
    for (auto _ : state) {
      state.PauseTiming();
      ::sync();
      if (dirty) DirtyWriter::WaitForData();
      state.counters["dirty_MB"] = static_cast<double>(DirtyBytes() >> 20);
      const std::string text = kText + std::string(" #") + std::to_string(++run);
      state.ResumeTiming();
      Run({WATERMARK_PROGRAM, "embed", text, picture}, variables);
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// A picture of 100 megapixels beside the others, made when its benchmark
// first runs: its encoding takes seconds, and its pixels 300 MB.
std::string HugePicture(const Folders& folders) {
  const std::string path = fs::path(folders.batch).parent_path() / "huge.jpg";
  if (!fs::exists(path)) WriteFile(path, Picture(kHugeSide, kHugeSide));
  return path;
}

void RegisterOneFile(const Folders& folders) {
  const std::string picture = folders.batchFiles.front();
  benchmark::RegisterBenchmark("BM_EmbedOne/100MP",
                               [=](benchmark::State& state) {
                                 std::string huge;
                                 try {
                                   huge = HugePicture(folders);
                                 } catch (const std::exception& error) {
                                   state.SkipWithError(error.what());
                                   return;
                                 }
                                 TimeOneEmbed(state, huge, false, {});
                                 state.counters["picture_MB"] =
                                     static_cast<double>(fs::file_size(huge)) / 1e6;
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(7);
  const auto add = [&](const char* name, bool dirty, std::vector<std::string> variables) {
    benchmark::RegisterBenchmark(
        name, [=](benchmark::State& state) { TimeOneEmbed(state, picture, dirty, variables); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(7);
  };
  add("BM_EmbedOne/quiet", false, {});
  add("BM_EmbedOne/beside_1GB_dirty", true, {});
  add("BM_EmbedOne/beside_1GB_dirty/syncfs", true, {kSyncFileSystemFrom + std::string("1")});
}

// Groups of a few pictures, each file synced against one sync of the file
// system, the disk quiet: where the second gains, it is used.
void RegisterSyncLine(const Folders& folders) {
  for (const int files : kGroupSizes) {
    const std::vector<std::string> group(folders.batchFiles.begin(),
                                         folders.batchFiles.begin() + files);
    for (const bool each : {true, false}) {
      const std::string name =
          "BM_SyncLine/" + std::to_string(files) + (each ? "/each_file" : "/syncfs");
      const std::vector<std::string> variables = {kSyncFileSystemFrom +
                                                  std::to_string(each ? files + 1 : 1)};
      benchmark::RegisterBenchmark(
          name.c_str(),
          [=](benchmark::State& state) {
            TimeRuns(state, nullptr, files, [&](const std::string& text) {
              Run(Concat({WATERMARK_PROGRAM, "embed", text}, group), variables);
            });
          })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(7);
    }
  }
}

void RegisterDecodes(const Folders& folders) {
  const auto add = [](const char* name, const char* tool, auto body) {
    benchmark::RegisterBenchmark(
        name, [=](benchmark::State& state) { TimeRuns(state, tool, kDecodeFiles, body); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3);
  };
  const std::string folder = folders.small;
  add("BM_Decode2000/watermark", nullptr, [=](const std::string&) {
    Run({WATERMARK_PROGRAM, "decode", "-r", folder});
  });
  add("BM_Decode2000/exiftool", "exiftool", [=](const std::string&) {
    Run({"exiftool", "-q", "-Comment", folder});
  });
}

// Both write one comment into a picture that has none, so their outputs are
// the same bytes; each writes into a fresh folder, removed between runs.
void RegisterFilters(const Folders& folders) {
  const auto add = [](const char* name, const char* tool, auto body) {
    benchmark::RegisterBenchmark(name,
                                 [=](benchmark::State& state) { TimeRuns(state, tool, 1, body); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(10);
  };
  const std::string picture = folders.large;
  const std::string output = CopyFolder() + "/out.jpg";
  add("BM_Filter24MP/watermark", nullptr, [=](const std::string& text) {
    fs::create_directory(CopyFolder());
    RunPiped(picture, {WATERMARK_PROGRAM, "embed", text, "-"}, output);
  });
  add("BM_Filter24MP/wrjpgcom", "wrjpgcom", [=](const std::string& text) {
    fs::create_directory(CopyFolder());
    RunPiped(picture, {"wrjpgcom", "-comment", text}, output);
  });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const std::string pattern = MakeWorkDirectory("bench_batch");
  if (pattern.empty()) {
    std::perror("mkdtemp");
    return 1;
  }

  Folders folders;
  try {
    const std::string picture = Picture(kPictureWidth, kPictureHeight);
    folders.batch = pattern + "/batch";
    folders.batchFiles = MakeFolder(folders.batch, picture, kBatchFiles);
    folders.small = pattern + "/small";
    MakeFolder(folders.small, Picture(kSmallSide, kSmallSide), kDecodeFiles);
    const std::string large = Picture(kFilterWidth, kFilterHeight, "");
    folders.large = pattern + "/large.jpg";
    WriteFile(folders.large, large);
    benchmark::AddCustomContext("filter_picture_bytes", std::to_string(large.size()));
    benchmark::AddCustomContext("batch_picture_bytes", std::to_string(picture.size()));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "cannot make the pictures: %s\n", error.what());
    return 1;
  }
  benchmark::AddCustomContext("work_directory", pattern);
  benchmark::AddCustomContext("jobs", std::to_string(std::thread::hardware_concurrency()));

  RegisterEmbeds(folders);
  RegisterDecodes(folders);
  RegisterFilters(folders);
  RegisterOneFile(folders);
  RegisterSyncLine(folders);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
