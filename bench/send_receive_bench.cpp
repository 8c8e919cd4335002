// Sending and receiving a realistic seeded key map (N = 2^16, 64-bit words,
// a dozen keys, one thread), beside references timed in the same iterations:
// a memcpy of every message's bytes into a buffer allocated for it (sending),
// and that copy plus the re-expansion of every seeded row's A into a buffer
// allocated for it (receiving: a new map is new memory, so both sides pay
// the first touch of its pages). x_ref = reference time / own time.
//
// Memory: peak_over_MiB is the peak resident size during the call above what
// was resident before it; messages_MiB and map_MiB are what the call must
// hold at its end (sending: the messages; receiving: the map).
//
// Notes: asking for huge pages behind each large message's buffer made
// sending this map 2 to 20 times faster on the development hosts, where the
// first touch of each 4 KiB page costs microseconds.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "prng/prng_internal.h"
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

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Resident sizes from /proc/self/status, in MiB; ResetPeak restarts VmHWM.
double StatusMiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::size_t TotalBytes(const std::vector<std::string>& messages) {
  std::size_t bytes = 0;
  for (const std::string& m : messages) bytes += m.size();
  return bytes;
}

std::size_t MapBytes(const EvkMap<U>& map) {
  std::size_t bytes = 0;
  for (const auto& [index, key] : map) {
    for (int r = 0; r < key.GetBeta(); ++r) bytes += sizeof(U) * (key.Bx(r).size() + key.Ax(r).size());
  }
  return bytes;
}

// CopyMessages: every message into a buffer of its own, all held to the end.
void CopyMessages(const std::vector<std::string>& messages) {
  std::vector<std::unique_ptr<char[]>> copies;
  for (const std::string& m : messages) {
    copies.emplace_back(new char[m.size()]);
    std::memcpy(copies.back().get(), m.data(), m.size());
  }
  benchmark::DoNotOptimize(copies.data());
  benchmark::ClobberMemory();
}

// Reexpand: every seeded row's A of the map into a buffer of its own, all held
// to the end (into_fresh), or all into one reused buffer.
void Reexpand(const KeyMapFixture& f, bool into_fresh) {
  ClientOps<U> ops(*f.p);
  std::vector<DeviceVector<U>> rows;
  DeviceVector<U> reused;
  for (const auto& [index, key] : f.client->GetEvkMap()) {
    const NPInfo np = key.GetNP();
    const std::vector<U> primes = f.p->GetPrimeVector(np);
    const int size = np.GetNumTotal() * f.p->Degree();
    const auto& seeds = index.index == EvkMap<U>::kSparseToDenseKeyIndex ? key.GetPreSumSeeds() : key.GetSeeds();
    for (const auto& seed : seeds) {
      if (!seed) continue;
      DeviceVector<U>& out = into_fresh ? rows.emplace_back(size) : reused;
      out.resize(size);
      ops.SampleSeededPolynomial(out.data(), primes.data(), np.GetNumTotal(), f.p->Degree(), seed->seed,
                                 seed->backend);
    }
  }
  benchmark::DoNotOptimize(rows.data());
  benchmark::DoNotOptimize(reused.data());
}

// Alternate runs the call and its reference in turn, each going first in
// every other iteration, and reports the reference beside the call.
template <typename Op, typename Ref>
void Alternate(benchmark::State& state, Op&& op, Ref&& ref) {
  double ref_seconds = 0, peak_over = 0;
  bool op_first = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == op_first) {
        const double before = StatusMiB("VmRSS");
        ResetPeak();
        const auto t0 = std::chrono::steady_clock::now();
        op([&] {
          state.SetIterationTime(Seconds(t0));
          peak_over = std::max(peak_over, StatusMiB("VmHWM") - before);
        });
      } else {
        const auto t0 = std::chrono::steady_clock::now();
        ref();
        ref_seconds += Seconds(t0);
      }
    }
    op_first = !op_first;
  }
  state.counters["ref_ms"] = 1e3 * ref_seconds / static_cast<double>(state.iterations());
  state.counters["x_ref"] = benchmark::Counter(ref_seconds, benchmark::Counter::kIsRate);
  state.counters["peak_over_MiB"] = peak_over;
}

void BM_SendEvkMap(benchmark::State& state, WireSerializer s) {
  KeyMapFixture& f = Fixture();
  const std::vector<std::string>& messages = s == WireSerializer::kCereal ? f.cereal : f.proto;
  Alternate(
      state,
      [&](auto done) {
        auto entries = SendEvkMap(s, *f.p, f.client->GetEvkMap());
        benchmark::DoNotOptimize(entries.data());
        done();
      },
      [&] { CopyMessages(messages); });
  state.counters["messages_MiB"] = static_cast<double>(TotalBytes(messages)) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TotalBytes(messages)));
}

void BM_ReceiveEvkMap(benchmark::State& state, WireSerializer s) {
  KeyMapFixture& f = Fixture();
  prng::detail::SetWorkerCountForTesting(1);
  const std::vector<std::string>& messages = s == WireSerializer::kCereal ? f.cereal : f.proto;
  std::size_t map_bytes = 0;
  Alternate(
      state,
      [&](auto done) {
        EvkMap<U> map = ReceiveEvkMap(*f.p, messages);
        done();
        map_bytes = MapBytes(map);
      },
      [&] {
        CopyMessages(messages);
        Reexpand(f, true);
      });
  // The expansion alone into one warm buffer: a floor no new map reaches.
  const auto t0 = std::chrono::steady_clock::now();
  Reexpand(f, false);
  state.counters["reexpand_warm_ms"] = 1e3 * Seconds(t0);
  state.counters["map_MiB"] = static_cast<double>(map_bytes) / (1 << 20);
  state.counters["messages_MiB"] = static_cast<double>(TotalBytes(messages)) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TotalBytes(messages)));
  prng::detail::SetWorkerCountForTesting(0);
}

BENCHMARK_CAPTURE(BM_SendEvkMap, cereal, WireSerializer::kCereal)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(BM_SendEvkMap, proto, WireSerializer::kProto)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(BM_ReceiveEvkMap, cereal, WireSerializer::kCereal)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(BM_ReceiveEvkMap, proto, WireSerializer::kProto)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
}  // namespace tavorin
