#include "tavorin/byte_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <system_error>

#include "tavorin/fail.h"

namespace tavorin {
namespace {

// Closes on scope exit unless released; errors at that point are ignored
// (the paths that care call CloseChecked).
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // CloseChecked closes now and reports whether the kernel accepted it.
  bool CloseChecked() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// ReadFully appends up to `limit` bytes (or everything, with limit < 0) from fd
// to out; false on a read error.
bool ReadFully(int fd, std::string& out, long long limit) {
  char buffer[1 << 16];
  while (limit != 0) {
    std::size_t want = sizeof(buffer);
    if (limit > 0 && static_cast<unsigned long long>(limit) < want) want = static_cast<std::size_t>(limit);
    const ssize_t got = ::read(fd, buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return limit < 0;  // end of file before the size fstat gave
    out.append(buffer, static_cast<std::size_t>(got));
    if (limit > 0) limit -= got;
  }
  return true;
}

// ReadRegularFile reads a regular file that is not a symlink, to the size
// fstat reports on the open descriptor. It returns false, having read
// nothing, for any other kind of entry; open and read failures end the process.
bool ReadRegularFile(const std::string& path, std::string& out) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) {
    // A symlink (ELOOP) or a socket, device without reader (ENXIO) is not a message.
    if (errno == ELOOP || errno == ENXIO) return false;
    Fail("ReadBytesFromFile: cannot open " + path);
  }
  Fd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) Fail("ReadBytesFromFile: read failed for " + path);
  if (!S_ISREG(st.st_mode)) return false;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  if (st.st_size > 0 && !ReadFully(fd.get(), bytes, st.st_size)) {
    Fail("ReadBytesFromFile: read failed for " + path);
  }
  out = std::move(bytes);
  return true;
}

}  // namespace

void WriteBytesToFile(const std::string& path, const std::string& bytes) {
  const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (raw < 0) Fail("WriteBytesToFile: cannot open " + path);
  Fd fd(raw);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t put = ::write(fd.get(), p, left);
    if (put < 0) {
      if (errno == EINTR) continue;
      Fail("WriteBytesToFile: write failed for " + path);
    }
    p += put;
    left -= static_cast<std::size_t>(put);
  }
  // Delayed write errors (quota, network file systems) surface at close.
  if (!fd.CloseChecked()) Fail("WriteBytesToFile: write failed for " + path);
}

std::string ReadBytesFromFile(const std::string& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) Fail("ReadBytesFromFile: cannot open " + path);
  Fd fd(raw);
  std::string bytes;
  if (!ReadFully(fd.get(), bytes, -1)) Fail("ReadBytesFromFile: read failed for " + path);
  return bytes;
}

std::vector<std::string> ReceiveFilesFromDir(const std::string& dir) {
  // Collect first: removals must not disturb the iteration.
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) paths.push_back(entry.path().string());

  std::vector<std::string> contents;
  std::vector<const std::string*> taken;
  contents.reserve(paths.size());
  for (const std::string& path : paths) {
    std::string bytes;
    if (!ReadRegularFile(path, bytes)) continue;
    contents.push_back(std::move(bytes));
    taken.push_back(&path);
  }
  for (const std::string* path : taken) std::filesystem::remove(*path);
  return contents;
}

}  // namespace tavorin
