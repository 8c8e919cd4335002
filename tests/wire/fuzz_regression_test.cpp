// Inputs the fuzzers found, kept in fuzz/regressions/<target>/ as the drivers
// read them (a byte naming the parameter set and path, then the message): each
// message must now end, under every parameter set and along both paths, in a
// result or a clean failure, also in the ordinary build where Fail ends the
// process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cereal/details/helpers.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <filesystem>
#include <string>

#include "receivers.h"
#include "tavorin/byte_file.h"

namespace {

// The largest block a replayed input may ask for, as the fuzz runs allow:
// none of these small inputs justifies more (a realistic plaintext, encoded
// on receipt, takes 20 MiB).
constexpr std::size_t kLargestBlock = std::size_t{32} << 20;
std::atomic<bool> blocks_bounded{false};

}  // namespace

// Every allocation of this executable, the library's included, passes here.
void* operator new(std::size_t size) {
  if (blocks_bounded.load(std::memory_order_relaxed) && size > kLargestBlock) {
    std::fprintf(stderr, "replay: an allocation of %zu bytes\n", size);
    std::abort();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tavorin {
namespace {

namespace fs = std::filesystem;

// Replay ends the process as the fuzz driver would go on: status 0 after a
// result or cereal's exception on truncated input, 1 through Fail.
[[noreturn]] void Replay(const fuzz::Receivers& receivers, fuzz::Target target, int set, fuzz::Path path,
                         const std::string& message) {
  blocks_bounded.store(true);
  try {
    receivers.Receive(target, set, path, message);
  } catch (const cereal::Exception&) {
  }
  std::exit(0);
}

// A crash, an uncaught exception, an allocation above the bound or a
// sanitizer report (which exits with its own status) is none of these.
bool EndsCleanly(int status) { return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1); }

TEST(FuzzRegressionTest, FoundInputsEndInAResultOrAFailure) {
  // The children fork from here without re-executing, so the sets are built once.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "fast");
  const fuzz::Receivers receivers;
  for (const fuzz::TargetName& t : fuzz::kTargets) {
    const fs::path dir = fs::path(TAVORIN_FUZZ_REGRESSIONS) / t.name;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string input = ReadBytesFromFile(entry.path().string());
      if (input.empty()) continue;
      const std::string message = input.substr(1);
      for (int set = 0; set < fuzz::kNumSets; ++set) {
        for (const fuzz::Path path : {fuzz::Path::kReceiver, fuzz::Path::kRecord}) {
          SCOPED_TRACE(entry.path().string() + " under " + fuzz::kSetNames[set] +
                       (path == fuzz::Path::kReceiver ? ", receiver" : ", record"));
          EXPECT_EXIT(Replay(receivers, t.target, set, path, message), EndsCleanly, "");
        }
      }
    }
  }
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace tavorin
