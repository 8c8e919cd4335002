#include "tavorin/container_payload.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "tavorin/client_ops.h"
#include "tavorin/evk_map.h"
#include "tavorin/fail.h"

namespace tavorin {
namespace {

// Level -1 (the short base) travels as 255.
std::uint8_t LevelByte(int level) {
  if (level < -1 || level > 254) Fail("ToPayload: level out of range for the wire");
  return static_cast<std::uint8_t>(level);
}

template <typename T>
std::uint8_t LogDegreeByte(int degree) {
  return static_cast<std::uint8_t>(std::countr_zero(static_cast<unsigned>(degree)));
}

template <typename T>
HostVector<T> ToHost(const DeviceVector<T>& v) {
  HostVector<T> out;
  CopyDeviceToHost(out, v);
  return out;
}

// CheckReceivedWords: exactly limbs x N words, each below its limb's prime.
template <typename T>
void CheckReceivedWords(const HostVector<T>& words, const std::vector<T>& primes, int degree,
                        const std::string& label) {
  const int limbs = static_cast<int>(primes.size());
  AssertExpectedSize(words, limbs, degree, label);
  const std::string message = label + ": word not below its prime";
  wire_detail::CheckWordsBelowPrimes(words.data(), primes, limbs, degree, message.c_str());
}

// KeyBeta is the row count a key of np must have; 0 when np admits none.
int KeyBeta(const NPInfo& np) {
  if (np.num_aux < 1) return 0;
  return (np.GetNumQ() + np.num_aux - 1) / np.num_aux;
}

}  // namespace

// ---- Ciphertexts ----

template <typename T>
CiphertextWire<T> ToPayload(const Ciphertext<T>& ct, const Parameter<T>& parameter, int level, bool format_flag) {
  if (ct.GetFormat() != PolynomialFormat::kNTT) Fail("ToPayload: ciphertext wire requires NTT/Montgomery format");
  if (ct.GetSecretAction() != 1) Fail("ToPayload: ciphertext wire requires an identity secret action");
  const auto& basis = ct.GetParameters();
  if (basis && basis != parameter.GetBasisParameters()) {
    const NPInfo np = ct.GetNP();
    if (basis->GetPrimeVector(np) != parameter.GetPrimeVector(np)) {
      Fail("ToPayload: ciphertext prime basis does not match parameter set");
    }
  }
  const NPInfo np = ct.GetNP();
  if (np.num_aux != 0) Fail("ToPayload: a ciphertext should never carry aux/P limbs");
  if (ct.GetRingType() != parameter.GetRingType()) Fail("ToPayload: ciphertext ring type does not match parameter set");

  CiphertextWire<T> wire;
  wire.parameter_set_id = ParameterSetId(parameter);
  const int n = ct.GetRingDegree();
  wire.log_degree = LogDegreeByte<T>(n);
  wire.num_slots = static_cast<std::uint32_t>(ct.GetNumSlots());
  wire.current_level = LevelByte(level);
  wire.scale = ct.GetScale();
  wire.secret_id = ct.GetSecretId();
  wire.format = format_flag ? 16 : 0;
  wire.np = np;
  const int num_q = np.GetNumQ();
  wire.limb_count = static_cast<std::uint8_t>(num_q);
  for (int i = 0; i < num_q; ++i) {
    wire.limb_indices.push_back(static_cast<std::uint8_t>(i));
    wire.coeff_start_indices.push_back(0);
    wire.coeff_end_indices.push_back(static_cast<std::uint32_t>(n - 1));
    wire.chunk_sizes.push_back(static_cast<std::uint32_t>(n));
  }
  if (ct.HasRx()) Fail("ToPayload: a ciphertext should be relinearized before sending");
  wire.bx = ToHost(ct.Bx());
  wire.ax = SaveAxOrSeed(ct.Ax(), ct.GetSeed());
  return wire;
}

template <typename T>
Ciphertext<T> FromPayload(const CiphertextWire<T>& wire, const Parameter<T>& parameter) {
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
  const int n = 1 << wire.log_degree;
  const std::vector<T> primes = parameter.GetPrimeVector(np);
  CheckReceivedWords(wire.bx, primes, n, "FromPayload: bx");

  Ciphertext<T> ct(np, false, n, parameter.GetRingType());
  ct.BindParameters(parameter);
  ct.SetScale(wire.scale);
  ct.SetSecretId(wire.secret_id);  // also the identity action
  ct.SetNumSlots(static_cast<int>(wire.num_slots));
  CopyHostToDevice(ct.MutableBx(), wire.bx);
  const ClientOps<T> ops(parameter);
  LoadAxOrSeed(ct.MutableAx(), ct.MutableSeed(), wire.ax, ops, primes, np.GetNumTotal(), n);
  return ct;
}

// ---- Plaintexts and plain values ----

template <typename T>
PlaintextWire<T> ToPayload(const Plaintext<T>& pt, const Parameter<T>& parameter, int level) {
  PlaintextWire<T> wire;
  wire.parameter_set_id = ParameterSetId(parameter);
  wire.log_degree = LogDegreeByte<T>(pt.GetRingDegree());
  wire.num_slots = static_cast<std::uint32_t>(pt.GetNumSlots());
  wire.current_level = LevelByte(level);
  wire.scale = pt.GetScale();
  wire.np = pt.GetNP();
  wire.mx = ToHost(pt.Mx());
  return wire;
}

template <typename T>
Plaintext<T> FromPayload(const PlaintextWire<T>& wire, const Parameter<T>& parameter) {
  if (wire.parameter_set_id != ParameterSetId(parameter)) {
    Fail("FromPayload: plaintext was sent under a different parameter set");
  }
  parameter.AssertValidNP(wire.np);
  if (wire.log_degree != parameter.LogDegree()) Fail("FromPayload: log_degree doesn't match parameter set");
  const int n = 1 << wire.log_degree;
  CheckReceivedWords(wire.mx, parameter.GetPrimeVector(wire.np), n, "FromPayload: mx");
  Plaintext<T> pt(wire.np, n, parameter.GetRingType());
  pt.SetScale(wire.scale);
  pt.SetNumSlots(static_cast<int>(wire.num_slots));
  CopyHostToDevice(pt.MutableMx(), wire.mx);
  return pt;
}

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
  const std::size_t slots = static_cast<std::size_t>(parameter.GetMaxNumSlots());
  if (wire.real.size() > slots) Fail("FromPayload: real has more values than the ring has slots");
  if (wire.imag.size() > slots) Fail("FromPayload: imag has more values than the ring has slots");
  for (const auto* list : {&wire.real, &wire.imag}) {
    for (double v : *list) {
      if (!std::isfinite(v)) Fail("FromPayload: plain values must be finite");
    }
  }
  Plaintext<T> pt(NPInfo{0, 0, 0}, -1, RingType::kStandard);
  const double scale = parameter.GetScale(wire.current_level);
  if (wire.imag.empty()) {
    context.encoder_.EncodeSlots(pt, wire.current_level, scale, wire.real, wire.num_aux, wire.slot_period);
  } else {
    context.encoder_.EncodeSlots(pt, wire.current_level, scale, wire.real, wire.imag, wire.num_aux,
                                 wire.slot_period);
  }
  return pt;
}

// ---- Evaluation keys ----

template <typename T>
EvaluationKeyWire<T> ToPayload(const EvaluationKey<T>& key, const Parameter<T>& parameter, int key_index) {
  if (key_index == EvkMap<T>::kSparseToDenseKeyIndex) {
    Fail("ToPayload: sparse-to-dense keys must use ToSparseToDenseKeyPayload instead");
  }
  EvaluationKeyWire<T> wire;
  wire.parameter_set_id = ParameterSetId(parameter);
  wire.log_degree = LogDegreeByte<T>(key.GetRingDegree());
  wire.secret_id = key.GetSecretId();
  wire.idx = key_index;
  wire.np = key.GetNP();
  const int beta = key.GetBeta();
  wire.parts.resize(static_cast<std::size_t>(beta));
  for (int i = 0; i < beta; ++i) {
    wire.parts[i].bx = ToHost(key.Bx(i));
    wire.parts[i].ax = SaveAxOrSeed(key.Ax(i), key.GetSeeds()[i]);
  }
  return wire;
}

template <typename T>
EvaluationKey<T> FromPayload(const EvaluationKeyWire<T>& wire, const Parameter<T>& parameter) {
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
  const std::size_t max_digits = static_cast<std::size_t>(parameter.GetMaxNumMain() + parameter.GetMaxNumTer());
  if (wire.parts.size() > max_digits) Fail("FromPayload: too many key-switching digits");
  // A key cut short must not pass as a key with fewer digits.
  const int beta = KeyBeta(np);
  if (beta == 0 || wire.parts.size() != static_cast<std::size_t>(beta)) {
    Fail("FromPayload: part count doesn't match np");
  }

  const int n = 1 << wire.log_degree;
  EvaluationKey<T> key(np, beta, n, parameter.GetRingType());
  key.SetSecretId(wire.secret_id);
  const std::vector<T> primes = parameter.GetPrimeVector(np);
  const ClientOps<T> ops(parameter);
  for (int i = 0; i < beta; ++i) {
    const EvkPartWire<T>& part = wire.parts[i];
    CheckReceivedWords(part.bx, primes, n, "FromPayload: bx");
    CopyHostToDevice(key.MutableBx(i), part.bx);
    LoadAxOrSeed(key.MutableAx(i), key.MutableSeeds()[i], part.ax, ops, primes, np.GetNumTotal(), n);
  }
  return key;
}

template <typename T>
SparseToDenseKeyWire<T> ToSparseToDenseKeyPayload(const EvaluationKey<T>& key, const Parameter<T>& parameter) {
  SparseToDenseKeyWire<T> wire;
  wire.parameter_set_id = ParameterSetId(parameter);
  wire.log_degree = LogDegreeByte<T>(key.GetRingDegree());
  wire.secret_id = key.GetSecretId();
  wire.np = key.GetNP();
  wire.bx0 = ToHost(key.Bx(0));
  // Row 0's A holds the sum; the seeds the rows had before summing expand to
  // the addends.
  const auto& seeds = key.GetPreSumSeeds();
  if (!seeds.empty() && seeds[0].has_value()) {
    const int beta = key.GetBeta();
    for (int i = 0; i < beta; ++i) wire.ax_parts.push_back(SaveAxOrSeed(key.Ax(i), seeds[i]));
  } else {
    wire.ax_parts.push_back(SaveAxOrSeed(key.Ax(0), std::nullopt));
  }
  return wire;
}

template <typename T>
EvaluationKey<T> FromSparseToDenseKeyPayload(const SparseToDenseKeyWire<T>& wire, const Parameter<T>& parameter) {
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
  const std::size_t parts = wire.ax_parts.size();
  if (beta == 0 || (parts != 1 && parts != static_cast<std::size_t>(beta))) {
    Fail("FromSparseToDenseKeyPayload: part count doesn't match np");
  }

  const int n = 1 << wire.log_degree;
  EvaluationKey<T> key(np, 1, n, parameter.GetRingType());
  key.SetSecretId(wire.secret_id);
  const std::vector<T> primes = parameter.GetPrimeVector(np);
  const int limbs = np.GetNumTotal();
  CheckReceivedWords(wire.bx0, primes, n, "FromSparseToDenseKeyPayload: bx0");
  CopyHostToDevice(key.MutableBx(0), wire.bx0);

  const ClientOps<T> ops(parameter);
  HostVector<T> acc(static_cast<std::size_t>(limbs) * n, T{0});
  HostVector<T> part;
  std::optional<prng::SeedInfo> unused;
  for (const AxWire<T>& ax : wire.ax_parts) {
    LoadAxOrSeed(part, unused, ax, ops, primes, limbs, n);
    for (int l = 0; l < limbs; ++l) {
      const T q = primes[l];
      T* a = acc.data() + static_cast<std::size_t>(l) * n;
      const T* b = part.data() + static_cast<std::size_t>(l) * n;
      for (int i = 0; i < n; ++i) {
        const T s = a[i] + b[i];  // both below q, so no wrap
        a[i] = s >= q ? s - q : s;
      }
    }
  }
  CopyHostToDevice(key.MutableAx(0), acc);
  return key;
}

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

}  // namespace tavorin
