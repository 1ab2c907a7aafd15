// The window in a folder of 100,000 pictures: starting in it, opening it by a
// double-click, and listing it, against reading the folder alone as `ls -f`
// does (opendir and readdir, nothing sorted, nothing looked up).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QListWidget>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "ImageWin.h"
#include "JpegFixture.h"
#include "TempDir.h"
#include "WorkDirectory.h"
#include "platform/Application.h"
#include "platform/DirectoryListBox.h"
#include "platform/FileListBox.h"
#include "platform/FilePaths.h"

namespace {

constexpr int kPictures = 100000;
const char* const kFolderName = "pictures";

std::string& Parent() {
  static std::string parent;
  return parent;
}

std::string PictureFolder() { return Parent() + "/" + kFolderName; }

std::string PictureName(int number) {
  char name[32];
  std::snprintf(name, sizeof name, "photo-%06d.jpg", number);
  return name;
}

// ext4 gives a file at most 65,000 names.
constexpr int kNamesPerFile = 50000;

// Small pictures under 100,000 names: hard links cost the disk nothing.
void MakePictureFolder() {
  const std::string folder = PictureFolder();
  if (::mkdir(folder.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + folder);
  const std::string picture = EncodeJpeg(64, 48);
  std::string original;
  for (int number = 0; number < kPictures; ++number) {
    const std::string name = folder + "/" + PictureName(number);
    if (number % kNamesPerFile == 0) {
      WriteFile(name, picture);
      original = name;
    } else if (::link(original.c_str(), name.c_str()) != 0) {
      throw std::runtime_error("cannot link " + name);
    }
  }
}

void EnterFolder(const std::string& folder) {
  if (::chdir(folder.c_str()) != 0) throw std::runtime_error("cannot enter " + folder);
}

// Lets the window finish what the event that started the work left for
// later: posted events, the lists' delayed layout, and a paint of everything.
void Settle(QWidget& window) {
  QCoreApplication::processEvents();
  window.repaint();
  QCoreApplication::processEvents();
}

TDirectoryListBox* FolderList(TImageForm& form) {
  return form.findChild<TDirectoryListBox*>(QStringLiteral("DirectoryListBox1"));
}

void BM_StartInFolder(benchmark::State& state) {
  EnterFolder(PictureFolder());
  int rows = 0;
  for (auto _ : state) {
    auto form = std::make_unique<TImageForm>();
    form->show();
    if (!QTest::qWaitForWindowExposed(form.get())) state.SkipWithError("window not shown");
    Settle(*form);
    state.PauseTiming();
    rows = form->findChild<QListWidget*>(QStringLiteral("FileListBox1"))->count();

    form.reset();
    state.ResumeTiming();
  }
  state.counters["rows"] = rows;
  EnterFolder(Parent());
}

void BM_OpenByDoubleClick(benchmark::State& state) {
  EnterFolder(Parent());
  TImageForm form;
  form.show();
  if (!QTest::qWaitForWindowExposed(&form)) state.SkipWithError("window not shown");
  TDirectoryListBox* folders = FolderList(form);
  for (auto _ : state) {
    state.PauseTiming();
    folders->SetDirectory(QString::fromStdString(Parent()));
    Settle(form);
    QListWidgetItem* item = folders->findItems(kFolderName, Qt::MatchExactly).value(0);
    if (!item) state.SkipWithError("folder not listed");
    const QPoint at = folders->visualItemRect(item).center();
    // The double-click's first click only highlights the folder.
    QTest::mouseClick(folders->viewport(), Qt::LeftButton, {}, at);
    state.ResumeTiming();
    QTest::mouseDClick(folders->viewport(), Qt::LeftButton, {}, at);
    Settle(form);
  }
  state.counters["rows"] = form.findChild<QListWidget*>(QStringLiteral("FileListBox1"))->count();
  EnterFolder(Parent());
}

// The file list's own work on the folder: listing, matching, adding rows.
void BM_FileList(benchmark::State& state) {
  TFileListBox files;
  const QByteArray folder = QByteArray::fromStdString(PictureFolder());
  for (auto _ : state) files.SetDirectoryPath(folder);
  state.counters["rows"] = files.count();
}

void BM_ListNames(benchmark::State& state) {
  const QByteArray folder = QByteArray::fromStdString(PictureFolder());
  qsizetype count = 0;
  for (auto _ : state) count = ListNames(folder, EntryKind::RegularFile).size();
  state.counters["rows"] = double(count);
}

// What `ls -f` does: every entry read, nothing sorted, nothing kept.
void BM_ReadFolderAlone(benchmark::State& state) {
  const std::string folder = PictureFolder();
  int count = 0;
  for (auto _ : state) {
    count = 0;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) state.SkipWithError("cannot open the folder");
    while (const dirent* entry = ::readdir(dir)) {
      benchmark::DoNotOptimize(entry->d_name);
      ++count;
    }
    ::closedir(dir);
  }
  state.counters["rows"] = count;
}

// A name another program adds to the folder, then takes away, to the file
// list showing it: the watch, the listing off the window's thread, and the
// rows' update; with the longest time the window's event loop went without
// running a timer that asks to run every 5 ms.
void BM_FollowAChange(benchmark::State& state) {
  TFileListBox files;
  files.resize(139, 227);
  files.show();
  files.SetDirectoryPath(QByteArray::fromStdString(PictureFolder()));
  // The watch is set up on a thread of its own.
  QTest::qWait(500);
  const std::string added = PictureFolder() + "/added.jpg";
  const std::string original = PictureFolder() + "/" + PictureName(0);
  QElapsedTimer since;
  qint64 longest = 0;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] { longest = std::max(longest, since.restart()); });
  for (auto _ : state) {
    const bool adding = files.count() == kPictures;
    since.start();
    probe.start(5);
    if (adding ? ::link(original.c_str(), added.c_str()) != 0 : ::unlink(added.c_str()) != 0)
      state.SkipWithError("cannot change the folder");
    const int expected = adding ? kPictures + 1 : kPictures;
    if (!QTest::qWaitFor([&] { return files.count() == expected; }, 10000))
      state.SkipWithError("the change was not seen");
    probe.stop();
  }
  ::unlink(added.c_str());
  state.counters["longest_gap_ms"] = double(longest);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  TApplication application(argc, argv);
  Parent() = MakeWorkDirectory("bench_folder");
  if (Parent().empty()) return 1;
  MakePictureFolder();
  benchmark::AddCustomContext("pictures", std::to_string(kPictures));

  const auto add = [](const char* name, auto function) {
    return benchmark::RegisterBenchmark(name, function)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  add("Window/StartInFolder", BM_StartInFolder);
  add("Window/OpenByDoubleClick", BM_OpenByDoubleClick);
  add("List/FileList", BM_FileList);
  add("List/ListNames", BM_ListNames);
  add("List/ReadFolderAlone", BM_ReadFolderAlone);
  add("List/FollowAChange", BM_FollowAChange);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
