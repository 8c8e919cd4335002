// Golden messages: every kind of message, in both encodings and for both word
// types, compared byte for byte with the files in tests/data/wire/, which hold
// what the library sent when they were made. The clients draw every seed from
// a fixed insecure stream, so each run sends the same messages; the receivers
// take each file back, and what they rebuild sends the same bytes again.
//
// Files are named <word>_<serializer>_<row>.bin. Only a deliberate change of
// the wire format may change them; then regenerate them all with
//   TAVORIN_UPDATE_GOLDEN=1 build/tests/wire_golden_test
// and review the change in tests/data/wire/ before committing it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "prng/prng_internal.h"
#include "tavorin/send_receive.h"
#include "tavorin/user_interface.h"
#include "testkit.h"

namespace tavorin {
namespace {

namespace fs = std::filesystem;

prng::Seed FixedSeed(int k) {
  prng::Seed s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(k + 11 * i);
  return s;
}

bool Updating() {
  const char* v = std::getenv("TAVORIN_UPDATE_GOLDEN");
  return v != nullptr && std::string(v) == "1";
}

fs::path GoldenPath(const std::string& name) { return fs::path(TAVORIN_TEST_DATA) / "wire" / (name + ".bin"); }

std::string ReadGolden(const std::string& name) {
  std::ifstream in(GoldenPath(name), std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteGolden(const std::string& name, const std::string& bytes) {
  fs::create_directories(GoldenPath(name).parent_path());
  std::ofstream out(GoldenPath(name), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << GoldenPath(name);
}

// KeyName names a key by its map index ('m' for a minus sign).
std::string KeyName(const EvkIndex& index) {
  auto num = [](int v) {
    std::string digits = std::to_string(v);
    if (v < 0) digits[0] = 'm';
    return digits;
  };
  return "key" + num(index.index) + "_secret" + num(index.secret);
}

// A chain of two rings (degrees 16 and 32): the upper client holds the basic
// keys, rotation, rotated-multiplication and level-specific keys, and the
// promotion and descent keys to the lower ring; one ciphertext and one
// plaintext of it.
template <typename T>
struct Chain {
  std::unique_ptr<Parameter<T>> lower_p = testkit::Tiny<T>(4);
  std::unique_ptr<Parameter<T>> p = testkit::Tiny<T>(5);
  std::shared_ptr<ClientContext<T>> lower_ctx = ClientContext<T>::Create(*lower_p);
  std::shared_ptr<ClientContext<T>> ctx = ClientContext<T>::Create(*p);
  std::vector<std::unique_ptr<UserInterface<T>>> clients;
  Ciphertext<T> ct = ctx->NewCiphertext(NPInfo(0, 0, 0), false);
  Plaintext<T> pt{NPInfo(0, 0, 0), -1, RingType::kStandard};
  std::vector<double> re{0.5, -0.25, 0.125}, im{0.0, 0.75, -0.5};

  Chain(bool seeded, std::uint64_t stream) {
    testkit::insecure_device_state = stream;
    const prng::Backend backend = seeded ? prng::Backend::kShake256 : prng::Backend::kShake128;
    clients.push_back(std::make_unique<UserInterface<T>>(lower_ctx, seeded, backend, true, FixedSeed(1)));
    clients.push_back(std::make_unique<UserInterface<T>>(ctx, seeded, backend, true, FixedSeed(2), clients[0].get()));
    UserInterface<T>& ui = *clients[1];
    const SecretId id = p->NativeSecretId();
    ui.PrepareRotationKey(1, id, p->MaxLevel(), false, KeyMode::kDefaultKey);
    ui.PrepareRotationKey(2, id, 1, true, KeyMode::kLevelSpecific);
    EvkRequest request;
    request.RequestRotatedMultiplicationKey(3, p->MaxLevel(), KeyMode::kDefaultKey, -1);
    request.RequestConjugationKey(1, KeyMode::kLevelSpecific, -1);
    request.RequestMultiplicationKey(1, KeyMode::kLevelSpecific, -1);
    ui.PrepareRotationKey(request, id, true);
    ui.PrepareAdjacentRingKeys(*clients[0]);
    ui.EncryptMessage(ct, re, im, p->MaxLevel());
    ctx->encoder_.EncodeSlots(pt, 2, p->GetScale(2), re, im, 1, 0);
  }
};

// One golden message: its file name, its bytes as sent, and a check that the
// receiver takes it back (and, where nothing is lost on receipt, sends it
// again unchanged).
struct Golden {
  std::string name;
  std::string bytes;
  std::function<void(const std::string&)> receive;
};

template <typename T>
std::vector<Golden> Messages(const char* word) {
  std::vector<Golden> out;
  for (bool seeded : {false, true}) {
    // Both serializers send from the same clients; the stream differs per
    // seeded flag so the two chains share no seed.
    auto chain = std::make_shared<Chain<T>>(seeded, seeded ? 1000 : 2000);
    const Parameter<T>& p = *chain->p;
    const std::string kind = seeded ? "seeded" : "unseeded";
    for (WireSerializer s : {WireSerializer::kCereal, WireSerializer::kProto}) {
      const std::string prefix =
          std::string(word) + (s == WireSerializer::kCereal ? "_cereal_" : "_proto_");
      if (!seeded) {
        out.push_back({prefix + "parameter", SendParameter(s, p, true, 1, 0), [chain, s](const std::string& m) {
                         const ParameterFile<T> got = ReceiveParameter<T>(m);
                         EXPECT_EQ(SendParameter(s, got.parameter, got.enable_boot, got.num_cts_levels,
                                                 got.num_stc_levels),
                                   m);
                       }});
        out.push_back({prefix + "plaintext", SendPlaintext(s, p, chain->pt, 2, 5), [chain, s](const std::string& m) {
                         const Indexed<Plaintext<T>> got = ReceivePlaintext(*chain->p, m);
                         EXPECT_EQ(SendPlaintext(s, *chain->p, got.value, 2, got.index), m);
                       }});
        for (bool complex : {false, true}) {
          const std::vector<double> imag = complex ? chain->im : std::vector<double>{};
          out.push_back({prefix + (complex ? "plain_values_complex" : "plain_values_real"),
                         SendPlainValues(s, p, chain->re, imag, 1, 1, 0, 9), [chain, s](const std::string& m) {
                           const Indexed<PlainValuesWire> got = ReceivePlainValuesWire(m);
                           EXPECT_EQ(SendPlainValues(s, *chain->p, got.value.real, got.value.imag,
                                                     got.value.current_level, got.value.num_aux,
                                                     got.value.slot_period, got.index),
                                     m);
                           const Indexed<Plaintext<T>> encoded = s == WireSerializer::kCereal
                                                                    ? ReceivePlainValuesCereal(*chain->ctx, m)
                                                                    : ReceivePlainValuesProto(*chain->ctx, m);
                           EXPECT_EQ(encoded.index, got.index);
                         }});
        }
      }
      out.push_back({prefix + "ciphertext_" + kind, SendCiphertext(s, p, chain->ct, true, 77),
                     [chain, s, seeded](const std::string& m) {
                       const ReceivedCiphertext<T> got = ReceiveCiphertext(*chain->p, m);
                       EXPECT_EQ(got.ax_from_seed, seeded);
                       if (!seeded) {
                         EXPECT_EQ(SendCiphertext(s, *chain->p, got.ciphertext, true, got.index), m);
                       }
                     }});
      // Every key of both rings, sent as the chain is sent, then each by itself.
      MultiRingParameterFile<T> file;
      for (const Parameter<T>* q : {chain->lower_p.get(), chain->p.get()}) {
        file.profiles.push_back(ReceiveParameter<T>(SendParameter(WireSerializer::kCereal, *q, false, 0, 0)));
      }
      const auto view = UserInterface<T>::GetMultiRingEvkMapView(chain->clients);
      std::map<std::string, std::string> chained;
      for (const EvkWireEntry<T>& e : SendMultiRingEvkMap(s, file, view)) {
        const std::string ring = e.ring.degree == p.Degree() ? "upper_" : "lower_";
        chained[prefix + ring + kind + "_" + KeyName(e.index)] = e.bytes;
      }
      for (int r = 0; r < 2; ++r) {
        const Parameter<T>* q = r == 0 ? chain->lower_p.get() : chain->p.get();
        for (const EvkWireEntry<T>& e : SendEvkMap(s, *q, chain->clients[r]->GetEvkMap())) {
          const std::string name = prefix + (r == 0 ? "lower_" : "upper_") + kind + "_" + KeyName(e.index);
          EXPECT_EQ(chained.at(name), e.bytes) << name;
          out.push_back({name, e.bytes, [chain, s, seeded, q, index = e.index](const std::string& m) {
                           const EvkMap<T> got = ReceiveEvkMap(*q, {m});
                           ASSERT_EQ(got.size(), 1u);
                           EXPECT_TRUE(got.begin()->first == index);
                           if (!seeded) {
                             EXPECT_EQ(SendEvkMap(s, *q, got).at(0).bytes, m);
                           }
                         }});
        }
      }
    }
  }
  return out;
}

template <typename T>
class WireGoldenTest : public ::testing::Test {
 protected:
  void SetUp() override { prng::detail::SetRandomDeviceForTesting(&testkit::InsecureCounterDevice); }
  void TearDown() override { prng::detail::SetRandomDeviceForTesting(nullptr); }
};
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(WireGoldenTest, WordTypes);

TYPED_TEST(WireGoldenTest, EveryMessageMatchesItsFile) {
  using T = TypeParam;
  const std::vector<Golden> messages = Messages<T>(sizeof(T) == 4 ? "u32" : "u64");
  // Every kind is among them, in both encodings.
  std::map<std::pair<int, int>, int> kinds;
  for (const Golden& g : messages) ++kinds[{g.bytes.at(0), g.bytes.at(1)}];
  EXPECT_EQ(kinds.size(), 12u);
  // The files of this word type are exactly the messages: none left over.
  const std::string word = sizeof(T) == 4 ? "u32_" : "u64_";
  std::set<std::string> names;
  for (const Golden& g : messages) EXPECT_TRUE(names.insert(g.name).second) << "two rows named " << g.name;
  const fs::path dir = GoldenPath("x").parent_path();
  if (fs::exists(dir)) {
    for (const fs::directory_entry& f : fs::directory_iterator(dir)) {
      const std::string stem = f.path().stem().string();
      if (stem.rfind(word, 0) != 0 || names.count(stem) != 0) continue;
      if (Updating()) {
        fs::remove(f.path());
      } else {
        ADD_FAILURE() << "no message for " << f.path();
      }
    }
  }
  for (const Golden& g : messages) {
    SCOPED_TRACE(g.name);
    if (Updating()) {
      WriteGolden(g.name, g.bytes);
      continue;
    }
    const std::string want = ReadGolden(g.name);
    ASSERT_FALSE(want.empty()) << "missing " << GoldenPath(g.name);
    EXPECT_TRUE(g.bytes == want) << "differs from " << GoldenPath(g.name);
    if (g.bytes == want) g.receive(want);
  }
}

}  // namespace
}  // namespace tavorin
