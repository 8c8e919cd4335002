// The client's whole wire round trip on a realistic parameter set (N = 2^16):
// build the set from its primes, derive the secret, encrypt a vector, make the
// multiplication key and four rotation keys, send the parameter set, the
// ciphertext and the keys as messages into a directory (once per encoding),
// receive them back as an evaluator would, decrypt, and check the precision.
// It ends with one verdict line and exits with 1 when the round trip is wrong.
//
// Build it against an installed library with find_package(tavorin) and
// target_link_libraries(round_trip PRIVATE tavorin::tavorin).
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tavorin/byte_file.h"
#include "tavorin/precision.h"
#include "tavorin/send_receive.h"
#include "tavorin/user_interface.h"

using namespace tavorin;
using U = unsigned long long;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// NTT-friendly primes (each q = 1 mod 2^18, so q = 1 mod 2N for N = 2^16):
// the 3 terminal primes of 58 bits, the 25 main primes of 45 bits (one per
// rescaling level, matching the scale 2^45) and the 5 auxiliary primes of 60
// bits used only by key switching. 1599 bits in all, within the default
// budget of 1730 bits for N = 2^16.
const std::vector<U> kTerminal = {288230376135196673ULL, 288230376131788801ULL, 288230376129691649ULL};
const std::vector<U> kMain = {
    35184365273089ULL, 35184350330881ULL, 35184345088001ULL, 35184339320833ULL, 35184330145793ULL,
    35184329097217ULL, 35184320708609ULL, 35184318087169ULL, 35184316776449ULL, 35184314941441ULL,
    35184307077121ULL, 35184306290689ULL, 35184301047809ULL, 35184297639937ULL, 35184290562049ULL,
    35184284270593ULL, 35184281387009ULL, 35184279552001ULL, 35184275619841ULL, 35184272736257ULL,
    35184270114817ULL, 35184269590529ULL, 35184267231233ULL, 35184259891201ULL, 35184252813313ULL};
const std::vector<U> kAux = {1152921504606584833ULL, 1152921504598720513ULL, 1152921504592429057ULL,
                             1152921504581419009ULL, 1152921504580894721ULL};

// Level m holds the first m main primes and every terminal prime, m = 0 .. 25.
std::vector<std::pair<int, int>> Levels() {
  std::vector<std::pair<int, int>> levels;
  for (int m = 0; m <= static_cast<int>(kMain.size()); ++m) levels.emplace_back(m, static_cast<int>(kTerminal.size()));
  return levels;
}

}  // namespace

int main() {
  auto start = std::chrono::steady_clock::now();
  const std::vector<std::pair<int, int>> levels = Levels();
  // log N 16, scale 2^45 at level 0, every level residual, the short base is
  // level 0 without one terminal prime, every aux prime in the default key.
  Parameter<U> p(16, std::ldexp(1.0, 45), static_cast<int>(levels.size()) - 1, levels, kMain, kAux,
                 kTerminal, {0, 1}, -1, RingType::kStandard);
  auto ctx = ClientContext<U>::Create(p);
  // A fixed secret seed re-derives the same secret on every run; an
  // application that keeps its secret stores GetSecretSeed() instead.
  prng::Seed secret_seed{};
  for (std::size_t i = 0; i < secret_seed.size(); ++i) secret_seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  UserInterface<U> client(ctx, /*seeded=*/true, prng::Backend::kShake256, /*prepare_basic_keys=*/false,
                          secret_seed);
  std::printf("parameter set: N = %d, %d levels, %zu + %zu + %zu primes; client ready in %.2f s\n", p.Degree(),
              p.MaxLevel() + 1, kTerminal.size(), kMain.size(), kAux.size(), Seconds(start));

  const int slots = p.GetMaxNumSlots();
  const int level = p.MaxLevel();
  std::vector<double> re(slots), im(slots);
  for (int i = 0; i < slots; ++i) {
    re[i] = std::sin(0.001 * i);
    im[i] = std::cos(0.003 * i) / 2;
  }
  Ciphertext<U> ct = ctx->NewCiphertext(NPInfo(0, 0, 0), false);
  client.EncryptMessage(ct, re, im, level);

  start = std::chrono::steady_clock::now();
  std::printf("\nkey report (the key planner's lines after each key):\n");
  std::printf("generating the multiplication key...\n");
  client.PrepareMultiplicationKey(EvkMap<U>::kMultiplicationKeyIndex, client.GetNPForEvk(level));
  for (int r : {1, 2, 4, 8}) {
    std::printf("generating the rotation key for %d...\n", r);
    std::fflush(stdout);
    client.PrepareRotationKey(r, p.NativeSecretId(), level, /*force=*/false, KeyMode::kDefaultKey);
  }
  const std::size_t key_count = client.GetEvkMap().size();
  std::printf("%zu keys in %.2f s\n", key_count, Seconds(start));

  // Decoded values must keep the bits the scale leaves after the slot count.
  const double expected_bits = MinPrecisionBound(std::log2(p.GetScale(level)), std::countr_zero(
                                                     static_cast<unsigned>(slots)), p.GetRingType());
  double worst_bits = 1e9;
  bool keys_ok = true;
  bool complete = true;

  char pattern[] = "/tmp/tavorin-round-trip-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = pattern;
  for (WireSerializer s : {WireSerializer::kCereal, WireSerializer::kProto}) {
    const char* name = s == WireSerializer::kCereal ? "portable binary" : "protobuf";
    start = std::chrono::steady_clock::now();
    std::size_t key_bytes = 0, full_bytes = 0;
    int n = 0;
    auto put = [&](const std::string& bytes) { WriteBytesToFile(dir + "/m" + std::to_string(n++), bytes); };
    const std::string param = SendParameter(s, p, false, 0, 0);
    const std::string sent = SendCiphertext(s, p, ct, false, 1);
    put(param);
    put(sent);
    for (const auto& e : SendEvkMap(s, p, client.GetEvkMap())) {
      key_bytes += e.bytes.size();
      full_bytes += e.full_bytes;
      put(e.bytes);
    }

    // The evaluator's side: every message of the directory, the parameter set first.
    std::vector<std::string> messages = ReceiveFilesFromDir(dir);
    const std::string* parameter_message = nullptr;
    for (const std::string& m : messages) {
      if (ParseWireTag(m).kind == WireKind::kParameter) parameter_message = &m;
    }
    const ParameterFile<U> file = ReceiveParameter<U>(*parameter_message);
    std::vector<std::string> keys;
    std::vector<double> out_re, out_im;
    for (const std::string& m : messages) {
      const WireKind kind = ParseWireTag(m).kind;
      if (kind == WireKind::kCiphertext) {
        client.DecryptMessage(out_re, out_im, ReceiveCiphertext(file.parameter, m).ciphertext);
      } else if (kind == WireKind::kEvaluationKey || kind == WireKind::kSparseToDenseKey) {
        keys.push_back(m);
      }
    }
    const EvkMap<U> received = ReceiveEvkMap(file.parameter, keys);
    keys_ok = keys_ok && received.size() == key_count;
    std::printf("\nmessage sizes, %s: parameter set %zu B, ciphertext %zu B, %zu keys %.1f MiB "
                "(%.1f MiB with every A as words); sent and received in %.2f s\n",
                name, param.size(), sent.size(), received.size(), key_bytes / 1048576.0, full_bytes / 1048576.0,
                Seconds(start));

    // A non-finite decrypted value counts as an infinite error: its precision
    // shows as -inf bits and fails the verdict below.
    complete = complete && out_re.size() == re.size() && out_im.size() == im.size();
    if (!complete) break;
    std::vector<std::complex<double>> want(slots), got(slots);
    for (int i = 0; i < slots; ++i) {
      want[i] = {re[i], im[i]};
      got[i] = {out_re[i], out_im[i]};
    }
    const PrecisionStats stats = ComputePrecisionStats(want, got, 52);
    std::printf("precision of the decrypted values, %s (bits; an error of zero shows as 52):\n%s", name,
                stats.String(52).c_str());
    worst_bits = std::min(worst_bits, stats.min_prec_l2);
  }
  std::filesystem::remove_all(dir);

  const bool ok = complete && keys_ok && worst_bits >= expected_bits;
  if (!complete) {
    std::printf("\nround trip FAILED: the decrypted vector is missing values\n");
  } else {
    std::printf("\nround trip %s: worst precision %.2f bits (expected at least %.2f), %s\n", ok ? "OK" : "FAILED",
                worst_bits, expected_bits, keys_ok ? "every key received" : "keys lost on the way");
  }
  return ok ? 0 : 1;
}
