/*
 * Runs the picture through TJPGComment on duplicates of the standard descriptors. Replace turns
 * every std::exception into status 1, whereas ReadComment lets them through, so its caller must
 * catch them.
 */
#include "FilterCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <vector>

#include "JPGComment.h"

namespace {

constexpr std::size_t kDrainBlock = 64 * 1024;

// A descriptor of its own, so that closing it leaves the standard one open.
PosixFile Standard(int fd) {
  const int copy = RetryOnInterrupt([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
  if (copy < 0) ThrowOSError(errno);
  return PosixFile(copy);
}

void DrainPipe(PosixFile& input) {
  const mode_t mode = input.Stat().st_mode;
  // Only a pipe or socket has a writer to wait for; reading on from a terminal would wait for more
  // typing.
  if (!S_ISFIFO(mode) && !S_ISSOCK(mode)) return;
  std::vector<char> block(kDrainBlock);
  // A read shorter than the block is taken as the end of the input.
  while (input.Read(block.data(), block.size()) == block.size()) {
  }
}

// Nobody reads the output any more: the reader has what it wanted.
bool IsBrokenPipe(const std::exception& error) {
  const auto* inOut = dynamic_cast<const EInOutError*>(&error);
  return inOut && inOut->ErrorCode == EPIPE;
}

}  // namespace

int TFilterCommand::Replace(const std::string& comment) {
  try {
    PosixFile input = Standard(STDIN_FILENO);
    PosixFile output = Standard(STDOUT_FILENO);
    TJPGComment jpg;
    jpg.Comment = comment;
    jpg.WriteCommentStream(input, output);
    // Closed within the try, so that an exception from it gives 1 instead of 0.
    output.Close();
    return 0;
  } catch (const std::exception& error) {
    if (!IsBrokenPipe(error)) console_.Error(kStandardStream, error.what());
    return 1;
  }
}

std::string TFilterCommand::ReadComment() {
  PosixFile input = Standard(STDIN_FILENO);
  TJPGComment jpg;
  jpg.ReadCommentStream(input);
  DrainPipe(input);
  return jpg.Comment;
}
