#include "tavorin/byte_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "death_test.h"

namespace tavorin {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A fresh directory per test, removed afterwards.
class ByteFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavorin-byte-file-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// Death tests rerun the test body in a child, so their directory has a fixed
// name that the expected messages can spell.
class ByteFileDeathTest : public ByteFileTest {
 protected:
  void SetUp() override {
    dir_ = fs::path("/tmp") / ("tavorin-byte-file-death-" + std::to_string(::getuid()));
    fs::remove_all(dir_);
    fs::create_directory(dir_);
  }
};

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

  std::vector<std::string> got = ReceiveFilesFromDir(inbox.string());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{""s, big, "first\x00"s}));

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(inbox)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"fifo", "link", "sub", "zero"}));
  EXPECT_EQ(ReadBytesFromFile(Path("outside")), "not in the inbox");
  EXPECT_EQ(ReadBytesFromFile((inbox / "sub" / "nested").string()), "nested");
  EXPECT_TRUE(ReceiveFilesFromDir(inbox.string()).empty());
}

TEST_F(ByteFileTest, ReceiveFromMissingDirectoryThrows) {
  EXPECT_THROW(ReceiveFilesFromDir(Path("missing")), fs::filesystem_error);
}

}  // namespace
}  // namespace tavorin
