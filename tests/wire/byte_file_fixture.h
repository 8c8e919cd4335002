// Fixtures of the byte-file tests: a fresh directory per test, plain file
// helpers, and messages that name themselves so that a truncated, mixed or
// repeated one is recognised.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tavorin::byte_file_testing {

namespace fs = std::filesystem;

// A fresh directory per test under `base`, removed afterwards.
class ByteFileTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeDirectory("/tmp"); }
  void MakeDirectory(const std::string& base) {
    std::string pattern = base + "/tavorin-byte-file-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// Tests of thousands of files run in memory where the system has a tmpfs: on
// a disk, the journal that every sync of the tests beside them waits on
// paces their renames to a few hundred a second.
class ByteFileInMemoryTest : public ByteFileTest {
 protected:
  void SetUp() override { MakeDirectory(fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp"); }
};

// Death tests rerun the test body in a child process, which must use the
// parent's directory (the expected messages spell it): the parent passes its
// name down in the environment and the child starts it afresh.
class ByteFileDeathTest : public ByteFileTest {
 protected:
  static constexpr char kDirVariable[] = "TAVORIN_BYTE_FILE_DEATH_DIR";
  void SetUp() override {
    if (const char* inherited = std::getenv(kDirVariable)) {
      dir_ = inherited;
      fs::remove_all(dir_);
      fs::create_directory(dir_);
      return;
    }
    ByteFileTest::SetUp();
    ::setenv(kDirVariable, dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(kDirVariable);
    ByteFileTest::TearDown();
  }
};

// Names in `dir`, sorted.
inline std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Place writes a fixture file plainly: no temporary, no sync.
inline void Place(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// MakeSparse makes a sparse file of `size` bytes: it costs no disk and no
// time to make.
inline void MakeSparse(const std::string& path, unsigned long long size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// BindSocket makes a socket entry at `path` and returns its descriptor.
inline int BindSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << path;
  return fd;
}

// A message names itself ("<name>#<version>#") and fills up to a length fixed
// by both.
inline std::string Message(const std::string& name, int version) {
  std::string m = name + '#' + std::to_string(version) + '#';
  m.resize(m.size() + (std::hash<std::string>{}(m) % 512), static_cast<char>('a' + version % 26));
  return m;
}

// NameOf returns the name of a whole message, or "" for anything else.
inline std::string NameOf(const std::string& m) {
  const std::size_t a = m.find('#'), b = a == std::string::npos ? a : m.find('#', a + 1);
  if (b == std::string::npos || b == a + 1 || b - a > 10) return "";
  const std::string version = m.substr(a + 1, b - a - 1);
  if (!std::all_of(version.begin(), version.end(), [](char c) { return c >= '0' && c <= '9'; })) return "";
  return m == Message(m.substr(0, a), std::stoi(version)) ? m.substr(0, a) : "";
}

// Id is prefix followed by i: the names of the race tests.
inline std::string Id(const char* prefix, int i) {
  std::string id(prefix);
  id += std::to_string(i);
  return id;
}

// Ledger counts, per message, how many times receivers returned it.
class Ledger {
 public:
  void Add(const std::vector<std::string>& got) {
    for (const std::string& m : got) {
      ASSERT_NE(NameOf(m), "") << "not a whole message: " << m.substr(0, 40);
      ++count_[m];
    }
  }
  int Count(const std::string& m) const {
    const auto it = count_.find(m);
    return it == count_.end() ? 0 : it->second;
  }
  int MaxCount() const {
    int most = 0;
    for (const auto& [m, n] : count_) most = std::max(most, n);
    return most;
  }

 private:
  std::map<std::string, int> count_;
};

}  // namespace tavorin::byte_file_testing
