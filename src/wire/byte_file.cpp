#include "tavorin/byte_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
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

// Claim directories live inside the inbox, so claiming is a rename within one
// file system; receivers skip them because they are not regular files.
constexpr char kClaimDirPrefix[] = ".tavorin-claim-";
// Creating a unique name gives up after this many collisions.
constexpr int kNameAttempts = 100;
// A fresh name keeps at most this much of the name it stands in for, so that
// the unique suffix still fits in a file name.
constexpr std::size_t kStemBytes = 200;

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
  int release() { return std::exchange(fd_, -1); }
  // CloseChecked closes now and reports whether the kernel accepted it.
  bool CloseChecked() { return ::close(release()) == 0; }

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

// Work in progress (a writer's temporary, a receiver's claim directory) is
// held under an exclusive flock for as long as it is in use. The kernel drops
// the lock when its holder dies, so whoever can take it finds a dead owner's
// leftovers. Lock never waits; it fails while the lock is held and on file
// systems without flock, where nothing is then taken for dead.
bool Lock(int fd) {
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// FileId names an inode, to tell whether an entry is still the one opened.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

FileId IdOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

bool IdOfFd(int fd, FileId& id) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  id = IdOf(st);
  return true;
}

// Holds tells whether `name` in `dir` is the inode `id`: an entry may have
// been removed, moved or replaced while it was not locked.
bool Holds(int dir, const std::string& name, const FileId& id) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && IdOf(st) == id;
}

bool Holds(int dir, const std::string& name, int fd) {
  FileId id;
  return IdOfFd(fd, id) && Holds(dir, name, id);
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

bool MoveNoReplace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without RENAME_NOREPLACE: a hard link refuses to replace too.
  // The file has both names until the old one goes. If it cannot go, the new
  // one is taken back (unless another file was renamed over it meanwhile); a
  // process killed in between leaves both, and where they are a claim's entry
  // and its name in the inbox, ReturnDeadClaim drops the entry, unless a
  // receiver took the inbox's copy first: then both are delivered. A move cut
  // short cannot be told from a user's own hard link, nor from a copy
  // delivered already.
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return false;
  if (::unlinkat(from_dir, from.c_str(), 0) == 0) return true;
  const int saved = errno;
  struct stat st;
  if (::fstatat(from_dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && Holds(to_dir, to, IdOf(st))) {
    ::unlinkat(to_dir, to.c_str(), 0);
  }
  errno = saved;
  return false;
}

// MoveOut moves `from` of from_dir to to_dir under `to`, never replacing: an
// entry published under that name meanwhile stays, and this one takes a fresh
// name beside it. False when it could not be moved; it then stays where it was.
bool MoveOut(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (MoveNoReplace(from_dir, from, to_dir, to)) return true;
  const std::string stem = to.substr(0, kStemBytes) + '-';
  for (int attempt = 0; attempt < kNameAttempts && (errno == EEXIST || errno == ENAMETOOLONG); ++attempt) {
    if (MoveNoReplace(from_dir, from, to_dir, UniqueName(stem))) return true;
  }
  return false;
}

// EntryNames lists `dir` (an open directory) without "." and "..".
std::vector<std::string> EntryNames(int dir) {
  std::vector<std::string> names;
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

// ReturnDeadClaim puts back the entries of the claim directory `name` of the
// inbox if its receiver died, and removes the directory. An entry whose file
// is under its name in the inbox already (a move cut short between link and
// unlink) is dropped instead, or it would be delivered twice. It returns
// whether anything came back; a live receiver's claims are not touched.
bool ReturnDeadClaim(int inbox, const std::string& name) {
  Fd claim(::openat(inbox, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (claim.get() < 0 || !Lock(claim.get()) || !Holds(inbox, name, claim.get())) return false;
  bool returned = false, dropped = false;
  for (const std::string& entry : EntryNames(claim.get())) {
    struct stat st;
    if (::fstatat(claim.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && Holds(inbox, entry, IdOf(st))) {
      dropped |= ::unlinkat(claim.get(), entry.c_str(), 0) == 0;
    } else {
      returned |= MoveOut(claim.get(), entry, inbox, entry);
    }
  }
  // A drop undone by a power loss would bring the file back once its inbox
  // name has been delivered.
  if (dropped) SyncDirectory(claim.get());
  // Left in place if something could not go back; the next call tries again.
  ::unlinkat(inbox, name.c_str(), AT_REMOVEDIR);
  return returned;
}

// RemoveDeadTemporary removes a writer's temporary file if its writer died.
// A live writer's is neither read nor removed.
void RemoveDeadTemporary(int inbox, const std::string& name) {
  Fd fd(::openat(inbox, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() >= 0 && Lock(fd.get()) && Holds(inbox, name, fd.get())) ::unlinkat(inbox, name.c_str(), 0);
}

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

[[noreturn]] void FailRead(ReadStatus status, const std::string& path) {
  if (status == ReadStatus::kTooLarge) Fail("ReadBytesFromFile: too large for a message: " + path);
  Fail("ReadBytesFromFile: read failed for " + path);
}

// Flags for opening an entry that may be anything: a symlink fails with ELOOP,
// a FIFO opens at once without a writer, a socket fails with ENXIO.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// A failure to open that says nothing of the entry: the process or the system
// lacks a resource, or the file is busy for now.
bool Transient(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM || error == EAGAIN; }

// Claims moves inbox entries into a private claim directory inside the inbox,
// locked while this receiver lives. A claimed entry is no longer visible to
// other receivers; it is removed once its contents belong to the caller, and
// otherwise put back under its name or set aside as rejected.
class Claims {
 public:
  Claims(const std::string& dir, int inbox) : dir_(dir), inbox_(inbox) {}
  Claims(const Claims&) = delete;
  Claims& operator=(const Claims&) = delete;
  // An exception unwinding past the claims puts every entry back.
  ~Claims() { PutBackAll(); }

  int dir_fd() const { return claim_.get(); }

  // Take moves `name` into the claim directory. False when the entry vanished
  // (another receiver took it) or cannot be moved; it is then not claimed.
  bool Take(const std::string& name) {
    if (claim_.get() < 0) MakeClaimDirectory();
    if (::renameat(inbox_, name.c_str(), claim_.get(), name.c_str()) != 0) return false;
    taken_.push_back(name);
    return true;
  }

  // PutBackLast returns the most recently taken entry to the inbox.
  void PutBackLast() {
    MoveOut(claim_.get(), taken_.back(), inbox_, taken_.back());
    taken_.pop_back();
  }

  // SetAsideLast moves the most recently taken entry to the inbox under the
  // rejected prefix, where no later call takes it.
  void SetAsideLast() {
    MoveOut(claim_.get(), taken_.back(), inbox_, kRejectedFilePrefix + taken_.back());
    taken_.pop_back();
  }

  // PutBackAll returns every claimed entry to the inbox and removes the claim
  // directory. What cannot go back stays in it for the next call.
  void PutBackAll() {
    for (const std::string& name : taken_) MoveOut(claim_.get(), name, inbox_, name);
    taken_.clear();
    RemoveClaimDirectory();
  }

  // RemoveAll removes every claimed entry, whose contents are `contents` in
  // the order taken, and returns the contents of those removed. One that
  // cannot be removed is not returned, or a later call would deliver it again:
  // it stays claimed, in a claim directory that then stays too and is unlocked
  // when the call ends, and a later call puts it back. ENOENT counts as
  // removed (an unlink retried over NFS reports it): the entry is gone, and
  // holding back its contents would lose them. The removals are made durable,
  // or a power loss could bring the entries back for another delivery: the
  // unlinks by syncing the claim directory before it goes, which holds even
  // if the directory stays, and the renames out of the inbox and the
  // directory's removal by syncing the inbox. A failed sync is ignored; the
  // contents are returned anyway.
  std::vector<std::string> RemoveAll(std::vector<std::string> contents) {
    std::vector<std::string> removed;
    removed.reserve(contents.size());
    for (std::size_t i = 0; i < taken_.size(); ++i) {
      if (::unlinkat(claim_.get(), taken_[i].c_str(), 0) == 0 || errno == ENOENT) {
        removed.push_back(std::move(contents[i]));
      }
    }
    taken_.clear();
    if (!removed.empty()) SyncDirectory(claim_.get());
    RemoveClaimDirectory();
    if (!removed.empty()) SyncDirectory(inbox_);
    return removed;
  }

 private:
  [[noreturn]] void Raise() const {
    throw fs::filesystem_error("ReceiveFilesFromDir: cannot create a claim directory", fs::path(dir_),
                               std::error_code(errno, std::generic_category()));
  }

  void MakeClaimDirectory() {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      std::string name = UniqueName(kClaimDirPrefix);
      if (::mkdirat(inbox_, name.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;
        Raise();
      }
      Fd claim(::openat(inbox_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // Until it is locked, another receiver may take the new directory for a
      // dead one's and remove it: then it is gone or held, and a fresh one is made.
      if (claim.get() < 0 && errno == ENOENT) continue;
      if (claim.get() < 0) {
        const int saved = errno;
        ::unlinkat(inbox_, name.c_str(), AT_REMOVEDIR);
        errno = saved;
        Raise();
      }
      if (!Lock(claim.get()) && errno == EWOULDBLOCK) continue;
      if (!Holds(inbox_, name, claim.get())) continue;
      claim_.reset(claim.release());
      claim_name_ = std::move(name);
      return;
    }
    Raise();
  }

  // The directory goes before its lock, so that no other receiver finds it
  // unlocked.
  void RemoveClaimDirectory() {
    if (claim_.get() < 0) return;
    ::unlinkat(inbox_, claim_name_.c_str(), AT_REMOVEDIR);
    claim_.reset(-1);
  }

  std::string dir_;
  int inbox_;
  Fd claim_;
  std::string claim_name_;
  std::vector<std::string> taken_;
};

// The inbox's entries by what they are to a receiver.
struct Listing {
  std::vector<std::string> messages;
  std::vector<std::string> claims;
  std::vector<std::string> temporaries;
};

Listing List(const std::string& dir) {
  Listing listing;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::error_code ec;
    const fs::file_type type = entry.symlink_status(ec).type();
    std::string name = entry.path().filename().string();
    if (type == fs::file_type::directory && name.starts_with(kClaimDirPrefix)) {
      listing.claims.push_back(std::move(name));
    } else if (type != fs::file_type::regular || name.starts_with(kRejectedFilePrefix)) {
      continue;
    } else if (name.starts_with(kTemporaryFilePrefix)) {
      listing.temporaries.push_back(std::move(name));
    } else {
      listing.messages.push_back(std::move(name));
    }
  }
  return listing;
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
  const ReadStatus status = ReadOpenFile(fd.get(), bytes);
  if (status != ReadStatus::kOk) FailRead(status, path);
  return bytes;
}

std::vector<std::string> ReceiveFilesFromDir(const std::string& dir) {
  // Listing first, so the claims do not disturb the iteration.
  Listing listing = List(dir);
  std::vector<std::string> contents;
  if (listing.messages.empty() && listing.claims.empty() && listing.temporaries.empty()) return contents;

  Fd inbox(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (inbox.get() < 0) {
    throw fs::filesystem_error("ReceiveFilesFromDir: cannot open directory", fs::path(dir),
                               std::error_code(errno, std::generic_category()));
  }
  // What dead receivers had claimed goes back before the messages are taken.
  bool returned = false;
  for (const std::string& name : listing.claims) returned |= ReturnDeadClaim(inbox.get(), name);
  for (const std::string& name : listing.temporaries) RemoveDeadTemporary(inbox.get(), name);
  if (returned) listing = List(dir);

  Claims claims(dir, inbox.get());
  contents.reserve(listing.messages.size());
  for (const std::string& name : listing.messages) {
    if (!claims.Take(name)) continue;
    const std::string path = (fs::path(dir) / name).string();
    Fd fd(::openat(claims.dir_fd(), name.c_str(), kReadFlags));
    if (fd.get() < 0) {
      // Replaced by a symlink or socket since the listing: not a message.
      if (errno == ELOOP || errno == ENXIO) {
        claims.PutBackLast();
        continue;
      }
      if (!Transient(errno)) claims.SetAsideLast();
      claims.PutBackAll();
      Fail("ReadBytesFromFile: cannot open " + path);
    }
    std::string bytes;
    const ReadStatus status = ReadOpenFile(fd.get(), bytes);
    if (status == ReadStatus::kNotRegular) {
      claims.PutBackLast();
      continue;
    }
    if (status != ReadStatus::kOk) {
      claims.SetAsideLast();
      claims.PutBackAll();
      FailRead(status, path);
    }
    contents.push_back(std::move(bytes));
  }
  return claims.RemoveAll(std::move(contents));
}

}  // namespace tavorin
