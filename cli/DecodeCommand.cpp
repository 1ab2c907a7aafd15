#include "DecodeCommand.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "FilterCommand.h"
#include "Interruption.h"
#include "JPGComment.h"
#include "JsonText.h"
#include "ShownText.h"

namespace {

// EInOutError's code for a name that holds nothing.
constexpr int kFileNotFoundCode = 2;

// Files handed to a reader at a time: enough that the handing over costs
// little beside the reads, few enough that every reader has work early.
constexpr std::size_t kGroupSize = 64;
// Files out at a time, read or being read but not yet shown, for a few
// readers; each reader has two groups at least.
constexpr std::size_t kFilesOut = 2048;

struct TGroup {
  std::vector<TDecodeCommand::TRead> reads;
  bool done = false;
};

}  // namespace

TDecodeCommand::TDecodeCommand(TConsole& console, const TOptions& options)
    : console_(console),
      options_(options),
      withPaths_(options.recursive || options.paths.size() > 1) {}

// The calling thread walks, hands the groups out and shows them in order;
// the readers take the oldest group not yet taken. Where no thread can be
// started, the calling thread reads the groups itself.
int TDecodeCommand::Run(TFileWalk& walk, std::size_t total) {
  unsigned jobs = std::max(options_.jobs, 1u);
  const std::size_t mostGroups = std::max<std::size_t>(kFilesOut / kGroupSize, 2 * jobs);
  std::mutex lock;
  std::condition_variable work;
  std::condition_variable finished;
  std::deque<std::unique_ptr<TGroup>> out;  // oldest first
  std::size_t taken = 0;                    // of `out`, by a reader
  bool ended = false;

  const auto readGroups = [&] {
    std::vector<char> buffer;
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
      work.wait(held, [&] { return ended || taken < out.size(); });
      if (taken == out.size()) return;
      TGroup& group = *out[taken++];
      held.unlock();
      for (TRead& read : group.reads) Read(read, buffer);
      held.lock();
      group.done = true;
      finished.notify_one();
    }
  };
  std::vector<std::thread> readers;
  std::vector<char> ownBuffer;
  std::size_t shown = 0;
  bool more = true;
  console_.StartProgress(total);
  for (;;) {
    while (more && out.size() < mostGroups) {
      auto group = std::make_unique<TGroup>();
      group->reads.reserve(kGroupSize);
      while (group->reads.size() < kGroupSize) {
        std::shared_ptr<const PosixFile> folder;
        std::optional<TTarget> target = walk.Next(folder);
        if (!target) {
          more = false;
          break;
        }
        group->reads.emplace_back(std::move(*target), std::move(folder));
      }
      if (group->reads.empty()) break;
      {
        const std::lock_guard<std::mutex> held(lock);
        out.push_back(std::move(group));
      }
      work.notify_one();
      if (readers.size() < jobs && readers.size() < out.size()) {
        try {
          readers.emplace_back(readGroups);
        } catch (const std::system_error&) {
          jobs = static_cast<unsigned>(readers.size());  // fewer threads do the same work
        }
      }
    }
    if (out.empty()) break;
    std::unique_ptr<TGroup> oldest;
    {
      std::unique_lock<std::mutex> held(lock);
      if (readers.empty() && taken == 0) {
        ++taken;
        held.unlock();
        for (TRead& read : out.front()->reads) Read(read, ownBuffer);
        held.lock();
        out.front()->done = true;
      }
      finished.wait(held, [&] { return out.front()->done; });
      oldest = std::move(out.front());
      out.pop_front();
      --taken;
    }
    for (const TRead& read : oldest->reads) Show(read);
    shown += oldest->reads.size();
    console_.Progress(shown);
  }
  {
    const std::lock_guard<std::mutex> held(lock);
    ended = true;
  }
  work.notify_all();
  for (std::thread& reader : readers) reader.join();
  console_.EndProgress();
  if (!console_.FinishOutput()) failed_ = true;
  return failed_ ? 1 : 0;
}

int TDecodeCommand::RunFilter() {
  TRead read{TTarget(kStandardStream)};
  std::vector<char> buffer;
  Read(read, buffer);
  Show(read);
  if (!console_.FinishOutput()) failed_ = true;
  return failed_ ? 1 : 0;
}

// Runs on a reader's thread: it only reads, and leaves all showing to the
// calling thread. Nothing is read once an interruption has come.
void TDecodeCommand::Read(TRead& read, std::vector<char>& buffer) const {
  if (Interrupted()) return;
  read.read = true;
  const TTarget& target = read.target;
  if (!target.error.empty()) {
    read.failed = true;
    read.error = target.error;
    return;
  }
  try {
    read.output = Shown(target.path, CommentOf(read, buffer));
  } catch (const std::exception& error) {
    read.failed = true;
    read.error = error.what();
  }
}

// A file found by the walk is read in its folder's handle, or reached again
// along its chain, as a batch writes it: a tree changed since cannot lead the
// read elsewhere. A name that holds no regular file any more, or a link, was
// moved or replaced.
std::string TDecodeCommand::CommentOf(const TRead& read, std::vector<char>& buffer) const {
  const TTarget& target = read.target;
  TJPGComment jpg;
  struct stat found {};
  PosixFile file;
  if (target.path == kStandardStream && !target.folder) {
    jpg.Comment = TFilterCommand::ReadComment();
  } else if (read.folder) {
    try {
      file = PosixFile::OpenRegularUntouchedIn(read.folder->Descriptor(), target.name, found);
    } catch (const EInOutError& error) {
      if (error.ErrorCode == kFileNotFoundCode || error.ErrorCode == ELOOP) {
        throw std::runtime_error(kMovedOrReplaced);
      }
      throw;
    } catch (const std::invalid_argument&) {
      throw std::runtime_error(kMovedOrReplaced);
    }
    jpg.ReadCommentStream(file, found.st_size, buffer);
    file.Close();
  } else if (target.folder) {
    file = ReopenFile(ReopenFolder(*target.folder), target);
    jpg.ReadCommentStream(file);
  } else {
    // As TJPGComment::ReadComment reads it, through the reader's buffer.
    file = PosixFile::OpenRegular(target.path, found);
    jpg.ReadCommentStream(file, found.st_size, buffer);
    file.Close();
  }
  return jpg.Comment;
}

std::string TDecodeCommand::Shown(const std::string& path, const std::string& comment) const {
  if (options_.raw) return comment;
  if (options_.json) return "{" + JsonPathMembers(path) + "," + JsonCommentMembers(comment) + "}\n";
  // A comment alone keeps its line breaks; beside a path it stays on the
  // path's line, so that each file is one line.
  if (!withPaths_) return ShownComment(comment, TLineBreaks::Kept) + "\n";
  return ShownPath(path) + ": " + ShownComment(comment, TLineBreaks::Escaped) + "\n";
}

// What an interruption left unread ends what is shown: the files shown are
// the first of the walk, as one thread would have shown them, with none
// missing between them.
void TDecodeCommand::Show(const TRead& read) {
  if (!read.read) cut_ = true;
  if (cut_) return;
  if (!read.failed) return console_.Output(read.output);
  failed_ = true;
  const std::string& path = read.target.path;
  console_.Error(path, read.error);
  if (options_.json) {
    console_.Output("{" + JsonPathMembers(path) + ",\"error\":" + JsonQuoted(TextUtf8(read.error)) +
                    "}\n");
  }
}
