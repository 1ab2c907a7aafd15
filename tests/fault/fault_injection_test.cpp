// Every system call of an in-place embed fails once, at every point where the
// embed makes one, through a shim preloaded into a driver process. Each run
// must end in one of two ways: a failure that leaves the old bytes, the mode
// and the attributes, with nothing beside the picture and no descriptor left
// open; or a success with the new bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "FileMetadata.h"
#include "HiddenNames.h"
#include "JPGComment.h"
#include "JpegFixture.h"
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  long calls = -1;
  bool ok = false;
  std::string message;
  bool leaked = false;
};

struct Fault {
  long at = 0;  // the call that fails, from 1; 0 for none
  int error = 0;
  bool everyOther = false;
  bool copyStopsShort = false;
};

class FaultInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    Encoding e;
    e.width = 64;
    e.height = 48;
    e.comment = "old";
    oldBytes_ = EncodeJpeg(e, PhotoPixels);
    WriteFile(path_, oldBytes_);
    // Attributes where the file system has them, so that carrying them is
    // among the calls that fail.
    const bool acl = std::system(("setfacl -m u:1234:r " + path_ + " 2>/dev/null").c_str()) == 0;
    const bool tags = ::setxattr(path_.c_str(), "user.xdg.tags", "beach", 5, 0) == 0;
    RecordProperty("attributes", acl && tags ? "acl and user" : acl ? "acl" : tags ? "user" : "none");
    ::chmod(path_.c_str(), 0640);
    attributes_ = Attributes(path_);
    ownership_ = OwnershipOf(path_);

    const Outcome clean = Run({});
    ASSERT_TRUE(clean.ok) << clean.message;
    newBytes_ = ReadFile(path_);
    calls_ = clean.calls;
    ASSERT_GT(calls_, 10);
  }

  // Puts the old picture back, with its attributes, as a new file, alone in
  // its folder.
  void Restore() {
    for (const auto& entry : fs::directory_iterator(dir_.Path())) fs::remove(entry.path());
    WriteFile(path_, oldBytes_);
    for (const auto& [name, value] : attributes_) {
      ::setxattr(path_.c_str(), name.c_str(), value.data(), value.size(), 0);
    }
    ::chmod(path_.c_str(), ownership_.mode);
  }

  Outcome Run(const Fault& fault) {
    const std::string command =
        "LD_PRELOAD=" FAULT_SHIM " ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" " +
        std::string(FAULT_DRIVER) + " '" + path_ + "' new " + std::to_string(fault.at) + " " +
        std::to_string(fault.error) + " " + std::to_string(fault.everyOther) + " " +
        std::to_string(fault.copyStopsShort);
    Outcome outcome;
    FILE* driver = ::popen(command.c_str(), "r");
    if (!driver) return outcome;
    char line[4096];
    while (std::fgets(line, sizeof line, driver)) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (text.rfind("calls ", 0) == 0) outcome.calls = std::stol(text.substr(6));
      if (text == "ok") outcome.ok = true;
      if (text.rfind("error ", 0) == 0) outcome.message = text.substr(6);
      if (text == "leaked") outcome.leaked = true;
    }
    ::pclose(driver);
    return outcome;
  }

  // Checks one run; true when it failed.
  bool Check(const Outcome& outcome, const std::string& run) {
    SCOPED_TRACE(run);
    EXPECT_FALSE(outcome.leaked) << "a descriptor was left open";
    EXPECT_TRUE(outcome.ok || !outcome.message.empty()) << "the driver did not finish";
    // A failure once the new content is in place says so.
    const bool written = outcome.ok || outcome.message.rfind("Written, but", 0) == 0;
    EXPECT_EQ(ReadFile(path_), written ? newBytes_ : oldBytes_) << outcome.message;
    EXPECT_EQ(OwnershipOf(path_), ownership_);
    EXPECT_EQ(Attributes(path_), attributes_);
    for (const auto& entry : fs::directory_iterator(dir_.Path())) {
      EXPECT_EQ(entry.path(), path_) << entry.path().filename() << " was left beside the picture";
    }
    return !outcome.ok;
  }

  TempDir dir_;
  const std::string path_ = dir_ / "photo.jpg";
  std::string oldBytes_, newBytes_;
  std::map<std::string, std::string> attributes_;
  Ownership ownership_{};
  long calls_ = 0;
};

// Messages name the real error: EIO shares its number with the code of
// "File access denied", and must not read as it.
TEST_F(FaultInjection, EveryCallFailingOnceLeavesOldOrNewBytes) {
  struct Error {
    int error;
    const char* message;
  } errors[] = {{EIO, "I/O error 5 (Input/output error)"}, {ENOSPC, "Disk full"}};
  for (const Error& e : errors) {
    int failures = 0;
    for (long at = 1; at <= calls_; ++at) {
      Restore();
      const Outcome outcome = Run({at, e.error});
      if (Check(outcome, "errno " + std::to_string(e.error) + " at call " + std::to_string(at))) {
        ++failures;
        EXPECT_NE(outcome.message.find(e.message), std::string::npos)
            << "call " << at << ": " << outcome.message;
      }
    }
    // After the exchange, a failed look at what it brought out or at the old
    // copy is tried again, the sync after the removal of the old copy and
    // the closes fail nothing. Before it, a look at the kind of file system
    // (3), the locks (2), the listing of leftovers, the close of a folder
    // only looked at, and the removal of an inherited ACL where the new file
    // turns out to have none fail nothing; without privileges, a failed look
    // at the unnamed file through /proc makes the new file a named one
    // instead.
    EXPECT_GE(failures, calls_ - 17) << "errno " << e.error;
  }
}

TEST_F(FaultInjection, InterruptedCallsAreRetried) {
  for (long at = 1; at <= calls_; ++at) {
    Restore();
    const Outcome outcome = Run({at, EINTR});
    EXPECT_TRUE(outcome.ok) << "EINTR at call " << at << ": " << outcome.message;
    Check(outcome, "EINTR at call " + std::to_string(at));
  }
  Restore();
  const Outcome outcome = Run({0, EINTR, true});
  EXPECT_TRUE(outcome.ok) << "EINTR on every other call: " << outcome.message;
  Check(outcome, "EINTR on every other call");
}

// A kernel copy that stops before the end is finished through memory, never
// taken for a whole picture.
TEST_F(FaultInjection, KernelCopyStoppingShortIsFinished) {
  Restore();
  const Outcome outcome = Run({0, 0, false, true});
  EXPECT_TRUE(outcome.ok) << outcome.message;
  Check(outcome, "short copy");
}

}  // namespace
