// Sending and receiving a realistic seeded key map (N = 2^16, 64-bit words,
// a dozen keys), beside a same-run memcpy of the message bytes and the
// re-expansion of the rows' seeds, which a receiver cannot avoid.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tavorin/client_ops.h"
#include "tavorin/send_receive.h"
#include "tavorin/user_interface.h"
#include "testkit.h"

namespace tavorin {
namespace {

using U = unsigned long long;

struct KeyMapFixture {
  std::unique_ptr<Parameter<U>> p = testkit::Realistic<U>();
  std::shared_ptr<ClientContext<U>> ctx = ClientContext<U>::Create(*p);
  std::unique_ptr<UserInterface<U>> client;
  std::vector<std::string> cereal, proto;
  std::size_t bytes = 0;

  KeyMapFixture() {
    client = std::make_unique<UserInterface<U>>(ctx, true, prng::Backend::kShake128, false,
                                                std::nullopt);
    client->PrepareMultiplicationKey(EvkMap<U>::kMultiplicationKeyIndex,
                                     client->GetNPForEvk(p->MaxLevel()));
    for (int r = 1; r <= 1024 && client->GetEvkMap().size() < 12; r *= 2) {
      client->PrepareRotationKey(r, p->NativeSecretId(), p->MaxLevel(), false,
                                 KeyMode::kDefaultKey);
    }
    for (auto& e : SendEvkMapCereal(*p, client->GetEvkMap())) cereal.push_back(std::move(e.bytes));
    for (auto& e : SendEvkMapProto(*p, client->GetEvkMap())) proto.push_back(std::move(e.bytes));
    for (const std::string& m : cereal) bytes += m.size();
  }
};

KeyMapFixture& Fixture() {
  static KeyMapFixture f;
  return f;
}

void ReportPeak(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_SendEvkMap(benchmark::State& state, WireSerializer s) {
  KeyMapFixture& f = Fixture();
  for (auto _ : state) {
    auto entries = SendEvkMap(s, *f.p, f.client->GetEvkMap());
    benchmark::DoNotOptimize(entries.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
  ReportPeak(state);
}

void BM_ReceiveEvkMap(benchmark::State& state, WireSerializer s) {
  KeyMapFixture& f = Fixture();
  const std::vector<std::string>& messages = s == WireSerializer::kCereal ? f.cereal : f.proto;
  for (auto _ : state) {
    EvkMap<U> map = ReceiveEvkMap(*f.p, messages);
    benchmark::DoNotOptimize(map.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
  ReportPeak(state);
}

// The reference of both: one memcpy of every message's bytes.
void BM_MemcpyKeyMapBytes(benchmark::State& state) {
  KeyMapFixture& f = Fixture();
  std::vector<std::string> copies(f.cereal.size());
  for (std::size_t i = 0; i < copies.size(); ++i) copies[i].resize(f.cereal[i].size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < copies.size(); ++i) {
      std::memcpy(copies[i].data(), f.cereal[i].data(), f.cereal[i].size());
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

// The receiver's floor: re-expanding every seeded row's A.
void BM_ReexpandKeyMapSeeds(benchmark::State& state) {
  KeyMapFixture& f = Fixture();
  ClientOps<U> ops(*f.p);
  std::vector<U> out;
  for (auto _ : state) {
    for (const auto& [index, key] : f.client->GetEvkMap()) {
      const NPInfo np = key.GetNP();
      const std::vector<U> primes = f.p->GetPrimeVector(np);
      out.resize(static_cast<std::size_t>(np.GetNumTotal()) * f.p->Degree());
      for (const auto& seed : key.GetSeeds()) {
        if (!seed) continue;
        ops.SampleSeededPolynomial(out.data(), primes.data(), np.GetNumTotal(), f.p->Degree(),
                                   seed->seed, seed->backend);
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

BENCHMARK_CAPTURE(BM_SendEvkMap, cereal, WireSerializer::kCereal)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SendEvkMap, proto, WireSerializer::kProto)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReceiveEvkMap, cereal, WireSerializer::kCereal)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReceiveEvkMap, proto, WireSerializer::kProto)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyKeyMapBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReexpandKeyMapSeeds)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavorin
