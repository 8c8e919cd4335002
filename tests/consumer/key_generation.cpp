// Key generation as an application runs it: two clients of one shared
// context, each on a thread of its own, make a multiplication key and three
// rotation keys at N = 2^13 (the README's parameter set) at the same time, the
// work that the pool's threads share most closely. CI runs it under
// valgrind's memcheck, helgrind and drd. Exits with 1 when a key is missing.
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

#include "tavorin/user_interface.h"

using namespace tavorin;
using U = unsigned long long;

int main() {
  Parameter<U> p(13, std::ldexp(1.0, 45), 2, {{0, 1}, {1, 1}, {2, 1}},
                 {35184365273089ULL, 35184350330881ULL}, {1152921504606584833ULL},
                 {288230376135196673ULL}, {0, 0}, -1, RingType::kStandard);
  auto context = ClientContext<U>::Create(p);
  const auto make_key = [&] {
    UserInterface<U> client(context, /*seeded=*/true, prng::Backend::kShake256,
                            /*prepare_basic_keys=*/false, /*secret_seed=*/std::nullopt);
    const int level = p.MaxLevel();
    client.PrepareMultiplicationKey(EvkMap<U>::kMultiplicationKeyIndex, client.GetNPForEvk(level));
    for (int r : {1, 2, 4}) {
      client.PrepareRotationKey(r, p.NativeSecretId(), level, /*force=*/false, KeyMode::kDefaultKey);
    }
    return client.GetEvkMap().size();
  };
  std::size_t on_thread = 0;
  std::thread second([&] { on_thread = make_key(); });
  const std::size_t on_main = make_key();
  second.join();
  std::printf("%zu and %zu keys generated\n", on_main, on_thread);
  return on_main == 4 && on_thread == 4 ? 0 : 1;
}
