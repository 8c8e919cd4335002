// Ciphertexts, plaintexts, plain values and keys through their payload records
// and both encodings.
#include "tavorin/container_payload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>

#include "death_test.h"
#include "tavorin/cereal_encoding.h"
#include "tavorin/evk_map.h"
#include "tavorin/prng.h"
#include "tavorin/proto_encoding.h"
#include "tavorin/user_interface.h"
#include "testkit.h"

namespace tavorin {
namespace {

// Typed fixture with no state of its own. Each TYPED_TEST below runs once per type in WordTypes,
// so every record is checked with 32-bit and 64-bit words.
template <typename T>
class ContainerPayloadTest : public ::testing::Test {};
// Named with the DeathTest suffix so gtest runs these suites before the others, as it does for any
// suite so named.
template <typename T>
class ContainerPayloadDeathTest : public ::testing::Test {};
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(ContainerPayloadTest, WordTypes);
TYPED_TEST_SUITE(ContainerPayloadDeathTest, WordTypes);

// Fills the seed with consecutive bytes from first, e.g. first 3 gives 3, 4, 5, and so on. The
// uint8_t cast wraps past 255, so each first value gives a different but repeatable seed.
prng::Seed FixedSeed(std::uint8_t first) {
  prng::Seed s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(first + i);
  return s;
}

// Through: the record after one pass through the named encoding.
template <typename T>
CiphertextWire<T> Through(bool proto, const CiphertextWire<T>& w) {
  // One stream serves for both writing and reading: the read position stays at the start while the
  // write position moves on, so the reader sees exactly the bytes just written.
  std::stringstream s;
  if (proto) {
    SerializeCiphertextProto(s, w);
    return DeserializeCiphertextProto<T>(s);
  }
  SerializeCiphertextCereal(s, w);
  return DeserializeCiphertextCereal<T>(s);
}
// Same pass for evaluation keys. One overload per record kind lets each test call Through with
// whatever record it holds.
template <typename T>
EvaluationKeyWire<T> Through(bool proto, const EvaluationKeyWire<T>& w) {
  std::stringstream s;
  if (proto) {
    SerializeEvaluationKeyProto(s, w);
    return DeserializeEvaluationKeyProto<T>(s);
  }
  SerializeEvaluationKeyCereal(s, w);
  return DeserializeEvaluationKeyCereal<T>(s);
}
template <typename T>
SparseToDenseKeyWire<T> Through(bool proto, const SparseToDenseKeyWire<T>& w) {
  std::stringstream s;
  if (proto) {
    SerializeSparseToDenseKeyProto(s, w);
    return DeserializeSparseToDenseKeyProto<T>(s);
  }
  SerializeSparseToDenseKeyCereal(s, w);
  return DeserializeSparseToDenseKeyCereal<T>(s);
}

// Compares the three counts one at a time, so a failure names the count that differs.
void ExpectSameNP(const NPInfo& a, const NPInfo& b) {
  EXPECT_EQ(a.num_main, b.num_main);
  EXPECT_EQ(a.num_ter, b.num_ter);
  EXPECT_EQ(a.num_aux, b.num_aux);
}

// Copies the words into a std::vector so EXPECT_EQ can compare whole polynomials and print them on
// failure.
template <typename T>
std::vector<T> Words(const DeviceVector<T>& v) {
  return std::vector<T>(v.data(), v.data() + v.size());
}

template <typename T>
std::vector<T> Expand(const prng::SeedInfo& seed, const std::vector<T>& primes, int n) {
  // One row of n words per prime, in prime order, e.g. 5 primes give 5n words.
  std::vector<T> out(primes.size() * n);
  // The same seed and backend regenerate the words a seeded sender leaves out, so this is what the
  // receiver must rebuild.
  prng::Prng(seed.backend, seed.seed).ExpandSeededPolynomial(out.data(), primes.data(),
                                                             static_cast<int>(primes.size()), n);
  return out;
}

// A client on a small set, its values and one ciphertext of them.
template <typename T>
struct Fixture {
  // Built anew by each test that makes a Fixture, so tests share no parameter set or context.
  std::unique_ptr<Parameter<T>> p = testkit::Tiny<T>(5);
  std::shared_ptr<ClientContext<T>> ctx = ClientContext<T>::Create(*p);
  // Four complex slot values re[i] + i·im[i], which each ciphertext encrypts and decryption must
  // give back.
  std::vector<double> re{0.5, -0.25, 0.125, 1.0}, im{0.0, 0.75, -0.5, 0.25};

  Ciphertext<T> Encrypt(UserInterface<T>& client, int level) const {
    // Created with an empty NPInfo; EncryptMessage then fills it for the requested level.
    Ciphertext<T> ct = ctx->NewCiphertext(NPInfo(0, 0, 0), false);
    client.EncryptMessage(ct, re, im, level);
    return ct;
  }
};

// Runs once without and once with a seeded client. Each ciphertext then goes through both
// encodings, so four combinations must all decrypt.
TYPED_TEST(ContainerPayloadTest, CiphertextRoundTripDecrypts) {
  using T = TypeParam;
  Fixture<T> f;
  for (bool seeded : {false, true}) {
    // A fixed seed makes every run encrypt the same ciphertext.
    UserInterface<T> client(f.ctx, seeded, prng::Backend::kAes256Ctr, false, FixedSeed(3));
    const Ciphertext<T> ct = f.Encrypt(client, f.p->MaxLevel());
    for (bool proto : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "seeded " << seeded << " proto " << proto);
      // The level passed is the one the ciphertext's own NP stands for, so ToPayload sees a
      // consistent level.
      const CiphertextWire<T> wire = Through(proto, ToPayload(ct, *f.p, f.p->NPToLevel(ct.GetNP()), true));
      EXPECT_EQ(wire.format, 16);
      // The seed travels only when the client was seeded.
      EXPECT_EQ(wire.ax.seed.has_value(), seeded);
      // limb_count is the number of Q limbs in the ciphertext.
      EXPECT_EQ(wire.limb_count, ct.GetNP().GetNumQ());
      const Ciphertext<T> got = FromPayload(wire, *f.p);
      EXPECT_EQ(got.GetParameters(), f.p->GetBasisParameters());
      EXPECT_EQ(got.GetSecretAction(), 1u);
      EXPECT_EQ(got.GetFormat(), PolynomialFormat::kNTT);
      // Neither an Rx part nor a seed survives the trip. The receiver expands any seed into Ax, as
      // the Ax word comparison below shows.
      EXPECT_FALSE(got.HasRx());
      EXPECT_FALSE(got.GetSeed().has_value());
      EXPECT_EQ(Words(got.Bx()), Words(ct.Bx()));
      EXPECT_EQ(Words(got.Ax()), Words(ct.Ax()));
      // For a seeded sender, the rebuilt Ax must be exactly the expansion of the wire seed over
      // the ciphertext's primes.
      if (seeded) {
        EXPECT_EQ(Words(got.Ax()), Expand(*wire.ax.seed, f.p->GetPrimeVector(ct.GetNP()), f.p->Degree()));
      }
      // Decrypting the received ciphertext must recover each sent value to within 1e-4.
      std::vector<double> out_re, out_im;
      client.DecryptMessage(out_re, out_im, got);
      for (std::size_t i = 0; i < f.re.size(); ++i) {
        EXPECT_NEAR(out_re[i], f.re[i], 1e-4);
        EXPECT_NEAR(out_im[i], f.im[i], 1e-4);
      }
    }
  }
}

TYPED_TEST(ContainerPayloadDeathTest, CiphertextChecks) {
  using T = TypeParam;
  Fixture<T> f;
  // Unseeded client, so the good record carries its ax words.
  UserInterface<T> client(f.ctx, false, prng::Backend::kShake128, false, FixedSeed(1));
  const Ciphertext<T> ct = f.Encrypt(client, 1);
  // The good record is sent at level 1; each case below edits a copy of it.
  const CiphertextWire<T> good = ToPayload(ct, *f.p, 1, false);
  struct Case {
    const char* name;
    void (*edit)(CiphertextWire<T>&);
    std::string message;
  };
  // Most cases break two fields and expect only the message of the check that must come first:
  // parameter-set id before num_aux, the aux count before the other NP checks, log_degree before
  // secret_id. The largest word of T can't be below any prime, so it trips the reduction check.
  const Case cases[] = {
      {"fingerprint", [](CiphertextWire<T>& w) { w.parameter_set_id ^= 1; w.np.num_aux = 1; },
       "FromPayload: ciphertext was sent under a different parameter set"},
      {"aux_before_np_check", [](CiphertextWire<T>& w) { w.np = NPInfo(2, 0, 1); },
       "FromPayload: a ciphertext should never carry aux/P limbs"},
      {"no_q_limb", [](CiphertextWire<T>& w) { w.np = NPInfo(0, 0, 0); },
       "FromPayload: a ciphertext should carry at least one Q limb"},
      {"log_degree", [](CiphertextWire<T>& w) { w.log_degree += 1; w.secret_id = 99; },
       "FromPayload: log_degree doesn't match parameter set"},
      {"nan_scale", [](CiphertextWire<T>& w) { w.scale = std::numeric_limits<double>::quiet_NaN(); },
       "FromPayload: scale must be finite and positive"},
      {"negative_scale", [](CiphertextWire<T>& w) { w.scale = -1.0; }, "FromPayload: scale must be finite and positive"},
      {"bx_one_word_too_many", [](CiphertextWire<T>& w) { w.bx.push_back(0); },
       "FromPayload: bx: size doesn't match np"},
      {"bx_word_not_reduced", [](CiphertextWire<T>& w) { w.bx[3] = ~T{0}; },
       "FromPayload: bx: word not below its prime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy of good, so only its own edit can cause the failure.
    CiphertextWire<T> wire = good;
    c.edit(wire);
    EXPECT_FAIL(FromPayload(wire, *f.p), c.message);
  }
  // Contradicting limb lists are not read.
  CiphertextWire<T> wire = good;
  // The receiver doesn't read limb_indices or format. Here they are set to values that contradict
  // np, and the same bx is still rebuilt.
  wire.limb_indices.assign(7, 9);
  wire.format = 17;
  EXPECT_EQ(Words(FromPayload(wire, *f.p).Bx()), Words(ct.Bx()));

  // Sender side.
  EXPECT_FAIL(ToPayload(ct, *f.p, 255, false), "ToPayload: level out of range for the wire");
  // Level -1 goes out as 255, while an explicit 255 is refused, so the two can't be confused on
  // receipt.
  EXPECT_EQ(ToPayload(ct, *f.p, -1, false).current_level, 255);
  Ciphertext<T> coeff = f.Encrypt(client, 1);
  // An Rx part plus coefficient format break two sender rules at once. The format check fires
  // first; once the format is NTT again, the Rx check fires.
  coeff.PrepareRx();
  coeff.SetFormat(PolynomialFormat::kCoeff);
  EXPECT_FAIL(ToPayload(coeff, *f.p, 1, false), "ToPayload: ciphertext wire requires NTT/Montgomery format");
  coeff.SetFormat(PolynomialFormat::kNTT);
  EXPECT_FAIL(ToPayload(coeff, *f.p, 1, false), "ToPayload: a ciphertext should be relinearized before sending");
}

TYPED_TEST(ContainerPayloadDeathTest, PlaintextAndPlainValues) {
  using T = TypeParam;
  Fixture<T> f;
  // Plaintext with an empty NP and secret id -1. EncodeSlots fills it at level 2 with that level's
  // scale.
  Plaintext<T> pt(NPInfo(0, 0, 0), -1, RingType::kStandard);
  f.ctx->encoder_.EncodeSlots(pt, 2, f.p->GetScale(2), f.re, f.im, 1, 0);
  // Sent at the level it was encoded at.
  const PlaintextWire<T> wire = ToPayload(pt, *f.p, 2);
  const Plaintext<T> got = FromPayload(wire, *f.p);
  EXPECT_EQ(Words(got.Mx()), Words(pt.Mx()));
  ExpectSameNP(got.GetNP(), pt.GetNP());
  EXPECT_EQ(got.GetScale(), pt.GetScale());
  EXPECT_EQ(got.GetSecretId(), -1);
  PlaintextWire<T> bad = wire;
  // The largest word of T is never below a prime, so the mx reduction check must reject it.
  bad.mx[0] = ~T{0};
  EXPECT_FAIL(FromPayload(bad, *f.p), "FromPayload: mx: word not below its prime");
  bad = wire;
  // Flipping the lowest bit of the id is enough to fail the parameter-set match.
  bad.parameter_set_id ^= 1;
  EXPECT_FAIL(FromPayload(bad, *f.p), "FromPayload: plaintext was sent under a different parameter set");

  // Plain values encode on receipt exactly as the sender's encoder would.
  const PlainValuesWire values = ToPayload(f.re, f.im, *f.p, 2, 1, 0);
  // Plain values sent at level 2 with one aux limb must encode on receipt to the very words of pt.
  EXPECT_EQ(Words(FromPayload(values, *f.ctx).Mx()), Words(pt.Mx()));
  // A full slot count with no imaginary part is accepted and lands on the NP of level 2 with no
  // aux limbs.
  const int slots = f.p->GetMaxNumSlots();
  ExpectSameNP(FromPayload(ToPayload(std::vector<double>(slots, 0.5), {}, *f.p, 2, 0, 0), *f.ctx).GetNP(),
               f.p->LevelToNP(2, 0));
  // One value past the slot count, in either list, and any non-finite value are written without
  // complaint and refused only on receipt.
  const struct {
    const char* name;
    PlainValuesWire wire;
    std::string message;
  } cases[] = {
      {"too_many_real", ToPayload(std::vector<double>(slots + 1, 0.5), {}, *f.p, 2, 0, 0),
       "FromPayload: real has more values than the ring has slots"},
      {"too_many_imag", ToPayload({0.5}, std::vector<double>(slots + 1, 0.5), *f.p, 2, 0, 0),
       "FromPayload: imag has more values than the ring has slots"},
      {"infinite", ToPayload({0.5, INFINITY}, {}, *f.p, 2, 0, 0), "FromPayload: plain values must be finite"},
      {"nan_imag", ToPayload({0.5}, {std::nan("")}, *f.p, 2, 0, 0), "FromPayload: plain values must be finite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FAIL(FromPayload(c.wire, *f.ctx), c.message);
  }
  // 256 aux limbs and level 300 fall outside the wire's range, so the sender refuses both.
  EXPECT_FAIL(ToPayload(f.re, f.im, *f.p, 2, 256, 0), "ToPayload: num_aux out of range for the wire");
  EXPECT_FAIL(ToPayload(f.re, f.im, *f.p, 300, 0, 0), "ToPayload: level out of range for the wire");
}

// A key of the given layout with reduced pseudo-random words; rows seeded
// where asked (A then the seed's expansion).
template <typename T>
EvaluationKey<T> MakeKey(const Parameter<T>& p, const NPInfo& np, int beta, const std::vector<bool>& seeded) {
  // A key of beta rows, each a bx and an ax polynomial over np's primes with n words per prime.
  const int n = p.Degree();
  EvaluationKey<T> key(np, beta, n, p.GetRingType());
  key.SetSecretId(p.NativeSecretId());
  const std::vector<T> primes = p.GetPrimeVector(np);
  for (int r = 0; r < beta; ++r) {
    for (int which = 0; which < 2; ++which) {
      DeviceVector<T>& v = which == 0 ? key.MutableBx(r) : key.MutableAx(r);
      // Word i lies in limb i / n and is reduced by that limb's prime. The row and which terms
      // make bx, ax and every row differ.
      for (std::size_t i = 0; i < static_cast<std::size_t>(v.size()); ++i) v.data()[i] = static_cast<T>((i * 2654435761u + static_cast<std::size_t>(r) * 7 + which) % primes[i / n]);
    }
    // A seeded row overwrites ax with its seed's expansion and keeps the seed. ToPayload can then
    // send the seed alone, and the receiver's expansion matches the words.
    if (seeded[r]) {
      // Each row gets its own seed, with bytes starting at 40 + r, and uses SHAKE256.
      const prng::SeedInfo s{FixedSeed(static_cast<std::uint8_t>(40 + r)), prng::Backend::kShake256};
      const std::vector<T> a = Expand(s, primes, n);
      std::copy(a.begin(), a.end(), key.MutableAx(r).data());
      key.MutableSeeds()[r] = s;
    }
  }
  return key;
}

TYPED_TEST(ContainerPayloadTest, EvaluationKeysRebuildWordForWord) {
  using T = TypeParam;
  auto p = testkit::Tiny<T>(4);
  const NPInfo np = p->LevelToNP(p->MaxLevel(), 2);  // 5 Q primes over 2 aux: 3 digits
  // Rows 0 and 2 seeded, row 1 sent as words, so both part forms appear.
  const EvaluationKey<T> key = MakeKey(*p, np, 3, {true, false, true});
  for (bool proto : {false, true}) {
    SCOPED_TRACE(proto);
    // An arbitrary key index that must come back unchanged.
    const EvaluationKeyWire<T> wire = Through(proto, ToPayload(key, *p, 12345));
    EXPECT_EQ(wire.idx, 12345);
    ASSERT_EQ(wire.parts.size(), 3u);
    // A seeded part carries its seed and no words; an unseeded part carries no seed.
    EXPECT_TRUE(wire.parts[0].ax.seed.has_value() && wire.parts[0].ax.ax.empty());
    EXPECT_FALSE(wire.parts[1].ax.seed.has_value());
    const EvaluationKey<T> got = FromPayload(wire, *p);
    ExpectSameNP(got.GetNP(), np);
    EXPECT_EQ(got.GetSecretId(), key.GetSecretId());
    EXPECT_EQ(got.GetSecretAction(), 1u);
    // Every row must come back word for word, seeded or not. No row keeps a seed after receipt,
    // because seeds are expanded into Ax.
    for (int r = 0; r < 3; ++r) {
      EXPECT_EQ(Words(got.Bx(r)), Words(key.Bx(r)));
      EXPECT_EQ(Words(got.Ax(r)), Words(key.Ax(r)));
      EXPECT_FALSE(got.GetSeeds()[r].has_value());
    }
  }
}

TYPED_TEST(ContainerPayloadTest, CompactSparseToDenseKey) {
  using T = TypeParam;
  auto p = testkit::Tiny<T>(4);
  const NPInfo np = p->LevelToNP(p->MaxLevel(), 2);
  const std::vector<T> primes = p->GetPrimeVector(np);
  const int n = p->Degree();
  // Unseeded: only row 0's words travel, whatever the row count.
  const EvaluationKey<T> plain = MakeKey(*p, np, 3, {false, false, false});
  // With no pre-sum seeds, only row 0's bx and a single ax part are sent.
  const SparseToDenseKeyWire<T> one = ToSparseToDenseKeyPayload(plain, *p);
  ASSERT_EQ(one.ax_parts.size(), 1u);
  for (bool proto : {false, true}) {
    const EvaluationKey<T> got = FromSparseToDenseKeyPayload(Through(proto, one), *p);
    // The rebuilt key has one row, whatever the sender's row count.
    EXPECT_EQ(got.GetBeta(), 1);
    EXPECT_EQ(Words(got.Bx(0)), Words(plain.Bx(0)));
    EXPECT_EQ(Words(got.Ax(0)), Words(plain.Ax(0)));
  }
  // Three parts, the middle one as words: A is their sum modulo each prime.
  SparseToDenseKeyWire<T> sum = one;
  // Replaced by hand with three parts: two seeds with different backends around one part given as
  // words.
  sum.ax_parts.clear();
  const prng::SeedInfo s0{FixedSeed(1), prng::Backend::kShake128}, s2{FixedSeed(2), prng::Backend::kAes128Ctr};
  sum.ax_parts.push_back(AxWire<T>{s0, {}});
  sum.ax_parts.push_back(AxWire<T>{std::nullopt, HostVector<T>(plain.Ax(1).data(), plain.Ax(1).data() + plain.Ax(1).size())});
  sum.ax_parts.push_back(AxWire<T>{s2, {}});
  const std::vector<T> e0 = Expand(s0, primes, n), e2 = Expand(s2, primes, n);
  std::vector<T> want(e0.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // The sum is formed in 128 bits so three words, each below a 64-bit prime, can't overflow
    // before the modulo.
    const unsigned __int128 q = primes[i / n];
    want[i] = static_cast<T>((static_cast<unsigned __int128>(e0[i]) + plain.Ax(1).data()[i] + e2[i]) % q);
  }
  for (bool proto : {false, true}) {
    EXPECT_EQ(Words(FromSparseToDenseKeyPayload(Through(proto, sum), *p).Ax(0)), want);
  }
  // A summed key sends the seeds its rows had before summing, one per row.
  EvaluationKey<T> summed = MakeKey(*p, np, 3, {false, false, false});
  // Rows seeded s0, s2, s0. The ax parts follow this list in order, so part 1 carries s2.
  summed.MutablePreSumSeeds() = {s0, s2, s0};
  const SparseToDenseKeyWire<T> seeds = ToSparseToDenseKeyPayload(summed, *p);
  ASSERT_EQ(seeds.ax_parts.size(), 3u);
  EXPECT_EQ(seeds.ax_parts[1].seed->seed, s2.seed);
  // A seeded part carries no words.
  EXPECT_TRUE(seeds.ax_parts[2].ax.empty());
}

TYPED_TEST(ContainerPayloadDeathTest, KeyChecks) {
  using T = TypeParam;
  auto p = testkit::Tiny<T>(4);
  const NPInfo np = p->LevelToNP(p->MaxLevel(), 2);
  const EvaluationKey<T> key = MakeKey(*p, np, 3, {false, true, false});
  // The reserved sparse-to-dense index is refused by the ordinary ToPayload.
  EXPECT_FAIL(ToPayload(key, *p, EvkMap<T>::kSparseToDenseKeyIndex),
              "ToPayload: sparse-to-dense keys must use ToSparseToDenseKeyPayload instead");
  const EvaluationKeyWire<T> good = ToPayload(key, *p, 7);
  // The most digits any key of this set may have; one more is the too_many_digits case.
  const std::size_t max_digits = p->GetMaxNumMain() + p->GetMaxNumTer();
  struct Case {
    const char* name;
    void (*edit)(EvaluationKeyWire<T>&, std::size_t);
    std::string message;
  };
  // Check order again: the parameter-set id before the reserved index, and the reserved index
  // before log_degree. Digits over the limit are reported before the part-count mismatch. Setting
  // num_aux to 0 changes the count np calls for.
  const Case cases[] = {
      {"fingerprint", [](EvaluationKeyWire<T>& w, std::size_t) { w.parameter_set_id ^= 1; w.idx = -44444444; },
       "FromPayload: evaluation key was sent under a different parameter set"},
      {"reserved_index", [](EvaluationKeyWire<T>& w, std::size_t) { w.idx = -44444444; w.log_degree = 9; },
       "FromPayload: sparse-to-dense keys must use FromSparseToDenseKeyPayload instead"},
      {"log_degree", [](EvaluationKeyWire<T>& w, std::size_t) { w.log_degree = 9; },
       "FromPayload: log_degree doesn't match parameter set"},
      {"too_many_digits", [](EvaluationKeyWire<T>& w, std::size_t m) { w.parts.resize(m + 1); },
       "FromPayload: too many key-switching digits"},
      {"truncated", [](EvaluationKeyWire<T>& w, std::size_t) { w.parts.pop_back(); },
       "FromPayload: part count doesn't match np"},
      {"no_parts", [](EvaluationKeyWire<T>& w, std::size_t) { w.parts.clear(); },
       "FromPayload: part count doesn't match np"},
      {"no_aux", [](EvaluationKeyWire<T>& w, std::size_t) { w.np.num_aux = 0; },
       "FromPayload: part count doesn't match np"},
      {"bx_not_reduced", [](EvaluationKeyWire<T>& w, std::size_t) { w.parts[2].bx[0] = ~T{0}; },
       "FromPayload: bx: word not below its prime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EvaluationKeyWire<T> wire = good;
    c.edit(wire, max_digits);
    EXPECT_FAIL(FromPayload(wire, *p), c.message);
  }
  SparseToDenseKeyWire<T> compact = ToSparseToDenseKeyPayload(key, *p);
  // For this np the reader accepts one ax part, or one per digit as in the three-part sum above.
  // Two parts and none are refused.
  compact.ax_parts.resize(2, compact.ax_parts[0]);
  EXPECT_FAIL(FromSparseToDenseKeyPayload(compact, *p), "FromSparseToDenseKeyPayload: part count doesn't match np");
  compact.ax_parts.clear();
  EXPECT_FAIL(FromSparseToDenseKeyPayload(compact, *p), "FromSparseToDenseKeyPayload: part count doesn't match np");
  // A key of zero rows has no row 0 to send. The call throws std::out_of_range rather than failing
  // through Fail.
  EXPECT_THROW(ToSparseToDenseKeyPayload(EvaluationKey<T>(np, 0, p->Degree(), RingType::kStandard), *p),
               std::out_of_range);
}

}  // namespace
}  // namespace tavorin
