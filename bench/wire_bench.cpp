// Payload encoding throughput of a realistic ciphertext (N = 2^16, 64-bit words,
// 30 limbs, A as words) and of a two-digit key record over 31 limbs, in both
// encodings, next to a memcpy of the same word bytes. Bytes processed count the
// polynomial words only.
//
// Then whole ciphertext messages on the realistic set, one thread: send and
// validated receive, seeded and not, each beside references timed in the same
// iterations (a memcpy of the message into a freshly allocated buffer; for a
// seeded receive also the re-expansion of A), the record path beside the same
// reference, and seeded Encrypt with and without its send. Counters: ref_ms,
// and x_ref = ref_ms / own time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "prng/prng_internal.h"
#include "tavorin/cereal_encoding.h"
#include "tavorin/client_ops.h"
#include "tavorin/proto_encoding.h"
#include "tavorin/send_receive.h"
#include "tavorin/user_interface.h"
#include "testkit.h"

namespace tavorin {
namespace {

constexpr int kLogN = 16;
constexpr std::size_t kN = std::size_t{1} << kLogN;

HostVector<unsigned long long> Words(std::size_t limbs, unsigned long long salt) {
  HostVector<unsigned long long> v(limbs * kN);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = (i * 0x9e3779b97f4a7c15ull + salt) >> 4;
  return v;
}

const CiphertextWire<unsigned long long>& CiphertextRecord() {
  static const CiphertextWire<unsigned long long> ct = [] {
    CiphertextWire<unsigned long long> w;
    w.log_degree = kLogN;
    w.np = NPInfo(30, 0, 0);
    w.limb_count = 30;
    for (int i = 0; i < 30; ++i) {
      w.limb_indices.push_back(static_cast<std::uint8_t>(i));
      w.coeff_start_indices.push_back(0);
      w.coeff_end_indices.push_back(kN - 1);
      w.chunk_sizes.push_back(kN);
    }
    w.bx = Words(30, 1);
    w.ax.ax = Words(30, 2);
    return w;
  }();
  return ct;
}

const EvaluationKeyWire<unsigned long long>& KeyRecord() {
  static const EvaluationKeyWire<unsigned long long> key = [] {
    EvaluationKeyWire<unsigned long long> w;
    w.log_degree = kLogN;
    w.np = NPInfo(30, 0, 1);
    w.parts.resize(2);
    for (int i = 0; i < 2; ++i) {
      w.parts[i].bx = Words(31, 3 + i);
      w.parts[i].ax.ax = Words(31, 5 + i);
    }
    return w;
  }();
  return key;
}

std::size_t WordBytes(const CiphertextWire<unsigned long long>& w) { return 8 * (w.bx.size() + w.ax.ax.size()); }
std::size_t WordBytes(const EvaluationKeyWire<unsigned long long>& w) {
  std::size_t n = 0;
  for (const auto& p : w.parts) n += 8 * (p.bx.size() + p.ax.ax.size());
  return n;
}

template <typename Record>
void BM_Memcpy(benchmark::State& state, const Record& (*record)()) {
  const std::size_t bytes = WordBytes(record());
  std::vector<char> src(bytes, 1), dst(bytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The same copy into a buffer allocated per iteration, as a decoder's output is:
// on hosts where fresh pages are expensive this is the fair reference.
template <typename Record>
void BM_MemcpyFresh(benchmark::State& state, const Record& (*record)()) {
  const std::size_t bytes = WordBytes(record());
  std::vector<char> src(bytes, 1);
  for (auto _ : state) {
    std::unique_ptr<char[]> dst(new char[bytes]);
    std::memcpy(dst.get(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

template <typename Record, typename Write>
void BM_Encode(benchmark::State& state, const Record& (*record)(), Write write) {
  const Record& r = record();
  for (auto _ : state) {
    std::ostringstream out;
    write(out, r);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * WordBytes(r)));
}

template <typename Record, typename Write, typename Read>
void BM_Decode(benchmark::State& state, const Record& (*record)(), Write write, Read read) {
  const Record& r = record();
  std::ostringstream out;
  write(out, r);
  std::istringstream in(out.str());
  for (auto _ : state) {
    in.clear();
    in.seekg(0);
    auto decoded = read(in);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * WordBytes(r)));
}

using U = unsigned long long;
void CtCerealW(std::ostream& o, const CiphertextWire<U>& w) { SerializeCiphertextCereal(o, w); }
CiphertextWire<U> CtCerealR(std::istream& i) { return DeserializeCiphertextCereal<U>(i); }
void CtProtoW(std::ostream& o, const CiphertextWire<U>& w) { SerializeCiphertextProto(o, w); }
CiphertextWire<U> CtProtoR(std::istream& i) { return DeserializeCiphertextProto<U>(i); }
void KeyCerealW(std::ostream& o, const EvaluationKeyWire<U>& w) { SerializeEvaluationKeyCereal(o, w); }
EvaluationKeyWire<U> KeyCerealR(std::istream& i) { return DeserializeEvaluationKeyCereal<U>(i); }
void KeyProtoW(std::ostream& o, const EvaluationKeyWire<U>& w) { SerializeEvaluationKeyProto(o, w); }
EvaluationKeyWire<U> KeyProtoR(std::istream& i) { return DeserializeEvaluationKeyProto<U>(i); }

BENCHMARK_CAPTURE(BM_Memcpy, ciphertext, &CiphertextRecord)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MemcpyFresh, ciphertext, &CiphertextRecord)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, ciphertext_cereal, &CiphertextRecord, CtCerealW)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, ciphertext_cereal, &CiphertextRecord, CtCerealW, CtCerealR)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, ciphertext_proto, &CiphertextRecord, CtProtoW)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, ciphertext_proto, &CiphertextRecord, CtProtoW, CtProtoR)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Memcpy, key, &KeyRecord)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MemcpyFresh, key, &KeyRecord)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, key_cereal, &KeyRecord, KeyCerealW)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, key_cereal, &KeyRecord, KeyCerealW, KeyCerealR)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, key_proto, &KeyRecord, KeyProtoW)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, key_proto, &KeyRecord, KeyProtoW, KeyProtoR)->Unit(benchmark::kMillisecond);

// ---- Whole messages on the realistic set ----

struct RealisticClient {
  std::unique_ptr<Parameter<U>> p = testkit::Realistic<U>();
  std::shared_ptr<ClientContext<U>> ctx = ClientContext<U>::Create(*p);
  std::unique_ptr<UserInterface<U>> client[2];  // [seeded]
  Ciphertext<U> ct[2] = {ctx->NewCiphertext(NPInfo(0, 0, 0), false), ctx->NewCiphertext(NPInfo(0, 0, 0), false)};
  Plaintext<U> pt = ctx->NewPlaintext(NPInfo(0, 0, 0));

  RealisticClient() {
    std::vector<double> re(static_cast<std::size_t>(p->GetMaxNumSlots()));
    for (std::size_t i = 0; i < re.size(); ++i) re[i] = 0.001 * static_cast<double>(i % 1000);
    ctx->encoder_.EncodeSlots(pt, p->MaxLevel(), p->GetScale(p->MaxLevel()), re, 0, 0);
    pt.SetSecretId(p->NativeSecretId());
    for (int seeded = 0; seeded < 2; ++seeded) {
      client[seeded] = std::make_unique<UserInterface<U>>(ctx, seeded == 1, prng::Backend::kShake128, false,
                                                          std::nullopt);
      client[seeded]->Encrypt(ct[seeded], pt);
    }
  }
};

RealisticClient& Realistic() {
  static RealisticClient c;
  return c;
}

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CopyFresh is the references' copy: `bytes` into buffers allocated for it,
// one of each size in `sizes`, so that the reference meets the allocator as
// the measured call does (both run in turn, each freeing what it allocated).
void CopyFresh(const std::string& bytes, const std::vector<std::size_t>& sizes) {
  std::size_t at = 0;
  std::vector<std::unique_ptr<char[]>> buffers;
  for (std::size_t n : sizes) {
    buffers.emplace_back(new char[n]);
    std::memcpy(buffers.back().get(), bytes.data() + at, n);
    at += n;
  }
  benchmark::DoNotOptimize(buffers.data());
  benchmark::ClobberMemory();
}

// Reexpand is a seeded receiver's floor beside the copy: A's expansion into
// a container allocated for it.
void Reexpand(const Ciphertext<U>& ct, const Parameter<U>& p) {
  const NPInfo np = ct.GetNP();
  const std::vector<U> primes = p.GetPrimeVector(np);
  DeviceVector<U> a(np.GetNumTotal() * p.Degree());
  ClientOps<U>(p).SampleSeededPolynomial(a.data(), primes.data(), np.GetNumTotal(), p.Degree(), ct.GetSeed()->seed,
                                         ct.GetSeed()->backend);
  benchmark::DoNotOptimize(a.data());
}

// Alternate times `op` (the iteration time) and its reference `ref` in every
// iteration, each going first in turn so that neither inherits the other's
// caches, and reports ref_ms and x_ref = ref time / op time.
template <typename Op, typename Ref>
void Alternate(benchmark::State& state, std::size_t bytes, Op&& op, Ref&& ref) {
  double ref_seconds = 0;
  long op_faults = 0, ref_faults = 0;
  bool op_first = true;
  // One untimed call of each first: the allocator's first mapping of these
  // sizes would otherwise be charged to whichever ran first.
  op();
  ref();
  for (auto _ : state) {
    double op_seconds = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const long f0 = MinorFaults();
      const auto t0 = std::chrono::steady_clock::now();
      if ((turn == 0) == op_first) {
        op();
        op_seconds = Seconds(t0);
        op_faults += MinorFaults() - f0;
      } else {
        ref();
        ref_seconds += Seconds(t0);
        ref_faults += MinorFaults() - f0;
      }
    }
    state.SetIterationTime(op_seconds);
    op_first = !op_first;
  }
  state.counters["ref_ms"] = 1e3 * ref_seconds / static_cast<double>(state.iterations());
  state.counters["x_ref"] = benchmark::Counter(ref_seconds, benchmark::Counter::kIsRate);
  state.counters["message_MB"] = static_cast<double>(bytes) / 1e6;
  // First touches of fresh pages, per call: what separates fresh from reused memory here.
  state.counters["faults"] = static_cast<double>(op_faults) / static_cast<double>(state.iterations());
  state.counters["ref_faults"] = static_cast<double>(ref_faults) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// args: serializer (0 portable binary, 1 protobuf), seeded
void BM_SendCiphertext(benchmark::State& state) {
  RealisticClient& c = Realistic();
  const auto s = static_cast<WireSerializer>(state.range(0));
  const Ciphertext<U>& ct = c.ct[state.range(1)];
  const std::string message = SendCiphertext(s, *c.p, ct, false, 0);
  Alternate(
      state, message.size(),
      [&] {
        std::string m = SendCiphertext(s, *c.p, ct, false, 0);
        benchmark::DoNotOptimize(m.data());
      },
      [&] { CopyFresh(message, {message.size()}); });
}
BENCHMARK(BM_SendCiphertext)
    ->ArgNames({"proto", "seeded"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// The record path the send functions took before they wrote messages in one
// pass: the payload record, its encoder on a string stream, the tag in front.
void BM_SendCiphertextRecordPath(benchmark::State& state) {
  RealisticClient& c = Realistic();
  const bool proto = state.range(0) == 1;
  const Ciphertext<U>& ct = c.ct[state.range(1)];
  const std::string message = SendCiphertext(proto ? WireSerializer::kProto : WireSerializer::kCereal, *c.p, ct, false, 0);
  Alternate(
      state, message.size(),
      [&] {
        std::ostringstream out;
        const CiphertextWire<U> wire = ToPayload(ct, *c.p, c.p->NPToLevel(ct.GetNP()), false);
        proto ? SerializeCiphertextProto(out, wire) : SerializeCiphertextCereal(out, wire);
        std::string m = WrapWireTag(proto ? WireSerializer::kProto : WireSerializer::kCereal, WireKind::kCiphertext, 0,
                                    out.str());
        benchmark::DoNotOptimize(m.data());
      },
      [&] { CopyFresh(message, {message.size()}); });
}
BENCHMARK(BM_SendCiphertextRecordPath)
    ->ArgNames({"proto", "seeded"})
    ->ArgsProduct({{0, 1}, {0}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// The reference copies the polynomial words into buffers of the container's
// polynomials (B, and A when it travels as words); a seeded receive is also
// shown beside that copy plus the re-expansion of A (x_reexpand_ref).
void BM_ReceiveCiphertext(benchmark::State& state) {
  RealisticClient& c = Realistic();
  prng::detail::SetWorkerCountForTesting(1);
  const auto s = static_cast<WireSerializer>(state.range(0));
  const bool seeded = state.range(1) == 1;
  const std::string message = SendCiphertext(s, *c.p, c.ct[seeded], false, 0);
  const std::size_t poly = sizeof(U) * static_cast<std::size_t>(c.ct[seeded].Bx().size());
  const std::vector<std::size_t> sizes = seeded ? std::vector<std::size_t>{poly} : std::vector<std::size_t>{poly, poly};
  double reexpand = 0;
  Alternate(
      state, message.size(),
      [&] {
        ReceivedCiphertext<U> got = ReceiveCiphertext(*c.p, message);
        benchmark::DoNotOptimize(got.ciphertext.Bx().data());
      },
      [&] {
        CopyFresh(message, sizes);
        if (seeded) {
          const auto t0 = std::chrono::steady_clock::now();
          Reexpand(c.ct[1], *c.p);
          reexpand += Seconds(t0);
        }
      });
  if (seeded) {
    const double ref = state.counters["ref_ms"] * 1e-3 * static_cast<double>(state.iterations());
    state.counters["reexpand_ms"] = 1e3 * reexpand / static_cast<double>(state.iterations());
    state.counters["ref_ms"] = 1e3 * (ref - reexpand) / static_cast<double>(state.iterations());
    state.counters["x_ref"] = benchmark::Counter(ref - reexpand, benchmark::Counter::kIsRate);
    state.counters["x_reexpand_ref"] = benchmark::Counter(ref, benchmark::Counter::kIsRate);
  }
  prng::detail::SetWorkerCountForTesting(0);
}
BENCHMARK(BM_ReceiveCiphertext)
    ->ArgNames({"proto", "seeded"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_ReceiveCiphertextRecordPath(benchmark::State& state) {
  RealisticClient& c = Realistic();
  const bool proto = state.range(0) == 1;
  const std::string message =
      SendCiphertext(proto ? WireSerializer::kProto : WireSerializer::kCereal, *c.p, c.ct[0], false, 0);
  const std::size_t poly = sizeof(U) * static_cast<std::size_t>(c.ct[0].Bx().size());
  Alternate(
      state, message.size(),
      [&] {
        std::istringstream in(message.substr(kWireTagBytes));
        const CiphertextWire<U> wire = proto ? DeserializeCiphertextProto<U>(in) : DeserializeCiphertextCereal<U>(in);
        const Ciphertext<U> ct = FromPayload(wire, *c.p);
        benchmark::DoNotOptimize(ct.Bx().data());
      },
      [&] { CopyFresh(message, {poly, poly}); });
}
BENCHMARK(BM_ReceiveCiphertextRecordPath)->ArgNames({"proto"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// Seeded Encrypt followed by its send, beside Encrypt alone (x_ref is then
// Encrypt's share of the pair: at least 1/1.3). args: serializer
void BM_EncryptAndSend(benchmark::State& state) {
  RealisticClient& c = Realistic();
  prng::detail::SetWorkerCountForTesting(1);
  const auto s = static_cast<WireSerializer>(state.range(0));
  Ciphertext<U> ct = c.ctx->NewCiphertext(NPInfo(0, 0, 0), false);
  c.client[1]->Encrypt(ct, c.pt);
  const std::size_t bytes = SendCiphertext(s, *c.p, ct, false, 0).size();
  Alternate(
      state, bytes,
      [&] {
        c.client[1]->Encrypt(ct, c.pt);
        std::string m = SendCiphertext(s, *c.p, ct, false, 0);
        benchmark::DoNotOptimize(m.data());
      },
      [&] { c.client[1]->Encrypt(ct, c.pt); });
  prng::detail::SetWorkerCountForTesting(0);
}
BENCHMARK(BM_EncryptAndSend)->ArgNames({"proto"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
}  // namespace tavorin
