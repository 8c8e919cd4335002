#include "tavorin/byte_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "tavorin/fail.h"
#include "tavorin/proto_framing.h"
#include "tavorin/wire_tag.h"

namespace tavorin {

static_assert(kMaxMessageFileBytes == kProtoFrameLimit + kWireTagBytes);

namespace {

namespace fs = std::filesystem;

// Every name the library gives a file starts so, and a receive takes none
// for a message.
constexpr std::string_view kOwnPrefix = ".tavorin-";
// A receive renames each file it takes to a name of one of these forms before
// it reads it: the first where it holds the directory's lock, so that a later
// locked receive finishes what it leaves; the second where the directory
// cannot be locked, which no receive takes.
constexpr char kTakenFilePrefix[] = ".tavorin-taken-";
constexpr char kUnlockedFilePrefix[] = ".tavorin-unlocked-";
static_assert(std::string_view(kTemporaryFilePrefix).starts_with(kOwnPrefix) &&
              std::string_view(kRejectedFilePrefix).starts_with(kOwnPrefix));
// Creating a unique name gives up after this many collisions.
constexpr int kNameAttempts = 100;

// Closes on scope exit unless closed before; errors at that point are ignored
// (the paths that care call CloseChecked).
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // CloseChecked closes now and reports whether the kernel accepted it.
  bool CloseChecked() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

// UniqueName returns prefix + a name no other process or call of this one is
// using now (process id, call counter, clock); O_EXCL settles a writer's rare
// collision with a stale entry, and its listing a receive's.
std::string UniqueName(std::string_view prefix) {
  static std::atomic<unsigned long long> counter{0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::string name(prefix);
  name += std::to_string(::getpid()) + '-' + std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + '-' +
          std::to_string(now.tv_nsec);
  return name;
}

// A writer holds its temporary file under an exclusive flock until it is
// published or removed. The kernel drops the lock when its holder dies, so a
// receive that can take it finds a dead writer's leftover. Lock never waits;
// it fails while the lock is held and on file systems without flock, where
// nothing is then taken for dead.
bool Lock(int fd) {
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// Holds tells whether `name` in `dir` is still the file open as `fd`: a
// receive may have removed it before it was locked.
bool Holds(int dir, const std::string& name, int fd) {
  struct stat open, named;
  return ::fstat(fd, &open) == 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// SyncDirectory makes the entries of an open directory durable. EINVAL: the
// file system cannot sync directories, and has nothing to wait for.
bool SyncDirectory(int dir) {
  int result;
  do {
    result = ::fsync(dir);
  } while (result != 0 && errno == EINTR);
  return result == 0 || errno == EINVAL;
}

// Temporary is the file WriteBytesToFile writes before it publishes it, held
// under its lock from creation until it is published or removed. It has no
// name while the bytes are written where the file system allows it, so a
// writer that dies then leaves nothing; otherwise a receiver removes it once
// the lock shows its writer dead.
class Temporary {
 public:
  explicit Temporary(int dir) : dir_(dir) {}
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  // OpenUnnamed creates a file without a name; false where the file system
  // cannot (or the directory refuses it, which OpenNamed then reports).
  bool OpenUnnamed() {
    fd_.reset(::openat(dir_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (fd_.get() < 0) return false;
    // Nobody else can reach it yet: the lock is taken at once, or flock is missing.
    Lock(fd_.get());
    return true;
  }

  // OpenNamed creates a file under a fresh temporary name and locks it.
  bool OpenNamed() {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      std::string name = UniqueName(kTemporaryFilePrefix);
      fd_.reset(::openat(dir_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (fd_.get() < 0 && errno == EEXIST) continue;
      if (fd_.get() < 0) return false;
      // Until it is locked, a receiver may take it for a dead writer's: then
      // it is gone or held, and a fresh one is made.
      if (!Lock(fd_.get()) && errno == EWOULDBLOCK) continue;
      if (!Holds(dir_, name, fd_.get())) continue;
      name_ = std::move(name);
      return true;
    }
    fd_.reset(-1);
    return false;
  }

  // Write writes every byte and syncs them, so that the name published next
  // never points at less.
  bool Write(const std::string& bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      const ssize_t put = ::write(fd_.get(), p, left);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return false;
      p += put;
      left -= static_cast<std::size_t>(put);
    }
    int result;
    do {
      result = ::fdatasync(fd_.get());
    } while (result != 0 && errno == EINTR);
    return result == 0;
  }

  // Link gives the unnamed file a temporary name in the directory: by its
  // descriptor where the process may (CAP_DAC_READ_SEARCH), else through /proc.
  bool Link() {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      std::string name = UniqueName(kTemporaryFilePrefix);
      if (::linkat(fd_.get(), "", dir_, name.c_str(), AT_EMPTY_PATH) == 0 ||
          (errno != EEXIST && ::linkat(AT_FDCWD, proc.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW) == 0)) {
        name_ = std::move(name);
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  // Publish renames the file to `name`, replacing what is there.
  bool Publish(const std::string& name) {
    if (::renameat(dir_, name_.c_str(), dir_, name.c_str()) != 0) return false;
    published_ = true;
    return true;
  }

  // Remove drops an unpublished file, named or not.
  void Remove() {
    if (!published_ && !name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
    name_.clear();
    fd_.reset(-1);
  }

  // Settle makes the published name durable by syncing the directory, and
  // closes the file. A failure leaves the file under its name: the rename has
  // replaced the old file already, so taking the new one back out would leave
  // the name empty, and another writer may have renamed its own file over it.
  bool Settle() {
    const bool synced = SyncDirectory(dir_);
    return fd_.CloseChecked() && synced;
  }

 private:
  int dir_;
  Fd fd_;
  std::string name_;
  bool published_ = false;
};

// Fill runs fill(p, n), which writes up to n bytes at p (beyond the first
// bytes.size(), which hold the string's contents) and returns how many the
// string then holds. Where the library allows it, the new room is not
// zero-filled first: fill overwrites it.
template <typename FillFn>
void Fill(std::string& bytes, std::size_t n, FillFn fill) {
#if defined(__cpp_lib_string_resize_and_overwrite)
  bytes.resize_and_overwrite(n, fill);
#else
  bytes.resize(n);
  bytes.resize(fill(bytes.data(), n));
#endif
}

enum class ReadStatus { kOk, kNotMessage, kTooLarge, kReadError };

// ReadOpenFile reads the whole of a file opened for reading into `out`, if
// fstat says it is a regular file of at most kMaxMessageFileBytes and, where
// `own` asks for it, the caller's. A file that grows past the limit while it
// is read counts as too large.
ReadStatus ReadOpenFile(int fd, bool own, std::string& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return ReadStatus::kReadError;
  if (!S_ISREG(st.st_mode) || (own && st.st_uid != ::geteuid())) return ReadStatus::kNotMessage;
  if (static_cast<unsigned long long>(st.st_size) > kMaxMessageFileBytes) return ReadStatus::kTooLarge;
  std::string bytes;
  // One byte beyond the size fstat gave shows the end of the file at once.
  std::size_t room = static_cast<std::size_t>(st.st_size) + 1;
  bool ended = false, failed = false;
  while (!ended && !failed) {
    if (bytes.size() == room) {
      if (room > kMaxMessageFileBytes) return ReadStatus::kTooLarge;
      room = std::min<std::size_t>(2 * room, kMaxMessageFileBytes + 1);
    }
    const std::size_t had = bytes.size();
    Fill(bytes, room, [&](char* p, std::size_t n) {
      std::size_t have = had;
      while (have < n) {
        const ssize_t got = ::read(fd, p + have, n - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failed = true;
        if (got <= 0) {
          ended = got == 0;
          break;
        }
        have += static_cast<std::size_t>(got);
      }
      return have;
    });
  }
  if (failed) return ReadStatus::kReadError;
  out = std::move(bytes);
  return ReadStatus::kOk;
}

// ReadFailure is the message for a file at `path` that failed to read.
std::string ReadFailure(ReadStatus status, const std::string& path) {
  return (status == ReadStatus::kTooLarge ? "ReadBytesFromFile: too large for a message: "
                                          : "ReadBytesFromFile: read failed for ") +
         path;
}

// Flags for opening an entry that may be anything: a symlink fails with ELOOP,
// a FIFO opens at once without a writer, a socket fails with ENXIO.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Removed unlinks `name` of `dir` and tells whether it is gone. An unlink can
// report an error after it removed the entry (an NFS soft mount that timed
// out, a FUSE daemon that fails after the work); only an entry still there
// counts as not removed, or its contents would be held back and lost.
bool Removed(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0) return true;
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// RemoveDeadTemporary removes a writer's temporary file if its writer died.
// A live writer's is neither read nor removed.
void RemoveDeadTemporary(int dir, const std::string& name) {
  Fd fd(::openat(dir, name.c_str(), kReadFlags));
  if (fd.get() >= 0 && Lock(fd.get())) ::unlinkat(dir, name.c_str(), 0);
}

// A failure to open that says nothing of the entry: the process or the system
// lacks a resource, or the file is busy for now.
bool Transient(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM || error == EAGAIN; }

// Receive is one call of ReceiveFilesFromDir. It holds an exclusive flock on
// the directory for the whole call, where the file system can lock it, so no
// other receive works there meanwhile and whatever names of the taken form it
// finds were left by a receive that ended: killed, or held back by a removal
// that failed. Each file is renamed to a fresh name of the call's own before
// it is read, so that a writer publishing under the old name meanwhile makes
// a new entry, and is removed once every file is read.
class Receive {
 public:
  explicit Receive(const std::string& dir) : dir_(dir), stream_(::opendir(dir.c_str())) {
    if (stream_ == nullptr) Raise("ReceiveFilesFromDir: cannot open directory");
    struct stat st;
    callers_ = ::fstat(fd(), &st) == 0 && st.st_uid == ::geteuid();
    int result;
    do {
      result = ::flock(fd(), LOCK_EX);
    } while (result != 0 && errno == EINTR);
    locked_ = result == 0;
  }
  Receive(const Receive&) = delete;
  Receive& operator=(const Receive&) = delete;
  ~Receive() {
    Unlock();
    ::closedir(stream_);
  }

  std::vector<std::string> Run() {
    std::vector<std::string> own, temporaries, left, messages;
    // errno tells a failed listing from its end; the type lookups between
    // may set it too.
    for (errno = 0; const dirent* entry = ::readdir(stream_); errno = 0) {
      std::string name = entry->d_name;
      const bool ours = name.starts_with(kOwnPrefix);
      if (ours) own.push_back(name);
      if (!Regular(*entry)) continue;
      if (!ours) {
        messages.push_back(std::move(name));
      } else if (name.starts_with(kTemporaryFilePrefix)) {
        temporaries.push_back(std::move(name));
      } else if (locked_ && name.starts_with(kTakenFilePrefix)) {
        left.push_back(std::move(name));
      }
    }
    if (errno != 0) Raise("ReceiveFilesFromDir: cannot list directory");
    // The names this call gives share a stem that no name of the library's in
    // the directory holds, so a plain rename to one replaces nothing: under
    // the lock no other receive makes names, and those that cannot lock each
    // have a stem of their own.
    do {
      stem_ = UniqueName("") + '-';
    } while (std::any_of(own.begin(), own.end(), [&](const std::string& n) { return n.find(stem_) != n.npos; }));

    for (const std::string& name : temporaries) RemoveDeadTemporary(fd(), name);
    // In a directory of the caller's, another user's taken file is a message
    // of theirs that a receive took (they could as well have written it under
    // an ordinary name); elsewhere it is theirs to finish.
    for (const std::string& name : left) Read(name, name, !callers_);
    const char* form = locked_ ? kTakenFilePrefix : kUnlockedFilePrefix;
    for (const std::string& name : messages) {
      // A rename refused (another user's file in a sticky directory, an
      // immutable one, no room for a longer name) or of a file gone (taken by
      // a receive that could not lock) leaves the entry alone; one that the
      // directory refuses every file (no write permission, a read-only file
      // system) ends the call.
      const std::string taken = FreshName(form);
      if (::renameat(fd(), name.c_str(), fd(), taken.c_str()) == 0) {
        Read(taken, name, false);
      } else if (errno == EACCES || errno == EROFS) {
        Raise("ReceiveFilesFromDir: cannot take files from directory");
      }
    }
    return RemoveAll();
  }

 private:
  int fd() const { return ::dirfd(stream_); }

  // The lock is given up before the directory is closed, and before the
  // process ends through Fail: a process forked meanwhile holds the
  // descriptor too, and with it the lock for as long as it lives.
  void Unlock() {
    if (locked_) ::flock(fd(), LOCK_UN);
  }

  [[noreturn]] void End(const std::string& message) {
    Unlock();
    Fail(message);
  }

  // Raise throws the error errno holds for the directory; what the call took
  // stays taken, for the next.
  [[noreturn]] void Raise(const char* what) const {
    throw fs::filesystem_error(what, fs::path(dir_), std::error_code(errno, std::generic_category()));
  }

  // Regular tells a regular file from anything else without following a
  // symlink, by the type the listing gives where the file system gives one.
  bool Regular(const dirent& entry) const {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_REG;
    struct stat st;
    return ::fstatat(fd(), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  }

  std::string FreshName(const char* form) { return form + stem_ + std::to_string(names_++); }

  // Read reads the file `name` for removal at the end of the call; `shown`
  // names it in failure messages, and `own` asks that it be the caller's. An
  // entry that is no message (a symlink, socket or FIFO put in place of the
  // file since the listing, or another user's file) stays as it is. One that
  // cannot be read is set aside, and the call ends; what it took stays taken.
  void Read(const std::string& name, const std::string& shown, bool own) {
    auto path = [&] { return (fs::path(dir_) / shown).string(); };
    Fd file(::openat(fd(), name.c_str(), kReadFlags));
    if (file.get() < 0) {
      if (errno == ELOOP || errno == ENXIO) return;
      // Short of descriptors or memory, or busy: not the file's fault.
      if (!Transient(errno)) SetAside(name);
      End("ReadBytesFromFile: cannot open " + path());
    }
    std::string bytes;
    const ReadStatus status = ReadOpenFile(file.get(), own, bytes);
    if (status == ReadStatus::kNotMessage) return;
    if (status != ReadStatus::kOk) {
      SetAside(name);
      End(ReadFailure(status, path()));
    }
    read_.emplace_back(name, std::move(bytes));
  }

  // SetAside renames a file that cannot be a message to a fresh rejected
  // name, which no receive takes.
  void SetAside(const std::string& name) {
    ::renameat(fd(), name.c_str(), fd(), FreshName(kRejectedFilePrefix).c_str());
  }

  // RemoveAll removes every file read and returns the contents of those
  // removed; one whose removal fails stays under its name for a later call.
  // The removals are synced before the contents are returned, or a power loss
  // could bring the files back for a second delivery. A failed sync is
  // ignored: the contents are returned anyway.
  std::vector<std::string> RemoveAll() {
    std::vector<std::string> contents;
    contents.reserve(read_.size());
    for (auto& [name, bytes] : read_) {
      if (Removed(fd(), name)) contents.push_back(std::move(bytes));
    }
    if (!contents.empty()) SyncDirectory(fd());
    return contents;
  }

  const std::string& dir_;
  DIR* stream_;
  bool callers_ = false;  // the directory belongs to the caller
  bool locked_ = false;
  std::string stem_;
  std::size_t names_ = 0;
  std::vector<std::pair<std::string, std::string>> read_;  // name, contents
};

}  // namespace

void WriteBytesToFile(const std::string& path, const std::string& bytes) {
  const fs::path target(path);
  const std::string cannot_open = "WriteBytesToFile: cannot open " + path;
  const std::string write_failed = "WriteBytesToFile: write failed for " + path;
  if (!target.has_filename()) Fail(cannot_open);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) Fail(cannot_open);
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : std::string(".");
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) Fail(cannot_open);

  Temporary temporary(dir_fd.get());
  bool written = false;
  if (temporary.OpenUnnamed()) {
    if (!temporary.Write(bytes)) {
      temporary.Remove();
      Fail(write_failed);
    }
    written = temporary.Link();
    // Written but not linkable here: written again under a name.
    if (!written) temporary.Remove();
  }
  if (!written) {
    if (!temporary.OpenNamed()) Fail(cannot_open);
    if (!temporary.Write(bytes)) {
      temporary.Remove();
      Fail(write_failed);
    }
  }
  if (!temporary.Publish(target.filename().string())) {
    temporary.Remove();
    Fail(cannot_open);
  }
  if (!temporary.Settle()) Fail(write_failed);
}

std::string ReadBytesFromFile(const std::string& path) {
  Fd fd(::open(path.c_str(), kReadFlags));
  if (fd.get() < 0) Fail("ReadBytesFromFile: cannot open " + path);
  std::string bytes;
  const ReadStatus status = ReadOpenFile(fd.get(), false, bytes);
  if (status != ReadStatus::kOk) Fail(ReadFailure(status, path));
  return bytes;
}

std::vector<std::string> ReceiveFilesFromDir(const std::string& dir) { return Receive(dir).Run(); }

}  // namespace tavorin
