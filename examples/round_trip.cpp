// The client's whole wire round trip on a realistic parameter set: encrypt,
// generate keys, send the parameter set, the ciphertext and the key map as
// messages into a directory (once per encoding), receive them back as an
// evaluator would, decrypt the received ciphertext and report.
#include <unistd.h>

#include <chrono>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tavorin/byte_file.h"
#include "tavorin/precision.h"
#include "tavorin/send_receive.h"
#include "tavorin/user_interface.h"
#include "testkit.h"

using namespace tavorin;
using U = unsigned long long;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main() {
  auto start = std::chrono::steady_clock::now();
  auto p = testkit::Realistic<U>();
  auto ctx = ClientContext<U>::Create(*p);
  prng::Seed secret_seed{};
  for (std::size_t i = 0; i < secret_seed.size(); ++i) secret_seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  UserInterface<U> client(ctx, true, prng::Backend::kShake256, false, secret_seed);
  std::printf("parameter set: N = %d, %d levels, client ready in %.2f s\n", p->Degree(), p->MaxLevel() + 1,
              Seconds(start));

  const int slots = p->GetMaxNumSlots();
  std::vector<double> re(slots), im(slots);
  for (int i = 0; i < slots; ++i) {
    re[i] = std::sin(0.001 * i);
    im[i] = std::cos(0.003 * i) / 2;
  }
  Ciphertext<U> ct = ctx->NewCiphertext(NPInfo(0, 0, 0), false);
  client.EncryptMessage(ct, re, im, p->MaxLevel());

  start = std::chrono::steady_clock::now();
  std::printf("generating the multiplication key...\n");
  client.PrepareMultiplicationKey(EvkMap<U>::kMultiplicationKeyIndex, client.GetNPForEvk(p->MaxLevel()));
  for (int r : {1, 2, 4, 8}) {
    std::printf("generating the rotation key for %d...\n", r);
    std::fflush(stdout);
    client.PrepareRotationKey(r, p->NativeSecretId(), p->MaxLevel(), false, KeyMode::kDefaultKey);
  }
  std::printf("%zu keys in %.2f s\n", client.GetEvkMap().size(), Seconds(start));

  char pattern[] = "/tmp/tavorin-round-trip-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  for (WireSerializer s : {WireSerializer::kCereal, WireSerializer::kProto}) {
    const char* name = s == WireSerializer::kCereal ? "portable binary" : "protobuf";
    start = std::chrono::steady_clock::now();
    std::size_t key_bytes = 0, full_bytes = 0;
    int n = 0;
    auto put = [&](const std::string& bytes) { WriteBytesToFile(dir + "/m" + std::to_string(n++), bytes); };
    const std::string param = SendParameter(s, *p, false, 0, 0);
    const std::string sent = SendCiphertext(s, *p, ct, false, 1);
    put(param);
    put(sent);
    for (const auto& e : SendEvkMap(s, *p, client.GetEvkMap())) {
      key_bytes += e.bytes.size();
      full_bytes += e.full_bytes;
      put(e.bytes);
    }
    std::vector<std::string> keys;
    std::vector<double> out_re, out_im;
    std::vector<std::string> messages = ReceiveFilesFromDir(dir);
    const std::string* parameter_message = nullptr;
    for (const std::string& m : messages) {
      if (ParseWireTag(m).kind == WireKind::kParameter) parameter_message = &m;
    }
    const ParameterFile<U> file = ReceiveParameter<U>(*parameter_message);
    for (const std::string& m : messages) {
      const WireKind kind = ParseWireTag(m).kind;
      if (kind == WireKind::kCiphertext) {
        client.DecryptMessage(out_re, out_im, ReceiveCiphertext(file.parameter, m).ciphertext);
      } else if (kind == WireKind::kEvaluationKey || kind == WireKind::kSparseToDenseKey) {
        keys.push_back(m);
      }
    }
    const EvkMap<U> received = ReceiveEvkMap(file.parameter, keys);
    std::printf("\n%s: parameter %zu B, ciphertext %zu B, %zu keys %.1f MiB (%.1f MiB with A as words), %.2f s\n",
                name, param.size(), sent.size(), received.size(), key_bytes / 1048576.0, full_bytes / 1048576.0,
                Seconds(start));
    std::vector<std::complex<double>> want(slots), got(slots);
    for (int i = 0; i < slots; ++i) {
      want[i] = {re[i], im[i]};
      got[i] = {out_re[i], out_im[i]};
    }
    std::printf("%s", ComputePrecisionStats(want, got, 52).String(52).c_str());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
