// What crashes, failed syncs and full disks leave behind: real processes
// killed at random points, and the file-system calls of writers and receivers
// watched and failed through definitions of them in this executable, which the
// library's calls reach before the C library's.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "death_test.h"
#include "tavorin/byte_file.h"
#include "wire/byte_file_fixture.h"

namespace {

// What the interposed calls do besides calling the C library: record the
// syncs, links, renames and removals, or fail some of them.
struct Interposed {
  bool trace = false;
  std::vector<std::string> calls;
  std::vector<ino_t> synced;   // the inode of each sync, in order
  std::vector<ino_t> removed;  // the inode of each entry unlinkat was asked to remove
  int fail_data_sync = 0;     // errno for fdatasync, or 0
  int fail_dir_sync = 0;      // errno for fsync of a directory, or 0
  bool no_unnamed = false;    // O_TMPFILE refused, as where a file system lacks it
  bool no_link = false;       // linkat refused
  bool no_noreplace = false;  // renameat2 fails with EINVAL, as where RENAME_NOREPLACE is missing
  ino_t fail_unlink_in = 0;   // unlinkat of a file in the directory of this inode fails with EPERM
  // unlinkat of these names in a claim directory fails with claimed_unlink_error;
  // ENOENT comes after the file is removed, as from an unlink retried over NFS,
  // and so does any error if claimed_unlink_removes (a soft mount that timed out
  // after the work, a FUSE daemon that fails after it).
  std::set<std::string> claimed_unlink_fails;
  int claimed_unlink_error = 0;
  bool claimed_unlink_removes = false;
  // unlinkat of a file anywhere fails with EIO, removing nothing, once in this
  // many calls, at random.
  int unlink_fails_one_in = 0;
  std::minstd_rand random;
  int announce_fd = -1;  // each unlinkat of a file in a claim directory is reported here first
  int fail_flock = 0;    // errno for flock, or 0
};
Interposed interposed;

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

void RecordSync(const char* call, int fd) {
  struct stat st;
  if (!interposed.trace || ::fstat(fd, &st) != 0) return;
  interposed.calls.push_back(std::string(call) + (S_ISDIR(st.st_mode) ? " directory" : " file"));
  interposed.synced.push_back(st.st_ino);
}

// Renames into temporary names are told apart from the one that publishes,
// and claim directories go by what they are.
std::string Shown(const char* name) {
  const std::string base = std::filesystem::path(name).filename().string();
  if (base.starts_with(tavorin::kTemporaryFilePrefix)) return "temporary";
  return base.starts_with(".tavorin-claim-") ? "claim" : base;
}

// InClaimDirectory tells a receiver's claim directory from the inbox by name.
bool InClaimDirectory(int dir) {
  char path[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(dir)).c_str(), path, sizeof(path) - 1);
  if (n < 0) return false;
  path[n] = '\0';
  return Shown(path) == "claim";
}

}  // namespace

extern "C" int fdatasync(int fd) {
  static const auto next = Next<int (*)(int)>("fdatasync");
  RecordSync("fdatasync", fd);
  if (interposed.fail_data_sync != 0) {
    errno = interposed.fail_data_sync;
    return -1;
  }
  return next(fd);
}

extern "C" int fsync(int fd) {
  static const auto next = Next<int (*)(int)>("fsync");
  RecordSync("fsync", fd);
  struct stat st;
  if (interposed.fail_dir_sync != 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = interposed.fail_dir_sync;
    return -1;
  }
  return next(fd);
}

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static const auto next = Next<int (*)(int, const char*, int, const char*, int)>("linkat");
  if (interposed.trace) interposed.calls.push_back("linkat to " + Shown(to) + (interposed.no_link ? " refused" : ""));
  if (interposed.no_link) {
    errno = EPERM;
    return -1;
  }
  return next(from_dir, from, to_dir, to, flags);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static const auto next = Next<int (*)(int, const char*, int, const char*)>("renameat");
  if (interposed.trace) interposed.calls.push_back("renameat " + Shown(from) + " to " + Shown(to));
  return next(from_dir, from, to_dir, to);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static const auto next = Next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  if (interposed.trace) interposed.calls.push_back("renameat2 " + Shown(from) + " to " + Shown(to));
  if (interposed.no_noreplace) {
    errno = EINVAL;
    return -1;
  }
  return next(from_dir, from, to_dir, to, flags);
}

extern "C" int unlinkat(int dir, const char* name, int flags) {
  static const auto next = Next<int (*)(int, const char*, int)>("unlinkat");
  struct stat st;
  if (interposed.announce_fd >= 0 && flags == 0 && InClaimDirectory(dir)) {
    const std::string line = "removing " + std::string(name) + '\n';
    if (::write(interposed.announce_fd, line.data(), line.size()) < 0) ::abort();
  }
  if (interposed.unlink_fails_one_in != 0 && flags == 0 && interposed.random() % interposed.unlink_fails_one_in == 0) {
    errno = EIO;
    return -1;
  }
  if (interposed.trace) {
    interposed.calls.push_back("unlinkat " + Shown(name) + ((flags & AT_REMOVEDIR) != 0 ? " directory" : ""));
    interposed.removed.push_back(::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_ino : 0);
  }
  if (interposed.fail_unlink_in != 0 && flags == 0 && ::fstat(dir, &st) == 0 && st.st_ino == interposed.fail_unlink_in) {
    errno = EPERM;
    return -1;
  }
  if (interposed.claimed_unlink_error != 0 && flags == 0 && interposed.claimed_unlink_fails.count(name) != 0 &&
      InClaimDirectory(dir)) {
    if (interposed.claimed_unlink_error == ENOENT || interposed.claimed_unlink_removes) next(dir, name, flags);
    errno = interposed.claimed_unlink_error;
    return -1;
  }
  return next(dir, name, flags);
}

extern "C" int flock(int fd, int operation) {
  static const auto next = Next<int (*)(int, int)>("flock");
  if (interposed.fail_flock != 0) {
    errno = interposed.fail_flock;
    return -1;
  }
  return next(fd, operation);
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
  static const auto next = Next<int (*)(int, const char*, int, ...)>("openat");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if ((flags & O_TMPFILE) == O_TMPFILE && interposed.no_unnamed) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return next(dir, path, flags, mode);
}

namespace tavorin {
namespace {

using namespace byte_file_testing;
using namespace std::string_literals;
using std::chrono::microseconds;

class ByteFileCrashTest : public ByteFileTest {};
class ByteFileCrashInMemoryTest : public ByteFileInMemoryTest {};
class ByteFileCrashDeathTest : public ByteFileDeathTest {};

ino_t Inode(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The writer's calls, unnamed first and with its fallbacks: the data are
// synced before the rename that publishes them, and the directory after it.
TEST_F(ByteFileCrashTest, SyncsTheDataBeforeTheRenameAndTheDirectoryAfter) {
  const struct {
    const char* name;
    bool no_unnamed, no_link;
    std::vector<std::string> calls;
  } cases[] = {
      {"unnamed", false, false,
       {"fdatasync file", "linkat to temporary", "renameat temporary to m", "fsync directory"}},
      {"named", true, false, {"fdatasync file", "renameat temporary to m", "fsync directory"}},
      // Refused by descriptor and through /proc: written again under a name.
      {"unnamed_not_linkable", false, true,
       {"fdatasync file", "linkat to temporary refused", "linkat to temporary refused", "fdatasync file",
        "renameat temporary to m", "fsync directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    interposed = Interposed{};
    interposed.trace = true;
    interposed.no_unnamed = c.no_unnamed;
    interposed.no_link = c.no_link;
    WriteBytesToFile(Path("m"), "message "s + c.name);
    const Interposed seen = std::exchange(interposed, Interposed{});
    EXPECT_EQ(seen.calls, c.calls);
    // The file synced last is the one published, and the directory is its own.
    ASSERT_GE(seen.synced.size(), 2u);
    EXPECT_EQ(seen.synced.end()[-2], Inode(Path("m")));
    EXPECT_EQ(seen.synced.back(), Inode(dir_));
    EXPECT_EQ(ReadBytesFromFile(Path("m")), "message "s + c.name);
    EXPECT_EQ(Names(dir_), (std::vector<std::string>{"m"}));
  }
}

// A write whose syncs fail, or that meets the file-size limit, ends with the
// write failure; the old file stays, unless the failure came after the rename,
// which leaves the new one whole. One killed by the limit leaves at most a
// temporary that the next receive removes.
TEST_F(ByteFileCrashDeathTest, FailedAndKilledWritesPublishNothing) {
  const std::string failed = "WriteBytesToFile: write failed for " + Path("m");
  const std::string fresh(1 << 20, 'x');
  auto limit_size = [](bool ignore_signal) {
    const rlimit core{0, 0}, size{64 << 10, 64 << 10};
    ::setrlimit(RLIMIT_CORE, &core);
    ::setrlimit(RLIMIT_FSIZE, &size);
    if (ignore_signal) ::signal(SIGXFSZ, SIG_IGN);
  };
  const struct {
    const char* name;
    std::function<void()> fault;
    bool killed, old_stays;
  } cases[] = {
      {"data_sync_fails", [] { interposed.fail_data_sync = EIO; }, false, true},
      {"directory_sync_fails", [] { interposed.fail_dir_sync = EIO; }, false, false},
      {"file_size_limit", [&] { limit_size(true); }, false, true},
      {"file_size_limit_signal", [&] { limit_size(false); }, true, true},
  };
  for (bool named : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (named ? " named" : " unnamed"));
      Place(Path("m"), "old");
      auto write = [&] {
        interposed.no_unnamed = named;
        c.fault();
        WriteBytesToFile(Path("m"), fresh);
      };
      const std::vector<std::string> left = {c.old_stays ? "old"s : fresh};
      if (c.killed) {
        EXPECT_EXIT(write(), ::testing::KilledBySignal(SIGXFSZ), "");
        for (const std::string& name : Names(dir_)) {
          EXPECT_TRUE(name == "m" || (named && name.starts_with(kTemporaryFilePrefix))) << name;
        }
      } else {
        EXPECT_FAIL(write(), failed);
        EXPECT_EQ(Names(dir_), (std::vector<std::string>{"m"}));
      }
      // Compared whole but not printed: the new file is a mebibyte.
      EXPECT_TRUE(ReceiveFilesFromDir(dir_.string()) == left);
      EXPECT_TRUE(Names(dir_).empty());
    }
  }
}

// A directory sync that fails after the rename must not empty the name: over
// an existing file it holds the old file or the new one whole, and with
// nothing there before the new one whole or nothing; no temporary is left.
TEST_F(ByteFileCrashDeathTest, AFailedDirectorySyncLeavesAWholeFileUnderTheName) {
  const struct {
    const char* name;
    bool old_before, named;
  } cases[] = {
      {"over_old_unnamed", true, false},
      {"over_old_named", true, true},
      {"first_unnamed", false, false},
      {"first_named", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.old_before) Place(Path("m"), "old");
    EXPECT_FAIL(
        {
          interposed.no_unnamed = c.named;
          interposed.fail_dir_sync = EIO;
          WriteBytesToFile(Path("m"), "new");
        },
        "WriteBytesToFile: write failed for " + Path("m"));
    const std::vector<std::string> names = Names(dir_);
    if (c.old_before) {
      ASSERT_EQ(names, (std::vector<std::string>{"m"}));
    } else {
      ASSERT_TRUE(names.empty() || names == std::vector<std::string>{"m"}) << names.size() << " names";
    }
    const std::vector<std::string> got = ReceiveFilesFromDir(dir_.string());
    ASSERT_EQ(got.size(), names.size());
    if (!got.empty()) {
      EXPECT_TRUE(got[0] == "new" || (c.old_before && got[0] == "old")) << got[0];
    }
    EXPECT_TRUE(Names(dir_).empty());
  }
}

// Where RENAME_NOREPLACE is refused, a receive that ends at a file it must
// set aside leaves what it had claimed in its claim directory, with one name
// each, and the next call delivers those once, from there, with the rest.
TEST_F(ByteFileCrashDeathTest, WithoutNoReplaceAFailedReceiveLeavesTheRestForTheNext) {
  for (const char* name : {"a", "b", "c", "d"}) Place(Path(name), name);
  MakeSparse(Path("huge"), kMaxMessageFileBytes + 1);
  EXPECT_FAIL(
      {
        interposed.no_noreplace = true;
        ReceiveFilesFromDir(dir_.string());
      },
      "ReadBytesFromFile: too large for a message: " + Path("huge"));
  const std::string rejected = kRejectedFilePrefix + "huge"s;
  interposed.no_noreplace = true;
  std::vector<std::string> got = ReceiveFilesFromDir(dir_.string());
  EXPECT_TRUE(ReceiveFilesFromDir(dir_.string()).empty());
  interposed = Interposed{};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{rejected}));
  EXPECT_EQ(fs::file_size(Path(rejected)), kMaxMessageFileBytes + 1);
}

// A receive removes what it returns, then syncs each claim directory it
// removed from and the inbox, once each however many files, and returns: no
// sync may be left for after the return, and a call that removed nothing
// syncs nothing. A failing sync loses no message.
TEST_F(ByteFileCrashTest, ReceiveSyncsItsRemovalsBeforeItReturns) {
  const std::string dead_claim = ".tavorin-claim-1-0-0", live_temporary = kTemporaryFilePrefix + "2-0-0"s;
  int held = -1;
  auto messages = [&] {
    for (const char* name : {"a", "b", "c"}) Place(Path(name), name);
  };
  const struct {
    const char* name;
    std::function<void()> fill;
    std::vector<std::string> first;  // the calls before the messages are taken
    std::vector<std::string> returned, left;
    int fail_dir_sync;
    std::vector<std::string> adopted = {};  // returned from a dead claim, where they lie
  } cases[] = {
      {"nothing_there", [] {}, {}, {}, {}, 0},
      // Listed but not removable: a live writer's temporary.
      {"only_a_live_temporary",
       [&] {
         Place(Path(live_temporary), "half");
         held = ::open(Path(live_temporary).c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
       },
       {},
       {},
       {live_temporary},
       0},
      {"three_messages", messages, {}, {"a", "b", "c"}, {}, 0},
      // What a dead receiver had claimed is returned with the rest, removed
      // and synced where it lies.
      {"a_dead_claim",
       [&] {
         messages();
         fs::create_directory(Path(dead_claim));
         Place(Path(dead_claim + "/d"), "d");
       },
       {},
       {"a", "b", "c", "d"},
       {},
       0,
       {"d"}},
      {"failing_syncs", messages, {}, {"a", "b", "c"}, {}, EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    c.fill();
    interposed = Interposed{};
    interposed.trace = true;
    interposed.fail_dir_sync = c.fail_dir_sync;
    const std::vector<std::string> got = ReceiveFilesFromDir(dir_.string());
    const Interposed seen = std::exchange(interposed, Interposed{});
    if (held >= 0) ::close(std::exchange(held, -1));

    std::vector<std::string> calls = c.first, taken;
    for (const std::string& m : got) {
      if (std::count(c.adopted.begin(), c.adopted.end(), m) == 0) taken.push_back(m);
    }
    for (const std::string& m : taken) calls.push_back("renameat " + m + " to " + m);
    for (const std::string& m : c.adopted) calls.push_back("unlinkat " + m);
    if (!c.adopted.empty()) calls.insert(calls.end(), {"fsync directory", "unlinkat claim directory"});
    for (const std::string& m : taken) calls.push_back("unlinkat " + m);
    if (!taken.empty()) calls.insert(calls.end(), {"fsync directory", "unlinkat claim directory"});
    if (!got.empty()) calls.push_back("fsync directory");
    EXPECT_EQ(seen.calls, calls);
    std::vector<std::string> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, c.returned);
    EXPECT_EQ(Names(dir_), c.left);
    // The claim directory is synced before it goes, the inbox after.
    if (!got.empty()) {
      ASSERT_EQ(seen.synced.size(), c.adopted.empty() ? 2u : 3u);
      EXPECT_EQ(seen.synced.end()[-2], seen.removed.back());
      EXPECT_EQ(seen.synced.back(), Inode(dir_));
    }
  }
}

// Where RENAME_NOREPLACE is missing, a file would move by a link and an
// unlink. A dead claim's file whose removal fails stays under its one old
// name, where the next receive finds it: it is delivered once, not from the
// inbox now and from the claim again later.
TEST_F(ByteFileCrashTest, AMoveWhoseUnlinkFailsLeavesOneName) {
  const fs::path dead_claim = dir_ / ".tavorin-claim-1-0-0";
  fs::create_directory(dead_claim);
  Place((dead_claim / "m").string(), "m");
  interposed.no_noreplace = true;
  interposed.fail_unlink_in = Inode(dead_claim);
  const std::vector<std::string> first = ReceiveFilesFromDir(dir_.string());
  interposed = Interposed{};
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{dead_claim.filename().string()}));
  EXPECT_EQ(Names(dead_claim), (std::vector<std::string>{"m"}));
  EXPECT_EQ(fs::hard_link_count(dead_claim / "m"), 1u);

  EXPECT_EQ(ReceiveFilesFromDir(dir_.string()), (std::vector<std::string>{"m"}));
  EXPECT_TRUE(Names(dir_).empty());
}

// A file whose removal fails is not returned: it stays claimed, a call while
// the removal still fails does not return it either, and once the removal
// works a call returns it, so each message comes back once and none is lost.
// An unlink that reports ENOENT has found the file gone, which is a removal,
// and so is one that reports another error after it removed the file.
TEST_F(ByteFileCrashTest, AFileWhoseRemovalFailsIsReturnedOnceByALaterCall) {
  const std::vector<std::string> all = {"a", "b", "c", "d", "e"};
  const struct {
    const char* name;
    int error;  // of the unlinks of b and d in claim directories
    std::vector<std::string> first, later;  // returned while they fail, and once they work
    bool removes = false;                   // the failing unlinks remove the file first
  } cases[] = {
      {"eperm", EPERM, {"a", "c", "e"}, {"b", "d"}},
      {"erofs", EROFS, {"a", "c", "e"}, {"b", "d"}},
      {"removed_but_enoent", ENOENT, all, {}},
      {"removed_but_eio", EIO, all, {}, true},
      {"removed_but_ebusy", EBUSY, all, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    for (const std::string& name : all) Place(Path(name), name);
    std::vector<std::string> in_order;  // the first call's, in directory order
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (std::count(c.first.begin(), c.first.end(), name) != 0) in_order.push_back(name);
    }
    // Each call syncs the claim directory and the inbox if it removed anything.
    auto receive = [&](std::size_t syncs) {
      interposed.synced.clear();
      std::vector<std::string> got = ReceiveFilesFromDir(dir_.string());
      EXPECT_EQ(interposed.synced.size(), syncs);
      return got;
    };
    // What is still claimed, in claim directories and nowhere else.
    auto claimed = [&] {
      std::vector<std::string> names;
      for (const std::string& name : Names(dir_)) {
        EXPECT_TRUE(name.starts_with(".tavorin-claim-")) << name;
        for (const std::string& entry : Names(dir_ / name)) names.push_back(entry);
      }
      return names;
    };
    interposed = Interposed{};
    interposed.trace = true;
    interposed.claimed_unlink_fails = {"b", "d"};
    interposed.claimed_unlink_error = c.error;
    interposed.claimed_unlink_removes = c.removes;
    EXPECT_EQ(receive(2), in_order);
    EXPECT_EQ(claimed(), c.later);
    EXPECT_TRUE(receive(0).empty());
    EXPECT_EQ(claimed(), c.later);

    interposed.claimed_unlink_error = 0;
    std::vector<std::string> later = receive(c.later.empty() ? 0 : 2);
    std::sort(later.begin(), later.end());
    EXPECT_EQ(later, c.later);
    EXPECT_TRUE(Names(dir_).empty());
    interposed = Interposed{};
  }
}

// Report writes one line to the parent of a forked process.
void Report(int fd, const std::string& line) {
  const std::string whole = line + '\n';
  for (std::size_t done = 0; done < whole.size();) {
    const ssize_t put = ::write(fd, whole.data() + done, whole.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return;
    done += static_cast<std::size_t>(put);
  }
}

// A piece of work for a process of its own, and when to kill it.
struct Doomed {
  std::function<void(int report_fd)> work;
  microseconds delay;
};

// RunKilled runs each piece of work in a forked process and kills it with
// SIGKILL at its delay, unless it has ended by then. It returns the lines
// each process reported; a line cut by the kill is dropped.
std::vector<std::vector<std::string>> RunKilled(const std::vector<Doomed>& doomed) {
  struct Child {
    pid_t pid;
    int fd;
    std::chrono::steady_clock::time_point kill_at;
    bool killed;
    std::string got;
  };
  std::vector<Child> children;
  const auto start = std::chrono::steady_clock::now();
  for (const Doomed& d : doomed) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      d.work(pipe_fds[1]);
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    children.push_back({pid, pipe_fds[0], start + d.delay, false, ""});
  }
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    auto next = now + std::chrono::hours(1);
    std::vector<pollfd> open;
    for (Child& child : children) {
      if (!child.killed && child.kill_at <= now) {
        ::kill(child.pid, SIGKILL);  // not reaped yet, so the pid is still this child's
        child.killed = true;
      }
      if (!child.killed) next = std::min(next, child.kill_at);
      if (child.fd >= 0) open.push_back({child.fd, POLLIN, 0});
    }
    if (open.empty()) break;
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now);
    const timespec timeout{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
    if (::ppoll(open.data(), open.size(), &timeout, nullptr) <= 0) continue;
    for (Child& child : children) {
      const auto polled = std::find_if(open.begin(), open.end(), [&](const pollfd& p) { return p.fd == child.fd; });
      if (child.fd < 0 || polled == open.end() || polled->revents == 0) continue;
      char buffer[1 << 16];
      const ssize_t got = ::read(child.fd, buffer, sizeof(buffer));
      if (got > 0) {
        child.got.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(child.fd);
        child.fd = -1;
      }
    }
  }
  std::vector<std::vector<std::string>> lines;
  for (Child& child : children) {
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 0) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
        << "status " << status;
    std::vector<std::string>& mine = lines.emplace_back();
    for (std::size_t at = 0, end; (end = child.got.find('\n', at)) != std::string::npos; at = end + 1) {
      mine.push_back(child.got.substr(at, end - at));
    }
  }
  return lines;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// PlaceLinked places `count` messages named prefix + i in `inbox`, each with
// a second link in a fresh `links`, whose link count shows whether a receiver
// removed it, and returns their names.
std::vector<std::string> PlaceLinked(const fs::path& inbox, const fs::path& links, const std::string& prefix,
                                     int count) {
  fs::remove_all(links);
  fs::create_directory(links);
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    const std::string name = Id(prefix.c_str(), i);
    Place((inbox / name).string(), Message(name, 0));
    fs::create_hard_link(inbox / name, links / name);
    names.push_back(name);
  }
  return names;
}

// Receivers killed at random points while they drain thousands of files.
// Every file has a second link outside the inbox, whose link count shows
// whether a receiver removed it. After each round one more receive takes
// every file still there (in the inbox or a dead receiver's claim) and leaves
// the inbox empty; no message is returned twice, and a message that nobody
// returned was removed by a killed receiver, which had read it.
TEST_F(ByteFileCrashInMemoryTest, KilledReceiversStrandNothingAndReturnNothingTwice) {
  constexpr int kRounds = 8, kFiles = 2000, kReceivers = 2;
  const fs::path inbox = dir_ / "inbox", links = dir_ / "links";
  fs::create_directory(inbox);
  auto fill = [&](const std::string& prefix) { return PlaceLinked(inbox, links, prefix, kFiles); };
  auto receive = [&](int report_fd) {
    for (;;) {
      const std::vector<std::string> got = ReceiveFilesFromDir(inbox.string());
      for (const std::string& m : got) Report(report_fd, NameOf(m).empty() ? "torn" : NameOf(m));
      if (got.empty()) return;
    }
  };
  // Kills land within about the time one receive of a round takes here.
  fill("calibration-");
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(ReceiveFilesFromDir(inbox.string()).size(), static_cast<std::size_t>(kFiles));
  const double span = 1.5 * Seconds(t0);

  std::mt19937 random(27);
  std::uniform_real_distribution<double> when(0, span * 1e6);
  std::map<std::string, int> returned;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<std::string> names = fill(Id("r", round) + "-");
    std::vector<Doomed> doomed;
    for (int r = 0; r < kReceivers; ++r) doomed.push_back({receive, microseconds(static_cast<long>(when(random)))});
    for (const auto& lines : RunKilled(doomed)) {
      for (const std::string& name : lines) ++returned[name];
    }
    std::set<std::string> left;
    for (const std::string& name : names) {
      if (fs::hard_link_count(links / name) == 2) left.insert(name);
    }
    std::set<std::string> last;
    for (const std::string& m : ReceiveFilesFromDir(inbox.string())) {
      ++returned[NameOf(m)];
      last.insert(NameOf(m));
    }
    EXPECT_EQ(last, left);
    EXPECT_TRUE(Names(inbox).empty());
  }
  EXPECT_EQ(returned.count("torn"), 0u);
  EXPECT_EQ(returned.count(""), 0u);
  for (const auto& [name, count] : returned) EXPECT_EQ(count, 1) << name;
}

// ReceiveUntilEmpty receives from `inbox` until three calls in a row return
// nothing once `written` exists (if given), and reports every message returned.
void ReceiveUntilEmpty(const fs::path& inbox, int report_fd, const fs::path& written = {}) {
  for (int empty = 0; empty < 3;) {
    const bool writing = !written.empty() && !fs::exists(written);
    const std::vector<std::string> got = ReceiveFilesFromDir(inbox.string());
    for (const std::string& m : got) Report(report_fd, m);
    empty = got.empty() && !writing ? empty + 1 : 0;
  }
}

// Where RENAME_NOREPLACE is refused and removals fail at random, in claim
// directories and in the inbox alike, two receivers drain the inbox call after
// call while one of them is killed at a random point; then a receive whose
// removals work takes what is left. No message comes twice, and one that
// nobody returned was being removed by the killed receiver, which had read it.
TEST_F(ByteFileCrashInMemoryTest, WithoutNoReplaceFailedRemovalsAndKillsDeliverEachMessageOnce) {
  constexpr int kRounds = 12, kFiles = 200, kReceivers = 2;
  const fs::path inbox = dir_ / "inbox", links = dir_ / "links";
  fs::create_directory(inbox);
  auto fill = [&](const std::string& prefix) { return PlaceLinked(inbox, links, prefix, kFiles); };
  auto receive = [&](unsigned seed) {
    return [&inbox, seed](int report_fd) {
      interposed.no_noreplace = true;
      interposed.unlink_fails_one_in = 3;
      interposed.random.seed(seed);
      interposed.announce_fd = report_fd;
      ReceiveUntilEmpty(inbox, report_fd);
    };
  };
  auto drain = [&] {
    interposed.no_noreplace = true;
    std::vector<std::string> got = ReceiveFilesFromDir(inbox.string());
    interposed = Interposed{};
    return got;
  };
  // Kills land within the time both receivers take here.
  fill("calibration-");
  const auto t0 = std::chrono::steady_clock::now();
  RunKilled({{receive(1), std::chrono::hours(1)}, {receive(2), std::chrono::hours(1)}});
  const double span = Seconds(t0);
  drain();

  std::mt19937 random(27);
  std::uniform_real_distribution<double> when(0, span * 1e6);
  Ledger ledger;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<std::string> names = fill(Id("r", round) + "-");
    const int victim = round % kReceivers;
    std::vector<Doomed> doomed;
    for (int r = 0; r < kReceivers; ++r) {
      doomed.push_back({receive(static_cast<unsigned>(kReceivers * round + r + 3)),
                        r == victim ? microseconds(static_cast<long>(when(random))) : std::chrono::hours(1)});
    }
    const std::vector<std::vector<std::string>> lines = RunKilled(doomed);
    std::set<std::string> removing;  // what the victim had set out to remove
    for (int r = 0; r < kReceivers; ++r) {
      for (const std::string& line : lines[r]) {
        if (!line.starts_with("removing ")) {
          ledger.Add({line});
        } else if (r == victim) {
          removing.insert(line.substr(9));
        }
      }
    }
    ledger.Add(drain());
    EXPECT_TRUE(Names(inbox).empty());
    for (const std::string& name : names) {
      const int count = ledger.Count(Message(name, 0));
      EXPECT_LE(count, 1) << name;
      if (count == 0) {
        EXPECT_EQ(removing.count(name), 1u) << name << " lost";
      }
      EXPECT_EQ(fs::hard_link_count(links / name), 1u) << name;
    }
  }
}

// A receiver whose flock fails with ENOLCK (a lock manager out of locks), and
// whose removals fail now and then, beside one whose flock works, while a
// writer adds messages: the second never takes the first's claims for a dead
// receiver's, and what the first holds back goes back to the inbox. Every
// message comes once.
TEST_F(ByteFileCrashInMemoryTest, AReceiverThatCannotLockSharesNothing) {
  constexpr int kRounds = 4, kFiles = 300;
  const fs::path inbox = dir_ / "inbox", written = dir_ / "written";
  fs::create_directory(inbox);
  auto receive = [&](int fail_flock, unsigned seed) {
    return [&, fail_flock, seed](int report_fd) {
      interposed.fail_flock = fail_flock;
      interposed.unlink_fails_one_in = fail_flock != 0 ? 4 : 0;
      interposed.random.seed(seed);
      ReceiveUntilEmpty(inbox, report_fd, written);
    };
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove(written);
    const std::string prefix = Id("l", round) + "-";
    auto write = [&](int) {
      for (int i = 0; i < kFiles; ++i) {
        const std::string name = Id(prefix.c_str(), i);
        WriteBytesToFile((inbox / name).string(), Message(name, 0));
      }
      Place(written.string(), "");
    };
    Ledger ledger;
    const unsigned seed = static_cast<unsigned>(round + 1);
    for (const auto& lines : RunKilled({{write, std::chrono::hours(1)},
                                        {receive(ENOLCK, seed), std::chrono::hours(1)},
                                        {receive(0, seed), std::chrono::hours(1)}})) {
      for (const std::string& m : lines) ledger.Add({m});
    }
    ledger.Add(ReceiveFilesFromDir(inbox.string()));
    EXPECT_TRUE(Names(inbox).empty());
    for (int i = 0; i < kFiles; ++i) EXPECT_EQ(ledger.Count(Message(Id(prefix.c_str(), i), 0)), 1) << i;
  }
}

// Large(name, bytes) is a message of `bytes` bytes that starts with its name.
std::string Large(const std::string& name, std::size_t bytes) {
  std::string m = name + '#';
  m.resize(bytes, static_cast<char>('A' + std::hash<std::string>{}(name) % 26));
  return m;
}

// Writers killed at random points while they write messages of tens of MiB,
// in unnamed files and in named temporaries. The next receive returns every
// message the writer finished, and perhaps the one it was publishing, each
// whole, and leaves nothing behind.
TEST_F(ByteFileCrashTest, KilledWritersLeaveNothingThatStays) {
  constexpr int kRounds = 4, kMessages = 2;
  auto size = [](int i) { return static_cast<std::size_t>(10 + 10 * i) << 20; };
  std::mt19937 random(27);
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    auto write = [&](const std::string& prefix) {
      return [this, prefix, named, size](int report_fd) {
        interposed.no_unnamed = named;
        for (int i = 0; i < kMessages; ++i) {
          const std::string name = Id(prefix.c_str(), i);
          WriteBytesToFile(Path(name), Large(name, size(i)));
          Report(report_fd, name);
        }
      };
    };
    // Kills land within the time a whole writer takes here.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(RunKilled({{write("calibration-"), std::chrono::hours(1)}})[0].size(), kMessages);
    const double span = Seconds(t0);
    ASSERT_EQ(ReceiveFilesFromDir(dir_.string()).size(), kMessages);

    std::uniform_real_distribution<double> when(0, span * 1e6);
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const std::string prefix = Id("w", round) + "-";
      const std::vector<std::string> finished =
          RunKilled({{write(prefix), microseconds(static_cast<long>(when(random)))}})[0];
      std::set<std::string> got;
      for (const std::string& m : ReceiveFilesFromDir(dir_.string())) {
        const std::string name = m.substr(0, m.find('#'));
        const int i = name.starts_with(prefix) ? std::stoi(name.substr(prefix.size())) : -1;
        EXPECT_TRUE(i >= 0 && i < kMessages && m == Large(name, size(i))) << name << ": " << m.size() << " bytes";
        got.insert(name);
      }
      for (const std::string& name : finished) EXPECT_EQ(got.count(name), 1u) << name;
      EXPECT_TRUE(Names(dir_).empty());
    }
  }
}

}  // namespace
}  // namespace tavorin
