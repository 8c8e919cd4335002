#include "tavorin/byte_file.h"

#include <fcntl.h>
#include <stdio.h>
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

// Claim directories live inside the inbox, so claiming is a rename within one
// file system; receivers skip them because they are not regular files.
constexpr char kClaimDirPrefix[] = ".tavorin-claim-";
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
  bool CloseChecked() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// UniqueName returns prefix + a name no other process or call of this one is
// using now (process id, call counter, clock); O_EXCL or mkdir settles the
// rare collision with a stale entry.
std::string UniqueName(std::string_view prefix) {
  static std::atomic<unsigned long long> counter{0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::string name(prefix);
  name += std::to_string(::getpid()) + '-' + std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + '-' +
          std::to_string(now.tv_nsec);
  return name;
}

enum class ReadStatus { kOk, kNotRegular, kTooLarge, kReadError };

// ReadOpenFile reads the whole of a file opened for reading into `out`, if
// fstat says it is a regular file of at most kMaxMessageFileBytes. A file that
// grows past the limit while it is read counts as too large.
ReadStatus ReadOpenFile(int fd, std::string& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return ReadStatus::kReadError;
  if (!S_ISREG(st.st_mode)) return ReadStatus::kNotRegular;
  if (static_cast<unsigned long long>(st.st_size) > kMaxMessageFileBytes) return ReadStatus::kTooLarge;
  std::string bytes;
  // One byte beyond the size fstat gave shows the end of the file at once.
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) {
      if (have > kMaxMessageFileBytes) return ReadStatus::kTooLarge;
      bytes.resize(std::min<std::size_t>(2 * have, kMaxMessageFileBytes + 1));
    }
    const ssize_t got = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return ReadStatus::kReadError;
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  bytes.resize(have);
  out = std::move(bytes);
  return ReadStatus::kOk;
}

[[noreturn]] void FailRead(ReadStatus status, const std::string& path) {
  if (status == ReadStatus::kTooLarge) Fail("ReadBytesFromFile: too large for a message: " + path);
  Fail("ReadBytesFromFile: read failed for " + path);
}

// Flags for opening an entry that may be anything: a symlink fails with ELOOP,
// a FIFO opens at once without a writer, a socket fails with ENXIO.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Claims moves inbox entries into a private claim directory inside the inbox.
// A claimed entry is no longer visible to other receivers; it is removed once
// its contents belong to the caller, and otherwise put back under its name.
class Claims {
 public:
  // Opens the inbox; raises filesystem_error as the directory listing would.
  explicit Claims(const std::string& dir) : dir_(dir) {
    inbox_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (inbox_.get() < 0) Raise("cannot open directory");
  }
  Claims(const Claims&) = delete;
  Claims& operator=(const Claims&) = delete;
  // An exception unwinding past the claims puts every entry back.
  ~Claims() { PutBackAll(); }

  int dir_fd() const { return claim_.get(); }

  // Take moves `name` into the claim directory. False when the entry vanished
  // (another receiver took it) or cannot be moved; it is then not claimed.
  bool Take(const std::string& name) {
    if (claim_.get() < 0) MakeClaimDirectory();
    if (::renameat(inbox_.get(), name.c_str(), claim_.get(), name.c_str()) != 0) return false;
    taken_.push_back(name);
    return true;
  }

  // PutBack returns the most recently taken entry to the inbox.
  void PutBackLast() {
    PutBack(taken_.back());
    taken_.pop_back();
  }

  // PutBackAll returns every claimed entry to the inbox and removes the claim
  // directory.
  void PutBackAll() {
    for (const std::string& name : taken_) PutBack(name);
    taken_.clear();
    RemoveClaimDirectory();
  }

  // RemoveAll removes every claimed entry (its contents are the caller's now)
  // and the claim directory.
  void RemoveAll() {
    for (const std::string& name : taken_) ::unlinkat(claim_.get(), name.c_str(), 0);
    taken_.clear();
    RemoveClaimDirectory();
  }

 private:
  [[noreturn]] void Raise(const char* what) const {
    throw fs::filesystem_error(std::string("ReceiveFilesFromDir: ") + what, fs::path(dir_),
                               std::error_code(errno, std::generic_category()));
  }

  void MakeClaimDirectory() {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      std::string name = UniqueName(kClaimDirPrefix);
      if (::mkdirat(inbox_.get(), name.c_str(), 0700) == 0) {
        claim_.reset(::openat(inbox_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (claim_.get() < 0) {
          const int saved = errno;
          ::unlinkat(inbox_.get(), name.c_str(), AT_REMOVEDIR);
          errno = saved;
          Raise("cannot create a claim directory");
        }
        claim_name_ = std::move(name);
        return;
      }
      if (errno != EEXIST) Raise("cannot create a claim directory");
    }
    Raise("cannot create a claim directory");
  }

  // PutBack never replaces: a message published under the same name meanwhile
  // stays, and the returned one takes a fresh name beside it.
  void PutBack(const std::string& name) {
    if (MoveNoReplace(name, name)) return;
    for (int attempt = 0; attempt < kNameAttempts && errno == EEXIST; ++attempt) {
      if (MoveNoReplace(name, UniqueName(name + '-'))) return;
    }
    // Still in the claim directory, which then stays behind: kept, not lost.
  }

  bool MoveNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(claim_.get(), from.c_str(), inbox_.get(), to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without RENAME_NOREPLACE: a hard link refuses to replace too.
    if (::linkat(claim_.get(), from.c_str(), inbox_.get(), to.c_str(), 0) != 0) return false;
    ::unlinkat(claim_.get(), from.c_str(), 0);
    return true;
  }

  void RemoveClaimDirectory() {
    if (claim_.get() < 0) return;
    claim_.reset(-1);
    ::unlinkat(inbox_.get(), claim_name_.c_str(), AT_REMOVEDIR);
  }

  std::string dir_;
  Fd inbox_;
  Fd claim_;
  std::string claim_name_;
  std::vector<std::string> taken_;
};

// Abandon removes an unpublished temporary file, then fails.
[[noreturn]] void Abandon(Fd& fd, int dir_fd, const std::string& temporary, const std::string& message) {
  fd.reset(-1);
  ::unlinkat(dir_fd, temporary.c_str(), 0);
  Fail(message);
}

}  // namespace

void WriteBytesToFile(const std::string& path, const std::string& bytes) {
  const fs::path target(path);
  if (!target.has_filename()) Fail("WriteBytesToFile: cannot open " + path);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) Fail("WriteBytesToFile: cannot open " + path);
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : std::string(".");
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) Fail("WriteBytesToFile: cannot open " + path);

  std::string temporary;
  Fd fd;
  for (int attempt = 0; attempt < kNameAttempts && fd.get() < 0; ++attempt) {
    temporary = UniqueName(kTemporaryFilePrefix);
    fd.reset(::openat(dir_fd.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0 && errno != EEXIST) break;
  }
  if (fd.get() < 0) Fail("WriteBytesToFile: cannot open " + path);

  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t put = ::write(fd.get(), p, left);
    if (put < 0) {
      if (errno == EINTR) continue;
      Abandon(fd, dir_fd.get(), temporary, "WriteBytesToFile: write failed for " + path);
    }
    p += put;
    left -= static_cast<std::size_t>(put);
  }
  // Delayed write errors (quota, network file systems) surface at close.
  if (!fd.CloseChecked()) Abandon(fd, dir_fd.get(), temporary, "WriteBytesToFile: write failed for " + path);
  const std::string name = target.filename().string();
  if (::renameat(dir_fd.get(), temporary.c_str(), dir_fd.get(), name.c_str()) != 0) {
    Abandon(fd, dir_fd.get(), temporary, "WriteBytesToFile: cannot open " + path);
  }
}

std::string ReadBytesFromFile(const std::string& path) {
  Fd fd(::open(path.c_str(), kReadFlags));
  if (fd.get() < 0) Fail("ReadBytesFromFile: cannot open " + path);
  std::string bytes;
  const ReadStatus status = ReadOpenFile(fd.get(), bytes);
  if (status != ReadStatus::kOk) FailRead(status, path);
  return bytes;
}

std::vector<std::string> ReceiveFilesFromDir(const std::string& dir) {
  // Listing first, so the claims do not disturb the iteration.
  std::vector<fs::path> candidates;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::error_code ec;
    if (entry.symlink_status(ec).type() != fs::file_type::regular) continue;
    if (entry.path().filename().string().starts_with(kTemporaryFilePrefix)) continue;
    candidates.push_back(entry.path());
  }
  std::vector<std::string> contents;
  if (candidates.empty()) return contents;

  Claims claims(dir);
  contents.reserve(candidates.size());
  for (const fs::path& path : candidates) {
    const std::string name = path.filename().string();
    if (!claims.Take(name)) continue;
    Fd fd(::openat(claims.dir_fd(), name.c_str(), kReadFlags));
    if (fd.get() < 0) {
      // Replaced by a symlink or socket since the listing: not a message.
      if (errno == ELOOP || errno == ENXIO) {
        claims.PutBackLast();
        continue;
      }
      claims.PutBackAll();
      Fail("ReadBytesFromFile: cannot open " + path.string());
    }
    std::string bytes;
    const ReadStatus status = ReadOpenFile(fd.get(), bytes);
    if (status == ReadStatus::kNotRegular) {
      claims.PutBackLast();
      continue;
    }
    if (status != ReadStatus::kOk) {
      claims.PutBackAll();
      FailRead(status, path.string());
    }
    contents.push_back(std::move(bytes));
  }
  claims.RemoveAll();
  return contents;
}

}  // namespace tavorin
