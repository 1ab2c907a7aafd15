#include "ReplaceBatch.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <utility>

#include "Interruption.h"
#include "JPGComment.h"
#include "ParallelFor.h"

namespace {

// A group is a few hundred files or a few hundred megabytes: one sync of the
// file system per group costs little beside the writing, and the pending
// copies take at most this much disk space beside their originals.
constexpr std::size_t kGroupFiles = 256;
constexpr off_t kGroupBytes = off_t{256} << 20;
// A pending file holds its new file, its folder and its original open: the
// original from its read to its rename through the replacement, which checks
// it for another program's change, and from its rename on in the batch.
constexpr std::size_t kDescriptorsPerFile = 3;
// Letting go of a replaced file waits on the disk, not the processor: the
// waits overlap on more threads than there are cores.
constexpr unsigned kReleaseThreads = 8;
// Kept free for the standard streams, the file each thread is reading and
// whatever the C library opens.
constexpr std::size_t kDescriptorsSpared = 64;

// The soft limit on open files, raised as far as the hard limit allows.
std::size_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kDescriptorsSpared;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

std::size_t GroupFilesWithin(std::size_t openFileLimit, unsigned jobs) {
  const std::size_t spared = kDescriptorsSpared + jobs;
  const std::size_t room = openFileLimit > spared ? openFileLimit - spared : 0;
  return std::clamp<std::size_t>(room / kDescriptorsPerFile, 1, kGroupFiles);
}

// A missing file is taken as empty and nobody's: it fails on its own later.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) st = {};
  return st;
}

template <typename Step>
void TryStep(std::string& error, Step step) {
  try {
    step();
  } catch (const std::exception& failure) {
    error = failure.what();
  }
}

}  // namespace

TReplaceBatch::TReplaceBatch(TConsole& console, const TOptions& options)
    : console_(console),
      options_(options),
      jobs_(std::max(options.jobs, 1u)),
      groupFiles_(GroupFilesWithin(RaiseOpenFileLimit(), jobs_)) {}

int TReplaceBatch::Run(const std::vector<TTarget>& targets) {
  bool allReplaced = true;
  console_.StartProgress(targets.size());
  for (std::vector<TPending>& group : Groups(targets)) {
    if (Interrupted()) break;
    RunGroup(group);
    allReplaced = Report(group) && allReplaced;
  }
  console_.EndProgress();
  return allReplaced ? 0 : 1;
}

// A file named twice, or by two hard links, goes to a later group the second
// time: within one group its first rename would count as another program's
// change to it, and the second would fail.
std::vector<std::vector<TReplaceBatch::TPending>> TReplaceBatch::Groups(
    const std::vector<TTarget>& targets) const {
  std::vector<std::vector<TPending>> groups(1);
  std::set<std::pair<dev_t, ino_t>> files;
  off_t bytes = 0;
  for (const TTarget& target : targets) {
    struct stat st {};
    if (target.error.empty()) st = StatOf(target.path);
    const bool again = st.st_ino != 0 && files.count({st.st_dev, st.st_ino}) > 0;
    if (!groups.back().empty() &&
        (again || groups.back().size() >= groupFiles_ || bytes + st.st_size > kGroupBytes)) {
      groups.emplace_back();
      files.clear();
      bytes = 0;
    }
    groups.back().push_back({target.path, target.error, std::nullopt, PosixFile()});
    if (st.st_ino != 0) files.insert({st.st_dev, st.st_ino});
    bytes += st.st_size;
  }
  return groups;
}

void TReplaceBatch::RunGroup(std::vector<TPending>& group) {
  WriteBeside(group);
  MakeDurable(group);
  CommitEach(group);
  SyncFolders(group);
  Release(group);
}

// The new files go to the disk while the next ones are written, so that the
// sync after them has little left to wait for.
void TReplaceBatch::WriteBeside(std::vector<TPending>& group) {
  const std::size_t doneBefore = done_;
  ParallelFor(
      group.size(), jobs_,
      [&](std::size_t i) {
        TPending& pending = group[i];
        if (!pending.error.empty() || Interrupted()) return;
        TryStep(pending.error, [&] {
          TJPGComment jpg;
          jpg.FileName = pending.path;
          jpg.Comment = options_.comment;
          jpg.KeepTimes = options_.keepTimes;
          pending.replacement.emplace(jpg.WriteCommentBeside());
          pending.replacement->StartWriteBack();
        });
      },
      [&](std::size_t done) { console_.Progress(doneBefore + done); });
  done_ = doneBefore + group.size();
}

// One sync per file system makes every new file on it durable. Where that
// sync fails, each file is synced alone, so that only the files whose content
// did not reach the disk are left out.
void TReplaceBatch::MakeDurable(std::vector<TPending>& group) {
  if (Interrupted()) return;  // nothing more is committed
  std::map<dev_t, std::vector<TPending*>> byFileSystem;
  for (TPending& pending : group) {
    if (pending.replacement)
      byFileSystem[pending.replacement->FolderId().first].push_back(&pending);
  }
  for (auto& fileSystem : byFileSystem) {
    std::vector<TPending*>& pendings = fileSystem.second;
    std::string error;
    TryStep(error, [&] { pendings.front()->replacement->SyncFileSystem(); });
    if (error.empty()) continue;
    for (TPending* pending : pendings) {
      TryStep(pending->error, [&] { pending->replacement->Sync(); });
      if (!pending->error.empty()) pending->replacement.reset();
    }
  }
}

// A path holds the original only (O_PATH): nothing is read through it, and a
// file that cannot be held is renamed over all the same. Once interrupted, the
// files not renamed yet are discarded when the group is let go.
void TReplaceBatch::CommitEach(std::vector<TPending>& group) {
  for (TPending& pending : group) {
    if (Interrupted()) break;
    if (!pending.replacement) continue;
    std::string ignored;
    TryStep(ignored, [&] { pending.original = PosixFile(pending.path, O_PATH); });
    TryStep(pending.error, [&] { pending.replacement->Commit(); });
    if (!pending.error.empty()) pending.replacement.reset();
  }
}

void TReplaceBatch::SyncFolders(std::vector<TPending>& group) {
  std::set<std::pair<dev_t, ino_t>> synced;
  for (TPending& pending : group) {
    if (pending.replacement && synced.insert(pending.replacement->FolderId()).second) {
      pending.replacement->SyncFolder();
    }
  }
}

void TReplaceBatch::Release(std::vector<TPending>& group) {
  ParallelFor(
      group.size(), kReleaseThreads,
      [&](std::size_t i) {
        group[i].replacement.reset();
        group[i].original = PosixFile();
      },
      [](std::size_t) {});
}

bool TReplaceBatch::Report(const std::vector<TPending>& group) {
  bool allReplaced = true;
  for (const TPending& pending : group) {
    if (pending.error.empty()) continue;
    console_.Error(pending.path, pending.error);
    allReplaced = false;
  }
  return allReplaced;
}
