#include "ReplaceBatch.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "JPGComment.h"
#include "ParallelFor.h"

const char kStoppedBeforeWritten[] = "not written: the batch was stopped first";

namespace {

// A group is a few hundred files or a few hundred megabytes: one sync of the
// file system per group costs little beside the writing, and the pending
// copies take at most this much disk space beside their originals.
constexpr std::size_t kGroupFiles = 256;
constexpr off_t kGroupBytes = off_t{256} << 20;
// A pending file holds its new file, its folder and its original open: the
// original from its read until its old copy is removed (see Replacement.h).
constexpr std::size_t kDescriptorsPerFile = 3;
// Letting go of a replaced file waits on the disk, not the processor: the
// waits overlap on more threads than there are cores.
constexpr unsigned kReleaseThreads = 8;
// From this many new files on one file system, a group syncs the whole file
// system at once rather than each file: below it, syncing each costs no more
// (see the batch benchmark), and waits for nothing but the group's own files.
constexpr std::size_t kSyncFileSystemFrom = 64;
// Lets the benchmark set that line elsewhere, to measure both sides of it.
constexpr char kSyncFileSystemFromVariable[] = "WATERMARK_SYNCFS_FROM";
// The write-back of a new file is started as soon as it is written from
// this size on (see WriteBeside).
constexpr off_t kWriteBackFrom = off_t{256} << 10;
// Syncs of single files wait on the disk: they overlap on many threads.
constexpr unsigned kSyncThreads = 16;
// fusefat loses track of its clusters when many names are made in one
// folder before any of them is renamed: fsck.vfat then finds files that
// share clusters, and a later write tears one of them. There a group is one
// file, named and renamed before the next is made, as a single embed does.
constexpr char kOneFileAtATimeType[] = "fuse.fusefat";
// A COM segment: its marker and its length field come before the comment.
constexpr unsigned long long kSegmentHeader = 4;
// What st_blocks counts in.
constexpr long long kStatBlock = 512;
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

std::size_t SyncFileSystemFrom() {
  const char* value = std::getenv(kSyncFileSystemFromVariable);
  if (!value || !*value) return kSyncFileSystemFrom;
  char* end = nullptr;
  const unsigned long files = std::strtoul(value, &end, 10);
  return *end == '\0' ? files : kSyncFileSystemFrom;
}

// What the walk found, or for a PATH named, what is there now. A missing
// file is taken as empty and nobody's: it fails on its own later.
struct stat StatOf(const TTarget& target) {
  if (!target.error.empty()) return {};
  if (target.folder) return target.found;
  struct stat st {};
  if (::stat(target.path.c_str(), &st) != 0) st = {};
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

TReplaceBatch::TReplaceBatch(TBatchSettings settings, TBatchReporter& reporter)
    : settings_(std::move(settings)),
      reporter_(reporter),
      jobs_(std::max(settings_.jobs, 1u)),
      groupFiles_(GroupFilesWithin(RaiseOpenFileLimit(), jobs_)),
      syncFileSystemFrom_(SyncFileSystemFrom()) {}

TReplaceBatch::TCounts TReplaceBatch::Run(TTargetSource& targets) {
  reporter_.Started(0);
  std::vector<TPending> group;
  while (!Stopping() && NextGroup(targets, group)) {
    RunGroup(group);
    Report(group);
  }
  return counts_;
}

bool TReplaceBatch::Stopping() {
  if (!counts_.stopped && reporter_.StopRequested()) counts_.stopped = true;
  return counts_.stopped;
}

// A group takes targets as they come, up to its count or its bytes, and up
// to the room each file system has for its pending copies: each copy leaves
// the margin its own check asks for (FreeSpace.h) with the copies of the
// files before it made, so that none fails for the room the others take, in
// whatever order the threads write them. A file that does not fit opens the
// next group, which has the room this group's old copies leave; the first on
// its file system meets its own check alone, as a single embed does. A file
// named twice, or by two hard links, goes to a later group the second time:
// within one group its first rename would count as another program's change
// to it, and the second would fail.
bool TReplaceBatch::NextGroup(TTargetSource& targets, std::vector<TPending>& group) {
  group.clear();
  std::set<std::pair<dev_t, ino_t>> files;
  std::map<dev_t, std::optional<TFreeSpace>> rooms;  // what is left on each file system
  off_t bytes = 0;
  for (;;) {
    std::optional<TTarget> target = held_ ? std::move(held_) : targets.Next();
    held_.reset();
    if (!target) break;
    const struct stat st = StatOf(*target);
    const bool known = st.st_ino != 0;
    const bool again = known && files.count({st.st_dev, st.st_ino}) > 0;
    const bool alone = known && OneAtATime(st.st_dev);
    std::optional<TFreeSpace>* room = nullptr;
    bool firstThere = false;
    if (known) {
      auto [at, added] = rooms.try_emplace(st.st_dev);
      if (added) at->second = RoomAt(target->path, st.st_dev);
      room = &at->second;
      firstThere = added;
    }
    const unsigned long long copy = room && *room ? CopyTakes(st, **room) : 0;
    const bool fits = !room || !*room || (*room)->free >= copy + (*room)->margin;
    if (!group.empty() && (again || alone || group.size() >= groupFiles_ ||
                           bytes + st.st_size > kGroupBytes || (!fits && !firstThere))) {
      held_ = std::move(target);
      break;
    }
    if (known) files.insert({st.st_dev, st.st_ino});
    bytes += st.st_size;
    TPending pending{std::move(*target), "", false, std::nullopt, {}, {}, {}, std::nullopt, st, 0};
    pending.error = pending.target.error;
    pending.otherNames = st.st_nlink > 1 ? st.st_nlink - 1 : 0;
    if (room && *room) {
      pending.room = *room;
      (*room)->free -= std::min(copy, (*room)->free);
    }
    group.push_back(std::move(pending));
    if (alone) break;
  }
  return !group.empty();
}

bool TReplaceBatch::OneAtATime(dev_t device) {
  return mountTypes_.TypeOf(device) == kOneFileAtATimeType;
}

// The room free on `device`, found through `path`. A dry run takes off what
// the files it found would change have taken there in the run.
std::optional<TFreeSpace> TReplaceBatch::RoomAt(const std::string& path, dev_t device) const {
  std::optional<TFreeSpace> room = FreeSpaceAt(path);
  const auto taken = dryRunTaken_.find(device);
  if (!room || taken == dryRunTaken_.end()) return room;
  if (taken->second < 0) {
    room->free += static_cast<unsigned long long>(-taken->second);
  } else {
    room->free -= std::min(static_cast<unsigned long long>(taken->second), room->free);
  }
  return room;
}

// The new file is the original with its comment in one COM segment, and
// takes whole blocks.
unsigned long long TReplaceBatch::CopyTakes(const struct stat& original,
                                            const TFreeSpace& space) const {
  const unsigned long long comment =
      settings_.comment.empty() ? 0 : settings_.comment.size() + kSegmentHeader;
  return space.Taken(static_cast<unsigned long long>(std::max<off_t>(original.st_size, 0)) +
                     comment);
}

void TReplaceBatch::RunGroup(std::vector<TPending>& group) {
  if (settings_.dryRun) {
    CheckEach(group);
  } else {
    WriteBeside(group);
    MakeDurable(group);
    CommitEach(group);
    SyncFolders(group, true);
    RemoveOldCopies(group);
    SyncFolders(group, false);
    Release(group);
  }
  std::lock_guard<std::mutex> lock(foldersMutex_);
  folders_.clear();
}

// Runs `step` on each file of the group that has not failed yet, on the
// jobs' threads, keeping a failure as that file's error; the progress line
// counts the group's files as they are done.
template <typename Step>
void TReplaceBatch::ForEachPending(std::vector<TPending>& group, Step step) {
  const std::size_t doneBefore = done_;
  ParallelFor(
      group.size(), jobs_,
      [&](std::size_t i) {
        TPending& pending = group[i];
        if (pending.error.empty()) TryStep(pending.error, [&] { step(pending); });
      },
      [&](std::size_t done) {
        const std::size_t current = std::min(done, group.size() - 1);
        reporter_.Progress(doneBefore + done, group[current].target.path);
      });
  done_ = doneBefore + group.size();
}

TJPGComment TReplaceBatch::CommentFor(const TPending& pending) const {
  TJPGComment jpg;
  jpg.FileName = pending.target.path;
  jpg.Comment = settings_.comment;
  jpg.KeepTimes = settings_.keepTimes;
  return jpg;
}

// A file found by the walk is reached again through its folder's handle,
// each folder on the way checked, and written in that folder; a PATH named
// is taken by its path, as named. A file this batch replaced already,
// reached again by another way, is not another program's doing.
TReplaceBatch::TReopened TReplaceBatch::Reopen(const TTarget& target) const {
  TFolderFacts* facts = nullptr;
  PosixFile folder = FolderFor(*target.folder, &facts);
  struct stat opened {};
  PosixFile file = ReopenFile(folder, target, replaced_, &opened);
  return {std::move(folder), std::move(file), facts, opened};
}

// Each folder is reached along its chain once in a group, and its handle
// shared by the group's files there: a change of the tree between two groups
// is still found, and within one the files are reached inside the folder
// the handle holds, wherever it has gone.
PosixFile TReplaceBatch::FolderFor(const TFolderChain& chain, TFolderFacts** facts) const {
  {
    std::lock_guard<std::mutex> lock(foldersMutex_);
    const auto known = folders_.find(&chain);
    if (known != folders_.end()) {
      if (facts) *facts = known->second.facts.get();
      return known->second.handle.Duplicate();
    }
  }
  PosixFile folder = ReopenFolder(chain);
  std::lock_guard<std::mutex> lock(foldersMutex_);
  auto [at, added] = folders_.try_emplace(&chain);
  if (added) {
    at->second.handle = folder.Duplicate();
    at->second.facts = std::make_unique<TFolderFacts>();
  }
  if (facts) *facts = at->second.facts.get();
  return folder;
}

// The copies the run would make before a file's in its group take their
// room, as in the run. Then the room a file that would change would take
// beyond its original's is taken off what the next groups find: its
// original's blocks, unless other names keep them.
void TReplaceBatch::CheckEach(std::vector<TPending>& group) {
  ForEachPending(group, [&](TPending& pending) {
    CleanFolder(pending);
    const TJPGComment jpg = CommentFor(pending);
    if (!pending.target.folder) {
      pending.unchanged = !jpg.CheckWriteComment();
    } else {
      auto [folder, file, facts, opened] = Reopen(pending.target);
      pending.unchanged =
          !jpg.CheckWriteCommentIn(folder, pending.target.name, std::move(file), facts, &opened);
    }
    if (!pending.unchanged && pending.room) pending.room->Check(pending.status.st_size);
  });
  for (const TPending& pending : group) {
    if (!pending.error.empty() || pending.unchanged || !pending.room) continue;
    const long long copy = static_cast<long long>(CopyTakes(pending.status, *pending.room));
    const bool kept = pending.status.st_nlink > 1;  // by the other names
    const long long freed = kept ? 0 : pending.status.st_blocks * kStatBlock;
    dryRunTaken_[pending.status.st_dev] += copy - freed;
  }
}

std::optional<TReplacement> TReplaceBatch::WriteOne(const TPending& pending) const {
  TJPGComment jpg = CommentFor(pending);
  if (!pending.target.folder) return jpg.WriteCommentBeside();
  auto [folder, file, facts, opened] = Reopen(pending.target);
  return jpg.WriteCommentBesideIn(std::move(folder), pending.target.name, std::move(file), facts,
                                  &opened);
}

// The new files of big pictures go to the disk while the next ones are
// written, so that the sync after them has little left to wait for. A small
// one is left to that sync: the kernel's flusher writes a group of them
// together, where starting each on its own costs the batch's thread about an
// eighth of its processor time.
void TReplaceBatch::WriteBeside(std::vector<TPending>& group) {
  ForEachPending(group, [&](TPending& pending) {
    if (Stopping()) return;
    CleanFolder(pending);
    std::optional<TReplacement> written = WriteOne(pending);
    pending.unchanged = !written;
    if (!written) return;
    pending.replacement.emplace(std::move(*written));
    if (pending.status.st_size >= kWriteBackFrom) pending.replacement->StartWriteBack();
  });
}

// Once per folder the batch visits, before the first of its files there is
// worked on, whether it changes or not: what an earlier run cut off there
// left goes (a dry run only lists it), so that no old content, a removed
// comment among it, outlives a run that went through its folder. The new
// files of the other threads are held, and locked. A folder that cannot be
// reached is left to its file's own step to report.
void TReplaceBatch::CleanFolder(TPending& pending) {
  PosixFile folder;
  try {
    if (pending.target.folder) {
      const TFolderStep& last = pending.target.folder->steps.back();
      if (!FirstVisit({last.device, last.inode})) return;
      folder = FolderFor(*pending.target.folder, nullptr);
    } else {
      folder = OpenFolderOf(pending.target.path);
      const struct stat st = folder.Stat();
      if (!FirstVisit({st.st_dev, st.st_ino})) return;
    }
  } catch (const std::exception&) {
    return;
  }
  const std::size_t slash = pending.target.path.rfind('/');
  const std::string shown =
      slash == std::string::npos ? "" : pending.target.path.substr(0, slash + 1);
  const TLeftovers leftovers = RemoveLeftovers(folder, settings_.dryRun);
  for (const std::string& name : leftovers.removed) pending.leftovers.push_back(shown + name);
  for (const std::string& name : leftovers.kept) pending.strays.push_back(shown + name);
  for (TLeftovers::TBroughtBack back : leftovers.broughtBack) {
    back.picture = shown + back.picture;
    pending.broughtBack.push_back(std::move(back));
  }
}

bool TReplaceBatch::FirstVisit(std::pair<dev_t, ino_t> folder) {
  std::lock_guard<std::mutex> lock(cleanedMutex_);
  return cleaned_.insert(folder).second;
}

// The files of the group still going on, by the file system they are on.
std::map<dev_t, std::vector<TReplaceBatch::TPending*>> TReplaceBatch::ByFileSystem(
    std::vector<TPending>& group) {
  std::map<dev_t, std::vector<TPending*>> byFileSystem;
  for (TPending& pending : group) {
    if (pending.replacement)
      byFileSystem[pending.replacement->FolderId().first].push_back(&pending);
  }
  return byFileSystem;
}

// Many files on one file system are made durable by one sync of it; false
// for a few, where the file system does not pass such a sync on, or where
// that sync failed, and each is then synced alone.
bool TReplaceBatch::SyncedAsOne(std::vector<TPending*>& pendings) const {
  if (pendings.size() < syncFileSystemFrom_) return false;
  if (!pendings.front()->replacement->FileSystemSyncs()) return false;
  std::string error;
  TryStep(error, [&] { pendings.front()->replacement->SyncFileSystem(); });
  return error.empty();
}

// One sync per file system makes every new file on it durable. Where that
// sync fails, each file is synced alone, so that only the files whose content
// did not reach the disk are left out. A few files are synced alone at once.
void TReplaceBatch::MakeDurable(std::vector<TPending>& group) {
  if (Stopping()) return;  // nothing more is committed
  std::map<dev_t, std::vector<TPending*>> byFileSystem = ByFileSystem(group);
  for (auto& fileSystem : byFileSystem) {
    std::vector<TPending*>& pendings = fileSystem.second;
    if (SyncedAsOne(pendings)) continue;
    SyncEach(pendings);
  }
}

void TReplaceBatch::SyncEach(std::vector<TPending*>& pendings) {
  ParallelFor(
      pendings.size(), kSyncThreads,
      [&](std::size_t i) {
        TPending& pending = *pendings[i];
        TryStep(pending.error, [&] { pending.replacement->Sync(); });
      },
      [](std::size_t) {});
}

// Once interrupted, the files not committed yet are discarded.
void TReplaceBatch::CommitEach(std::vector<TPending>& group) {
  for (TPending& pending : group) {
    if (Stopping()) break;
    if (!pending.replacement || !pending.error.empty()) continue;
    const struct stat original = pending.replacement->Original();
    TryStep(pending.error, [&] { pending.replacement->Commit(); });
    pending.otherNames = original.st_nlink > 1 ? original.st_nlink - 1 : 0;
    if (!pending.error.empty()) continue;
    pending.committed = true;
    replaced_.insert({original.st_dev, original.st_ino});
  }
}

// The names changed in the group are made durable by a sync of each folder
// once, on threads; a group of files in many folders syncs their file system
// instead. The new files need no sync of their own: their link counts were
// made durable with their content. A change of names stands even where its
// sync fails; after the commits, that failure is each committed file's
// error, as the change may not survive a power cut. After the old copies
// went, it is no one's: an old copy that comes back is a leftover the next
// run removes.
void TReplaceBatch::SyncFolders(std::vector<TPending>& group, bool afterCommits) {
  std::map<dev_t, std::vector<TPending*>> byFileSystem = ByFileSystem(group);
  for (auto& fileSystem : byFileSystem) {
    std::map<std::pair<dev_t, ino_t>, std::vector<TPending*>> byFolder;
    std::vector<TPending*> folders;
    for (TPending* pending : fileSystem.second) {
      std::vector<TPending*>& inFolder = byFolder[pending->replacement->FolderId()];
      if (inFolder.empty()) folders.push_back(pending);
      inFolder.push_back(pending);
    }
    if (SyncedAsOne(folders)) continue;
    ParallelFor(
        folders.size(), kSyncThreads,
        [&](std::size_t i) {
          std::string error;
          TryStep(error, [&] { folders[i]->replacement->SyncFolder(); });
          if (error.empty() || !afterCommits) return;
          for (TPending* pending : byFolder[folders[i]->replacement->FolderId()]) {
            if (pending->replacement->Committed() && pending->error.empty()) pending->error = error;
          }
        },
        [](std::size_t) {});
  }
}

// Once the exchanges are durable, the old copies go, and so do the new files
// that failed or were interrupted after they were named.
void TReplaceBatch::RemoveOldCopies(std::vector<TPending>& group) {
  ParallelFor(
      group.size(), kReleaseThreads,
      [&](std::size_t i) {
        if (!group[i].replacement) return;
        if (group[i].replacement->Committed()) {
          TryStep(group[i].error, [&] { group[i].replacement->RemoveOldCopy(); });
        } else {
          group[i].replacement->Discard();
        }
      },
      [](std::size_t) {});
}

void TReplaceBatch::Release(std::vector<TPending>& group) {
  for (TPending& pending : group) pending.replacement.reset();
}

// Each file's result, after its group, in the order the targets came.
void TReplaceBatch::Report(const std::vector<TPending>& group) {
  for (const TPending& pending : group) {
    for (const std::string& leftover : pending.leftovers) {
      reporter_.Note(leftover, settings_.dryRun ? "would remove a leftover of an earlier run"
                                                : "removed a leftover of an earlier run");
    }
    for (const TLeftovers::TBroughtBack& back : pending.broughtBack) {
      std::string message;
      if (settings_.dryRun) {
        message = "would bring back in sight " + back.hidden +
                  ", another program's version that a run cut off had swapped out";
      } else if (back.kept.empty()) {
        message =
            "another program's version, which a run cut off had swapped out, is still "
            "under the hidden name " +
            back.hidden + ": no name beside the picture could be taken for it";
      } else {
        message =
            "another program's version, which a run cut off had swapped out under a hidden "
            "name, is kept as " +
            back.kept;
      }
      reporter_.Warning(back.picture, message);
    }
    for (const std::string& stray : pending.strays) {
      reporter_.Note(stray,
                     "left as it was: a hidden file not shown to be a leftover of this "
                     "program's");
    }
    // The new file is a new inode under this name alone.
    if (pending.error.empty() && !pending.unchanged && pending.otherNames > 0) {
      reporter_.Note(pending.target.path, "has " + std::to_string(pending.otherNames) +
                                              " other names, which keep the old content");
    }
    TFileResult result{pending.target.path, TOutcome::Changed, pending.error};
    if (!pending.error.empty()) {
      result.outcome = TOutcome::Failed;
      ++counts_.failed;
    } else if (pending.unchanged) {
      result.outcome = TOutcome::Unchanged;
      ++counts_.unchanged;
    } else if (!settings_.dryRun && !pending.committed) {
      // A stop came before this file was written or renamed: it keeps its
      // old content, and counts as neither changed nor unchanged.
      result.outcome = TOutcome::Failed;
      result.error = kStoppedBeforeWritten;
      ++counts_.failed;
    } else {
      ++counts_.changed;
    }
    reporter_.Result(result);
  }
}
