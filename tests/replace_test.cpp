// An embed keeps what the file system keeps with the picture (owner, group,
// mode, ACL, extended attributes), refuses anything but a regular file at
// once, and leaves a file it cannot handle exactly as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "CopyOfPicture.h"
#include "FileMetadata.h"
#include "HiddenNames.h"
#include "JPGComment.h"
#include "MountTypes.h"
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

const std::string kHeader("\xFF\xD8\xFF\xC0\x00\x03\x05\xFF\xDA\x00\x03\x07", 12);
const std::string kData("\x11\xFF\x00\x22\xFF\xD9", 6);
const std::string kOld =
    kHeader.substr(0, 2) + std::string("\xFF\xFE\x00\x05old", 7) + kHeader.substr(2) + kData;
const std::string kNew =
    kHeader.substr(0, 2) + std::string("\xFF\xFE\x00\x05new", 7) + kHeader.substr(2) + kData;
// Another picture: another frame header.
const std::string kOther =
    std::string("\xFF\xD8\xFF\xC0\x00\x03\x06\xFF\xDA\x00\x03\x07", 12) + kData;

std::size_t EntriesIn(const std::string& directory) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(directory), fs::directory_iterator()));
}

bool Succeeds(const std::string& command) {
  return std::system((command + " 2>/dev/null").c_str()) == 0;
}

// Puts the new content of `name`, found in the open folder `folder`, in its
// place, as a batch does through a folder's handle.
void WriteInFolder(PosixFile folder, const std::string& name, const std::string& comment) {
  PosixFile file = PosixFile::OpenRegularUntouchedIn(folder.Descriptor(), name);
  TJPGComment jpg;
  jpg.Comment = comment;
  std::optional<TReplacement> replacement =
      jpg.WriteCommentBesideIn(std::move(folder), name, std::move(file));
  if (!replacement) throw std::logic_error("nothing to write");
  replacement->Sync();
  replacement->Commit();
  replacement->SyncFolder();
}

// The ways a comment replaces a file's content: in place, through the file's
// folder, or as the destination of a copy from another picture.
struct Replace {
  const char* name;
  std::function<void(const TempDir&, const std::string& path)> write;
};

const Replace kReplaces[] = {
    {"WriteComment",
     [](const TempDir&, const std::string& path) {
       TJPGComment jpg;
       jpg.FileName = path;
       jpg.Comment = "new";
       jpg.WriteComment();
     }},
    {"WriteCommentBesideIn",
     [](const TempDir& dir, const std::string& path) {
       WriteInFolder(PosixFile(dir.Path(), O_RDONLY | O_DIRECTORY),
                     fs::path(path).filename().string(), "new");
     }},
    {"WriteCommentToExistingDestination",
     [](const TempDir& dir, const std::string& path) {
       WriteFile(dir / "source.jpg", kOld);
       TJPGComment jpg;
       jpg.FileName = dir / "source.jpg";
       jpg.Comment = "new";
       jpg.WriteCommentTo(path);
       fs::remove(dir / "source.jpg");
     }},
};

class Keeps : public ::testing::TestWithParam<Replace> {
 protected:
  TempDir dir;
  const std::string path = dir / "photo.jpg";
};

// A POSIX ACL keeps its mask in the group bits: losing the ACL would give the
// owning group the mask's rights.
TEST_P(Keeps, AclAndUserAttributes) {
  WriteFile(path, kOld);
  fs::permissions(path, fs::perms(0600));
  if (!Succeeds("setfacl -m u:1234:rw,g::--- " + path) ||
      ::setxattr(path.c_str(), "user.xdg.tags", "beach,sea", 9, 0) != 0) {
    GTEST_SKIP() << "setfacl or user attributes are not available here";
  }
  ASSERT_EQ(::setxattr(path.c_str(), "user.baloo.rating", "8", 1, 0), 0);
  const auto attributes = Attributes(path);
  const Ownership ownership = OwnershipOf(path);
  ASSERT_TRUE(attributes.count("system.posix_acl_access"));

  GetParam().write(dir, path);
  EXPECT_EQ(ReadFile(path), kNew);
  EXPECT_EQ(Attributes(path), attributes);
  EXPECT_EQ(OwnershipOf(path), ownership);
  EXPECT_EQ(ownership.mode & 0070, 0060u) << "the group bits hold the ACL's mask";
}

// The kernel hands a folder's default ACL to every file made in it: a file
// that had no ACL would come out with one, opened to the ACL's user as soon
// as its owner widens its group bits.
TEST_P(Keeps, NoAclFromTheFolder) {
  if (!Succeeds("setfacl -d -m u:nobody:rwx " + dir.Path())) {
    GTEST_SKIP() << "setfacl is not available here, or the file system has no ACLs";
  }
  WriteFile(path, kOld);
  ASSERT_TRUE(Succeeds("setfacl -b " + path));  // made in the folder, it took the default
  fs::permissions(path, fs::perms(0600));
  ASSERT_EQ(Attributes(path).count("system.posix_acl_access"), 0u);

  GetParam().write(dir, path);
  EXPECT_EQ(ReadFile(path), kNew);
  EXPECT_EQ(Attributes(path).count("system.posix_acl_access"), 0u);
  EXPECT_EQ(OwnershipOf(path).mode, 0600u);
}

TEST_P(Keeps, OwnerGroupAndSetIdBitsWhenRunByRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  WriteFile(path, kOld);
  ASSERT_EQ(::chown(path.c_str(), 1234, 4321), 0);
  ASSERT_EQ(::chmod(path.c_str(), 06754), 0);
  GetParam().write(dir, path);
  EXPECT_EQ(ReadFile(path), kNew);
  EXPECT_EQ(OwnershipOf(path), (Ownership{1234, 4321, 06754}));
}

// The new file is made with the mode the umask leaves it, whatever the
// picture's: it ends with the picture's own.
TEST_P(Keeps, ModeWhateverTheUmask) {
  const struct {
    mode_t umask;
    mode_t mode;
  } cases[] = {{077, 0664}, {0, 0640}, {022, 0666}, {027, 0604}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.umask) + " " + std::to_string(c.mode));
    WriteFile(path, kOld);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const mode_t previous = ::umask(c.umask);
    GetParam().write(dir, path);
    ::umask(previous);
    EXPECT_EQ(ReadFile(path), kNew);
    EXPECT_EQ(OwnershipOf(path).mode, c.mode);
    fs::remove(path);
  }
}

INSTANTIATE_TEST_SUITE_P(Replaces, Keeps, ::testing::ValuesIn(kReplaces),
                         [](const auto& info) { return std::string(info.param.name); });

// Without privileges the new file would be the caller's, in the caller's
// group: the embed is refused before anything is written, and the check that
// writes nothing finds the same.
TEST(Owner, AnotherUsersFileIsRefusedNotTakenOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other users";
  TempDir dir;
  fs::permissions(dir.Path(), fs::perms(0777));
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    const char* why;
  } cases[] = {{"theirs.jpg", 1234, 1234, "another user"},
               {"their-group.jpg", kNobody, 1234, "group"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    WriteFile(path, kOld);
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(path.c_str(), 02666), 0);
    for (const bool writes : {false, true}) {
      const std::optional<int> refused = AsUnprivilegedUser([&] {
        TJPGComment jpg;
        jpg.FileName = path;
        jpg.Comment = "new";
        try {
          writes ? jpg.WriteComment() : static_cast<void>(jpg.CheckWriteComment());
        } catch (const std::runtime_error& e) {
          return std::string(e.what()).find(c.why) != std::string::npos ? 0 : 2;
        }
        return 1;
      });
      if (!refused) GTEST_SKIP() << "cannot drop privileges";
      EXPECT_EQ(*refused, 0) << (writes ? "WriteComment" : "CheckWriteComment")
                             << " 1: not refused, 2: refused without saying why";
    }
    EXPECT_EQ(ReadFile(path), kOld);
    EXPECT_EQ(OwnershipOf(path), (Ownership{c.owner, c.group, 02666}));
  }
  EXPECT_EQ(EntriesIn(dir.Path()), 2u);
}

// A folder the caller may write but not list cannot be synced: a change in it
// might not survive a power cut, and is refused before it is made, the dry
// run's check as the embed.
TEST(Folder, WritableButNotReadableFolderRefusesTheEmbed) {
  TempDir dir;
  fs::permissions(dir.Path(), fs::perms(0755));
  const std::string folder = dir / "dropbox";
  fs::create_directory(folder);
  WriteFile(folder + "/photo.jpg", kOld);
  // Root lists any folder: there the folder goes to another user, who embeds.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown((folder + "/photo.jpg").c_str(), kNobody, kNobody), 0);
  }
  fs::permissions(folder, fs::perms(0333));
  const auto embed = [&] {
    TJPGComment jpg;
    jpg.FileName = folder + "/photo.jpg";
    jpg.Comment = "new";
    int refused = 0;
    for (const bool check : {true, false}) {
      try {
        check ? (void)jpg.CheckWriteComment() : jpg.WriteComment();
      } catch (const EInOutError& e) {
        refused += std::string(e.what()).find("could not be made durable") != std::string::npos;
      }
    }
    return refused;
  };
  const std::optional<int> refused = root ? AsUnprivilegedUser(embed) : embed();
  if (!refused) GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(*refused, 2);
  fs::permissions(folder, fs::perms(0755));
  EXPECT_EQ(ReadFile(folder + "/photo.jpg"), kOld);
  EXPECT_EQ(EntriesIn(folder), 1u);
}

// ---- Special files ------------------------------------------------------

// A FIFO without a writer would block a plain open for ever, a device would
// be read for ever: each is refused at once, by every operation, from both
// ends of a copy, and stays what it was.
class SpecialFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkfifo((dir / "fifo.jpg").c_str(), 0666), 0);
    fs::create_symlink(dir / "fifo.jpg", dir / "fifo-link.jpg");
    fs::create_symlink("/dev/zero", dir / "zero.jpg");
    fs::create_directory(dir / "folder.jpg");
    names = {"fifo.jpg", "fifo-link.jpg", "zero.jpg", "folder.jpg", "socket.jpg"};
    socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir / "socket.jpg";
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    if (::mknod((dir / "device.jpg").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) {
      names.push_back("device.jpg");  // /dev/null's numbers; only root may
    }
    WriteFile(dir / "photo.jpg", kOld);
  }

  void ExpectRefused(const std::function<void()>& operation, const std::string& what) {
    try {
      operation();
      ADD_FAILURE() << what << ": not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Not a regular file") << what;
    } catch (const std::exception& e) {
      ADD_FAILURE() << what << ": " << e.what();
    }
  }

  void TearDown() override { ::close(socket_); }

  TempDir dir;
  std::vector<std::string> names;
  int socket_ = -1;
};

TEST_F(SpecialFiles, AreRefusedAtOnceByEveryOperation) {
  for (const std::string& name : names) {
    TJPGComment jpg;
    jpg.FileName = dir / name;
    jpg.Comment = "new";
    ExpectRefused([&] { jpg.ReadComment(); }, "ReadComment " + name);
    ExpectRefused([&] { jpg.WriteComment(); }, "WriteComment " + name);
    ExpectRefused([&] { jpg.WriteCommentTo(dir / "out.jpg"); }, "WriteCommentTo from " + name);
    jpg.FileName = dir / "photo.jpg";
    ExpectRefused([&] { jpg.WriteCommentTo(dir / name); }, "WriteCommentTo onto " + name);
  }
  EXPECT_TRUE(fs::is_fifo(dir / "fifo.jpg"));
  EXPECT_TRUE(fs::is_symlink(dir / "fifo-link.jpg"));
  EXPECT_TRUE(fs::is_symlink(dir / "zero.jpg"));
  EXPECT_TRUE(fs::is_directory(dir / "folder.jpg"));
  EXPECT_EQ(ReadFile(dir / "photo.jpg"), kOld);
  EXPECT_EQ(EntriesIn(dir.Path()), names.size() + 1) << "something was left beside them";
}

// With a writer the open itself would not block; the FIFO is still no picture.
TEST_F(SpecialFiles, FifoWithAWriterIsNotReplaced) {
  const int fifo = ::open((dir / "fifo.jpg").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(fifo, 0);
  ASSERT_EQ(::write(fifo, kOld.data(), kOld.size()), static_cast<ssize_t>(kOld.size()));
  TJPGComment jpg;
  jpg.FileName = dir / "fifo.jpg";
  jpg.Comment = "new";
  ExpectRefused([&] { jpg.WriteComment(); }, "WriteComment");
  ::close(fifo);
  EXPECT_TRUE(fs::is_fifo(dir / "fifo.jpg"));
}

// ---- A file reached through its folder's handle --------------------------

// What becomes of a folder's path after its handle is taken does not lead
// the write elsewhere: the new file is made and renamed in the folder held,
// moved as it is, and not in the folder a link now puts under its old path.
TEST(InFolder, WritesInTheFolderHeldWhereverItsPathNowLeads) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  fs::create_directory(dir / "elsewhere");
  WriteFile(dir / "sub/photo.jpg", kOld);
  WriteFile(dir / "elsewhere/photo.jpg", kOld);
  PosixFile folder(dir / "sub", O_RDONLY | O_DIRECTORY);
  fs::rename(dir / "sub", dir / "moved");
  fs::create_directory_symlink("elsewhere", dir / "sub");

  WriteInFolder(std::move(folder), "photo.jpg", "new");
  EXPECT_EQ(ReadFile(dir / "moved/photo.jpg"), kNew);
  EXPECT_EQ(ReadFile(dir / "elsewhere/photo.jpg"), kOld);
  EXPECT_EQ(EntriesIn(dir / "moved"), 1u);
  EXPECT_EQ(EntriesIn(dir / "elsewhere"), 1u);
}

// A link under the name is not opened, to a picture or anything else.
TEST(InFolder, LinkUnderTheNameIsNotFollowed) {
  TempDir dir;
  WriteFile(dir / "target.jpg", kOld);
  fs::create_symlink("target.jpg", dir / "link.jpg");
  const PosixFile folder(dir.Path(), O_RDONLY | O_DIRECTORY);
  try {
    PosixFile::OpenRegularUntouchedIn(folder.Descriptor(), "link.jpg");
    ADD_FAILURE() << "the link was followed";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.ErrorCode, ELOOP) << e.what();
  }
  EXPECT_EQ(ReadFile(dir / "target.jpg"), kOld);
}

// ---- Files that are not JPEG files ---------------------------------------

// The head of each format, then bytes that a walk which took the first two
// bytes as they are would read as a frame header and a scan: such a file
// would be rewritten if the start of image went unchecked.
const std::string kSegmentsAfter("\xFF\xC0\x00\x03\x05\xFF\xDA\x00\x03\x07\x11\x22", 12);

struct NotJpeg {
  const char* name;
  std::string bytes;
};

const NotJpeg kNotJpegs[] = {
    {"Png", std::string("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16) + kSegmentsAfter},
    {"Gif", "GIF89a\x01\x00\x01\x00" + kSegmentsAfter},
    {"WebP", "RIFF\x24\x00\x00\x00WEBPVP8 " + kSegmentsAfter},
    {"Pdf", "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n" + kSegmentsAfter},
    {"TiffLittleEndian", std::string("II*\x00\x08\x00\x00\x00", 8) + kSegmentsAfter},
    {"TiffBigEndian", std::string("MM\x00*\x00\x00\x00\x08", 8) + kSegmentsAfter},
    {"Jpeg2000", std::string("\x00\x00\x00\x0CjP  \r\n\x87\n", 12) + kSegmentsAfter},
    {"Jpeg2000Codestream", "\xFF\x4F\xFF\x51" + kSegmentsAfter},
    {"Text", "not a picture\n" + kSegmentsAfter},
    {"Empty", ""},
    {"OneByte", "\xFF"},
};

class NotJpegFile : public ::testing::TestWithParam<NotJpeg> {
 protected:
  void SetUp() override {
    WriteFile(path, GetParam().bytes);
    WriteFile(dir / "out.jpg", kOld);
  }

  // Each operation refuses the file with the same words, before anything is
  // written: the file, and a destination already there, stay byte for byte.
  void ExpectRefused(const std::function<void(TJPGComment&)>& operation) {
    TJPGComment jpg;
    jpg.FileName = path;
    jpg.Comment = "new";
    try {
      operation(jpg);
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Not a JPEG file");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "refused as: " << e.what();
    }
    EXPECT_EQ(jpg.Comment, "new");
    EXPECT_TRUE(ReadFile(path) == GetParam().bytes);
    EXPECT_EQ(ReadFile(dir / "out.jpg"), kOld);
    EXPECT_EQ(EntriesIn(dir.Path()), 2u) << "something was left beside them";
  }

  TempDir dir;
  const std::string path = dir / "picture.jpg";
};

TEST_P(NotJpegFile, ReadComment) {
  ExpectRefused([](TJPGComment& jpg) { jpg.ReadComment(); });
}

TEST_P(NotJpegFile, WriteComment) {
  ExpectRefused([](TJPGComment& jpg) { jpg.WriteComment(); });
}

TEST_P(NotJpegFile, WriteCommentToExistingDestination) {
  ExpectRefused([&](TJPGComment& jpg) { jpg.WriteCommentTo(dir / "out.jpg"); });
}

TEST_P(NotJpegFile, WriteCommentToNewDestination) {
  ExpectRefused([&](TJPGComment& jpg) { jpg.WriteCommentTo(dir / "new.jpg"); });
}

TEST_P(NotJpegFile, WriteCommentBeside) {
  ExpectRefused([](TJPGComment& jpg) { jpg.WriteCommentBeside().value().Commit(); });
}

INSTANTIATE_TEST_SUITE_P(Formats, NotJpegFile, ::testing::ValuesIn(kNotJpegs),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Another program's change between the read and the rename ------------

// What another program does to the picture while its new content is written
// beside it.
struct Change {
  const char* name;
  std::function<void(const TempDir&, const std::string& path)> change;
};

void WriteInPlace(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

const Change kChanges[] = {
    {"Append",
     [](const TempDir&, const std::string& path) {
       std::ofstream(path, std::ios::binary | std::ios::app) << "more";
     }},
    {"WriteInPlaceOfTheSameSize",
     [](const TempDir&, const std::string& path) { WriteInPlace(path, kNew); }},
    // An editor may put the old time back; the change time moves all the same.
    {"WriteInPlaceKeepingTheModificationTime",
     [](const TempDir&, const std::string& path) {
       struct stat before {};
       ASSERT_EQ(::stat(path.c_str(), &before), 0);
       WriteInPlace(path, kNew);
       const timespec times[] = {before.st_atim, before.st_mtim};
       ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
     }},
    {"RenamedOver",  // as another embed, exiftool or an editor saves
     [](const TempDir& dir, const std::string& path) {
       WriteFile(dir / "saved", kNew);
       fs::rename(dir / "saved", path);
     }},
    {"ModeChanged",
     [](const TempDir&, const std::string& path) { fs::permissions(path, fs::perms(0600)); }},
    {"Removed", [](const TempDir&, const std::string& path) { fs::remove(path); }},
};

class ChangedMeanwhile : public ::testing::TestWithParam<Change> {
 protected:
  // The change must fall on a later tick of the file system's clock than the
  // file's making, as it does in use: an embed takes longer than a tick.
  void SetUp() override {
    WriteFile(path, kOld);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::string Snapshot() const { return fs::exists(path) ? ReadFile(path) : "(none)"; }

  TempDir dir;
  const std::string path = dir / "photo.jpg";
};

// The window's embed is the new content written beside, then committed.
TEST_P(ChangedMeanwhile, CommitIsRefusedAndTheChangeStays) {
  TJPGComment jpg;
  jpg.FileName = path;
  jpg.Comment = "mine";
  std::optional<TReplacement> replacement(jpg.WriteCommentBeside());
  GetParam().change(dir, path);
  const std::string changed = Snapshot();
  const Ownership ownership = OwnershipOf(path);
  try {
    replacement->Commit();
    ADD_FAILURE() << "the change was lost";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Changed by another program while the comment was being written; left as it "
                 "was");
  }
  replacement.reset();
  EXPECT_EQ(Snapshot(), changed);
  if (fs::exists(path)) {
    EXPECT_EQ(OwnershipOf(path), ownership);
  }
  EXPECT_EQ(EntriesIn(dir.Path()), fs::exists(path) ? 1u : 0u) << "the new file was left";
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedMeanwhile, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a change the same steps put the new content in place.
TEST(Unchanged, CommitReplaces) {
  TempDir dir;
  WriteFile(dir / "photo.jpg", kOld);
  TJPGComment jpg;
  jpg.FileName = dir / "photo.jpg";
  jpg.Comment = "new";
  std::optional<TReplacement> replacement = jpg.WriteCommentBeside();
  ASSERT_TRUE(replacement);
  replacement->Commit();
  EXPECT_EQ(ReadFile(dir / "photo.jpg"), kNew);
}

// A copy onto a destination that another program makes meanwhile does not
// take its place.
TEST(NewDestination, MadeByAnotherProgramMeanwhileStays) {
  TempDir dir;
  WriteFile(dir / "in.jpg", kOld);
  TReplacement replacement = TReplacement::Create(dir / "out.jpg");
  WriteFile(dir / "out.jpg", "theirs");
  EXPECT_THROW(replacement.Commit(), std::runtime_error);
  EXPECT_EQ(ReadFile(dir / "out.jpg"), "theirs");
}

// ---- Copies onto an existing destination ------------------------------

TEST(Destination, FailedCopyLeavesAnExistingDestinationAsItWas) {
  TempDir dir;
  WriteFile(dir / "out.jpg", kOld);
  WriteFile(dir / "noframe.jpg", std::string("\xFF\xD8\xFF\xDA\x00\x03\x07\x11", 8));
  WriteFile(dir / "cut.jpg", std::string("\xFF\xD8\xFF", 3));
  fs::create_directory(dir / "folder.jpg");
  for (const char* source : {"noframe.jpg", "cut.jpg", "folder.jpg", "missing.jpg"}) {
    SCOPED_TRACE(source);
    TJPGComment jpg;
    jpg.FileName = dir / source;
    jpg.Comment = "new";
    EXPECT_ANY_THROW(jpg.WriteCommentTo(dir / "out.jpg"));
    EXPECT_EQ(ReadFile(dir / "out.jpg"), kOld);
  }
  EXPECT_EQ(EntriesIn(dir.Path()), 4u);
}

TEST(Destination, NewDestinationIsMadeWithTheUsualMode) {
  TempDir dir;
  WriteFile(dir / "in.jpg", kOld);
  const mode_t previous = ::umask(022);
  TJPGComment jpg;
  jpg.FileName = dir / "in.jpg";
  jpg.Comment = "new";
  jpg.WriteCommentTo(dir / "out.jpg");
  ::umask(previous);
  EXPECT_EQ(ReadFile(dir / "out.jpg"), kNew);
  EXPECT_EQ(OwnershipOf(dir / "out.jpg").mode, 0644u);
  EXPECT_EQ(EntriesIn(dir.Path()), 2u);
}

// ---- Inode flags, free space, on the file systems the kernel has -------------------------------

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

// A small file system of a kind, mounted for a test by root: tmpfs, or XFS
// or btrfs on a sparse image through a loop device.
class ScratchFileSystem {
 public:
  ScratchFileSystem(const std::string& kind, const std::string& size) {
    if (::geteuid() != 0) {
      why_ = "only root may mount a file system";
      return;
    }
    if (kind == "tmpfs") {
      mounted_ = ::mount("tmpfs", root_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    } else {
      const std::string image = images_ / "image";
      mounted_ = Succeeds("truncate -s " + size + " " + image + " && mkfs." + kind + " -q " +
                          image + " && mount -o loop " + image + " " + root_);
    }
    if (!mounted_) why_ = "cannot make and mount " + kind + " here";
  }
  ~ScratchFileSystem() {
    if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
  }
  const std::string& Root() const { return root_; }
  const std::string& WhyNot() const { return why_; }
  bool Mounted() const { return mounted_; }

 private:
  TempDir mountPoint_, images_;
  const std::string root_ = mountPoint_.Path();
  bool mounted_ = false;
  std::string why_;
};

struct FlagsCase {
  const char* kind;
  const char* size;
  int flags;           // set on the picture, where the file system has them
  bool beforeContent;  // can only be set on an empty file
};

class FlagsKept : public ::testing::TestWithParam<FlagsCase> {};

// chattr +d (no dump, which backup tools read), +A and, on btrfs, +C (no copy
// on write, which that file system takes only on an empty file) stay with
// the picture through an embed.
TEST_P(FlagsKept, ThroughAnEmbed) {
  const FlagsCase& c = GetParam();
  ScratchFileSystem disk(c.kind, c.size);
  if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
  const std::string path = disk.Root() + "/photo.jpg";
  WriteFile(path, c.beforeContent ? "" : kOld);
  if (!AddInodeFlags(path, c.flags)) GTEST_SKIP() << c.kind << " does not take these flags";
  if (c.beforeContent) std::ofstream(path, std::ios::binary | std::ios::app) << kOld;
  TJPGComment jpg;
  jpg.FileName = path;
  jpg.Comment = "new";
  jpg.WriteComment();
  EXPECT_EQ(ReadFile(path), kNew);
  EXPECT_EQ(InodeFlagsOf(path) & c.flags, c.flags);
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, FlagsKept,
    ::testing::Values(FlagsCase{"tmpfs", "4m", FS_NODUMP_FL | FS_NOATIME_FL, false},
                      FlagsCase{"xfs", "320m", FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL, false},
                      FlagsCase{"btrfs", "128m", FS_NODUMP_FL | FS_NOATIME_FL | FS_NOCOW_FL, true}),
    [](const auto& info) { return std::string(info.param.kind); });

// Where the disk has no room for the copy, with a margin, nothing is written:
// a file whose header claims gigabytes of holes cannot fill the disk.
TEST(Space, CopyThatWouldNotFitIsRefusedBeforeAnythingIsWritten) {
  ScratchFileSystem disk("tmpfs", "4m");
  if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
  const std::string path = disk.Root() + "/huge.jpg";
  WriteFile(path, kOld);
  fs::resize_file(path, off_t{20} << 20);  // holes, which a copy would write out
  const std::string before = ReadFile(path);
  TJPGComment jpg;
  jpg.FileName = path;
  jpg.Comment = "new";
  try {
    jpg.WriteComment();
    ADD_FAILURE() << "the copy was made";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.ErrorCode, 101);
    EXPECT_STREQ(e.what(), "Not enough space: the new copy needs 22 MB, 4 MB are free");
  }
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(EntriesIn(disk.Root()), 1u);
}

// ---- The types of the mounted file systems ---------------------------------------------------

// Each line's device and type, with optional fields before the "-" or none;
// a line that cannot be read is passed over.
TEST(MountTypes, ReadFromEachLineOfTheTable) {
  std::istringstream table(
      "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
      "61 22 0:52 / /media/card rw,nosuid shared:33 master:7 - fuse.fusefat /dev/loop0 rw\n"
      "70 22 0:45 / /tmp/a\\040b rw - tmpfs tmpfs rw,size=20480k\n"
      "garbled\n"
      "80 22 259:3 / /mnt rw shared:2\n"
      "81 22 259:x / /mnt rw - xfs /dev/nvme0n1p3 rw\n"
      "90 22 8:2 /photos /bound rw - ext4 /dev/sda2 rw\n");
  const std::map<dev_t, std::string> expected = {
      {makedev(8, 2), "ext4"}, {makedev(0, 52), "fuse.fusefat"}, {makedev(0, 45), "tmpfs"}};
  EXPECT_EQ(ReadMountTypes(table), expected);
}

// Through this process's own table.
TEST(MountTypes, OfThisProcess) {
  struct stat proc {};
  ASSERT_EQ(::stat("/proc", &proc), 0);
  TMountTypes types;
  EXPECT_EQ(types.TypeOf(proc.st_dev), "proc");
  EXPECT_EQ(types.TypeOf(makedev(4095, 1048575)), "");
}

// ---- What an earlier run cut off left -----------------------------------------------------------

// A file under a hidden name whose numbers it carries: the new file's (as a
// cut-off run leaves it before its commit) or the original's (after it).
// The other number is 1, which no regular file has.
std::string Numbered(const std::string& dir, const std::string& content, bool asOriginal) {
  const std::string made = dir + "/made";
  WriteFile(made, content);
  struct stat st {};
  ::stat(made.c_str(), &st);
  char name[64];
  std::snprintf(name, sizeof name, ".~tmppig.%llx.%llx.Ab12Cd",
                static_cast<unsigned long long>(asOriginal ? st.st_ino : 1),
                static_cast<unsigned long long>(asOriginal ? 1 : st.st_ino));
  fs::rename(made, dir + "/" + name);
  return name;
}

struct Entry {
  const char* what;
  std::function<std::string(const std::string& dir)> make;  // returns the name made
  bool removed;
};

int heldLock = -1;  // a lock another run holds, as long as the test runs

std::string Plain(const std::string& dir, const std::string& name, const std::string& content) {
  WriteFile(dir + "/" + name, content);
  return name;
}

const Entry kEntries[] = {
    {"a cut new file", [](const std::string& d) { return Numbered(d, kNew.substr(0, 9), false); },
     true},
    {"an old copy", [](const std::string& d) { return Numbered(d, kOld, true); }, true},
    {"a live run's",
     [](const std::string& d) {
       const std::string name = Numbered(d, kNew, false);
       heldLock = ::open((d + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
       ::flock(heldLock, LOCK_EX);
       return name;
     },
     false},
    {"a copy of a leftover",
     [](const std::string& d) {
       const std::string name = Numbered(d, kOld, true);
       const std::string copy = name.substr(0, name.size() - 6) + "Zz99Yy";
       fs::copy_file(d + "/" + name, d + "/" + copy);
       fs::remove(d + "/" + name);
       return copy;
     },
     false},
    {"the user's notes",
     [](const std::string& d) { return Plain(d, ".~tmppig.Notes2", "notes\n"); }, false},
    {"the user's file of that form",
     [](const std::string& d) { return Plain(d, ".~tmppig.1.2.Ab12Cd", kOld); }, false},
    {"an empty one being made",
     [](const std::string& d) { return Plain(d, ".~tmppig.1.Mn78Op", ""); }, false},
    {"a cut new file made under a name, beside its picture",
     [](const std::string& d) {
       struct stat picture {};
       ::stat((d + "/photo.jpg").c_str(), &picture);
       char name[64];
       std::snprintf(name, sizeof name, ".~tmppig.%llx.Cd34Ef",
                     static_cast<unsigned long long>(picture.st_ino));
       return Plain(d, name, kNew.substr(0, 9));
     },
     true},
    {"a cut new copy under a name whose number is gone (a card put back)",
     [](const std::string& d) { return Plain(d, ".~tmppig.1.Kl78Mn", kNew.substr(0, 20)); }, true},
    {"another picture under a name with a number no picture has",
     [](const std::string& d) { return Plain(d, ".~tmppig.1.Gh56Ij", kOther); }, false},
    {"a link",
     [](const std::string& d) {
       fs::create_symlink("photo.jpg", d + "/.~tmppig.1.2.Qr90St");
       return std::string(".~tmppig.1.2.Qr90St");
     },
     false},
    {"a folder",
     [](const std::string& d) {
       fs::create_directory(d + "/.~tmppig.1.2.Uv12Wx");
       return std::string(".~tmppig.1.2.Uv12Wx");
     },
     false},
    {"look-alike 1", [](const std::string& d) { return Plain(d, ".~tmppig.jpg", kOld); }, false},
    {"look-alike 2", [](const std::string& d) { return Plain(d, "~tmppig.jpg", kOld); }, false},
    {"look-alike 3", [](const std::string& d) { return Plain(d, ".~tmppig.Ab12C", kOld); }, false},
};

// An embed removes, from its folder, the regular files under the program's
// hidden names that it can show are its own and that no live run holds, and
// nothing else: not a file of the user's under such a name, nor a copy of a
// leftover.
TEST(Leftovers, EmbedRemovesOnlyWhatItShowsIsItsOwn) {
  TempDir dir;
  WriteFile(dir / "photo.jpg", kOld);
  std::vector<std::string> names;
  for (const Entry& entry : kEntries) names.push_back(entry.make(dir.Path()));
  TJPGComment jpg;
  jpg.FileName = dir / "photo.jpg";
  jpg.Comment = "new";
  jpg.WriteComment();
  ::close(heldLock);
  EXPECT_EQ(ReadFile(dir / "photo.jpg"), kNew);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / names[i])), !kEntries[i].removed)
        << kEntries[i].what;
  }
  EXPECT_EQ(ReadFile(dir / ".~tmppig.Notes2"), "notes\n");
  EXPECT_EQ(EntriesIn(dir.Path()), 1 + std::count_if(std::begin(kEntries), std::end(kEntries),
                                                     [](const Entry& e) { return !e.removed; }));
}

// What the name of a picture held at the moment a run cut off exchanged it
// for its new file (a save of another program's, made just before) stays
// under the hidden name that carries that new file's number. The next
// cleaning brings it back in sight beside the picture, unless a live run
// still holds the picture's new file; a look only tells of it.
TEST(Leftovers, AnotherProgramsSaveSwappedOutComesBackBesideThePicture) {
  for (const char* how : {"cleaned", "looked at", "held by a live run"}) {
    SCOPED_TRACE(how);
    TempDir dir;
    WriteFile(dir / "photo.jpg", kNew);
    struct stat cut {};
    ASSERT_EQ(::stat((dir / "photo.jpg").c_str(), &cut), 0);
    char hidden[64];
    std::snprintf(hidden, sizeof hidden, ".~tmppig.1.%llx.Ab12Cd",
                  static_cast<unsigned long long>(cut.st_ino));
    WriteFile(dir / hidden, kOther);
    const bool live = std::string(how) == "held by a live run";
    const bool look = std::string(how) == "looked at";
    const int held = ::open((dir / "photo.jpg").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    if (live) {
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
    const PosixFile folder(::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const TLeftovers leftovers = RemoveLeftovers(folder, look);
    ::close(held);
    EXPECT_TRUE(leftovers.removed.empty());
    EXPECT_EQ(ReadFile(dir / "photo.jpg"), kNew);
    if (live || look) {
      EXPECT_EQ(ReadFile(dir / hidden), kOther);
      EXPECT_FALSE(fs::exists(dir / "photo (kept 1).jpg"));
    } else {
      EXPECT_FALSE(fs::exists(dir / hidden));
      EXPECT_EQ(ReadFile(dir / "photo (kept 1).jpg"), kOther);
    }
    if (live) {
      EXPECT_TRUE(leftovers.broughtBack.empty());
    } else {
      ASSERT_EQ(leftovers.broughtBack.size(), 1u);
      EXPECT_EQ(leftovers.broughtBack[0].hidden, hidden);
      EXPECT_EQ(leftovers.broughtBack[0].picture, "photo.jpg");
      EXPECT_EQ(leftovers.broughtBack[0].kept, look ? "" : "photo (kept 1).jpg");
    }
  }
}

// The number a hidden name carries is that of the run's new file only as
// long as that file lives: once it is gone (the picture saved over once
// more), the file system gives the number to a file made after. Such a file
// is no picture the save was swapped out of, and the save is not taken out
// of its name beside it, nor is a look told that it would be.
TEST(Leftovers, FileMadeSinceUnderTheNumberOfTheNewFileIsNotItsPicture) {
  for (const bool look : {false, true}) {
    SCOPED_TRACE(look ? "looked at" : "cleaned");
    // Other programs making files meanwhile may take the number first: the
    // folder is made again until the number comes back to it.
    std::optional<TempDir> dir;
    std::string hidden, numbered;
    for (int attempt = 0; attempt < 50 && numbered.empty(); ++attempt) {
      dir.emplace();
      WriteFile(*dir / "photo.jpg", kNew);
      struct stat cut {};
      ASSERT_EQ(::stat((*dir / "photo.jpg").c_str(), &cut), 0);
      char name[64];
      std::snprintf(name, sizeof name, ".~tmppig.1.%llx.Ab12Cd",
                    static_cast<unsigned long long>(cut.st_ino));
      hidden = name;
      WriteFile(*dir / hidden, kOther);
      struct stat swapped {};
      ASSERT_EQ(::stat((*dir / hidden).c_str(), &swapped), 0);
      // Files are made from the next tick of the clock the file system reads.
      timespec now{};
      do {
        ASSERT_EQ(::clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
      } while (now.tv_sec < swapped.st_ctim.tv_sec ||
               (now.tv_sec == swapped.st_ctim.tv_sec && now.tv_nsec <= swapped.st_ctim.tv_nsec));
      fs::remove(*dir / "photo.jpg");
      for (int i = 0; i < 4 && numbered.empty(); ++i) {
        const std::string made = "holiday" + std::to_string(i) + ".jpg";
        WriteFile(*dir / made, kOld);
        struct stat st {};
        ASSERT_EQ(::stat((*dir / made).c_str(), &st), 0);
        if (st.st_ino == cut.st_ino) numbered = made;
      }
    }
    if (numbered.empty()) GTEST_SKIP() << "this file system gives no number twice";
    const PosixFile folder(::open(dir->Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const TLeftovers leftovers = RemoveLeftovers(folder, look);
    EXPECT_TRUE(leftovers.broughtBack.empty()) << numbered << " was taken for its picture";
    EXPECT_EQ(ReadFile(*dir / hidden), kOther);
    EXPECT_EQ(ReadFile(*dir / numbered), kOld);
    EXPECT_FALSE(fs::exists(*dir / fs::path(numbered).stem().concat(" (kept 1).jpg")));
  }
}

std::string Repeated(const std::string& text, int times) {
  std::string repeated;
  for (int i = 0; i < times; ++i) repeated += text;
  return repeated;
}

// The save comes back in sight beside a picture of any name the file system
// takes: a kept name that would be longer than a name may be is cut in its
// stem, between characters, and keeps the extension.
TEST(Leftovers, SaveSwappedOutBesideAPictureOfTheLongestNameComesBackInSight) {
  const struct {
    const char* what;
    std::string picture;
  } cases[] = {
      {"255 bytes", std::string(251, 'a') + ".jpg"},
      {"251 bytes of two-byte characters", "b" + Repeated("\xC3\xA9", 123) + ".jpg"},  // é
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir / c.picture, kNew);
    struct stat cut {};
    ASSERT_EQ(::stat((dir / c.picture).c_str(), &cut), 0);
    char hidden[64];
    std::snprintf(hidden, sizeof hidden, ".~tmppig.1.%llx.Ab12Cd",
                  static_cast<unsigned long long>(cut.st_ino));
    WriteFile(dir / hidden, kOther);
    const PosixFile folder(::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const TLeftovers leftovers = RemoveLeftovers(folder);
    EXPECT_FALSE(fs::exists(dir / hidden)) << "the save is still under the hidden name";
    EXPECT_EQ(leftovers.kept, std::vector<std::string>());
    ASSERT_EQ(leftovers.broughtBack.size(), 1u);
    const std::string kept = leftovers.broughtBack[0].kept;
    ASSERT_FALSE(kept.empty());
    EXPECT_LE(kept.size(), 255u);
    EXPECT_EQ(kept.substr(0, 10), c.picture.substr(0, 10));
    EXPECT_EQ(kept.substr(kept.size() - 13), " (kept 1).jpg");
    EXPECT_EQ(ReadFile(dir / kept), kOther);
    EXPECT_EQ(ReadFile(dir / c.picture), kNew);
    // Cut between characters: no byte of a character is left without the others.
    const std::size_t stem = kept.size() - 13;
    EXPECT_NE(static_cast<unsigned char>(kept[stem - 1]) & 0xC0, 0xC0) << kept;
  }
}

// An embed that has nothing to write, the picture holding its comment
// already, still takes from its folder what a run cut off left there: the
// old copy of a picture, with the comment the user removed.
TEST(Leftovers, EmbedThatChangesNothingRemovesThemToo) {
  TempDir dir;
  WriteFile(dir / "photo.jpg", kNew);
  const std::string old = Numbered(dir.Path(), kOld, true);
  TJPGComment jpg;
  jpg.FileName = dir / "photo.jpg";
  jpg.Comment = "new";
  jpg.WriteComment();
  EXPECT_EQ(ReadFile(dir / "photo.jpg"), kNew);
  EXPECT_FALSE(fs::exists(dir / old));
}

// A file a replacement of this process keeps under a hidden name is its own,
// whatever its lock: no cleaning of another replacement removes it.
TEST(Leftovers, ReplacementsOfOneProcessLeaveEachOthersNamesAlone) {
  TempDir dir;
  WriteFile(dir / "a.jpg", kOld);
  WriteFile(dir / "b.jpg", kOld);
  TJPGComment jpg;
  jpg.Comment = "new";
  jpg.FileName = dir / "a.jpg";
  std::optional<TReplacement> first = jpg.WriteCommentBeside();
  jpg.FileName = dir / "b.jpg";
  std::optional<TReplacement> second = jpg.WriteCommentBeside();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->RemoveLeftovers().removed, std::vector<std::string>());
  for (TReplacement* replacement : {&*first, &*second}) {
    replacement->Sync();
    replacement->Commit();
  }
  EXPECT_EQ(ReadFile(dir / "a.jpg"), kNew);
  EXPECT_EQ(ReadFile(dir / "b.jpg"), kNew);
}

// A copy in the making: the picture's bytes from the first on, its comments
// aside, cut anywhere past the start of image.
TEST(HiddenNames, CopyInTheMakingIsThePicturesBytesCommentsAside) {
  const struct {
    const char* what;
    std::string copy;
    bool isCopy;
  } cases[] = {
      {"the picture itself", kOld, true},
      {"with another comment, whole", kNew, true},
      {"with another comment, cut in the data", kNew.substr(0, kNew.size() - 2), true},
      {"cut inside its comment, before the rest", kNew.substr(0, 6), false},
      {"cut past its comment", kNew.substr(0, 12), true},
      {"without a comment", kHeader + kData, true},
      {"the start of image alone", kOld.substr(0, 2), false},
      {"another picture", kOther, false},
      {"other data after the same header", kHeader + std::string("\x12\xFF\xD9", 3), false},
      {"no JPEG", "notes\n", false},
      {"longer than the picture", kOld + "more", false},
  };
  TempDir dir;
  WriteFile(dir / "photo.jpg", kOld);
  const PosixFile picture(dir / "photo.jpg", O_RDONLY);
  for (const auto& c : cases) {
    WriteFile(dir / "copy", c.copy);
    const PosixFile copy(dir / "copy", O_RDONLY);
    EXPECT_EQ(IsCopyInTheMaking(copy, picture), c.isCopy) << c.what;
  }
}

TEST(HiddenNames, MadeNamesHaveTheFormTheCleaningLooksFor) {
  for (const ino_t original : {ino_t{0}, ino_t{1}, ino_t{0xabcdef0123456789}}) {
    EXPECT_TRUE(IsHiddenName(MakeHiddenName(original, 77))) << MakeHiddenName(original, 77);
    EXPECT_TRUE(IsHiddenName(MakeProvisionalName(original))) << MakeProvisionalName(original);
  }
  for (const char* name :
       {".~tmppig.Ab12Cd", ".~tmppig.01.2.Ab12Cd", ".~tmppig.1.2.Ab12C", ".~tmppig.1.G.Ab12Cd",
        ".~tmppig..2.Ab12Cd", ".~tmppig.1.2.Ab12Cd.jpg"}) {
    EXPECT_FALSE(IsHiddenName(name)) << name;
  }
}

}  // namespace
