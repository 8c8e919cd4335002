// What decryption and decoding leave in the heap. Beside the ciphertext, the
// decryption words B + A*s give the secret away, and the decoder's CRT
// scratch and coefficients hold m + e; no block handed back may hold any of
// them. This executable replaces the global allocation functions to look into
// every block as it is released.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tavorin/ntt_handler.h"
#include "tavorin/number_theory.h"
#include "tavorin/user_interface.h"
#include "testkit.h"

namespace {

// Byte strings that must not reach a released block; kept alive (and so not
// released) while the scan is armed.
struct Needle {
  std::vector<unsigned char> bytes;
  const char* what;
};

const std::vector<Needle>* g_needles = nullptr;
std::atomic<bool> g_armed{false};
std::atomic<const char*> g_found{nullptr};
std::atomic<std::size_t> g_largest_release{0};

// Every block carries its size in a 16-byte header in front of it.
constexpr std::size_t kHeader = 16;

void Scan(const unsigned char* p, std::size_t n) {
  if (!g_armed.load(std::memory_order_acquire)) return;
  std::size_t largest = g_largest_release.load(std::memory_order_relaxed);
  while (n > largest && !g_largest_release.compare_exchange_weak(largest, n)) {
  }
  for (const Needle& needle : *g_needles) {
    if (memmem(p, n, needle.bytes.data(), needle.bytes.size()) != nullptr) g_found.store(needle.what);
  }
}

}  // namespace

// The replacements pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader))) {
    std::memcpy(p, &n, sizeof n);
    return p + kHeader;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  auto* base = static_cast<unsigned char*>(p) - kHeader;
  std::size_t n;
  std::memcpy(&n, base, sizeof n);
  Scan(static_cast<unsigned char*>(p), n);
  std::free(base);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace tavorin {
namespace {

// Samples of a buffer: `count` consecutive elements from the middle of every
// run of `stride` elements, so that a copy of any one limb (or coefficient
// half) is found too.
template <typename E>
void AddNeedles(std::vector<Needle>& out, const E* data, std::size_t size, std::size_t stride,
                std::size_t count, const char* what) {
  for (std::size_t start = 0; start + stride <= size; start += stride) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data + start + stride / 2 - count / 2);
    out.push_back({std::vector<unsigned char>(bytes, bytes + count * sizeof(E)), what});
  }
}

// What the blocks released while fn ran held: the name of a needle found in
// one (empty when none), and the size of the largest (so that a test sees the
// release it is about happen).
struct Releases {
  std::string found;
  std::size_t largest;
};

template <typename F>
Releases Released(const std::vector<Needle>& needles, F&& fn) {
  g_needles = &needles;
  g_found.store(nullptr);
  g_largest_release.store(0);
  g_armed.store(true, std::memory_order_release);
  fn();
  g_armed.store(false, std::memory_order_release);
  const char* found = g_found.load();
  return {found != nullptr ? found : "", g_largest_release.load()};
}

std::vector<double> Uniform(int n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = u(gen);
  return v;
}

template <typename T>
class DecryptionWipeTest : public ::testing::Test {};
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(DecryptionWipeTest, WordTypes);

// The decoder's scratch for pt: the inverse transform times the CRT
// constants (N * Q / q_i)^-1, limb by limb.
template <typename T>
DeviceVector<T> CrtScratch(const Parameter<T>& p, const NTTHandler<T>& ntt, const Plaintext<T>& pt) {
  const NPInfo np = pt.GetNP();
  const std::vector<T> primes = p.GetPrimeVector(np);
  const int k = np.GetNumTotal();
  DeviceVector<T> consts(k), out(p.Degree() * k);
  for (int i = 0; i < k; ++i) {
    unsigned __int128 m = static_cast<unsigned>(p.Degree()) % primes[i];
    for (int j = 0; j < k; ++j) {
      if (j != i) m = m * (primes[j] % primes[i]) % primes[i];
    }
    consts.data()[i] = InvMod<T>(static_cast<T>(m), primes[i]);
  }
  DvView<T> view = out.View(0, 0);
  ntt.INTTAndMultConst(view, np, pt.ConstView(0), consts.ConstView(0, 0), false);
  return out;
}

TYPED_TEST(DecryptionWipeTest, NoReleasedBlockHoldsDecryptionWordsOrDecoderScratch) {
  using T = TypeParam;
  for (RingType ring : {RingType::kStandard, RingType::kConjugateInvariant}) {
    SCOPED_TRACE(static_cast<int>(ring));
    auto p = testkit::Tiny<T>(7, ring);
    auto ctx = ClientContext<T>::Create(*p);
    UserInterface<T> client(ctx, false, prng::Backend::kShake128, false, std::nullopt);
    const int N = p->Degree();
    const int slots = p->GetMaxNumSlots();
    const std::vector<double> re = Uniform(slots, 1);
    const std::vector<double> im = ring == RingType::kStandard ? Uniform(slots, 2) : std::vector<double>{};
    Ciphertext<T> low = ctx->NewCiphertext(NPInfo(0, 0, 0), false);
    Ciphertext<T> top = ctx->NewCiphertext(NPInfo(0, 0, 0), false);
    client.EncryptMessage(low, re, im, 0);
    client.EncryptMessage(top, re, im, p->MaxLevel());
    const std::size_t low_bytes = static_cast<std::size_t>(N) * low.GetNP().GetNumTotal() * sizeof(T);
    const std::size_t top_bytes = static_cast<std::size_t>(N) * top.GetNP().GetNumTotal() * sizeof(T);

    // Decrypt's own plaintext, given up by growth, by move assignment and by
    // destruction.
    {
      auto pt = std::make_unique<Plaintext<T>>(ctx->NewPlaintext(NPInfo(0, 0, 0)));
      client.Decrypt(*pt, low);
      std::vector<Needle> needles;
      AddNeedles(needles, pt->ConstView(0).data(), pt->Mx().size(), N, 4, "level-0 decryption words");
      Releases r = Released(needles, [&] { client.Decrypt(*pt, top); });
      EXPECT_EQ(r.found, "");
      EXPECT_GE(r.largest, low_bytes);

      needles.clear();
      AddNeedles(needles, pt->ConstView(0).data(), pt->Mx().size(), N, 4, "decryption words");
      r = Released(needles, [&] { *pt = ctx->NewPlaintext(NPInfo(0, 0, 0)); });
      EXPECT_EQ(r.found, "");
      EXPECT_GE(r.largest, top_bytes);

      client.Decrypt(*pt, top);
      r = Released(needles, [&] { pt.reset(); });
      EXPECT_EQ(r.found, "");
      EXPECT_GE(r.largest, top_bytes);
    }

    // The message functions and the decoder alone, on both encoding modes.
    Plaintext<T> pt = ctx->NewPlaintext(NPInfo(0, 0, 0));
    client.Decrypt(pt, top);
    const DeviceVector<T> scratch = CrtScratch(*p, ctx->ntt_handler_, pt);
    std::vector<double> coeffs;
    ctx->encoder_.DecodeCoeffs(coeffs, pt);
    std::vector<Needle> needles;
    AddNeedles(needles, pt.ConstView(0).data(), pt.Mx().size(), N, 4, "decryption words");
    AddNeedles(needles, scratch.data(), scratch.size(), N, 4, "decoder CRT scratch");
    AddNeedles(needles, coeffs.data(), coeffs.size(), coeffs.size() / 2, 3, "decoded coefficients");
    std::vector<double> out_re, out_im, out_coeffs;
    Releases r = Released(needles, [&] {
      client.DecryptMessage(out_re, out_im, top);
      client.SetEncodingMode(EncodingMode::kBoostedDeflation);
      client.DecryptMessage(out_re, out_im, top);
      client.SetEncodingMode(EncodingMode::kSlots);
    });
    EXPECT_EQ(r.found, "");
    EXPECT_GE(r.largest, top_bytes);

    r = Released(needles, [&] {
      ctx->encoder_.DecodeSlots(out_re, out_im, pt);
      ctx->encoder_.DecodeSlots(out_re, pt);
      ctx->encoder_.DecodeForBoostedDeflation(out_re, out_im, pt);
      ctx->encoder_.DecodeCoeffs(out_coeffs, pt);
    });
    EXPECT_EQ(r.found, "");
    EXPECT_GE(r.largest, top_bytes);
  }
}

}  // namespace
}  // namespace tavorin
