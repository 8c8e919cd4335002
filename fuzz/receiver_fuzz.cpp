// libFuzzer driver of one receiver family, named by TAVORIN_FUZZ_TARGET. An
// input is one byte naming the parameter set (its two low bits) and the path
// (the next bit: the receiver, or the record decoder and conversion),
// followed by the message: one set per run keeps runs short, and the recent
// comparisons the fuzzer learns from are that set's alone.
//
// An input may end in a result, in a failure through Fail (which throws in
// this build, see UnwindOnFailure) or in cereal's exception on truncated
// portable-binary input; anything else is a finding: a crash, a sanitizer
// report, a leak, a hang, or an allocation above the run's limit.
#include <cereal/details/helpers.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/fuzz_hook_internal.h"
#include "receivers.h"

namespace {

using tavorin::fuzz::Receivers;

const Receivers& TheReceivers() {
  static const Receivers receivers;
  return receivers;
}

const tavorin::fuzz::Target kTarget = *tavorin::fuzz::FindTarget(TAVORIN_FUZZ_TARGET);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavorin::fuzz::UnwindOnFailure();
  (void)TheReceivers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using tavorin::fuzz::Path;
  const int set = data[0] % tavorin::fuzz::kNumSets;
  const Path path = (data[0] / tavorin::fuzz::kNumSets) % 2 == 0 ? Path::kReceiver : Path::kRecord;
  const std::string message(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    TheReceivers().Receive(kTarget, set, path, message);
  } catch (const tavorin::fuzz::FailureReached&) {
  } catch (const cereal::Exception&) {
  }
  return 0;
}
