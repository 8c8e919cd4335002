// Message files for the example's messages (the realistic set, N = 2^16,
// 64-bit words: the parameter set, a ciphertext, the multiplication key and
// four rotation keys, portable binary, about 500 MiB), in a directory under
// $TMPDIR (/tmp if unset; /dev/shm takes the disk out of the figures), beside
// plain file calls on the same bytes timed in the same iterations.
//
// Writing: WriteBytesToFile of every message, beside plain_write_ms (open,
// write, close) and synced_write_ms (the same, then fdatasync, and one fsync
// of the directory per file): the syncs cost synced_write_ms -
// plain_write_ms, and what publishing adds besides is the rest. Every timed
// step starts with an empty directory and nothing dirty in the page cache.
//
// Receiving: ReceiveFilesFromDir of the written files, which syncs the
// directory once its removals are done, beside plain_read_ms
// (open, read into a buffer that is not zero-filled, close, unlink),
// synced_read_ms (the same, then one fsync of the directory) and
// zero_filled_read_ms (the same as plain into a string resized first), all
// from the page cache. x_ref = plain reference / own time.
//
// Small files: the same receive of 1,000 files of 100 bytes each, where the
// renames, removals and the sync weigh more than the reading.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tavorin/byte_file.h"
#include "tavorin/send_receive.h"
#include "tavorin/user_interface.h"
#include "testkit.h"

namespace tavorin {
namespace {

namespace fs = std::filesystem;
using U = unsigned long long;
using Clock = std::chrono::steady_clock;

struct ExampleMessages {
  std::vector<std::string> messages;
  std::size_t bytes = 0;

  ExampleMessages() {
    std::unique_ptr<Parameter<U>> p = testkit::Realistic<U>();
    auto ctx = ClientContext<U>::Create(*p);
    UserInterface<U> client(ctx, true, prng::Backend::kShake256, false, std::nullopt);
    const int level = p->MaxLevel();
    std::vector<double> re(p->GetMaxNumSlots()), im(p->GetMaxNumSlots());
    for (std::size_t i = 0; i < re.size(); ++i) re[i] = std::sin(0.001 * static_cast<double>(i));
    Ciphertext<U> ct = ctx->NewCiphertext(NPInfo(0, 0, 0), false);
    client.EncryptMessage(ct, re, im, level);
    client.PrepareMultiplicationKey(EvkMap<U>::kMultiplicationKeyIndex, client.GetNPForEvk(level));
    for (int r : {1, 2, 4, 8}) client.PrepareRotationKey(r, p->NativeSecretId(), level, false, KeyMode::kDefaultKey);
    messages.push_back(SendParameter(WireSerializer::kCereal, *p, false, 0, 0));
    messages.push_back(SendCiphertext(WireSerializer::kCereal, *p, ct, false, 1));
    for (auto& e : SendEvkMap(WireSerializer::kCereal, *p, client.GetEvkMap())) messages.push_back(std::move(e.bytes));
    for (const std::string& m : messages) bytes += m.size();
  }
};

const ExampleMessages& Example() {
  static const ExampleMessages example;
  return example;
}

// Inbox is a fresh directory under $TMPDIR or /tmp, removed at the end.
class Inbox {
 public:
  Inbox() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = base != nullptr && *base != '\0' ? base : "/tmp";
    pattern += "/tavorin-byte-file-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    fd_ = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY);
  }
  ~Inbox() {
    ::close(fd_);
    fs::remove_all(path_);
  }
  std::string File(std::size_t i) const { return path_ + "/m" + std::to_string(i); }
  const std::string& path() const { return path_; }
  // Clear removes every file and writes back whatever is dirty, untimed.
  void Clear() const {
    for (const auto& entry : fs::directory_iterator(path_)) fs::remove(entry.path());
    ::syncfs(fd_);
  }
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_;
};

bool WriteAll(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// PlainWrite writes every message with open, write and close; `synced` adds
// fdatasync of each file and fsync of the directory after each.
void PlainWrite(const Inbox& inbox, const std::vector<std::string>& messages, bool synced) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const int fd = ::open(inbox.File(i).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || !WriteAll(fd, messages[i]) || (synced && ::fdatasync(fd) != 0)) std::abort();
    ::close(fd);
    if (synced) ::fsync(inbox.fd());
  }
}

// PlainRead reads every file of the inbox whole and removes it, into buffers
// that are not zero-filled first, or into strings resized first; `synced`
// adds one fsync of the directory after the last removal.
void PlainRead(const Inbox& inbox, std::size_t count, bool zero_filled, bool synced = false) {
  std::vector<std::unique_ptr<char[]>> buffers;
  std::vector<std::string> strings;
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = ::open(inbox.File(i).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) std::abort();
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    char* p;
    if (zero_filled) {
      p = strings.emplace_back(size, '\0').data();
    } else {
      p = buffers.emplace_back(new char[size]).get();
    }
    for (std::size_t done = 0; done < size;) {
      const ssize_t got = ::read(fd, p + done, size - done);
      if (got <= 0) std::abort();
      done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    ::unlink(inbox.File(i).c_str());
  }
  if (synced) ::fsync(inbox.fd());
  benchmark::DoNotOptimize(buffers.data());
  benchmark::DoNotOptimize(strings.data());
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Timed runs steps in turn, each timed alone, the first step first in every
// other iteration; prepare(step) runs untimed before each. It reports the
// mean of every step after the first as a counter beside the first's
// (manual) time, and x_ref for the step named `ref`; each step handles
// `bytes` bytes of messages.
template <typename Prepare>
void Timed(benchmark::State& state, const std::vector<std::pair<const char*, std::function<void()>>>& steps,
           Prepare&& prepare, const char* ref, std::size_t bytes) {
  std::vector<double> seconds(steps.size(), 0.0);
  bool own_first = true;
  for (auto _ : state) {
    double own = 0;
    for (std::size_t turn = 0; turn < steps.size(); ++turn) {
      const std::size_t step = own_first ? turn : (turn + 1) % steps.size();
      state.PauseTiming();
      prepare(step);
      state.ResumeTiming();
      const auto t0 = Clock::now();
      steps[step].second();
      const double s = Seconds(t0);
      seconds[step] += s;
      if (step == 0) own = s;
    }
    state.SetIterationTime(own);
    own_first = !own_first;
  }
  const double n = static_cast<double>(state.iterations());
  for (std::size_t step = 1; step < steps.size(); ++step) {
    state.counters[steps[step].first] = 1e3 * seconds[step] / n;
    if (std::string(steps[step].first) == ref) state.counters["x_ref"] = seconds[step] / seconds[0];
  }
  state.counters["messages_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_WriteBytesToFile(benchmark::State& state) {
  const ExampleMessages& example = Example();
  const Inbox inbox;
  Timed(
      state,
      {{"own", [&] {
          for (std::size_t i = 0; i < example.messages.size(); ++i) WriteBytesToFile(inbox.File(i), example.messages[i]);
        }},
       {"plain_write_ms", [&] { PlainWrite(inbox, example.messages, false); }},
       {"synced_write_ms", [&] { PlainWrite(inbox, example.messages, true); }}},
      [&](std::size_t) { inbox.Clear(); }, "plain_write_ms", example.bytes);
}

// Receive times ReceiveFilesFromDir of `messages` beside the plain reads.
void Receive(benchmark::State& state, const std::vector<std::string>& messages, std::size_t bytes) {
  const Inbox inbox;
  Timed(
      state,
      {{"own", [&] { benchmark::DoNotOptimize(ReceiveFilesFromDir(inbox.path()).data()); }},
       {"plain_read_ms", [&] { PlainRead(inbox, messages.size(), false); }},
       {"synced_read_ms", [&] { PlainRead(inbox, messages.size(), false, true); }},
       {"zero_filled_read_ms", [&] { PlainRead(inbox, messages.size(), true); }}},
      [&](std::size_t) {
        inbox.Clear();
        PlainWrite(inbox, messages, false);
        ::syncfs(inbox.fd());
      },
      "plain_read_ms", bytes);
}

void BM_ReceiveFilesFromDir(benchmark::State& state) {
  const ExampleMessages& example = Example();
  Receive(state, example.messages, example.bytes);
}

void BM_ReceiveSmallFiles(benchmark::State& state) {
  constexpr std::size_t kFiles = 1000, kBytes = 100;
  const std::vector<std::string> messages(kFiles, std::string(kBytes, 's'));
  Receive(state, messages, kFiles * kBytes);
}

BENCHMARK(BM_WriteBytesToFile)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2);
BENCHMARK(BM_ReceiveFilesFromDir)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2);
BENCHMARK(BM_ReceiveSmallFiles)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2);

}  // namespace
}  // namespace tavorin
