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
// A receiver that cannot lock its claim directory works under this prefix
// instead, which no receiver adopts.
constexpr char kUnlockedDirPrefix[] = ".tavorin-unlocked-";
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
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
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

// How a move falls back where the file system refuses RENAME_NOREPLACE.
enum class Fallback {
  // The entry stays where it is: a message claimed by a receiver that can
  // lock, which a later call delivers from there. A move by link would give
  // it a second name that another receiver can take in the meantime.
  kNone,
  // A hard link, which refuses to replace too, then the old name's removal.
  // If that removal fails, the new name is taken back (unless another file
  // was renamed over it meanwhile), so the entry keeps one name. For entries
  // that are never delivered from where they lie: rejected files, which no
  // receiver takes, and entries that are no message.
  kOneName,
  // The same, but a failed removal leaves both names: the entry is in an
  // unlocked claim directory, which no other receiver takes, and its one
  // delivery must come from the inbox.
  kBothNames,
};

bool MoveNoReplace(int from_dir, const std::string& from, int to_dir, const std::string& to, Fallback fallback) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if ((errno != EINVAL && errno != ENOSYS) || fallback == Fallback::kNone) return false;
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return false;
  if (::unlinkat(from_dir, from.c_str(), 0) == 0 || fallback == Fallback::kBothNames) return true;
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
bool MoveOut(int from_dir, const std::string& from, int to_dir, const std::string& to, Fallback fallback) {
  if (MoveNoReplace(from_dir, from, to_dir, to, fallback)) return true;
  const std::string stem = to.substr(0, kStemBytes) + '-';
  for (int attempt = 0; attempt < kNameAttempts && (errno == EEXIST || errno == ENAMETOOLONG); ++attempt) {
    if (MoveNoReplace(from_dir, from, to_dir, UniqueName(stem), fallback)) return true;
  }
  return false;
}

// Removed unlinks `name` of `dir` and tells whether it is gone. An unlink can
// report an error after it removed the entry (an NFS soft mount that timed
// out, a FUSE daemon that fails after the work); only an entry still there
// counts as not removed, or its contents would be held back and lost.
bool Removed(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0) return true;
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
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

// Claims holds the claim directories of one call: the one it makes inside the
// inbox and moves entries into, locked while the call runs, and those that it
// adopts under their lock because their receiver is done with them (killed,
// or a call that held files back). A claimed file is read where it lies and
// removed there once its contents belong to the caller; no message is ever
// moved back into the inbox from a locked claim directory by a link, so none
// has two names that two receivers could take.
class Claims {
 public:
  Claims(const std::string& dir, int inbox) : dir_(dir), inbox_(inbox) {}
  Claims(const Claims&) = delete;
  Claims& operator=(const Claims&) = delete;
  // An exception unwinding past the claims gives them up.
  ~Claims() { GiveUp(); }

  // dir_fd is the directory holding the entry claimed last.
  int dir_fd() const { return claims_.back().fd.get(); }

  // Adopt locks the claim directory `name` of the inbox if no live receiver
  // holds it, and returns the entries to read from it. An entry whose file is
  // under its name in the inbox too (a move by link cut short in an older
  // version) is dropped instead, or it would be delivered twice.
  std::vector<std::string> Adopt(const std::string& name) {
    Fd claim(::openat(inbox_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (claim.get() < 0 || !Lock(claim.get()) || !Holds(inbox_, name, claim.get())) return {};
    std::vector<std::string> entries;
    bool dropped = false;
    for (std::string& entry : EntryNames(claim.get())) {
      struct stat st;
      if (::fstatat(claim.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && Holds(inbox_, entry, IdOf(st))) {
        dropped |= Removed(claim.get(), entry);
      } else {
        entries.push_back(std::move(entry));
      }
    }
    // A drop undone by a power loss would bring the file back once its inbox
    // name has been delivered.
    if (dropped) SyncDirectory(claim.get());
    claims_.push_back({name, std::move(claim), Kind::kAdopted, {}});
    return entries;
  }

  // TakeAdopted claims `entry` of the directory adopted last, where it lies.
  void TakeAdopted(const std::string& entry) { claims_.back().entries.push_back(entry); }

  // Take moves `name` into this call's claim directory. False when the entry
  // vanished (another receiver took it) or cannot be moved; it is then not
  // claimed. Every Adopt comes before the first Take.
  bool Take(const std::string& name) {
    if (claims_.empty() || claims_.back().kind == Kind::kAdopted) MakeClaimDirectory();
    Claim& claim = claims_.back();
    if (::renameat(inbox_, name.c_str(), claim.fd.get(), name.c_str()) != 0) return false;
    claim.entries.push_back(name);
    return true;
  }

  // PutBackLast returns the entry claimed last, which is no message, to the
  // inbox.
  void PutBackLast() {
    Claim& claim = claims_.back();
    MoveOut(claim.fd.get(), claim.entries.back(), inbox_, claim.entries.back(), Fallback::kOneName);
    claim.entries.pop_back();
  }

  // SetAsideLast moves the entry claimed last to the inbox under the rejected
  // prefix, where no later call takes it.
  void SetAsideLast() {
    Claim& claim = claims_.back();
    MoveOut(claim.fd.get(), claim.entries.back(), inbox_, kRejectedFilePrefix + claim.entries.back(),
            Fallback::kOneName);
    claim.entries.pop_back();
  }

  // GiveUp ends the claims of a call that returns nothing: what it took from
  // the inbox goes back where that takes no second name (else it stays
  // claimed, for a later call), and what it adopted stays where it lies.
  void GiveUp() {
    for (Claim& claim : claims_) {
      if (claim.kind == Kind::kOwn) {
        for (const std::string& name : claim.entries) MoveOut(claim.fd.get(), name, inbox_, name, Fallback::kNone);
      }
      claim.entries.clear();
      RemoveDirectory(claim);
    }
    claims_.clear();
  }

  // RemoveAll removes every claimed entry, whose contents are `contents` in
  // the order claimed, and returns the contents of those removed. One that
  // cannot be removed is not returned, or a later call would deliver it again:
  // it stays claimed, in a claim directory that then stays too and is unlocked
  // when the call ends, and a later call adopts it. The removals are made
  // durable, or a power loss could bring the entries back for another
  // delivery: the unlinks by syncing each claim directory before it goes,
  // which holds even if the directory stays, and the renames out of the inbox
  // and the directories' removal by syncing the inbox. A failed sync is
  // ignored; the contents are returned anyway.
  std::vector<std::string> RemoveAll(std::vector<std::string> contents) {
    std::vector<std::string> removed;
    removed.reserve(contents.size());
    std::size_t i = 0;
    bool moved = false;
    for (Claim& claim : claims_) {
      const std::size_t before = removed.size();
      for (const std::string& name : claim.entries) {
        if (Removed(claim.fd.get(), name)) removed.push_back(std::move(contents[i]));
        ++i;
      }
      claim.entries.clear();
      if (removed.size() > before) SyncDirectory(claim.fd.get());
      moved |= RemoveDirectory(claim);
    }
    claims_.clear();
    if (!removed.empty() || moved) SyncDirectory(inbox_);
    return removed;
  }

 private:
  enum class Kind {
    kAdopted,   // a dead or finished receiver's, locked by this call
    kOwn,       // made by this call and locked
    kUnlocked,  // made by this call where it could not lock it
  };

  struct Claim {
    std::string name;
    Fd fd;
    Kind kind;
    std::vector<std::string> entries;  // claimed and read, in order
  };

  [[noreturn]] void Raise() const {
    throw fs::filesystem_error("ReceiveFilesFromDir: cannot create a claim directory", fs::path(dir_),
                               std::error_code(errno, std::generic_category()));
  }

  void MakeClaimDirectory() {
    Kind kind = Kind::kOwn;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      std::string name = UniqueName(kind == Kind::kOwn ? kClaimDirPrefix : kUnlockedDirPrefix);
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
      if (kind == Kind::kOwn && !Lock(claim.get())) {
        if (errno == EWOULDBLOCK) continue;
        // No lock to be had here (no flock, or ENOLCK): unlocked, a claim
        // directory would pass for a dead receiver's while this one works in
        // it, so it takes a name that no receiver adopts.
        ::unlinkat(inbox_, name.c_str(), AT_REMOVEDIR);
        kind = Kind::kUnlocked;
        continue;
      }
      if (!Holds(inbox_, name, claim.get())) continue;
      claims_.push_back({std::move(name), std::move(claim), kind, {}});
      return;
    }
    Raise();
  }

  // RemoveDirectory removes a claim directory that is empty, and closes it:
  // the directory goes before its lock, so that no other receiver finds it
  // unlocked. Since nobody adopts an unlocked one, whatever is left in it (a
  // file held back, or moved in by a rename that reported a failure) first
  // goes back into the inbox, by link where it must: its name here is never
  // read again. It returns whether anything went back.
  bool RemoveDirectory(Claim& claim) {
    bool moved = false;
    if (::unlinkat(inbox_, claim.name.c_str(), AT_REMOVEDIR) != 0 && claim.kind == Kind::kUnlocked) {
      for (const std::string& name : EntryNames(claim.fd.get())) {
        moved |= MoveOut(claim.fd.get(), name, inbox_, name, Fallback::kBothNames);
      }
      ::unlinkat(inbox_, claim.name.c_str(), AT_REMOVEDIR);
    }
    claim.fd.reset(-1);
    return moved;
  }

  std::string dir_;
  int inbox_;
  std::vector<Claim> claims_;  // adopted ones first, then this call's own
};

// ReadLast reads the entry `name` claimed last and appends its contents. An
// entry that is no message goes back to the inbox; one that cannot be read
// ends the call, named by its path in `dir`.
void ReadLast(Claims& claims, const std::string& dir, const std::string& name, std::vector<std::string>& contents) {
  Fd fd(::openat(claims.dir_fd(), name.c_str(), kReadFlags));
  if (fd.get() < 0) {
    // Replaced by a symlink or socket since the listing: not a message.
    if (errno == ELOOP || errno == ENXIO) {
      claims.PutBackLast();
      return;
    }
    if (!Transient(errno)) claims.SetAsideLast();
    claims.GiveUp();
    Fail("ReadBytesFromFile: cannot open " + (fs::path(dir) / name).string());
  }
  std::string bytes;
  const ReadStatus status = ReadOpenFile(fd.get(), bytes);
  if (status == ReadStatus::kNotRegular) {
    claims.PutBackLast();
    return;
  }
  if (status != ReadStatus::kOk) {
    claims.SetAsideLast();
    claims.GiveUp();
    FailRead(status, (fs::path(dir) / name).string());
  }
  contents.push_back(std::move(bytes));
}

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
  const Listing listing = List(dir);
  std::vector<std::string> contents;
  if (listing.messages.empty() && listing.claims.empty() && listing.temporaries.empty()) return contents;

  Fd inbox(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (inbox.get() < 0) {
    throw fs::filesystem_error("ReceiveFilesFromDir: cannot open directory", fs::path(dir),
                               std::error_code(errno, std::generic_category()));
  }
  Claims claims(dir, inbox.get());
  contents.reserve(listing.messages.size());
  // What dead receivers had claimed, or calls had held back, comes first.
  for (const std::string& name : listing.claims) {
    for (const std::string& entry : claims.Adopt(name)) {
      claims.TakeAdopted(entry);
      ReadLast(claims, dir, entry, contents);
    }
  }
  for (const std::string& name : listing.temporaries) RemoveDeadTemporary(inbox.get(), name);
  for (const std::string& name : listing.messages) {
    if (claims.Take(name)) ReadLast(claims, dir, name, contents);
  }
  return claims.RemoveAll(std::move(contents));
}

}  // namespace tavorin
