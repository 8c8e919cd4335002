/*
 * Converts ciphertexts, plaintexts, plain values, evaluation keys and sparse-to-dense keys into
 * wire records, and back with checks. Each kind has a Head function that fills the record's scalar
 * fields and takes word runs over the object's own words, and a FromRuns function that checks the
 * record against a Parameter before it allocates anything, then copies each word after checking it
 * against its limb's prime. ToPayload runs Head and then CopyRunsInto, which puts the runs' words
 * into the record's own lists. FromPayload runs FromRuns with RunsOf over those lists. The Head
 * and FromRuns functions are also instantiated directly, for both word types.
 */
#include "tavorin/container_payload.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "tavorin/client_ops.h"
#include "tavorin/evk_map.h"
#include "tavorin/fail.h"
#include "wire/container_payload_internal.h"

namespace tavorin {
namespace {

// Level -1 (the short base) travels as 255.
std::uint8_t LevelByte(int level) {
  // The range is -1 to 254 because the cast maps -1 to 255. Level 3 travels as 3 and level -1 as
  // 255, so letting 255 through as a level would make it indistinguishable from the short base.
  if (level < -1 || level > 254) Fail("ToPayload: level out of range for the wire");
  return static_cast<std::uint8_t>(level);
}

// The byte is the number of trailing zero bits of the degree, which is log2 for a power-of-two
// degree: 65536 gives 16. The receiver rebuilds the degree as 1 << log_degree.
template <typename T>
std::uint8_t LogDegreeByte(int degree) {
  return static_cast<std::uint8_t>(std::countr_zero(static_cast<unsigned>(degree)));
}

// AxHead is SaveAxOrSeed without the copy: the seed, or a run over A's words.
template <typename T>
void AxHead(const DeviceVector<T>& a, const std::optional<prng::SeedInfo>& seed, AxWire<T>& head,
            wire_detail::WordRun<T>& run) {
  // The seed is copied as given. When it is set, the cleared run stays empty, so no words follow
  // it.
  head.seed = seed;
  run = {};
  // Without a seed, the run covers A's words in place. An empty A would leave the part with
  // neither a seed nor words, so it fails here instead of writing an empty part.
  if (!seed.has_value()) {
    run = wire_detail::RunOf(a);
    if (run.count == 0) Fail("SaveAxOrSeed: exactly one of seed or full ax must be set");
  }
}

// Received words are copied in one pass that also checks each against its
// limb's prime; `label` names the field in both failures.
template <typename T>
void CheckedCount(wire_detail::WordRun<T> run, int limbs, int degree, const std::string& label) {
  // The run's word count is checked against limbs and degree before any destination is sized. The
  // label prefixes the failure message.
  wire_detail::CheckExpectedCount(run.count, limbs, degree, label);
}
template <typename T>
void CopyChecked(DeviceVector<T>& dst, wire_detail::WordRun<T> run, const std::vector<T>& primes, int degree,
                 const std::string& label) {
  // The message is built once and outlives the call, so the c_str pointer stays valid for every
  // failure path inside the copy.
  const std::string message = label + ": word not below its prime";
  wire_detail::CopyWordsBelowPrimes(dst.data(), run.bytes, primes, static_cast<int>(primes.size()), degree,
                                    message.c_str());
}

// LoadA restores A into `a`, already sized to limbs x degree words.
template <typename T>
void LoadA(DeviceVector<T>& a, std::optional<prng::SeedInfo>& seed, const std::optional<prng::SeedInfo>& wire_seed,
           wire_detail::WordRun<T> run, const ClientOps<T>& ops, const std::vector<T>& primes, int limbs,
           int degree) {
  // The callback resizes `a` to the n words LoadAxInto asks for and hands back where to write
  // them. The seed or word choice and the prime checks happen inside LoadAxInto.
  wire_detail::LoadAxInto<T>(
      [&a](std::size_t n) {
        a.resize(static_cast<int>(n));
        return a.data();
      },
      seed, wire_seed, run.bytes, run.count, ops, primes, limbs, degree);
}

// KeyBeta is the row count a key of np must have; 0 when np admits none.
int KeyBeta(const NPInfo& np) {
  // This is ceil(GetNumQ() / num_aux): 5 Q limbs with num_aux 2 gives (5 + 2 - 1) / 2 = 3 rows.
  // The early return avoids dividing by zero, and callers treat 0 as a refusal.
  if (np.num_aux < 1) return 0;
  return (np.GetNumQ() + np.num_aux - 1) / np.num_aux;
}

}  // namespace

// ---- Ciphertexts ----

namespace wire_detail {

// Fills a ciphertext record. It requires NTT format, an identity secret action, no aux limbs, no
// rx part, a matching ring type, and, when bound to another basis, the same primes.
template <typename T>
void CiphertextHead(const Ciphertext<T>& ct, const Parameter<T>& parameter, int level, bool format_flag,
                    CiphertextWire<T>& wire, CiphertextRuns<T>& runs) {
  if (ct.GetFormat() != PolynomialFormat::kNTT) Fail("ToPayload: ciphertext wire requires NTT/Montgomery format");
  if (ct.GetSecretAction() != 1) Fail("ToPayload: ciphertext wire requires an identity secret action");
  const auto& basis = ct.GetParameters();
  // Prime vectors are compared only when the ciphertext is bound to a basis object other than the
  // parameter's own. An unbound ciphertext, or one bound to that same object, skips the
  // comparison.
  if (basis && basis != parameter.GetBasisParameters()) {
    const NPInfo np = ct.GetNP();
    if (basis->GetPrimeVector(np) != parameter.GetPrimeVector(np)) {
      Fail("ToPayload: ciphertext prime basis does not match parameter set");
    }
  }
  const NPInfo np = ct.GetNP();
  if (np.num_aux != 0) Fail("ToPayload: a ciphertext should never carry aux/P limbs");
  if (ct.GetRingType() != parameter.GetRingType()) Fail("ToPayload: ciphertext ring type does not match parameter set");

  wire.parameter_set_id = ParameterSetId(parameter);
  const int n = ct.GetRingDegree();
  wire.log_degree = LogDegreeByte<T>(n);
  wire.num_slots = static_cast<std::uint32_t>(ct.GetNumSlots());
  wire.current_level = LevelByte(level);
  wire.scale = ct.GetScale();
  wire.secret_id = ct.GetSecretId();
  // The caller's format flag travels as 16 when set and 0 when not.
  wire.format = format_flag ? 16 : 0;
  wire.np = np;
  const int num_q = np.GetNumQ();
  wire.limb_count = static_cast<std::uint8_t>(num_q);
  // Each Q limb is sent as one chunk covering the whole ring. With n = 8 and 3 limbs, the limb
  // indices are 0, 1, 2, each chunk starts at 0 and ends at 7, and each chunk size is 8.
  for (int i = 0; i < num_q; ++i) {
    wire.limb_indices.push_back(static_cast<std::uint8_t>(i));
    wire.coeff_start_indices.push_back(0);
    wire.coeff_end_indices.push_back(static_cast<std::uint32_t>(n - 1));
    wire.chunk_sizes.push_back(static_cast<std::uint32_t>(n));
  }
  if (ct.HasRx()) Fail("ToPayload: a ciphertext should be relinearized before sending");
  // The run refers to the ciphertext's own words, so the ciphertext must outlive the runs until
  // they are copied or written.
  runs.bx = RunOf(ct.Bx());
  AxHead(ct.Ax(), ct.GetSeed(), wire.ax, runs.ax);
}

template <typename T>
Ciphertext<T> CiphertextFromRuns(const CiphertextWire<T>& wire, const CiphertextRuns<T>& runs,
                                 const Parameter<T>& parameter) {
  // Every header check runs before any allocation: the parameter set, np validity, at least one Q
  // limb, degree, secret, scale, and the bx word count.
  if (wire.parameter_set_id != ParameterSetId(parameter)) {
    Fail("FromPayload: ciphertext was sent under a different parameter set");
  }
  const NPInfo& np = wire.np;
  if (np.num_aux != 0) Fail("FromPayload: a ciphertext should never carry aux/P limbs");
  parameter.AssertValidNP(np);
  // A ciphertext without limbs would decrypt to zeros.
  if (np.GetNumQ() < 1) Fail("FromPayload: a ciphertext should carry at least one Q limb");
  if (wire.log_degree != parameter.LogDegree()) Fail("FromPayload: log_degree doesn't match parameter set");
  parameter.CheckSecret(wire.secret_id);
  if (!(std::isfinite(wire.scale) && wire.scale > 0)) Fail("FromPayload: scale must be finite and positive");
  // log_degree has just been matched to the parameter, so the shift stays within the parameter's
  // own degree.
  const int n = 1 << wire.log_degree;
  const std::vector<T> primes = parameter.GetPrimeVector(np);
  const int limbs = static_cast<int>(primes.size());
  // The bx count is checked against limbs x n before the ciphertext is constructed, so a short run
  // fails without allocating.
  CheckedCount(runs.bx, limbs, n, "FromPayload: bx");

  Ciphertext<T> ct(np, false, n, parameter.GetRingType());
  ct.BindParameters(parameter);
  ct.SetScale(wire.scale);
  ct.SetSecretId(wire.secret_id);  // also the identity action
  CopyChecked(ct.MutableBx(), runs.bx, primes, n, "FromPayload: bx");
  ct.SetNumSlots(static_cast<int>(wire.num_slots));
  const ClientOps<T> ops(parameter);
  // A is restored either from its seed through ops or from the received words, each checked
  // against its prime, into the ciphertext's own A and seed slots.
  LoadA(ct.MutableAx(), ct.MutableSeed(), wire.ax.seed, runs.ax, ops, primes, limbs, n);
  return ct;
}

}  // namespace wire_detail

// The record owns copies of the words once CopyRunsInto returns, so it does not depend on `ct`
// afterwards.
template <typename T>
CiphertextWire<T> ToPayload(const Ciphertext<T>& ct, const Parameter<T>& parameter, int level, bool format_flag) {
  CiphertextWire<T> wire;
  wire_detail::CiphertextRuns<T> runs;
  wire_detail::CiphertextHead(ct, parameter, level, format_flag, wire, runs);
  wire_detail::CopyRunsInto(wire, runs);
  return wire;
}

template <typename T>
Ciphertext<T> FromPayload(const CiphertextWire<T>& wire, const Parameter<T>& parameter) {
  return wire_detail::CiphertextFromRuns(wire, wire_detail::RunsOf(wire), parameter);
}

// ---- Plaintexts and plain values ----

namespace wire_detail {

// Copies the plaintext's header and points the mx run at its words. Unlike the ciphertext path, it
// checks neither format nor ring type.
template <typename T>
void PlaintextHead(const Plaintext<T>& pt, const Parameter<T>& parameter, int level, PlaintextWire<T>& wire,
                   PlaintextRuns<T>& runs) {
  wire.parameter_set_id = ParameterSetId(parameter);
  wire.log_degree = LogDegreeByte<T>(pt.GetRingDegree());
  wire.num_slots = static_cast<std::uint32_t>(pt.GetNumSlots());
  wire.current_level = LevelByte(level);
  wire.scale = pt.GetScale();
  wire.np = pt.GetNP();
  runs.mx = RunOf(pt.Mx());
}

template <typename T>
Plaintext<T> PlaintextFromRuns(const PlaintextWire<T>& wire, const PlaintextRuns<T>& runs,
                               const Parameter<T>& parameter) {
  if (wire.parameter_set_id != ParameterSetId(parameter)) {
    Fail("FromPayload: plaintext was sent under a different parameter set");
  }
  // np validity and log_degree are checked before the primes for np are fetched and the mx count
  // is compared with them.
  parameter.AssertValidNP(wire.np);
  if (wire.log_degree != parameter.LogDegree()) Fail("FromPayload: log_degree doesn't match parameter set");
  const int n = 1 << wire.log_degree;
  const std::vector<T> primes = parameter.GetPrimeVector(wire.np);
  CheckedCount(runs.mx, static_cast<int>(primes.size()), n, "FromPayload: mx");
  Plaintext<T> pt(wire.np, n, parameter.GetRingType());
  pt.SetScale(wire.scale);
  CopyChecked(pt.MutableMx(), runs.mx, primes, n, "FromPayload: mx");
  pt.SetNumSlots(static_cast<int>(wire.num_slots));
  return pt;
}

}  // namespace wire_detail

template <typename T>
PlaintextWire<T> ToPayload(const Plaintext<T>& pt, const Parameter<T>& parameter, int level) {
  PlaintextWire<T> wire;
  wire_detail::PlaintextRuns<T> runs;
  wire_detail::PlaintextHead(pt, parameter, level, wire, runs);
  wire_detail::CopyRunsInto(wire, runs);
  return wire;
}

template <typename T>
Plaintext<T> FromPayload(const PlaintextWire<T>& wire, const Parameter<T>& parameter) {
  return wire_detail::PlaintextFromRuns(wire, wire_detail::RunsOf(wire), parameter);
}

// The values go into the record unchecked. Their count and finiteness are checked only by the
// receiving FromPayload, and num_aux must fit the record's one byte.
template <typename T>
PlainValuesWire ToPayload(const std::vector<double>& real, const std::vector<double>& imag,
                          const Parameter<T>& parameter, int level, int num_aux, int slot_period) {
  PlainValuesWire wire;
  wire.parameter_set_id = ParameterSetId(parameter);
  wire.current_level = LevelByte(level);
  if (num_aux < 0 || num_aux > 255) Fail("ToPayload: num_aux out of range for the wire");
  wire.num_aux = static_cast<std::uint8_t>(num_aux);
  wire.slot_period = slot_period;
  wire.real = real;
  wire.imag = imag;
  return wire;
}

template <typename T>
Plaintext<T> FromPayload(const PlainValuesWire& wire, ClientContext<T>& context) {
  const Parameter<T>& parameter = *context.param_;
  if (wire.parameter_set_id != ParameterSetId(parameter)) {
    Fail("FromPayload: plain values were sent under a different parameter set");
  }
  // Each list may hold at most the ring's maximum slot count. Every value must be finite before
  // anything is encoded.
  const std::size_t slots = static_cast<std::size_t>(parameter.GetMaxNumSlots());
  if (wire.real.size() > slots) Fail("FromPayload: real has more values than the ring has slots");
  if (wire.imag.size() > slots) Fail("FromPayload: imag has more values than the ring has slots");
  for (const auto* list : {&wire.real, &wire.imag}) {
    for (double v : *list) {
      if (!std::isfinite(v)) Fail("FromPayload: plain values must be finite");
    }
  }
  // The plaintext starts with an empty np and degree -1, and EncodeSlots is handed it to encode
  // into.
  Plaintext<T> pt(NPInfo{0, 0, 0}, -1, RingType::kStandard);
  // The scale is not carried on the wire: it is the parameter's scale for the received level.
  const double scale = parameter.GetScale(wire.current_level);
  // An empty imag list selects the real-only encoder. Otherwise both lists go to EncodeSlots.
  if (wire.imag.empty()) {
    context.encoder_.EncodeSlots(pt, wire.current_level, scale, wire.real, wire.num_aux, wire.slot_period);
  } else {
    context.encoder_.EncodeSlots(pt, wire.current_level, scale, wire.real, wire.imag, wire.num_aux,
                                 wire.slot_period);
  }
  return pt;
}

// ---- Evaluation keys ----

namespace wire_detail {

template <typename T>
void KeyHead(const EvaluationKey<T>& key, const Parameter<T>& parameter, int key_index, EvaluationKeyWire<T>& wire,
             KeyRuns<T>& parts) {
  // The sparse-to-dense index is refused on both sides, because those keys travel as
  // SparseToDenseKeyWire with their own layout.
  if (key_index == EvkMap<T>::kSparseToDenseKeyIndex) {
    Fail("ToPayload: sparse-to-dense keys must use ToSparseToDenseKeyPayload instead");
  }
  wire.parameter_set_id = ParameterSetId(parameter);
  wire.log_degree = LogDegreeByte<T>(key.GetRingDegree());
  wire.secret_id = key.GetSecretId();
  wire.idx = key_index;
  wire.np = key.GetNP();
  // There is one part per key row. Each part's A travels as that row's seed when the row has one,
  // and as its words otherwise.
  const int beta = key.GetBeta();
  wire.parts.resize(static_cast<std::size_t>(beta));
  parts.assign(static_cast<std::size_t>(beta), {});
  for (int i = 0; i < beta; ++i) {
    parts[i].bx = RunOf(key.Bx(i));
    AxHead(key.Ax(i), key.GetSeeds()[i], wire.parts[i].ax, parts[i].ax);
  }
}

template <typename T>
EvaluationKey<T> KeyFromRuns(const EvaluationKeyWire<T>& wire, const KeyRuns<T>& parts, const Parameter<T>& parameter) {
  if (wire.parameter_set_id != ParameterSetId(parameter)) {
    Fail("FromPayload: evaluation key was sent under a different parameter set");
  }
  if (wire.idx == EvkMap<T>::kSparseToDenseKeyIndex) {
    Fail("FromPayload: sparse-to-dense keys must use FromSparseToDenseKeyPayload instead");
  }
  if (wire.log_degree != parameter.LogDegree()) Fail("FromPayload: log_degree doesn't match parameter set");
  parameter.CheckSecret(wire.secret_id);
  const NPInfo& np = wire.np;
  parameter.AssertValidNP(np);
  // The digit ceiling bounds the part count before it is compared with KeyBeta, so an oversized
  // list fails with its own message.
  const std::size_t max_digits = static_cast<std::size_t>(parameter.GetMaxNumMain() + parameter.GetMaxNumTer());
  if (wire.parts.size() > max_digits) Fail("FromPayload: too many key-switching digits");
  // A key cut short must not pass as a key with fewer digits.
  const int beta = KeyBeta(np);
  if (beta == 0 || wire.parts.size() != static_cast<std::size_t>(beta)) {
    Fail("FromPayload: part count doesn't match np");
  }

  const int n = 1 << wire.log_degree;
  const std::vector<T> primes = parameter.GetPrimeVector(np);
  // Key parts count every limb of np, aux ones included, unlike ciphertexts, which carry only Q
  // limbs.
  const int limbs = np.GetNumTotal();
  // Every part must fit the layout before the key is allocated: a short
  // message never makes the receiver reserve the whole key.
  for (int i = 0; i < beta; ++i) {
    CheckedCount(parts[i].bx, limbs, n, "FromPayload: bx");
    // A seeded part carries no words, so only word parts have a count to check.
    if (!wire.parts[i].ax.seed.has_value()) CheckedCount(parts[i].ax, limbs, n, "LoadAxOrSeed: ax");
  }
  EvaluationKey<T> key(np, beta, n, parameter.GetRingType());
  key.SetSecretId(wire.secret_id);
  const ClientOps<T> ops(parameter);
  for (int i = 0; i < beta; ++i) {
    CopyChecked(key.MutableBx(i), parts[i].bx, primes, n, "FromPayload: bx");
    LoadA(key.MutableAx(i), key.MutableSeeds()[i], wire.parts[i].ax.seed, parts[i].ax, ops, primes, limbs, n);
  }
  return key;
}

// Fills a sparse-to-dense key record: bx of row 0 as words, then one or beta A parts.
template <typename T>
void SparseToDenseHead(const EvaluationKey<T>& key, const Parameter<T>& parameter, SparseToDenseKeyWire<T>& wire,
                       SparseToDenseRuns<T>& runs) {
  wire.parameter_set_id = ParameterSetId(parameter);
  wire.log_degree = LogDegreeByte<T>(key.GetRingDegree());
  wire.secret_id = key.GetSecretId();
  wire.np = key.GetNP();
  runs.bx0 = RunOf(key.Bx(0));
  std::vector<WordRun<T>>& ax_parts = runs.ax_parts;
  // Row 0's A holds the sum; the seeds the rows had before summing expand to
  // the addends.
  const auto& seeds = key.GetPreSumSeeds();
  ax_parts.clear();
  // When row 0 has a pre-sum seed, every row's A is sent as a separate part with its pre-sum seed,
  // and the receiver sums them. Otherwise row 0's A, which already holds the sum, travels as its
  // words in a single part.
  if (!seeds.empty() && seeds[0].has_value()) {
    const int beta = key.GetBeta();
    wire.ax_parts.resize(static_cast<std::size_t>(beta));
    ax_parts.resize(static_cast<std::size_t>(beta));
    for (int i = 0; i < beta; ++i) AxHead(key.Ax(i), seeds[i], wire.ax_parts[i], ax_parts[i]);
  } else {
    wire.ax_parts.resize(1);
    ax_parts.resize(1);
    AxHead(key.Ax(0), std::nullopt, wire.ax_parts[0], ax_parts[0]);
  }
}

template <typename T>
EvaluationKey<T> SparseToDenseFromRuns(const SparseToDenseKeyWire<T>& wire, const SparseToDenseRuns<T>& runs,
                                       const Parameter<T>& parameter) {
  const WordRun<T> bx0 = runs.bx0;
  const std::vector<WordRun<T>>& ax_parts = runs.ax_parts;
  if (wire.parameter_set_id != ParameterSetId(parameter)) {
    Fail("FromSparseToDenseKeyPayload: key was sent under a different parameter set");
  }
  if (wire.log_degree != parameter.LogDegree()) {
    Fail("FromSparseToDenseKeyPayload: log_degree doesn't match parameter set");
  }
  parameter.CheckSecret(wire.secret_id);
  const NPInfo& np = wire.np;
  parameter.AssertValidNP(np);
  const std::size_t max_digits = static_cast<std::size_t>(parameter.GetMaxNumMain() + parameter.GetMaxNumTer());
  if (wire.ax_parts.size() > max_digits) Fail("FromSparseToDenseKeyPayload: too many key-switching digits");
  const int beta = KeyBeta(np);
  const std::size_t count = wire.ax_parts.size();
  // The count must be 1 (the summed A) or beta (the addends). Any other count, or an np with no
  // rows, is refused.
  if (beta == 0 || (count != 1 && count != static_cast<std::size_t>(beta))) {
    Fail("FromSparseToDenseKeyPayload: part count doesn't match np");
  }

  const int n = 1 << wire.log_degree;
  const std::vector<T> primes = parameter.GetPrimeVector(np);
  const int limbs = np.GetNumTotal();
  // bx0 and every word part are counted against limbs x n before the one-row key is allocated.
  CheckedCount(bx0, limbs, n, "FromSparseToDenseKeyPayload: bx0");
  for (std::size_t i = 0; i < count; ++i) {
    if (!wire.ax_parts[i].seed.has_value()) CheckedCount(ax_parts[i], limbs, n, "LoadAxOrSeed: ax");
  }
  EvaluationKey<T> key(np, 1, n, parameter.GetRingType());
  key.SetSecretId(wire.secret_id);
  CopyChecked(key.MutableBx(0), bx0, primes, n, "FromSparseToDenseKeyPayload: bx0");

  // Row 0's A accumulates the parts in order: the first is restored into it,
  // every later one is added modulo its limb's prime, straight from the
  // message when it travels as words.
  const ClientOps<T> ops(parameter);
  DeviceVector<T>& a = key.MutableAx(0);
  // Any seed LoadA records lands in this local rather than in the key, so the summed row is never
  // described by a single part's seed.
  std::optional<prng::SeedInfo> unused;
  DeviceVector<T> expanded;
  // This is the number of words per limb. With n = 4 and a 32-bit T, limb 2 starts at word 8 of
  // `a` and at byte 32 of the part's words.
  const std::size_t stride = static_cast<std::size_t>(n);
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<prng::SeedInfo>& seed = wire.ax_parts[i].seed;
    if (i == 0) {
      LoadA(a, unused, seed, ax_parts[i], ops, primes, limbs, n);
    } else {
      WordRun<T> words = ax_parts[i];
      if (seed.has_value()) {
        // A seeded addend is expanded into `expanded` and then viewed as a word run, so both kinds
        // of part go through the same addition.
        LoadA(expanded, unused, seed, words, ops, primes, limbs, n);
        words = RunOf(expanded);
      }
      bool ok = true;
      for (int l = 0; l < limbs; ++l) {
        // The results are and-ed rather than checked at once, so every limb is added before a
        // single failure reports a word not below its prime.
        ok &= AddBelow(a.data() + l * stride, words.bytes + l * stride * sizeof(T), stride, primes[l]);
      }
      if (!ok) Fail("LoadAxOrSeed: ax: word not below its prime");
    }
  }
  return key;
}

}  // namespace wire_detail

template <typename T>
EvaluationKeyWire<T> ToPayload(const EvaluationKey<T>& key, const Parameter<T>& parameter, int key_index) {
  EvaluationKeyWire<T> wire;
  wire_detail::KeyRuns<T> runs;
  wire_detail::KeyHead(key, parameter, key_index, wire, runs);
  wire_detail::CopyRunsInto(wire, runs);
  return wire;
}

template <typename T>
EvaluationKey<T> FromPayload(const EvaluationKeyWire<T>& wire, const Parameter<T>& parameter) {
  return wire_detail::KeyFromRuns<T>(wire, wire_detail::RunsOf(wire), parameter);
}

template <typename T>
SparseToDenseKeyWire<T> ToSparseToDenseKeyPayload(const EvaluationKey<T>& key, const Parameter<T>& parameter) {
  SparseToDenseKeyWire<T> wire;
  wire_detail::SparseToDenseRuns<T> runs;
  wire_detail::SparseToDenseHead(key, parameter, wire, runs);
  wire_detail::CopyRunsInto(wire, runs);
  return wire;
}

template <typename T>
EvaluationKey<T> FromSparseToDenseKeyPayload(const SparseToDenseKeyWire<T>& wire, const Parameter<T>& parameter) {
  return wire_detail::SparseToDenseFromRuns<T>(wire, wire_detail::RunsOf(wire), parameter);
}

// Instantiates the public conversions for 32-bit and 64-bit words.
#define TAVORIN_CONTAINER_PAYLOAD_INSTANTIATE(T)                                                  \
  template CiphertextWire<T> ToPayload(const Ciphertext<T>&, const Parameter<T>&, int, bool);     \
  template Ciphertext<T> FromPayload(const CiphertextWire<T>&, const Parameter<T>&);              \
  template PlaintextWire<T> ToPayload(const Plaintext<T>&, const Parameter<T>&, int);             \
  template Plaintext<T> FromPayload(const PlaintextWire<T>&, const Parameter<T>&);                \
  template PlainValuesWire ToPayload(const std::vector<double>&, const std::vector<double>&,      \
                                     const Parameter<T>&, int, int, int);                         \
  template Plaintext<T> FromPayload(const PlainValuesWire&, ClientContext<T>&);                   \
  template EvaluationKeyWire<T> ToPayload(const EvaluationKey<T>&, const Parameter<T>&, int);     \
  template EvaluationKey<T> FromPayload(const EvaluationKeyWire<T>&, const Parameter<T>&);        \
  template SparseToDenseKeyWire<T> ToSparseToDenseKeyPayload(const EvaluationKey<T>&,             \
                                                             const Parameter<T>&);                \
  template EvaluationKey<T> FromSparseToDenseKeyPayload(const SparseToDenseKeyWire<T>&, const Parameter<T>&);
TAVORIN_CONTAINER_PAYLOAD_INSTANTIATE(unsigned int)
TAVORIN_CONTAINER_PAYLOAD_INSTANTIATE(unsigned long long)
#undef TAVORIN_CONTAINER_PAYLOAD_INSTANTIATE

namespace wire_detail {
// Instantiates the run-based Head and FromRuns functions for both word types.
#define TAVORIN_CONTAINER_RUNS_INSTANTIATE(T)                                                                         \
  template void CiphertextHead(const Ciphertext<T>&, const Parameter<T>&, int, bool, CiphertextWire<T>&,              \
                               CiphertextRuns<T>&);                                                                   \
  template Ciphertext<T> CiphertextFromRuns(const CiphertextWire<T>&, const CiphertextRuns<T>&, const Parameter<T>&); \
  template void PlaintextHead(const Plaintext<T>&, const Parameter<T>&, int, PlaintextWire<T>&, PlaintextRuns<T>&);   \
  template Plaintext<T> PlaintextFromRuns(const PlaintextWire<T>&, const PlaintextRuns<T>&, const Parameter<T>&);     \
  template void KeyHead(const EvaluationKey<T>&, const Parameter<T>&, int, EvaluationKeyWire<T>&, KeyRuns<T>&);       \
  template EvaluationKey<T> KeyFromRuns(const EvaluationKeyWire<T>&, const KeyRuns<T>&, const Parameter<T>&);         \
  template void SparseToDenseHead(const EvaluationKey<T>&, const Parameter<T>&, SparseToDenseKeyWire<T>&,             \
                                  SparseToDenseRuns<T>&);                                                             \
  template EvaluationKey<T> SparseToDenseFromRuns(const SparseToDenseKeyWire<T>&, const SparseToDenseRuns<T>&,        \
                                                  const Parameter<T>&);
TAVORIN_CONTAINER_RUNS_INSTANTIATE(unsigned int)
TAVORIN_CONTAINER_RUNS_INSTANTIATE(unsigned long long)
#undef TAVORIN_CONTAINER_RUNS_INSTANTIATE
}  // namespace wire_detail

}  // namespace tavorin
