// Key generation as an application runs it: two clients of one shared
// context, each on a thread of its own, make a multiplication key and three
// rotation keys at N = 2^13 (the README's parameter set) at the same time, the
// work that the pool's threads share most closely. The clients are made
// first, so that the keys are the first use of the parameter set's tables, on
// both threads at once. CI runs it under valgrind's memcheck, helgrind and
// drd. Exits with 1 when a key is missing.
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
  const auto client = [&] {
    return UserInterface<U>(context, /*seeded=*/true, prng::Backend::kShake256,
                            /*prepare_basic_keys=*/false, /*secret_seed=*/std::nullopt);
  };
  UserInterface<U> first = client(), second = client();
  const auto make_keys = [&](UserInterface<U>& c) {
    const int level = p.MaxLevel();
    c.PrepareMultiplicationKey(EvkMap<U>::kMultiplicationKeyIndex, c.GetNPForEvk(level));
    for (int r : {1, 2, 4}) {
      c.PrepareRotationKey(r, p.NativeSecretId(), level, /*force=*/false, KeyMode::kDefaultKey);
    }
  };
  std::thread other([&] { make_keys(second); });
  make_keys(first);
  other.join();
  const std::size_t keys[] = {first.GetEvkMap().size(), second.GetEvkMap().size()};
  std::printf("%zu and %zu keys generated\n", keys[0], keys[1]);
  return keys[0] == 4 && keys[1] == 4 ? 0 : 1;
}
