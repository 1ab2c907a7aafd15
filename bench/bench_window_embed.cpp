// Embbed of 200 pictures of 2 megapixels from the window, all selected, the
// input dialog answered by the stand-in the tests use, against `watermark
// embed` of the same files as a child process, in turns: each round times
// the window, then the command, each with a text of its own so that no file
// is left alone as already holding it. The disk catches up, untimed, before
// each run. While the window writes, a timer pings its event loop every 5 ms;
// the longest wait between two pings is how long an event waited at most.
//
// WATERMARK_BENCH_DIR names the folder to work in, as for bench_batch.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "CommandRun.h"
#include "ImageWin.h"
#include "JpegFixture.h"
#include "TempDir.h"
#include "WorkDirectory.h"
#include "platform/Application.h"
#include "platform/Dialogs.h"

namespace {

constexpr int kFiles = 200;
constexpr int kPictureWidth = 1920;  // 2.07 megapixels
constexpr int kPictureHeight = 1080;
constexpr int kPingMilliseconds = 5;

// Answers the input dialog with the round's text and keeps the boxes shown.
class Answering : public TDialogs {
 public:
  QString answer;
  QStringList shown;
  bool InputQuery(const QString&, const QString&, QString& value) override {
    value = answer;
    return true;
  }
  void ShowMessage(const QString&, const QString& message) override { shown << message; }
  void ShowError(const QString&, const QString& message) override { shown << message; }
};

std::vector<std::string> MakePictures(const std::string& folder) {
  Encoding e;
  e.width = kPictureWidth;
  e.height = kPictureHeight;
  e.comment = "old comment";
  const std::string picture = EncodeJpeg(e, PhotoPixels);
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/IMG_%04d.jpg", i);
    paths.push_back(folder + name);
    WriteFile(paths.back(), picture);
  }
  return paths;
}

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_EmbedInTurns(benchmark::State& state, const std::vector<std::string>& paths) {
  Answering dialogs;
  SetDialogs(&dialogs);
  TImageForm form;
  form.show();
  if (!QTest::qWaitForWindowExposed(&form)) state.SkipWithError("window not shown");
  auto* list = form.findChild<QListWidget*>(QStringLiteral("FileListBox1"));
  auto* embed = form.findChild<QPushButton*>(QStringLiteral("Btn_Embbed"));
  if (list->count() != kFiles) state.SkipWithError("the pictures are not listed");
  list->selectAll();

  static int run = 0;
  std::vector<double> window, command;
  double longest = 0;
  for (auto _ : state) {
    ::sync();
    dialogs.answer = QStringLiteral("(c) 2026 Ana Lima #%1").arg(++run);
    dialogs.shown.clear();
    QElapsedTimer sincePing;
    QTimer ping;
    QObject::connect(&ping, &QTimer::timeout, [&] {
      longest = std::max(longest, double(sincePing.nsecsElapsed()) / 1e6);
      sincePing.restart();
    });
    sincePing.start();
    ping.start(kPingMilliseconds);
    const auto windowStart = std::chrono::steady_clock::now();
    QTest::mouseClick(embed, Qt::LeftButton);
    window.push_back(MillisecondsSince(windowStart));
    ping.stop();
    if (dialogs.shown != QStringList{QStringLiteral("Embbed OK")})
      state.SkipWithError(("the window said " + dialogs.shown.join('\n').toStdString()).c_str());

    ::sync();
    std::vector<std::string> args{WATERMARK_PROGRAM, "embed",
                                  "(c) 2026 Ana Lima #" + std::to_string(++run)};
    args.insert(args.end(), paths.begin(), paths.end());
    const auto commandStart = std::chrono::steady_clock::now();
    if (WaitFor(StartCommand(args, {})) != 0) state.SkipWithError("watermark embed failed");
    command.push_back(MillisecondsSince(commandStart));
  }
  SetDialogs(nullptr);
  const auto median = [](std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times.empty() ? 0.0 : times[times.size() / 2];
  };
  state.counters["window_ms"] = median(window);
  state.counters["command_ms"] = median(command);
  state.counters["ratio"] = median(command) > 0 ? median(window) / median(command) : 0;
  state.counters["longest_event_wait_ms"] = longest;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  TApplication application(argc, argv);
  const std::string folder = MakeWorkDirectory("bench_window_embed");
  if (folder.empty()) return 1;
  const std::vector<std::string> paths = MakePictures(folder);
  if (::chdir(folder.c_str()) != 0) return 1;
  benchmark::AddCustomContext("pictures", std::to_string(kFiles) + " x 1920 x 1080");
  benchmark::RegisterBenchmark("EmbedInTurns/window_then_command",
                               [&paths](benchmark::State& state) { BM_EmbedInTurns(state, paths); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(7);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
