// What crashes, power cuts, failed syncs and full disks leave behind: real
// processes killed at every call or at random points, and the file-system
// calls of writers and receivers watched, failed and counted through
// definitions of them in this executable, which the library's calls reach
// before the C library's.
#undef _FORTIFY_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "death_test.h"
#include "tavorin/byte_file.h"
#include "wire/byte_file_fixture.h"

namespace {

// What the interposed calls do besides calling the C library: record the
// syncs, renames and removals, fail some of them, or end the process at one.
struct Interposed {
  bool trace = false;
  std::vector<std::string> calls;
  std::vector<ino_t> synced;  // the inode of each sync, in order
  std::vector<std::string> renamed_to;  // the whole new name of each rename
  int fail_data_sync = 0;     // errno for fdatasync, or 0
  int fail_dir_sync = 0;      // errno for fsync of a directory, or 0
  bool no_unnamed = false;    // O_TMPFILE refused, as where a file system lacks it
  bool no_link = false;       // linkat refused
  bool no_noreplace = false;  // renameat2 fails with EINVAL, as where RENAME_NOREPLACE is missing
  // unlinkat of a file whose inode is in unlink_fails fails with unlink_error;
  // ENOENT comes after the file is removed, as from an unlink retried over NFS,
  // and so does any error if unlink_removes (a soft mount that timed out after
  // the work, a FUSE daemon that fails after it).
  std::set<ino_t> unlink_fails;
  int unlink_error = 0;
  bool unlink_removes = false;
  // unlinkat of a file fails with EIO, removing nothing, once in this many
  // calls, at random.
  int unlink_fails_one_in = 0;
  std::minstd_rand random;
  int announce_fd = -1;  // each unlinkat of a file reports the message it holds here first
  int fail_flock = 0;    // errno for flock, or 0
  int fail_open_taken = 0;       // errno for the first openat of a taken name, or 0
  bool unknown_types = false;    // readdir gives no types, as some file systems do
  int fail_readdir = 0;          // errno for readdir at the first entry, or 0
  int fail_rename = 0;           // errno for renameat, or 0
  std::string vanish;            // an entry of this name goes just before it is looked up
  bool fixed_clock = false;      // clock_gettime gives 0, so unique names are foreseeable
  std::function<void(int from_dir, const char* from)> before_rename;
  std::function<void()> before_flock;
  // The process ends by SIGKILL before or after the kill_at-th call of
  // kill_kind (counted in `seen`), having shut the file system of shutdown_fd
  // down first where that is set, as a power cut would.
  std::string kill_kind;
  int kill_at = 0;
  bool kill_after = false;
  int seen = 0;
  int shutdown_fd = -1;
};
Interposed interposed;

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Die ends the process as a kill or a power cut would: the file system of
// shutdown_fd stops writing without flushing its journal, and then the process
// dies.
void Die() {
  if (interposed.shutdown_fd >= 0) {
    std::uint32_t flags = 2;  // EXT4_GOING_FLAGS_NOLOGFLUSH
    ::ioctl(interposed.shutdown_fd, _IOR('X', 125, std::uint32_t), &flags);  // EXT4_IOC_SHUTDOWN
  }
  ::kill(::getpid(), SIGKILL);
}

// Step runs call(), one call of `kind`, ending the process before or after
// it where it is the one chosen.
template <typename Call>
auto Step(const char* kind, Call call) {
  const bool chosen =
      interposed.kill_at != 0 && interposed.kill_kind == kind && ++interposed.seen == interposed.kill_at;
  if (chosen && !interposed.kill_after) Die();
  auto result = call();
  if (chosen) Die();
  return result;
}

void RecordSync(const char* call, int fd) {
  struct stat st;
  if (!interposed.trace || ::syscall(SYS_fstat, fd, &st) != 0) return;
  interposed.calls.push_back(std::string(call) + (S_ISDIR(st.st_mode) ? " directory" : " file"));
  interposed.synced.push_back(st.st_ino);
}

// Names of the library's forms are shown by their form.
std::string Shown(const char* name) {
  using namespace std::string_literals;
  const std::string base = std::filesystem::path(name).filename().string();
  for (const char* form : {"tmp", "taken", "unlocked", "rejected"}) {
    if (base.starts_with(".tavorin-"s + form + '-')) return form == "tmp"s ? "temporary" : form;
  }
  return base;
}

// Announce reports the name of the message `name` of `dir` holds, by raw
// system calls that no interposed definition counts.
void Announce(int dir, const char* name) {
  char head[128];
  const long fd = ::syscall(SYS_openat, dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const long got = fd >= 0 ? ::syscall(SYS_read, fd, head, sizeof(head)) : 0;
  if (fd >= 0) ::syscall(SYS_close, fd);
  const std::string bytes(head, static_cast<std::size_t>(std::max(got, 0L)));
  const std::string line = "removing " + bytes.substr(0, bytes.find('#')) + '\n';
  if (::write(interposed.announce_fd, line.data(), line.size()) < 0) ::abort();
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* now) {
  static const auto next = Next<int (*)(clockid_t, timespec*)>("clock_gettime");
  if (interposed.fixed_clock && clock == CLOCK_REALTIME) {
    *now = timespec{};
    return 0;
  }
  return next(clock, now);
}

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
  if (interposed.fail_dir_sync != 0 && ::syscall(SYS_fstat, fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = interposed.fail_dir_sync;
    return -1;
  }
  return Step("fsync", [&] { return next(fd); });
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
  if (interposed.trace) {
    interposed.calls.push_back("renameat " + Shown(from) + " to " + Shown(to));
    interposed.renamed_to.push_back(to);
  }
  if (interposed.before_rename) interposed.before_rename(from_dir, from);
  if (interposed.fail_rename != 0) {
    errno = interposed.fail_rename;
    return -1;
  }
  return Step("renameat", [&] { return next(from_dir, from, to_dir, to); });
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static const auto next = Next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  if (interposed.no_noreplace) {
    errno = EINVAL;
    return -1;
  }
  return Step("renameat", [&] { return next(from_dir, from, to_dir, to, flags); });
}

extern "C" int unlinkat(int dir, const char* name, int flags) {
  static const auto next = Next<int (*)(int, const char*, int)>("unlinkat");
  struct stat st;
  const bool file = flags == 0 && ::syscall(SYS_newfstatat, dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (interposed.announce_fd >= 0 && file) Announce(dir, name);
  if (interposed.trace) interposed.calls.push_back("unlinkat " + Shown(name));
  if (interposed.unlink_fails_one_in != 0 && file && interposed.random() % interposed.unlink_fails_one_in == 0) {
    errno = EIO;
    return -1;
  }
  if (interposed.unlink_error != 0 && file && interposed.unlink_fails.count(st.st_ino) != 0) {
    if (interposed.unlink_error == ENOENT || interposed.unlink_removes) next(dir, name, flags);
    errno = interposed.unlink_error;
    return -1;
  }
  return Step("unlinkat", [&] { return next(dir, name, flags); });
}

extern "C" int flock(int fd, int operation) {
  static const auto next = Next<int (*)(int, int)>("flock");
  if (interposed.before_flock) interposed.before_flock();
  if (interposed.fail_flock != 0) {
    errno = interposed.fail_flock;
    return -1;
  }
  return Step("flock", [&] { return next(fd, operation); });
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
  if (interposed.fail_open_taken != 0 && Shown(path) == "taken") {
    errno = std::exchange(interposed.fail_open_taken, 0);
    return -1;
  }
  return Step("openat", [&] { return next(dir, path, flags, mode); });
}

extern "C" DIR* opendir(const char* path) {
  static const auto next = Next<DIR* (*)(const char*)>("opendir");
  return Step("opendir", [&] { return next(path); });
}

extern "C" dirent* readdir(DIR* stream) {
  static const auto next = Next<dirent* (*)(DIR*)>("readdir");
  if (interposed.fail_readdir != 0) {
    errno = interposed.fail_readdir;
    return nullptr;
  }
  dirent* entry = Step("readdir", [&] { return next(stream); });
  if (entry != nullptr && interposed.unknown_types) entry->d_type = DT_UNKNOWN;
  return entry;
}

extern "C" int fstat(int fd, struct stat* st) {
  return Step("fstat", [&] { return static_cast<int>(::syscall(SYS_fstat, fd, st)); });
}

extern "C" int fstatat(int dir, const char* path, struct stat* st, int flags) {
  if (!interposed.vanish.empty() && interposed.vanish == path) ::syscall(SYS_unlinkat, dir, path, 0);
  return Step("fstatat", [&] { return static_cast<int>(::syscall(SYS_newfstatat, dir, path, st, flags)); });
}

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  return Step("read", [&] { return static_cast<ssize_t>(::syscall(SYS_read, fd, buffer, size)); });
}

extern "C" int close(int fd) {
  return Step("close", [&] { return static_cast<int>(::syscall(SYS_close, fd)); });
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

// The names in `dir` of the form `form` ("taken", "unlocked", "rejected").
std::vector<std::string> OfForm(const fs::path& dir, const std::string& form) {
  std::vector<std::string> names;
  for (const std::string& name : Names(dir)) {
    if (Shown(name.c_str()) == form) names.push_back(name);
  }
  return names;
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

// A receive may take a writer's named temporary for a dead writer's and
// remove it before the writer locks it: the writer then writes again under a
// fresh name.
TEST_F(ByteFileCrashTest, AWriterWhoseTemporaryGoesBeforeItsLockWritesAgain) {
  interposed.no_unnamed = true;
  bool removed = false;
  interposed.before_flock = [&] {
    if (std::exchange(removed, true)) return;
    for (const std::string& name : Names(dir_)) fs::remove(Path(name));
  };
  WriteBytesToFile(Path("m"), "m");
  interposed = Interposed{};
  EXPECT_TRUE(removed);
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"m"}));
  EXPECT_EQ(ReadBytesFromFile(Path("m")), "m");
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

// A receive renames each message to a taken name, reads what it took and what
// an earlier receive left taken, removes all of it, syncs the directory once
// however many files, and returns: no sync may be left for after the return,
// and a call that removed nothing syncs nothing. A failing sync loses no
// message.
TEST_F(ByteFileCrashTest, ReceiveSyncsItsRemovalsBeforeItReturns) {
  const std::string left = ".tavorin-taken-1-0-0-0", live_temporary = kTemporaryFilePrefix + "2-0-0"s;
  int held = -1;
  auto messages = [&] {
    for (const char* name : {"a", "b", "c"}) Place(Path(name), name);
  };
  const struct {
    const char* name;
    std::function<void()> fill;
    std::vector<std::string> returned, names_left;
    int fail_dir_sync;
    std::vector<std::string> left = {};  // returned from where an earlier receive left them
  } cases[] = {
      {"nothing_there", [] {}, {}, {}, 0},
      // Listed but not removable: a live writer's temporary.
      {"only_a_live_temporary",
       [&] {
         Place(Path(live_temporary), "half");
         held = ::open(Path(live_temporary).c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
       },
       {},
       {live_temporary},
       0},
      {"three_messages", messages, {"a", "b", "c"}, {}, 0},
      {"a_leftover",
       [&] {
         messages();
         Place(Path(left), "d");
       },
       {"a", "b", "c", "d"},
       {},
       0,
       {"d"}},
      {"failing_syncs", messages, {"a", "b", "c"}, {}, EIO},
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

    std::vector<std::string> calls;
    for (const std::string& m : got) {
      if (std::count(c.left.begin(), c.left.end(), m) == 0) calls.push_back("renameat " + m + " to taken");
    }
    for (std::size_t i = 0; i < got.size(); ++i) calls.push_back("unlinkat taken");
    if (!got.empty()) calls.push_back("fsync directory");
    EXPECT_EQ(seen.calls, calls);
    // What was left comes first.
    if (!c.left.empty()) {
      EXPECT_EQ(got.front(), c.left.front());
    }
    std::vector<std::string> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, c.returned);
    EXPECT_EQ(Names(dir_), c.names_left);
    if (!got.empty()) {
      EXPECT_EQ(seen.synced, std::vector<ino_t>{Inode(dir_)});
    }
  }
}

// A file whose removal fails is not returned: it stays taken, a call while
// the removal still fails does not return it either, and once the removal
// works a call returns it, so each message comes back once and none is lost.
// An unlink that reports ENOENT has found the file gone, which is a removal,
// and so is one that reports another error after it removed the file.
TEST_F(ByteFileCrashTest, AFileWhoseRemovalFailsIsReturnedOnceByALaterCall) {
  const std::vector<std::string> all = {"a", "b", "c", "d", "e"};
  const struct {
    const char* name;
    int error;                              // of the unlinks of b and d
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
    // Each call syncs the directory once if it removed anything.
    auto receive = [&](std::size_t syncs) {
      interposed.synced.clear();
      std::vector<std::string> got = ReceiveFilesFromDir(dir_.string());
      EXPECT_EQ(interposed.synced.size(), syncs);
      return got;
    };
    // What is still taken, by contents, and nothing else.
    auto taken = [&] {
      std::vector<std::string> held;
      for (const std::string& name : Names(dir_)) {
        EXPECT_EQ(Shown(name.c_str()), "taken") << name;
        held.push_back(ReadBytesFromFile(Path(name)));
      }
      std::sort(held.begin(), held.end());
      return held;
    };
    interposed = Interposed{};
    interposed.trace = true;
    interposed.unlink_fails = {Inode(Path("b")), Inode(Path("d"))};
    interposed.unlink_error = c.error;
    interposed.unlink_removes = c.removes;
    EXPECT_EQ(receive(1), in_order);
    EXPECT_EQ(taken(), c.later);
    EXPECT_TRUE(receive(0).empty());
    EXPECT_EQ(taken(), c.later);

    interposed.unlink_error = 0;
    std::vector<std::string> later = receive(c.later.empty() ? 0 : 1);
    std::sort(later.begin(), later.end());
    EXPECT_EQ(later, c.later);
    EXPECT_TRUE(Names(dir_).empty());
    interposed = Interposed{};
  }
}

// A receive that cannot lock the directory (flock failing as with ENOLCK, or
// as on NFS) leaves what a locked receive left taken, and takes messages under
// a form of its own: one whose removal fails stays under that form, and no
// later receive, locked or not, takes it.
TEST_F(ByteFileCrashTest, AReceiveThatCannotLockTakesUnderItsOwnForm) {
  for (int error : {ENOLCK, EOPNOTSUPP, ENOSYS, EBADF}) {
    SCOPED_TRACE(error);
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    Place(Path(".tavorin-taken-1-0-0-0"), "left");
    for (const char* name : {"a", "b"}) Place(Path(name), name);
    interposed.fail_flock = error;
    interposed.unlink_fails = {Inode(Path("b"))};
    interposed.unlink_error = EIO;
    EXPECT_EQ(ReceiveFilesFromDir(dir_.string()), (std::vector<std::string>{"a"}));
    interposed.unlink_error = 0;
    EXPECT_TRUE(ReceiveFilesFromDir(dir_.string()).empty());
    interposed = Interposed{};
    EXPECT_EQ(ReceiveFilesFromDir(dir_.string()), (std::vector<std::string>{"left"}));
    const std::vector<std::string> unlocked = OfForm(dir_, "unlocked");
    EXPECT_EQ(Names(dir_), unlocked);
    ASSERT_EQ(unlocked.size(), 1u);
    EXPECT_EQ(ReadBytesFromFile(Path(unlocked[0])), "b");
  }
}

// A listing that fails, and a directory that refuses every rename (no write
// permission, a read-only file system), raise and take nothing; a rename
// refused for one file (another user's in a sticky directory) leaves it, with
// no error. The next healthy call delivers everything.
TEST_F(ByteFileCrashTest, AReceiveThatCannotListOrTakeRaises) {
  const struct {
    const char* name;
    int readdir_error, rename_error;
    bool raises;
  } cases[] = {
      {"listing fails", EIO, 0, true},
      {"no write permission", 0, EACCES, true},
      {"read-only file system", 0, EROFS, true},
      {"one file refused", 0, EPERM, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"a", "b"}) Place(Path(name), name);
    interposed.fail_readdir = c.readdir_error;
    interposed.fail_rename = c.rename_error;
    if (c.raises) {
      EXPECT_THROW(ReceiveFilesFromDir(dir_.string()), fs::filesystem_error);
    } else {
      EXPECT_TRUE(ReceiveFilesFromDir(dir_.string()).empty());
    }
    interposed = Interposed{};
    EXPECT_EQ(Names(dir_), (std::vector<std::string>{"a", "b"}));
    std::vector<std::string> got = ReceiveFilesFromDir(dir_.string());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  }
}

// A call's fresh names replace nothing an earlier call left, even where the
// clock and the process id repeat: a file held back under the name the next
// call would give first, and a new message, each come once.
TEST_F(ByteFileCrashTest, AFreshNameReplacesNothingLeftBefore) {
  interposed.fixed_clock = true;
  interposed.trace = true;
  Place(Path("m0"), Message("m0", 0));
  ASSERT_EQ(ReceiveFilesFromDir(dir_.string()).size(), 1u);
  ASSERT_EQ(interposed.renamed_to.size(), 1u);
  // Names are <form><pid>-<call counter>-<nanoseconds>-<index>: the clock
  // gives 0 nanoseconds, and the next call counts one more.
  const std::string given = interposed.renamed_to[0];
  const std::string stem = ".tavorin-taken-" + std::to_string(::getpid()) + '-';
  ASSERT_TRUE(given.starts_with(stem)) << given;
  const unsigned long long counter = std::stoull(given.substr(stem.size()));
  ASSERT_EQ(given, stem + std::to_string(counter) + "-0-0");
  Place(Path(stem + std::to_string(counter + 1) + "-0-0"), Message("held", 0));
  Place(Path("m1"), Message("m1", 0));
  interposed.unlink_fails_one_in = 1;
  EXPECT_TRUE(ReceiveFilesFromDir(dir_.string()).empty());
  interposed = Interposed{};
  std::vector<std::string> got = ReceiveFilesFromDir(dir_.string());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{Message("held", 0), Message("m1", 0)}));
  EXPECT_TRUE(Names(dir_).empty());
}

// A taken file that cannot be opened ends the call, naming it. Short of
// descriptors, it stays taken, and the next call delivers it with the rest;
// refused for itself, it is set aside, and the next call delivers the rest.
TEST_F(ByteFileCrashDeathTest, ATakenFileThatCannotBeOpenedEndsTheCall) {
  const struct {
    const char* name;
    int error;
    bool set_aside;
  } cases[] = {{"out_of_descriptors", EMFILE, false}, {"refused", EACCES, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    std::vector<std::string> rest = {"a", "b", "c"};
    for (const std::string& name : rest) Place(Path(name), name);
    const std::string first = fs::directory_iterator(dir_)->path().filename().string();
    EXPECT_FAIL(
        {
          interposed.fail_open_taken = c.error;
          ReceiveFilesFromDir(dir_.string());
        },
        "ReadBytesFromFile: cannot open " + Path(first));
    const std::vector<std::string> rejected = OfForm(dir_, "rejected");
    EXPECT_EQ(rejected.size(), c.set_aside ? 1u : 0u);
    if (c.set_aside) rest.erase(std::find(rest.begin(), rest.end(), first));
    std::vector<std::string> got = ReceiveFilesFromDir(dir_.string());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, rest);
    EXPECT_EQ(Names(dir_), rejected);
  }
}

// An entry put in place of a file between the listing and the rename (a
// symlink to an endless device, a socket, a FIFO) is taken but neither
// followed, read nor waited on: the call returns the other messages, and the
// entry stays under its taken name, which no later call reads.
TEST_F(ByteFileCrashTest, AFileSwappedForAnotherEntryIsLeftAlone) {
  const struct {
    const char* name;
    fs::file_type type;
  } cases[] = {{"symlink", fs::file_type::symlink}, {"socket", fs::file_type::socket}, {"fifo", fs::file_type::fifo}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    for (const char* name : {"a", "s", "c"}) Place(Path(name), name);
    int socket = -1;
    interposed.before_rename = [&](int, const char* from) {
      if (std::string_view(from) != "s") return;
      fs::remove(Path("s"));
      if (c.type == fs::file_type::symlink) fs::create_symlink("/dev/zero", Path("s"));
      if (c.type == fs::file_type::socket) socket = BindSocket(Path("s"));
      if (c.type == fs::file_type::fifo) ::mkfifo(Path("s").c_str(), 0600);
    };
    std::vector<std::string> got = ReceiveFilesFromDir(dir_.string());
    interposed = Interposed{};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"a", "c"}));
    const std::vector<std::string> taken = OfForm(dir_, "taken");
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(fs::symlink_status(Path(taken[0])).type(), c.type);
    EXPECT_TRUE(ReceiveFilesFromDir(dir_.string()).empty());
    EXPECT_EQ(Names(dir_), taken);
    if (socket >= 0) ::close(socket);
  }
}

// Where the listing gives no file types, each entry's type is looked up: only
// the regular files are taken, and nothing else is renamed. An entry gone
// before its lookup is skipped; its failed lookup is no failed listing.
TEST_F(ByteFileCrashTest, WithoutTypesInTheListingOnlyRegularFilesAreTaken) {
  for (const char* name : {"a", "b", "gone"}) Place(Path(name), name);
  interposed.vanish = "gone";
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_symlink(Path("a"), Path("link"));
  fs::create_directory(Path("sub"));
  const int socket = BindSocket(Path("socket"));
  interposed.unknown_types = true;
  std::vector<std::string> got = ReceiveFilesFromDir(dir_.string());
  interposed = Interposed{};
  ::close(socket);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"fifo", "link", "socket", "sub"}));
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

// KillAt ends this process at the k-th call of `kind` of what it runs next,
// before or after it.
void KillAt(const char* kind, int k, bool after = true) {
  interposed.kill_kind = kind;
  interposed.kill_at = k;
  interposed.kill_after = after;
  interposed.seen = 0;
}

// A receive waits while another holds the directory's lock, through signals
// that interrupt the wait, and then works under the lock: it returns what an
// earlier receive left taken.
TEST_F(ByteFileCrashTest, AReceiveWaitsForTheLockThroughSignals) {
  Place(Path(".tavorin-taken-1-0-0-0"), "left");
  Place(Path("m"), "m");
  const int held = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(held);
    struct sigaction action {};
    action.sa_handler = [](int) {};  // no SA_RESTART: the wait ends with EINTR
    ::sigaction(SIGUSR1, &action, nullptr);
    std::vector<std::string> got = ReceiveFilesFromDir(dir_.string());
    std::sort(got.begin(), got.end());
    for (const std::string& m : got) Report(fds[1], m);
    ::_exit(0);
  }
  ::close(fds[1]);
  for (int i = 0; i < 5; ++i) {
    ::usleep(20000);
    ::kill(pid, SIGUSR1);
  }
  pollfd returned{fds[0], POLLIN, 0};
  EXPECT_EQ(::poll(&returned, 1, 0), 0) << "returned while the lock was held";
  ::close(held);
  std::string lines;
  char buffer[256];
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof(buffer))) > 0;) {
    lines.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(lines, "left\nm\n");
}

// A process forked while a receive holds the directory's lock shares its
// descriptor, and with it the lock: the receive gives the lock up before it
// returns or ends through Fail, so later receives do not wait for that process.
TEST_F(ByteFileCrashDeathTest, AProcessForkedDuringAReceiveHoldsNoLock) {
  const std::string pid_file = dir_.string() + "-forked";
  bool forked = false;
  auto fork_at_rename = [&] {
    interposed.before_rename = [&](int dir, const char*) {
      if (std::exchange(forked, true)) return;
      const pid_t pid = ::fork();
      if (pid == 0) {
        // It keeps the directory's descriptor, and no pipe that somebody
        // reads to its end.
        ::close_range(0, static_cast<unsigned>(dir) - 1, 0);
        ::close_range(static_cast<unsigned>(dir) + 1, ~0U, 0);
        ::alarm(30);
        ::pause();
        ::_exit(0);
      }
      Place(pid_file, std::to_string(pid));
    };
  };
  const struct {
    const char* name;
    bool fails;
  } cases[] = {{"returns", false}, {"fails", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    Place(Path("m"), "m");
    forked = false;
    if (c.fails) {
      MakeSparse(Path("huge"), kMaxMessageFileBytes + 1);
      EXPECT_FAIL(
          {
            fork_at_rename();
            ReceiveFilesFromDir(dir_.string());
          },
          "ReadBytesFromFile: too large for a message: " + Path("huge"));
    } else {
      fork_at_rename();
      EXPECT_EQ(ReceiveFilesFromDir(dir_.string()), (std::vector<std::string>{"m"}));
    }
    ASSERT_TRUE(fs::exists(pid_file)) << "no rename";
    const pid_t forked = std::stoi(ReadBytesFromFile(pid_file));
    auto receive = [&](int report_fd) {
      ReceiveFilesFromDir(dir_.string());
      Report(report_fd, "done");
    };
    EXPECT_EQ(RunKilled({{receive, std::chrono::seconds(10)}})[0], (std::vector<std::string>{"done"}));
    ::kill(forked, SIGKILL);
    if (!c.fails) ::waitpid(forked, nullptr, 0);
    fs::remove(pid_file);
  }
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
// every file still there (under its name or taken) and leaves the inbox
// empty; no message is returned twice, and a message that nobody returned was
// removed by a killed receiver, which had read it.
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
  // A writer that died without saying so is waited for no longer than this.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (int empty = 0; empty < 3;) {
    const bool writing =
        !written.empty() && !fs::exists(written) && std::chrono::steady_clock::now() < deadline;
    const std::vector<std::string> got = ReceiveFilesFromDir(inbox.string());
    for (const std::string& m : got) Report(report_fd, m);
    empty = got.empty() && !writing ? empty + 1 : 0;
  }
}

// Outcome sorts what a receiving process reported: messages, and the
// messages it set out to remove.
struct Outcome {
  Ledger returned;
  std::set<std::string> removing;
  bool finished = false;

  void Add(const std::vector<std::string>& lines, bool removals = true) {
    for (const std::string& line : lines) {
      if (line == "finished") {
        finished = true;
      } else if (!line.starts_with("removing ")) {
        returned.Add({line});
      } else if (removals) {
        removing.insert(line.substr(9));
      }
    }
  }
  // Once checks that `name` came once, or never if the process it is told
  // of set out to remove it.
  void Once(const std::string& name) const {
    const int count = returned.Count(Message(name, 0));
    EXPECT_LE(count, 1) << name;
    if (count == 0) {
      EXPECT_EQ(removing.count(name), 1u) << name << " lost";
    }
  }
};

// The calls of a receive, by kind.
constexpr const char* kCallKinds[] = {"opendir", "flock", "readdir", "fstatat", "openat", "fstat",
                                      "read",    "renameat", "unlinkat", "fsync",  "close"};

// CutEveryCall places messages, files an earlier receive left taken, a dead
// writer's temporary and a FIFO in `inbox`, then runs a receive in a process
// of its own that ends at the k-th call of a kind (for each kind, before and
// after it where `before` is set, and each k until the receive gets through),
// or after it returns. After each, `recover` runs and two receives from this
// process drain the inbox: every message comes once, whole, but those the
// ended receive had set out to remove, which it had read; only the FIFO stays.
void CutEveryCall(const fs::path& inbox, bool before, const std::function<void()>& arm,
                  const std::function<void()>& recover) {
  const std::vector<std::string> messages = {"m0", "m1", "m2", "m3"}, left = {"t0", "t1"};
  int runs = 0;
  for (const char* kind : kCallKinds) {
    for (bool after : {false, true}) {
      if (!after && !before) continue;
      bool finished = false;
      for (int k = 1; !finished; ++k, ++runs) {
        SCOPED_TRACE(std::string(after ? "after " : "before ") + kind + " " + std::to_string(k));
        for (const auto& entry : fs::directory_iterator(inbox)) fs::remove_all(entry.path());
        for (const std::string& m : messages) Place((inbox / m).string(), Message(m, 0));
        for (std::size_t i = 0; i < left.size(); ++i) {
          Place((inbox / (".tavorin-taken-1-0-0-" + std::to_string(i))).string(), Message(left[i], 0));
        }
        Place((inbox / (kTemporaryFilePrefix + "1-0-0"s)).string(), "half");
        ASSERT_EQ(::mkfifo((inbox / "fifo").c_str(), 0600), 0);
        auto receive = [&](int report_fd) {
          arm();
          interposed.announce_fd = report_fd;
          KillAt(kind, k, after);
          const std::vector<std::string> got = ReceiveFilesFromDir(inbox.string());
          interposed.kill_at = 0;
          for (const std::string& m : got) Report(report_fd, m);
          Report(report_fd, "finished");
          if (interposed.shutdown_fd >= 0) Die();
        };
        Outcome outcome;
        outcome.Add(RunKilled({{receive, std::chrono::hours(1)}})[0]);
        finished = outcome.finished;
        recover();
        outcome.returned.Add(ReceiveFilesFromDir(inbox.string()));
        outcome.returned.Add(ReceiveFilesFromDir(inbox.string()));
        for (const std::string& m : messages) outcome.Once(m);
        for (const std::string& m : left) outcome.Once(m);
        EXPECT_EQ(Names(inbox), (std::vector<std::string>{"fifo"}));
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
  std::cout << runs << " receives cut\n";
}

// A receive killed before or after each call the library makes, in turn.
TEST_F(ByteFileCrashInMemoryTest, AReceiveKilledAtAnyCallStrandsNothing) {
  CutEveryCall(dir_, true, [] {}, [] {});
}

// Ext4 makes a small ext4 file system in an image file beside `mount` and
// mounts it there while it lives, where this process may (root, loop devices
// and mkfs.ext4): the tests of a real journal, a full disk or a power cut skip
// where it cannot.
class Ext4 {
 public:
  Ext4(const fs::path& mount, int mib) : mount_(mount.string()), image_(mount_ + ".img") {
    fs::create_directory(mount);
    mounted_ = ::geteuid() == 0 &&
               Run("truncate -s " + std::to_string(mib) + "M " + image_ + " && mkfs.ext4 -q -F -m 0 " + image_) &&
               Mount();
  }
  Ext4(const Ext4&) = delete;
  Ext4& operator=(const Ext4&) = delete;
  ~Ext4() {
    if (mounted_) Run("umount " + mount_);
    fs::remove(image_);
  }
  bool mounted() const { return mounted_; }
  // Remount mounts the image again, as after a power cut: the journal is replayed.
  void Remount() { mounted_ = Run("umount " + mount_) && Mount(); }

 private:
  static bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
  bool Mount() { return Run("mount -o loop " + image_ + " " + mount_); }

  std::string mount_, image_;
  bool mounted_;
};

constexpr char kNoExt4[] = "cannot make and mount an ext4 image here (needs root, loop devices and mkfs.ext4)";

// A receive cut by a power loss after each of its calls in turn, and after it
// returned: its ext4 file system stops writing without flushing its journal,
// then is mounted again.
TEST_F(ByteFileCrashInMemoryTest, APowerCutAtAnyCallLosesNothingNotRemoved) {
  Ext4 disk(dir_ / "disk", 16);
  if (!disk.mounted()) GTEST_SKIP() << kNoExt4;
  const fs::path mount = dir_ / "disk", inbox = mount / "inbox";
  fs::create_directory(inbox);
  CutEveryCall(
      inbox, false,
      [&] {
        interposed.shutdown_fd = ::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::syncfs(interposed.shutdown_fd);  // what was placed is on the disk before the receive starts
      },
      [&] {
        disk.Remount();
        ASSERT_TRUE(disk.mounted());
      });
}

// 300 receives each killed with one message taken, then one receive with at
// most 256 descriptors: it returns every message. Then 200 calls whose
// removals fail, and receives under the same limit: each message once, and
// nothing left.
TEST_F(ByteFileCrashInMemoryTest, ManyLeftoversNeedNoDescriptorEach) {
  constexpr int kKilled = 300, kHeld = 200, kNew = 3;
  // Receives with at most 256 descriptors: one call, or calls until empty.
  auto limited = [&](bool once) {
    return [&, once](int report_fd) {
      const rlimit files{256, 256};
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return;
      if (!once) return ReceiveUntilEmpty(dir_, report_fd);
      for (const std::string& m : ReceiveFilesFromDir(dir_.string())) Report(report_fd, m);
    };
  };
  auto check = [&](const char* prefix, int count, bool once) {
    Ledger ledger;
    ledger.Add(RunKilled({{limited(once), std::chrono::hours(1)}})[0]);
    for (int i = 0; i < count; ++i) EXPECT_EQ(ledger.Count(Message(Id(prefix, i), 0)), 1) << prefix << i;
    EXPECT_TRUE(Names(dir_).empty());
  };
  for (int i = 0; i < kKilled; ++i) Place(Path(Id("k", i)), Message(Id("k", i), 0));
  std::vector<Doomed> killed(kKilled, {[&](int) {
                                         KillAt("renameat", 1);
                                         ReceiveFilesFromDir(dir_.string());
                                       },
                                       std::chrono::hours(1)});
  RunKilled(killed);
  ASSERT_EQ(OfForm(dir_, "taken").size(), static_cast<std::size_t>(kKilled));
  for (int i = 0; i < kNew; ++i) Place(Path(Id("k", kKilled + i)), Message(Id("k", kKilled + i), 0));
  check("k", kKilled + kNew, true);

  for (int i = 0; i < kHeld; ++i) {
    Place(Path(Id("h", i)), Message(Id("h", i), 0));
    interposed.unlink_fails_one_in = 1;
    EXPECT_TRUE(ReceiveFilesFromDir(dir_.string()).empty());
    interposed = Interposed{};
  }
  ASSERT_EQ(OfForm(dir_, "taken").size(), static_cast<std::size_t>(kHeld));
  check("h", kHeld, false);
}

// On a full disk, what a killed receive left taken and the messages beside it
// are delivered: reading and removing need no room, and a rename to a longer
// name fits in the directory's block.
TEST_F(ByteFileCrashInMemoryTest, AFullDiskDeliversWhatAKilledReceiveLeft) {
  Ext4 disk(dir_ / "disk", 8);
  if (!disk.mounted()) GTEST_SKIP() << kNoExt4;
  const fs::path inbox = dir_ / "disk" / "inbox";
  fs::create_directory(inbox);
  constexpr int kMessages = 5;
  for (int i = 0; i < kMessages; ++i) WriteBytesToFile((inbox / Id("m", i)).string(), Message(Id("m", i), 0));
  RunKilled({{[&](int) {
                KillAt("renameat", 2);
                ReceiveFilesFromDir(inbox.string());
              },
              std::chrono::hours(1)}});
  ASSERT_EQ(OfForm(inbox, "taken").size(), 2u);
  const int fill = ::open((dir_ / "disk" / "fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const std::string block(1 << 16, 'f');
  while (::write(fill, block.data(), block.size()) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC);
  ::fsync(fill);
  ::close(fill);
  Ledger ledger;
  ledger.Add(ReceiveFilesFromDir(inbox.string()));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(ledger.Count(Message(Id("m", i), 0)), 1) << i;
  EXPECT_TRUE(Names(inbox).empty());
}

// Two receivers drain a directory call after call while a writer adds
// messages, removals fail at random, and one receiver is killed at a random
// point; then a receive whose removals work takes what is left, and what a
// receiver that could not lock the directory left under its own form is moved
// back by hand and taken too. Every message comes once, but those the killed
// receiver had set out to remove. In memory where RENAME_NOREPLACE is refused,
// on ext4, and with one receiver whose flock fails with ENOLCK.
TEST_F(ByteFileCrashInMemoryTest, ReceiversAndAWriterDeliverEachMessageOnce) {
  constexpr int kRounds = 4, kFiles = 150, kReceivers = 2;
  const struct {
    const char* name;
    bool ext4, no_noreplace;
    int fail_flock;  // of the first receiver
  } cases[] = {
      {"in_memory_without_noreplace", false, true, 0},
      {"ext4", true, false, 0},
      {"one_cannot_lock", false, false, ENOLCK},
  };
  std::mt19937 random(27);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = dir_ / c.name, inbox = base / "inbox", written = base / "written";
    std::optional<Ext4> disk;
    if (c.ext4) {
      disk.emplace(base, 32);
      if (!disk->mounted()) {
        std::cout << "ext4 case skipped: " << kNoExt4 << '\n';
        continue;
      }
    } else {
      fs::create_directory(base);
    }
    fs::create_directory(inbox);
    auto receiver = [&](int r, unsigned seed) {
      return [&, r, seed](int report_fd) {
        interposed.no_noreplace = c.no_noreplace;
        interposed.fail_flock = r == 0 ? c.fail_flock : 0;
        interposed.unlink_fails_one_in = 3;
        interposed.random.seed(seed);
        interposed.announce_fd = report_fd;
        ReceiveUntilEmpty(inbox, report_fd, written);
      };
    };
    auto writer = [&](const std::string& prefix) {
      return [&, prefix](int) {
        for (int i = 0; i < kFiles; ++i) {
          const std::string name = Id(prefix.c_str(), i);
          WriteBytesToFile((inbox / name).string(), Message(name, 0));
        }
        Place(written.string(), "");
      };
    };
    // The rest, with removals that work, and what was left unlocked moved back.
    auto drain = [&] {
      std::vector<std::string> got = ReceiveFilesFromDir(inbox.string());
      for (const std::string& name : OfForm(inbox, "unlocked")) fs::rename(inbox / name, inbox / ("back-" + name));
      for (std::string& m : ReceiveFilesFromDir(inbox.string())) got.push_back(std::move(m));
      return got;
    };
    // Kills land within the time a whole round takes here.
    const auto t0 = std::chrono::steady_clock::now();
    RunKilled({{writer("calibration-"), std::chrono::hours(1)},
               {receiver(0, 1), std::chrono::hours(1)},
               {receiver(1, 2), std::chrono::hours(1)}});
    const double span = Seconds(t0);
    drain();
    fs::remove(written);

    std::uniform_real_distribution<double> when(0, span * 1e6);
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const std::string prefix = Id("r", round) + "-";
      const int victim = round % kReceivers;
      std::vector<Doomed> doomed = {{writer(prefix), std::chrono::hours(1)}};
      for (int r = 0; r < kReceivers; ++r) {
        doomed.push_back({receiver(r, static_cast<unsigned>(kReceivers * round + r + 3)),
                          r == victim ? microseconds(static_cast<long>(when(random))) : std::chrono::hours(1)});
      }
      const std::vector<std::vector<std::string>> lines = RunKilled(doomed);
      Outcome outcome;
      for (int r = 0; r < kReceivers; ++r) outcome.Add(lines[1 + r], r == victim);
      outcome.returned.Add(drain());
      EXPECT_TRUE(Names(inbox).empty());
      for (int i = 0; i < kFiles; ++i) outcome.Once(Id(prefix.c_str(), i));
      fs::remove(written);
    }
  }
}

// Two users share a sticky directory, each writing messages, planting names
// of both of the receive's forms and receiving: each gets its own messages and
// what it planted under the taken form (a leftover of its own), once, and
// nothing of the other's; the unlocked forms stay. In a directory without the
// sticky bit, one user's receive takes the other's messages, once, but not the
// other's names of the library's forms, unless the directory is its own.
TEST_F(ByteFileCrashInMemoryTest, TwoUsersTakeTheirOwnAndWhatTheDirectoryLetsThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  constexpr uid_t kUsers[] = {20001, 20002};
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  auto as = [](uid_t user, std::function<void(int)> work) {
    return Doomed{[user, work](int report_fd) {
                    if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                        ::setresuid(user, user, user) != 0) {
                      ::abort();
                    }
                    ::umask(022);
                    work(report_fd);
                  },
                  std::chrono::hours(1)};
  };
  auto write = [](const fs::path& dir, const std::string& who) {
    for (int i = 0; i < 10; ++i) {
      const std::string name = Id((who + "-").c_str(), i);
      WriteBytesToFile((dir / name).string(), Message(name, 0));
    }
    for (const char* form : {"taken", "unlocked"}) {
      WriteBytesToFile((dir / (".tavorin-"s + form + '-' + who)).string(), Message(who + '-' + form, 0));
    }
  };
  // Returned checks that `lines` hold each of who's messages once, and what
  // else is named, once, and nothing more.
  auto returned = [](const std::vector<std::string>& lines, const std::string& who, std::vector<std::string> more) {
    std::vector<std::string> expected = more, got = lines;
    for (int i = 0; i < 10; ++i) expected.push_back(Message(Id((who + "-").c_str(), i), 0));
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << who;
  };

  const fs::path sticky = dir_ / "sticky";
  fs::create_directory(sticky);
  fs::permissions(sticky, fs::perms::all | fs::perms::sticky_bit);
  std::vector<Doomed> users;
  for (int u = 0; u < 2; ++u) {
    const std::string who = Id("u", u);
    users.push_back(as(kUsers[u], [&, who](int report_fd) {
      write(sticky, who);
      ReceiveUntilEmpty(sticky, report_fd);
    }));
  }
  const std::vector<std::vector<std::string>> lines = RunKilled(users);
  for (int u = 0; u < 2; ++u) returned(lines[u], Id("u", u), {Message(Id("u", u) + "-taken", 0)});
  EXPECT_EQ(Names(sticky), (std::vector<std::string>{".tavorin-unlocked-u0", ".tavorin-unlocked-u1"}));

  const fs::path open = dir_ / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::all);
  RunKilled({as(kUsers[1], [&](int) { write(open, "o1"); })});
  returned(RunKilled({as(kUsers[0], [&](int report_fd) { ReceiveUntilEmpty(open, report_fd); })})[0], "o1", {});
  EXPECT_EQ(Names(open), (std::vector<std::string>{".tavorin-taken-o1", ".tavorin-unlocked-o1"}));

  // In a sticky directory of the receiver's own, where another user (an
  // evaluator) writes, what a receive took of that user's stays deliverable.
  const fs::path inbox = dir_ / "inbox";
  fs::create_directory(inbox);
  fs::permissions(inbox, fs::perms::all | fs::perms::sticky_bit);
  ASSERT_EQ(::chown(inbox.c_str(), kUsers[0], kUsers[0]), 0);
  RunKilled({as(kUsers[1], [&](int) { write(inbox, "e1"); })});
  returned(RunKilled({as(kUsers[0], [&](int report_fd) { ReceiveUntilEmpty(inbox, report_fd); })})[0], "e1",
           {Message("e1-taken", 0)});
  EXPECT_EQ(Names(inbox), (std::vector<std::string>{".tavorin-unlocked-e1"}));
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
