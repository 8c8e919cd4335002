// Payload encoding throughput of a realistic ciphertext (N = 2^16, 64-bit words,
// 30 limbs, A as words) and of a two-digit key record over 31 limbs, in both
// encodings, next to a memcpy of the same word bytes. Bytes processed count the
// polynomial words only.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "tavorin/cereal_encoding.h"
#include "tavorin/proto_encoding.h"

namespace tavorin {
namespace {

constexpr int kLogN = 16;
constexpr std::size_t kN = std::size_t{1} << kLogN;

HostVector<unsigned long long> Words(std::size_t limbs, unsigned long long salt) {
  HostVector<unsigned long long> v(limbs * kN);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = (i * 0x9e3779b97f4a7c15ull + salt) >> 4;
  return v;
}

const CiphertextWire<unsigned long long>& Ciphertext() {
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

const EvaluationKeyWire<unsigned long long>& Key() {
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

BENCHMARK_CAPTURE(BM_Memcpy, ciphertext, &Ciphertext)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MemcpyFresh, ciphertext, &Ciphertext)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, ciphertext_cereal, &Ciphertext, CtCerealW)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, ciphertext_cereal, &Ciphertext, CtCerealW, CtCerealR)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, ciphertext_proto, &Ciphertext, CtProtoW)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, ciphertext_proto, &Ciphertext, CtProtoW, CtProtoR)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Memcpy, key, &Key)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MemcpyFresh, key, &Key)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, key_cereal, &Key, KeyCerealW)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, key_cereal, &Key, KeyCerealW, KeyCerealR)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, key_proto, &Key, KeyProtoW)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, key_proto, &Key, KeyProtoW, KeyProtoR)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavorin
