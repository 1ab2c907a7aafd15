// On ext4, a replaced picture keeps exactly what it had: every extended
// attribute, its file capabilities among them, which the kernel removes on a
// write or a change of owner, and exactly its inode flags, none gained from
// its folder; through a single embed and through the command's batch. Data
// journalling, which only a privileged caller may change, is kept where the
// caller may, and follows the folder otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>

#include "CommandRun.h"
#include "FileMetadata.h"
#include "JPGComment.h"
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

const std::string kHeader("\xFF\xD8\xFF\xC0\x00\x03\x05\xFF\xDA\x00\x03\x07", 12);
const std::string kData("\x11\xFF\x00\x22\xFF\xD9", 6);
const std::string kOld =
    kHeader.substr(0, 2) + std::string("\xFF\xFE\x00\x05old", 7) + kHeader.substr(2) + kData;
const std::string kNew =
    kHeader.substr(0, 2) + std::string("\xFF\xFE\x00\x05new", 7) + kHeader.substr(2) + kData;

// ext4 on a sparse image through a loop device: only root may make one.
class Ext4Image {
 public:
  Ext4Image() {
    if (::geteuid() != 0) {
      why_ = "only root may mount a file system";
      return;
    }
    const std::string command = "truncate -s 64m " + image_ + " && mkfs.ext4 -q " + image_;
    if (std::system(command.c_str()) != 0 || !Mount()) why_ = "cannot make and mount ext4 here";
  }
  ~Ext4Image() {
    if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
  }
  const std::string& Root() const { return root_; }
  const std::string& WhyNot() const { return why_; }
  bool Mounted() const { return mounted_; }

  // Sets the flags of `path`, inside the image, while it is not mounted:
  // for the flags the kernel lets no caller here change.
  bool SetFlagsOffline(const std::string& path, int flags) {
    if (!mounted_ || ::umount(root_.c_str()) != 0) return false;
    mounted_ = false;
    // The loop device is let go of after the unmount has returned; a mount
    // meanwhile takes that device again, with the blocks it read before
    // debugfs wrote the image.
    const std::string released = "for i in $(seq 100); do [ -z \"$(losetup -j " + image_ +
                                 ")\" ] && exit 0; sleep 0.1; done; exit 1";
    if (std::system(released.c_str()) != 0) return false;
    const std::string command = "debugfs -w -R 'set_inode_field " + path + " flags " +
                                std::to_string(flags) + "' " + image_ + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0 && Mount();
  }

 private:
  bool Mount() {
    const std::string command = "mount -o loop " + image_ + " " + root_ + " 2>/dev/null";
    return mounted_ = std::system(command.c_str()) == 0;
  }

  TempDir mountPoint_, images_;
  const std::string root_ = mountPoint_.Path();
  const std::string image_ = images_ / "ext4.img";
  bool mounted_ = false;
  std::string why_;
};

// -1 where the flags cannot be read.
int InodeFlagsOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = -1;
  if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
  if (fd >= 0) ::close(fd);
  return flags;
}

bool AddInodeFlags(const std::string& path, int added) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  const bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                    (flags |= added, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (fd >= 0) ::close(fd);
  return done;
}

// What setcap cap_net_raw+ep writes: a version 2 capability set, effective.
std::string NetRawCapabilities() {
  vfs_cap_data data{};
  data.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
  data.data[CAP_TO_INDEX(CAP_NET_RAW)].permitted = CAP_TO_MASK(CAP_NET_RAW);
  return std::string(reinterpret_cast<const char*>(&data), XATTR_CAPS_SZ_2);
}

struct KeptCase {
  const char* name;
  int pictureFlags;   // given to the picture
  int folderFlags;    // given to its folder once the picture is in it
  bool capabilities;  // file capabilities, on a picture of another owner
};

constexpr int kRecordedOnly = FS_SECRM_FL | FS_UNRM_FL | FS_NOTAIL_FL;      // chattr +s +u +t
constexpr int kBackupAndTimes = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL;  // chattr +d +A +S

const KeptCase kCases[] = {
    {"Capabilities", 0, 0, true},
    {"SecureDeletionUndeletionNoTail", kRecordedOnly, 0, false},
    {"DirectAccess", FS_DAX_FL, 0, false},
    {"NoFlagsFromTheFolder", 0, kRecordedOnly, false},
    {"NoOtherFlagsFromTheFolder", 0, kBackupAndTimes | FS_DAX_FL, false},
    {"OwnBesideTheFolders", kRecordedOnly | kBackupAndTimes, FS_DAX_FL, true},
};

enum class Way { Embed, Batch };

void PrintTo(const KeptCase& c, std::ostream* out) { *out << c.name; }
void PrintTo(Way way, std::ostream* out) { *out << (way == Way::Embed ? "embed" : "embed -r"); }

// One image for a suite.
class OnExt4 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { disk_ = std::make_unique<Ext4Image>(); }
  static void TearDownTestSuite() { disk_.reset(); }
  static std::unique_ptr<Ext4Image> disk_;
};

std::unique_ptr<Ext4Image> OnExt4::disk_;

class KeptOnExt4 : public OnExt4,
                   public ::testing::WithParamInterface<std::tuple<KeptCase, Way>> {};

TEST_P(KeptOnExt4, ExactlyWhatThePictureHad) {
  const auto& [c, way] = GetParam();
  if (!disk_->Mounted()) GTEST_SKIP() << disk_->WhyNot();
  const std::string folder =
      disk_->Root() + "/" + c.name + (way == Way::Embed ? "-embed" : "-batch");
  ASSERT_TRUE(fs::create_directory(folder));
  const std::string path = folder + "/photo.jpg";
  WriteFile(path, kOld);
  ASSERT_EQ(::setxattr(path.c_str(), "user.xdg.tags", "beach,sea", 9, 0), 0);
  if (c.pictureFlags && !AddInodeFlags(path, c.pictureFlags)) {
    GTEST_SKIP() << "this kernel's ext4 does not take the flags " << c.pictureFlags;
  }
  if (c.capabilities) {
    // A change of owner, which the replacement makes, removes capabilities too.
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    const std::string value = NetRawCapabilities();
    ASSERT_EQ(::setxattr(path.c_str(), "security.capability", value.data(), value.size(), 0), 0);
  }
  if (c.folderFlags && !AddInodeFlags(folder, c.folderFlags)) {
    GTEST_SKIP() << "this kernel's ext4 does not take the folder flags " << c.folderFlags;
  }
  const int flags = InodeFlagsOf(path);
  const auto attributes = Attributes(path);
  const Ownership ownership = OwnershipOf(path);
  ASSERT_EQ(flags & c.pictureFlags, c.pictureFlags);
  ASSERT_EQ(attributes.count("security.capability"), c.capabilities ? 1u : 0u);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  if (way == Way::Embed) {
    TJPGComment jpg;
    jpg.FileName = path;
    jpg.Comment = "new";
    jpg.WriteComment();
  } else {
    const CommandResult run = RunCommand({WATERMARK_PROGRAM, "embed", "-r", "new", folder});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  }

  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "the picture was not replaced";
  EXPECT_EQ(ReadFile(path), kNew);
  EXPECT_EQ(InodeFlagsOf(path), flags);
  EXPECT_EQ(Attributes(path), attributes);
  EXPECT_EQ(OwnershipOf(path), ownership);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// A user without privileges keeps the flags an owner may set as well, and
// loses none to the folder; only the capabilities, which such a user may not
// set, go, as they would on that user's write in place.
TEST_F(OnExt4, ByTheOwnerWithoutPrivileges) {
  if (!disk_->Mounted()) GTEST_SKIP() << disk_->WhyNot();
  const std::string folder = disk_->Root() + "/unprivileged";
  ASSERT_TRUE(fs::create_directory(folder));
  const std::string path = folder + "/photo.jpg";
  WriteFile(path, kOld);
  ASSERT_EQ(::setxattr(path.c_str(), "user.xdg.tags", "beach,sea", 9, 0), 0);
  ASSERT_TRUE(AddInodeFlags(path, kRecordedOnly | FS_NODUMP_FL));
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  const std::string value = NetRawCapabilities();
  ASSERT_EQ(::setxattr(path.c_str(), "security.capability", value.data(), value.size(), 0), 0);
  ASSERT_TRUE(AddInodeFlags(folder, FS_NOATIME_FL | FS_SYNC_FL | FS_DAX_FL));
  const int flags = InodeFlagsOf(path);
  auto attributes = Attributes(path);
  const std::optional<int> status = AsUser(kNobody, kNobody, [&] {
    TJPGComment jpg;
    jpg.FileName = path;
    jpg.Comment = "new";
    try {
      jpg.WriteComment();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
    return 0;
  });
  if (!status) GTEST_SKIP() << "cannot drop privileges";
  ASSERT_EQ(*status, 0);
  EXPECT_EQ(ReadFile(path), kNew);
  EXPECT_EQ(InodeFlagsOf(path), flags);
  attributes.erase("security.capability");
  EXPECT_EQ(Attributes(path), attributes);
}

// Whether this process may change a file's data journalling (chattr +j).
bool ChangesJournalling() {
  constexpr unsigned long long kSysResource = 1ull << 24;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) & kSysResource) != 0;
  }
  return false;
}

class JournallingOnExt4 : public ::testing::TestWithParam<bool> {};

// A picture in a folder whose data journalling differs from its own (the
// folder's changed since it was made, or it was moved there) is replaced
// all the same, with every other flag its own; its journalling too where
// the caller may change it, the folder's otherwise.
TEST_P(JournallingOnExt4, DiffersFromTheFolders) {
  const bool folderJournalled = GetParam();
  Ext4Image disk;
  if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
  if (!OnPath("debugfs")) GTEST_SKIP() << "debugfs (e2fsprogs) is not installed";
  ASSERT_TRUE(fs::create_directory(disk.Root() + "/photos"));
  const std::string path = disk.Root() + "/photos/photo.jpg";
  WriteFile(path, kOld);
  ASSERT_TRUE(AddInodeFlags(path, kRecordedOnly | FS_NODUMP_FL));
  const std::string journalled = folderJournalled ? "/photos" : "/photos/photo.jpg";
  const int flags = InodeFlagsOf(disk.Root() + journalled);
  ASSERT_TRUE(disk.SetFlagsOffline(journalled, flags | FS_JOURNAL_DATA_FL));
  const int original = InodeFlagsOf(path);
  ASSERT_EQ((original & FS_JOURNAL_DATA_FL) != 0, !folderJournalled);

  TJPGComment jpg;
  jpg.FileName = path;
  jpg.Comment = "new";
  jpg.WriteComment();

  EXPECT_EQ(ReadFile(path), kNew);
  const int after = InodeFlagsOf(path);
  EXPECT_EQ(after & ~FS_JOURNAL_DATA_FL, original & ~FS_JOURNAL_DATA_FL);
  const bool expected = ChangesJournalling() ? !folderJournalled : folderJournalled;
  EXPECT_EQ((after & FS_JOURNAL_DATA_FL) != 0, expected);
}

INSTANTIATE_TEST_SUITE_P(Folder, JournallingOnExt4, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "Journalled" : "NotJournalled");
});

INSTANTIATE_TEST_SUITE_P(Cases, KeptOnExt4,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Way::Embed, Way::Batch)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Way::Embed ? "_Embed" : "_Batch");
                         });

}  // namespace
