// Instruction-set regions for GCC and Clang, and the run-time choice among the
// forms a kernel is compiled in. Functions defined between
// TAVORIN_TARGET_BEGIN(features) and TAVORIN_TARGET_END are compiled for the
// named features and the rest of the file for the baseline CPU; a
// KernelChoice picks a region's entry points at run time after checking the
// CPU.
//
// Open a region only after every #include: an inline function of a header
// compiled inside it could be the copy the linker keeps for the whole library.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#define TAVORIN_PRAGMA(x) _Pragma(#x)

#if defined(__clang__)
// Clang has no target pragma; the attribute reaches every function declared
// in the region, member functions and function templates included.
#define TAVORIN_TARGET_BEGIN(features) \
  TAVORIN_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
// Clang's generic tuning already vectorises with 512-bit registers.
#define TAVORIN_TARGET_BEGIN_512(features) TAVORIN_TARGET_BEGIN(features)
#define TAVORIN_TARGET_END TAVORIN_PRAGMA(clang attribute pop)
// GCC 12 warns inside its own AVX-512 headers (undefined pass-through
// operands); Clang's headers need no silencing.
#define TAVORIN_INTRINSIC_WARNINGS_OFF
#define TAVORIN_INTRINSIC_WARNINGS_ON
#else
#define TAVORIN_TARGET_BEGIN(features) TAVORIN_PRAGMA(GCC push_options) TAVORIN_PRAGMA(GCC target(features))
// GCC otherwise auto-vectorises AVX-512 regions with 256-bit registers.
#define TAVORIN_TARGET_BEGIN_512(features) \
  TAVORIN_PRAGMA(GCC push_options) TAVORIN_PRAGMA(GCC target(features, "prefer-vector-width=512"))
#define TAVORIN_TARGET_END TAVORIN_PRAGMA(GCC pop_options)
#define TAVORIN_INTRINSIC_WARNINGS_OFF                                                     \
  TAVORIN_PRAGMA(GCC diagnostic push) TAVORIN_PRAGMA(GCC diagnostic ignored "-Wuninitialized") \
      TAVORIN_PRAGMA(GCC diagnostic ignored "-Wmaybe-uninitialized")
#define TAVORIN_INTRINSIC_WARNINGS_ON TAVORIN_PRAGMA(GCC diagnostic pop)
#endif

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin::core_detail {

// CpuFeature names the x86-64 extensions a kernel form may need.
enum CpuFeature : int {
  kCpuAvx, kCpuAvx2, kCpuFma, kCpuBmi, kCpuBmi2, kCpuAes, kCpuSse41, kCpuVaes,
  kCpuAvx512F, kCpuAvx512Dq, kCpuAvx512Bw, kCpuAvx512Vl, kCpuAvx512Ifma,
};

// CpuHas tells whether this processor has every extension whose bit
// (1 << CpuFeature) is set in `features`. The processor is asked once per
// process.
bool CpuHas(std::uint32_t features);

// Isa names the instruction sets most kernel families are compiled for,
// narrowest first. kAuto is none of them: handed to a family's test hook, it
// gives the choice back to the processor.
enum class Isa { kPortable, kAvx2, kAvx512, kAuto };

// KernelChoice is one kernel family's choice among its forms, which all give
// the same output: Level's values 0, 1, ... in rising order, form l running
// where the processor has every extension of needs[l] (needs[0] is empty: the
// portable form). The widest form the processor runs is found on first use
// and kept. Tests and benchmarks pin another form to compare them, never while
// the family's kernels run on other threads. Active() is one relaxed load:
// kernels read it once per call, never per word.
template <typename Level, std::size_t kForms>
class KernelChoice {
 public:
  template <std::size_t n>
  constexpr explicit KernelChoice(const std::initializer_list<CpuFeature> (&needs)[n]) {
    static_assert(n == kForms, "one list of needs per form");
    for (std::size_t l = 0; l < kForms; ++l) {
      for (CpuFeature f : needs[l]) needs_[l] |= std::uint32_t{1} << f;
    }
  }
  KernelChoice(const KernelChoice&) = delete;
  KernelChoice& operator=(const KernelChoice&) = delete;

  // Runs tells whether this processor runs form `level`.
  bool Runs(Level level) const {
    const auto l = static_cast<std::size_t>(level);
    return l < kForms && CpuHas(needs_[l]);
  }

  // Best is the widest form this processor runs.
  Level Best() const {
    std::size_t l = kForms - 1;
    while (l > 0 && !CpuHas(needs_[l])) --l;
    return static_cast<Level>(l);
  }

  // Active is the form kernels take now: the pinned one, else Best().
  Level Active() const {
    const int level = active_.load(std::memory_order_relaxed);
    return level >= 0 ? static_cast<Level>(level) : Settle();
  }

  // Pin makes `level` the active form and returns true, or returns false and
  // changes nothing when the processor does not run it.
  bool Pin(Level level) {
    if (!Runs(level)) return false;
    active_.store(static_cast<int>(level), std::memory_order_relaxed);
    return true;
  }

  // Unpin gives the choice back to the processor.
  void Unpin() { active_.store(kUnsettled, std::memory_order_relaxed); }

  // Pick returns the active form's kernel among `forms`, one per form,
  // narrowest first.
  template <typename F, typename... Wider>
  F* Pick(F* portable, Wider*... wider) const {
    static_assert(1 + sizeof...(Wider) == kForms, "one kernel per form");
    F* const forms[] = {portable, wider...};
    return forms[static_cast<std::size_t>(Active())];
  }

 private:
  static constexpr int kUnsettled = -1;

  // Settle records Best() unless a form was pinned meanwhile; either way it
  // returns what is active.
  Level Settle() const {
    int level = kUnsettled;
    const int best = static_cast<int>(Best());
    if (active_.compare_exchange_strong(level, best, std::memory_order_relaxed)) level = best;
    return static_cast<Level>(level);
  }

  std::array<std::uint32_t, kForms> needs_{};  // bit sets, as CpuHas takes them
  mutable std::atomic<int> active_{kUnsettled};
};

// The test hooks of a family over Isa read kAuto as the processor's choice:
// RunsIsa tells whether `isa` runs here (kAuto always does), and PinIsa pins
// `isa` (one that runs) or, for kAuto, unpins.
template <std::size_t kForms>
bool RunsIsa(const KernelChoice<Isa, kForms>& choice, Isa isa) {
  return isa == Isa::kAuto || choice.Runs(isa);
}
template <std::size_t kForms>
void PinIsa(KernelChoice<Isa, kForms>& choice, Isa isa) {
  if (isa == Isa::kAuto) {
    choice.Unpin();
  } else {
    choice.Pin(isa);
  }
}

}  // namespace tavorin::core_detail

#pragma GCC visibility pop
