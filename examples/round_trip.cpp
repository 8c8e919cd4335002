// An in-memory round trip on a realistic parameter set (N = 2^16, 64-bit
// words): build the set, create a client (the library draws the secret seed),
// encrypt a vector of complex values at the top level, decrypt it, and print
// the precision of the result and the time each step took.
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <optional>
#include <random>
#include <vector>

#include "tavorin/precision.h"
#include "tavorin/user_interface.h"
#include "testkit.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

int main() {
  using T = unsigned long long;
  using namespace tavorin;

  const auto t0 = Clock::now();
  auto param = testkit::Realistic<T>();
  const auto t1 = Clock::now();
  auto context = ClientContext<T>::Create(*param);
  UserInterface<T> client(context, true, prng::Backend::kShake128, false, std::nullopt);
  const auto t2 = Clock::now();

  const int slots = param->GetMaxNumSlots();
  std::mt19937_64 gen(2026);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> re(slots), im(slots);
  for (int i = 0; i < slots; ++i) {
    re[i] = u(gen);
    im[i] = u(gen);
  }
  const int level = param->MaxLevel();

  Ciphertext<T> ct = context->NewCiphertext(NPInfo(0, 0, 0), false);
  const auto t3 = Clock::now();
  client.EncryptMessage(ct, re, im, level);
  const auto t4 = Clock::now();
  std::vector<double> out_re, out_im;
  client.DecryptMessage(out_re, out_im, ct);
  const auto t5 = Clock::now();

  std::vector<std::complex<double>> want(slots), got(slots);
  for (int i = 0; i < slots; ++i) {
    want[i] = {re[i], im[i]};
    got[i] = {out_re[i], out_im[i]};
  }
  const double cap = 52.0;
  const PrecisionStats stats = ComputePrecisionStats(want, got, cap);

  std::printf("Ring N = %d, %d slots, level %d of %d (%d primes), scale 2^%.0f\n", param->Degree(), slots,
              level, param->MaxLevel(), ct.GetNP().GetNumQ(), std::log2(param->GetScale(level)));
  std::printf("%s\n", stats.String(cap).c_str());
  std::printf("build parameter set   %9.2f ms\n", Ms(t0, t1));
  std::printf("create client         %9.2f ms\n", Ms(t1, t2));
  std::printf("encode and encrypt    %9.2f ms\n", Ms(t3, t4));
  std::printf("decrypt and decode    %9.2f ms\n", Ms(t4, t5));
  return 0;
}
