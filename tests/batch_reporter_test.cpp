// The durable batch as a front end meets it: what it reports of each file,
// and a stop asked for through the reporter, at the first file or after the
// first group, with the counts the batch gives back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BatchTarget.h"
#include "JPGComment.h"
#include "JpegFixture.h"
#include "ReplaceBatch.h"
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

// Reads the comment back from disk through a new TJPGComment, so the checks don't rest on what the
// batch reports.
std::string CommentOf(const std::string& path) {
  TJPGComment jpg;
  jpg.FileName = path;
  jpg.ReadComment();
  return jpg.Comment;
}

enum class StopAt { Never, FirstProgress, FirstResult };

// A stop is asked for from inside a callback and answered at a later StopRequested. Once set,
// stop_ stays set, so each run needs a Recorder of its own.
class Recorder : public TBatchReporter {
 public:
  explicit Recorder(StopAt at) : at_(at) {}
  void Progress(std::size_t, const std::string&) override {
    if (at_ == StopAt::FirstProgress) stop_ = true;
  }
  void Result(const TFileResult& result) override {
    results.push_back(result);
    if (at_ == StopAt::FirstResult) stop_ = true;
  }
  bool StopRequested() override { return stop_; }

  std::vector<TFileResult> results;

 private:
  StopAt at_;
  bool stop_ = false;
};

TEST(BatchReporter, EachFileIsReportedOnceAsWrittenOrNotAndTheCountsAgree) {
  TempDir dir;
  const std::string picture = EncodeJpeg(8, 8);
  constexpr int kFiles = 300;  // more than one group
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    // Counting from 1000 gives the names one length and no duplicates: IMG_1000.jpg to
    // IMG_1299.jpg.
    paths.push_back(dir / ("IMG_" + std::to_string(1000 + i) + ".jpg"));
  }
  const struct {
    const char* name;
    StopAt at;
  } cases[] = {{"never stopped", StopAt::Never},
               {"stopped at the first file", StopAt::FirstProgress},
               {"stopped after the first group", StopAt::FirstResult}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back pictures without a comment; otherwise "new" from the case before would still be
    // there and be counted as written by this one.
    for (const std::string& path : paths) WriteFile(path, picture);
    std::vector<TTarget> targets(paths.begin(), paths.end());
    TTargetList list(std::move(targets));
    Recorder recorder(c.at);
    TBatchSettings settings;
    settings.comment = "new";
    settings.jobs = 4;
    const TReplaceBatch::TCounts counts = TReplaceBatch(settings, recorder).Run(list);

    std::size_t written = 0, stoppedFirst = 0;
    // Each result must match its file: Changed goes with the new comment, and the only other
    // outcome accepted is a failure by the stop, with the file still without a comment.
    for (const TFileResult& result : recorder.results) {
      const std::string comment = CommentOf(result.path);
      if (result.outcome == TOutcome::Changed) {
        ++written;
        EXPECT_EQ(comment, "new") << result.path;
      } else {
        EXPECT_EQ(result.outcome, TOutcome::Failed) << result.path;
        EXPECT_EQ(result.error, kStoppedBeforeWritten) << result.path;
        EXPECT_EQ(comment, "") << result.path;
        ++stoppedFirst;
      }
    }
    EXPECT_EQ(counts.changed, written);
    EXPECT_EQ(counts.failed, stoppedFirst);
    EXPECT_EQ(counts.stopped, c.at != StopAt::Never);
    switch (c.at) {
      case StopAt::Never: EXPECT_EQ(written, std::size_t{kFiles}); break;
      case StopAt::FirstProgress:
        EXPECT_EQ(written, 0u);
        EXPECT_GT(stoppedFirst, 0u) << "the group under way is reported";
        break;
      case StopAt::FirstResult:
        // The stop comes with the first result, so some files are written but not all: between 1
        // and 299 of the 300.
        EXPECT_GT(written, 0u);
        EXPECT_LT(written, std::size_t{kFiles});
        break;
    }
    // The files of groups never begun are not reported; those on disk agree.
    std::size_t onDisk = 0;
    // Adds 1 for each path that holds the new comment. A file written but not reported would make
    // onDisk larger than written; one reported as changed twice would make it smaller.
    for (const std::string& path : paths) onDisk += CommentOf(path) == "new";
    EXPECT_EQ(onDisk, written);
    // The iterator also lists hidden names, so a leftover temporary file would make the count 301.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), kFiles)
        << "nothing of the batch's own is left";
  }
}

}  // namespace
