#include "tavorin/byte_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "death_test.h"
#include "wire/byte_file_fixture.h"

namespace tavorin {
namespace {

using namespace byte_file_testing;
using namespace std::string_literals;

TEST_F(ByteFileTest, WritesAndReadsBackEveryByte) {
  const std::string cases[] = {""s, "\x00\x01\xff\x80 message \x00"s, std::string(200000, '\xfe')};
  for (const std::string& bytes : cases) {
    WriteBytesToFile(Path("m"), "stale contents that must disappear");
    WriteBytesToFile(Path("m"), bytes);
    EXPECT_EQ(fs::file_size(Path("m")), bytes.size());
    EXPECT_EQ(ReadBytesFromFile(Path("m")), bytes);
  }
}

TEST_F(ByteFileDeathTest, OpenReadAndSymlinkFailures) {
  const std::string missing = Path("no-such-dir/m");
  EXPECT_FAIL(WriteBytesToFile(missing, "x"), "WriteBytesToFile: cannot open " + missing);
  EXPECT_FAIL(ReadBytesFromFile(missing), "ReadBytesFromFile: cannot open " + missing);
  EXPECT_FAIL(ReadBytesFromFile(dir_.string()), "ReadBytesFromFile: read failed for " + dir_.string());

  // A symlink planted at the target is not followed: the file it names survives.
  WriteBytesToFile(Path("victim"), "keep");
  fs::create_symlink(Path("victim"), Path("planted"));
  EXPECT_FAIL(WriteBytesToFile(Path("planted"), "clobber"), "WriteBytesToFile: cannot open " + Path("planted"));
  EXPECT_EQ(ReadBytesFromFile(Path("victim")), "keep");
}

TEST_F(ByteFileTest, ReceiveTakesRegularFilesOnlyAndLeavesTheRest) {
  EXPECT_TRUE(ReceiveFilesFromDir(dir_.string()).empty());

  const fs::path inbox = dir_ / "inbox";
  fs::create_directory(inbox);
  const std::string big(3 * 1024 * 1024 + 1, '\x07');
  WriteBytesToFile((inbox / "a").string(), "first\x00"s);
  WriteBytesToFile((inbox / "b").string(), ""s);
  WriteBytesToFile((inbox / "big").string(), big);
  WriteBytesToFile(Path("outside"), "not in the inbox");
  // Entries that are no message: a FIFO would block a plain read, /dev/zero
  // never ends, and a subdirectory is not a file.
  ASSERT_EQ(::mkfifo((inbox / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", inbox / "zero");
  fs::create_symlink(Path("outside"), inbox / "link");
  fs::create_directory(inbox / "sub");
  WriteBytesToFile((inbox / "sub" / "nested").string(), "nested");
  const int socket = BindSocket((inbox / "socket").string());

  std::vector<std::string> got = ReceiveFilesFromDir(inbox.string());
  ::close(socket);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{""s, big, "first\x00"s}));

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(inbox)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"fifo", "link", "socket", "sub", "zero"}));
  EXPECT_EQ(ReadBytesFromFile(Path("outside")), "not in the inbox");
  EXPECT_EQ(ReadBytesFromFile((inbox / "sub" / "nested").string()), "nested");
  EXPECT_TRUE(ReceiveFilesFromDir(inbox.string()).empty());
}

TEST_F(ByteFileTest, ReceiveFromMissingDirectoryThrows) {
  EXPECT_THROW(ReceiveFilesFromDir(Path("missing")), fs::filesystem_error);
}

// Held holds the lock by which a live process marks its work in progress.
class Held {
 public:
  explicit Held(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
  }
  ~Held() { Release(); }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

TEST_F(ByteFileTest, WritePublishesWholeAndLeavesNoTemporary) {
  WriteBytesToFile(Path("m"), "old");
  // A reader holding the old file keeps reading the old bytes: the new ones
  // arrive as another file, renamed over the name.
  const int old_fd = ::open(Path("m").c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  WriteBytesToFile(Path("m"), "new contents");
  char buffer[16] = {};
  EXPECT_EQ(::read(old_fd, buffer, sizeof(buffer)), 3);
  ::close(old_fd);
  EXPECT_EQ(ReadBytesFromFile(Path("m")), "new contents");
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"m"}));

  // A temporary name whose lock is held is somebody's write in progress:
  // receivers leave it.
  const std::string in_progress = std::string(kTemporaryFilePrefix) + "123-0-0";
  Place(Path(in_progress), "half");
  const Held writer(Path(in_progress));
  EXPECT_EQ(ReceiveFilesFromDir(dir_.string()), (std::vector<std::string>{"new contents"}));
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{in_progress}));
}

// What killed receivers and writers leave: files taken but not removed, and
// temporary files nobody holds. The next receive returns the caller's taken
// files first, then the rest, and removes dead writers' temporaries. It
// leaves what a live process holds, what a receive that could not lock left,
// rejected files, other names of the library's forms, another user's taken
// file in a directory that is not the caller's, and the directories an older
// build claimed into.
TEST_F(ByteFileTest, ReceiveFinishesWhatDeadProcessesLeft) {
  const std::string taken = ".tavorin-taken-1-0-0-0", unlocked = ".tavorin-unlocked-1-0-0-0";
  const std::string rejected = kRejectedFilePrefix + "1-0-0-0"s, other = ".tavorin-other";
  const std::string claim = ".tavorin-claim-1-0-0", foreign = ".tavorin-taken-2-0-0-0";
  Place(Path(taken), "taken");
  Place(Path("m"), "m");
  for (const std::string& name : {unlocked, rejected, other, foreign}) Place(Path(name), name);
  fs::create_directory(Path(claim));
  Place(Path(claim + "/c"), "claimed by an older build");
  // Another user's, in a directory of another user's: only root can give a
  // file away.
  if (::chown(Path(foreign).c_str(), 65534, 65534) != 0 || ::chown(dir_.c_str(), 65534, 65534) != 0) {
    fs::remove(Path(foreign));
  }
  const bool given_away = fs::exists(Path(foreign));
  const std::string dead_tmp = kTemporaryFilePrefix + "1-0-0"s, live_tmp = kTemporaryFilePrefix + "2-0-0"s;
  Place(Path(dead_tmp), "half");
  Place(Path(live_tmp), "half");
  Held writer(Path(live_tmp));

  EXPECT_EQ(ReceiveFilesFromDir(dir_.string()), (std::vector<std::string>{"taken", "m"}));
  std::vector<std::string> left = {claim, other, rejected, live_tmp, unlocked};
  if (given_away) left.push_back(foreign);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(Names(dir_), left);

  writer.Release();
  EXPECT_TRUE(ReceiveFilesFromDir(dir_.string()).empty());
  left.erase(std::find(left.begin(), left.end(), live_tmp));
  EXPECT_EQ(Names(dir_), left);
}

TEST_F(ByteFileDeathTest, FailedWriteLeavesNoTemporary) {
  fs::create_directory(dir_ / "taken");
  EXPECT_FAIL(WriteBytesToFile(Path("taken"), "x"), "WriteBytesToFile: cannot open " + Path("taken"));
  EXPECT_FAIL(WriteBytesToFile(Path("m/"), "x"), "WriteBytesToFile: cannot open " + Path("m/"));
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"taken"}));
}

// Nothing that is not a regular file of message size is read, and nothing blocks.
TEST_F(ByteFileDeathTest, ReadRefusesWhatCannotBeAMessage) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  WriteBytesToFile(Path("file"), "x");
  fs::create_symlink(Path("file"), Path("link"));
  MakeSparse(Path("huge"), kMaxMessageFileBytes + 1);
  const struct {
    const char* name;
    std::string path;
    std::string message;
  } cases[] = {
      {"symlink", Path("link"), "ReadBytesFromFile: cannot open " + Path("link")},
      {"fifo_without_writer", Path("fifo"), "ReadBytesFromFile: read failed for " + Path("fifo")},
      {"endless_device", "/dev/zero", "ReadBytesFromFile: read failed for /dev/zero"},
      {"one_byte_too_large", Path("huge"), "ReadBytesFromFile: too large for a message: " + Path("huge")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FAIL(ReadBytesFromFile(c.path), c.message);
  }
}

// A bad entry is set aside under a fresh rejected name, and what the call
// took stays taken: the call fails naming the entry, the next delivers the
// rest, and the entry stays, beside one rejected before.
TEST_F(ByteFileDeathTest, ReceiveSetsATooLargeEntryAsideAndDeliversTheRest) {
  for (const char* name : {"a", "b", "c", "d"}) WriteBytesToFile(Path(name), name);
  MakeSparse(Path("huge"), kMaxMessageFileBytes + 1);
  const std::string before = kRejectedFilePrefix + "1-0-0-0"s;
  Place(Path(before), "rejected before");
  EXPECT_FAIL(ReceiveFilesFromDir(dir_.string()), "ReadBytesFromFile: too large for a message: " + Path("huge"));
  std::vector<std::string> got = ReceiveFilesFromDir(dir_.string());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d"}));
  const std::vector<std::string> names = Names(dir_);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], before);
  EXPECT_TRUE(names[1].starts_with(kRejectedFilePrefix)) << names[1];
  EXPECT_EQ(ReadBytesFromFile(Path(before)), "rejected before");
  EXPECT_EQ(fs::file_size(Path(names[1])), kMaxMessageFileBytes + 1);
}

// An unreadable file: the rename succeeds (the directory is writable) but the
// open does not. Root reads everything, so the receiving child gives up root.
TEST_F(ByteFileDeathTest, ReceiveSetsAnUnreadableFileAside) {
  for (const char* name : {"a", "b", "c"}) WriteBytesToFile(Path(name), name);
  fs::permissions(Path("b"), fs::perms::none);
  fs::permissions(dir_, fs::perms::all);
  auto receive_unprivileged = [&] {
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) return;
    ReceiveFilesFromDir(dir_.string());
  };
  EXPECT_FAIL(receive_unprivileged(), "ReadBytesFromFile: cannot open " + Path("b"));
  std::vector<std::string> got = ReceiveFilesFromDir(dir_.string());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "c"}));
  const std::vector<std::string> left = Names(dir_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(kRejectedFilePrefix)) << left[0];
  EXPECT_EQ(fs::file_size(Path(left[0])), 1u);
}

// ImmutableFile holds the immutable flag on a file while it lives.
class ImmutableFile {
 public:
  explicit ImmutableFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags_) == 0) {
      const int immutable = flags_ | FS_IMMUTABLE_FL;
      set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &immutable) == 0;
    }
  }
  ~ImmutableFile() {
    if (set_) ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool set() const { return set_; }

 private:
  int fd_;
  int flags_ = 0;
  bool set_ = false;
};

TEST_F(ByteFileTest, ReceiveSkipsAnImmutableFileAndReturnsTheRest) {
  for (const char* name : {"a", "b", "c"}) WriteBytesToFile(Path(name), name);
  const ImmutableFile immutable(Path("b"));
  if (!immutable.set()) GTEST_SKIP() << "this file system or user cannot make a file immutable";
  std::vector<std::string> got = ReceiveFilesFromDir(dir_.string());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"b"}));
}

// Two receivers drain a directory of thousands of files while a writer adds
// new ones and keeps renaming new versions over a few names.
TEST_F(ByteFileInMemoryTest, ThreadedReceiversAndWriterLoseNothingAndShareNothing) {
  constexpr int kPrefilled = 3000, kAdded = 1000, kRewritten = 16, kVersions = 40;
  for (int i = 0; i < kPrefilled; ++i) WriteBytesToFile(Path(Id("p", i)), Message(Id("p", i), 0));

  std::atomic<bool> writing{true};
  Ledger ledgers[2];
  auto receive = [&](Ledger& ledger) {
    while (writing.load()) ledger.Add(ReceiveFilesFromDir(dir_.string()));
    ledger.Add(ReceiveFilesFromDir(dir_.string()));
  };
  std::thread first(receive, std::ref(ledgers[0]));
  std::thread second(receive, std::ref(ledgers[1]));
  for (int i = 0; i < kAdded; ++i) {
    WriteBytesToFile(Path(Id("n", i)), Message(Id("n", i), 0));
    const std::string r = Id("r", i % kRewritten);
    if (i / kRewritten < kVersions) WriteBytesToFile(Path(r), Message(r, i / kRewritten));
  }
  writing.store(false);
  first.join();
  second.join();

  Ledger all;
  all.Add(ReceiveFilesFromDir(dir_.string()));  // whatever both missed at the very end
  auto returned = [&](const std::string& m) { return ledgers[0].Count(m) + ledgers[1].Count(m) + all.Count(m); };
  EXPECT_LE(std::max(ledgers[0].MaxCount(), ledgers[1].MaxCount()), 1);
  for (int i = 0; i < kPrefilled; ++i) EXPECT_EQ(returned(Message(Id("p", i), 0)), 1) << "p" << i;
  for (int i = 0; i < kAdded; ++i) EXPECT_EQ(returned(Message(Id("n", i), 0)), 1) << "n" << i;
  for (int r = 0; r < kRewritten; ++r) {
    const std::string name = Id("r", r);
    // Earlier versions may have been replaced unread by the writer itself.
    for (int v = 0; v + 1 < kVersions; ++v) EXPECT_LE(returned(Message(name, v)), 1) << name << " version " << v;
    EXPECT_EQ(returned(Message(name, kVersions - 1)), 1) << name << " last version";
  }
  EXPECT_TRUE(Names(dir_).empty());
}

// A receiver polling while large messages are written sees each whole or not at all.
TEST_F(ByteFileTest, ThreadedReceiverNeverSeesAPartOfALargeMessage) {
  constexpr int kMessages = 3;
  const std::size_t kSize = std::size_t{8} << 20;
  auto large = [&](int i) { return std::string(kSize, static_cast<char>('A' + i)); };
  std::atomic<bool> writing{true};
  std::vector<std::string> got;
  std::thread receiver([&] {
    while (writing.load()) {
      for (std::string& m : ReceiveFilesFromDir(dir_.string())) got.push_back(std::move(m));
    }
  });
  for (int i = 0; i < kMessages; ++i) WriteBytesToFile(Path(Id("large", i)), large(i));
  writing.store(false);
  receiver.join();
  for (std::string& m : ReceiveFilesFromDir(dir_.string())) got.push_back(std::move(m));
  ASSERT_EQ(got.size(), kMessages);
  std::sort(got.begin(), got.end());
  for (int i = 0; i < kMessages; ++i) EXPECT_TRUE(got[i] == large(i)) << "message " << i << " has " << got[i].size() << " bytes";
}

}  // namespace
}  // namespace tavorin
