// Element-wise front end: checks every list and view size before a word is
// written, then runs the per-limb kernels of element_wise_kernels_internal.h.
#include "tavorin/element_wise_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "arith/element_wise_kernels_internal.h"
#include "arith/ntt_internal.h"
#include "core/worker_pool_internal.h"
#include "tavorin/fail.h"
#include "tavorin/ntt.h"

namespace tavorin {

namespace cpu_ntt::detail {

// Each prime's Montgomery inverse is returned in the signed type of the prime's width, int for
// 32-bit words and long long for 64-bit ones.
template <typename T>
std::vector<std::conditional_t<sizeof(T) == 4, int, long long>> InvPrimes(
    const std::vector<T>& primes) {
  using S = std::conditional_t<sizeof(T) == 4, int, long long>;
  std::vector<S> inverses;
  inverses.reserve(primes.size());
  for (T q : primes) inverses.push_back(static_cast<S>(MontgomeryInverse<T>(q)));
  return inverses;
}

// Only these two widths are instantiated, matching the two ElementWiseHandler instantiations at
// the end of the file.
template std::vector<int> InvPrimes<unsigned int>(const std::vector<unsigned int>&);
template std::vector<long long> InvPrimes<unsigned long long>(
    const std::vector<unsigned long long>&);

}  // namespace cpu_ntt::detail

namespace {

// Where limb `limb` of an input starts under the layout rule: Q limbs at
// limb*N, aux limbs right after the input's own Q part.
template <typename T>
const T* InputLimb(const DvConstView<T>& in, int limb, int N, int num_q) {
  // Example: N = 8 and num_q = 3 with a Q part of 32 words. Q limb 2 starts at 16. Aux limb 3
  // starts at 24 + 32 - 24 = 32, right after the Q part, even though that part is one limb longer
  // than the level needs.
  std::ptrdiff_t at = static_cast<std::ptrdiff_t>(limb) * N;
  if (limb >= num_q) at += in.QSize() - static_cast<std::ptrdiff_t>(N) * num_q;
  return in.data() + at;
}

template <typename T>
T* OutputLimb(DvView<T>& out, int limb, int N) {
  // Outputs are packed: every limb, aux ones included, follows the previous one at limb*N,
  // whatever the input layout.
  return out.data() + static_cast<std::ptrdiff_t>(limb) * N;
}

// The shared size rules: `count` views of each input list, every output able to
// hold N*n words, every input with N*numQ words before its aux part and
// N*num_aux in it.
void CheckListLength(const char* op, std::size_t have, std::size_t outs) {
  // A longer input list is allowed and its extra views are ignored. This check must run before
  // CheckInputs, which indexes the first outs.size() views of each list.
  if (have < outs) Fail(fmt::format("{}: input list shorter than output list", op));
}

template <typename T>
void CheckOutputs(const char* op, const std::vector<DvView<T>>& outs, int N, const NPInfo& np) {
  // The product is formed in long long so that N times the limb count cannot overflow int.
  const long long words = static_cast<long long>(N) * np.GetNumTotal();
  for (const DvView<T>& out : outs)
    if (out.TotalSize() < words) Fail(fmt::format("{}: output view too small", op));
}

template <typename T>
void CheckInput(const char* op, const DvConstView<T>& in, int N, const NPInfo& np) {
  // The Q and aux parts are checked separately because InputLimb finds the aux limbs from the end
  // of the Q part, not from N*numQ.
  if (in.QSize() < static_cast<long long>(N) * np.GetNumQ() ||
      in.AuxSize() < static_cast<long long>(N) * np.num_aux)
    Fail(fmt::format("{}: input view too small for the layout", op));
}

template <typename T>
void CheckInputs(const char* op, const std::vector<DvConstView<T>>& ins, std::size_t count, int N,
                 const NPInfo& np) {
  // Only the first `count` views are checked, which are the ones the kernels will read.
  for (std::size_t j = 0; j < count; ++j) CheckInput(op, ins[j], N, np);
}

template <typename T>
std::vector<T> MontgomeryConstants(const std::vector<T>& primes) {
  // The signed inverses are converted back to T. The unsigned conversion keeps the bit pattern,
  // giving q^-1 mod 2^w for the kernels.
  std::vector<T> q_inv;
  q_inv.reserve(primes.size());
  for (auto c : cpu_ntt::detail::InvPrimes(primes)) q_inv.push_back(static_cast<T>(c));
  return q_inv;
}

}  // namespace

template <typename T>
unsigned int ElementWiseHandler<T>::PermuteAmountToGaloisFactor(int amount) const {
  // An amount of -1 asks for conjugation, X -> X^(2N-1), that is X^-1 mod X^N + 1. On the
  // conjugate-invariant ring this is the identity and is refused. Any other amount goes to the
  // parameter's Galois factor.
  if (amount == -1) {
    if (parameter_->IsConjugateInvariant())
      Fail("Permute: conjugation is the identity on the conjugate-invariant ring");
    return 2 * static_cast<unsigned int>(parameter_->Degree()) - 1;
  }
  return static_cast<unsigned int>(parameter_->GetGaloisFactor(amount));
}

template <typename T>
void ElementWiseHandler<T>::Mult(std::vector<DvView<T>>& outs, const NPInfo& np,
                                 const std::vector<DvConstView<T>>& lhs,
                                 const std::vector<DvConstView<T>>& rhs) const {
  // Every size check runs before the first word is written, so a failure leaves all outputs
  // untouched. The outputs are then processed one after another, with the limbs of each output
  // spread over the pool.
  const std::vector<T> primes = parameter_->GetPrimeVector(np);
  const int N = parameter_->Degree();
  CheckListLength("Mult", std::min(lhs.size(), rhs.size()), outs.size());
  CheckOutputs("Mult", outs, N, np);
  CheckInputs("Mult", lhs, outs.size(), N, np);
  CheckInputs("Mult", rhs, outs.size(), N, np);
  const std::vector<T> q_inv = MontgomeryConstants(primes);
  const int num_q = np.GetNumQ();
  const int n = np.GetNumTotal();
  for (std::size_t j = 0; j < outs.size(); ++j) {
    core_detail::ParallelFor(n, PassParallelism(N, n), [&](int i, int) {
      elementwise::MultLimb(OutputLimb(outs[j], i, N), InputLimb(lhs[j], i, N, num_q),
                            InputLimb(rhs[j], i, N, num_q), N, primes[i], q_inv[i]);
    });
  }
}

// ins holds one list per summand, and each list is indexed by output. Output j is the limb-wise
// sum of ins[s][j] over all s.
template <typename T>
void ElementWiseHandler<T>::Accum(std::vector<DvView<T>>& outs, const NPInfo& np,
                                  const std::vector<std::vector<DvConstView<T>>>& ins) const {
  const std::vector<T> primes = parameter_->GetPrimeVector(np);
  const int N = parameter_->Degree();
  for (const auto& list : ins) CheckListLength("Accum", list.size(), outs.size());
  CheckOutputs("Accum", outs, N, np);
  for (const auto& list : ins) CheckInputs("Accum", list, outs.size(), N, np);
  const int num_q = np.GetNumQ();
  const std::size_t words = static_cast<std::size_t>(N) * np.GetNumTotal();
  std::vector<const T*> summands(ins.size());
  for (std::size_t j = 0; j < outs.size(); ++j) {
    // With no summand lists, every output becomes all zeros over its N*n words.
    if (ins.empty()) {
      std::fill_n(outs[j].data(), words, T{0});
      continue;
    }
    // Each limb is summed on the calling thread. The summands pointer array is reused for every
    // limb and output.
    for (int i = 0; i < np.GetNumTotal(); ++i) {
      for (std::size_t s = 0; s < ins.size(); ++s) summands[s] = InputLimb(ins[s][j], i, N, num_q);
      elementwise::SumLimb(OutputLimb(outs[j], i, N), summands.data(),
                           static_cast<int>(summands.size()), N, primes[i]);
    }
  }
}

template <typename T>
void ElementWiseHandler<T>::Permute(std::vector<DvView<T>>& outs, const NPInfo& np, int amount,
                                    const std::vector<DvConstView<T>>& ins) const {
  // The Galois factor is resolved before any size check, so an attempt to conjugate on the
  // conjugate-invariant ring fails first.
  const unsigned int g = PermuteAmountToGaloisFactor(amount);
  const std::vector<T> primes = parameter_->GetPrimeVector(np);
  const int N = parameter_->Degree();
  CheckListLength("Permute", ins.size(), outs.size());
  CheckOutputs("Permute", outs, N, np);
  CheckInputs("Permute", ins, outs.size(), N, np);
  // Returning early skips building the index map when there is nothing to permute.
  if (outs.empty()) return;
  const int num_q = np.GetNumQ();
  const int e = parameter_->LogNthRoot();
  std::vector<int> map;
  // A single map serves every limb and output, because it depends only on N, e and g.
  if (e > 0) map = elementwise::AutomorphismIndexMap(N, e, g);
  const int n = np.GetNumTotal();
  std::vector<T*> out_limbs(n);
  std::vector<const T*> in_limbs(n);
  for (std::size_t j = 0; j < outs.size(); ++j) {
    for (int i = 0; i < n; ++i) {
      out_limbs[i] = OutputLimb(outs[j], i, N);
      in_limbs[i] = InputLimb(ins[j], i, N, num_q);
    }
    if (e > 0) {
      // A task gathers a few limbs at once, each index of the map read once.
      constexpr int kGroup = 2;
      // Example: n = 5 limbs gives 3 groups, and the last one gathers min(2, 5 - 4) = 1 limb. The
      // parallelism is capped at the group count so that no slot sits idle.
      const int groups = (n + kGroup - 1) / kGroup;
      core_detail::ParallelFor(groups, std::min(groups, PassParallelism(N, n)), [&](int k, int) {
        const int first = k * kGroup;
        // The gather kernel requires that no output limb overlaps any input limb, so outs and ins
        // must not alias.
        elementwise::GatherLimbs(out_limbs.data() + first, in_limbs.data() + first,
                                 std::min(kGroup, n - first), map.data(), N);
      });
    } else {
      // When LogNthRoot is 0, each limb is copied unchanged.
      for (int i = 0; i < n; ++i)
        std::memcpy(out_limbs[i], in_limbs[i], static_cast<std::size_t>(N) * sizeof(T));
    }
  }
}

template <typename T>
void ElementWiseHandler<T>::PAccum(std::vector<DvView<T>>& outs, const NPInfo& np,
                                   const std::vector<std::vector<DvConstView<T>>>& ins,
                                   const std::vector<DvConstView<T>>& secrets) const {
  // Only one shape is served: output := ins[0][0] * secrets[0] + ins[1][0], limb by limb, as in
  // decryption. Any other list shape fails.
  if (outs.size() != 1 || secrets.size() != 1 || ins.size() != 2)
    Fail("CPU PAccum: only the decrypt shape is supported");
  // With no aux limbs, every view's limb i starts at i*N, which is why the loop below can use
  // plain offsets instead of InputLimb.
  if (np.num_aux != 0) Fail("CPU PAccum: decrypt requires num_aux == 0");
  const std::vector<T> primes = parameter_->GetPrimeVector(np);
  const int N = parameter_->Degree();
  // Both input lists must hold at least one view. Only the first view of each is used.
  CheckListLength("PAccum", std::min(ins[0].size(), ins[1].size()), 1);
  CheckOutputs("PAccum", outs, N, np);
  CheckInput("PAccum", ins[0][0], N, np);
  CheckInput("PAccum", ins[1][0], N, np);
  CheckInput("PAccum", secrets[0], N, np);
  const std::vector<T> q_inv = MontgomeryConstants(primes);
  const int n = np.GetNumTotal();
  core_detail::ParallelFor(n, PassParallelism(N, n), [&](int i, int) {
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(i) * N;
    elementwise::MultAddLimb(outs[0].data() + at, ins[0][0].data() + at, secrets[0].data() + at,
                             ins[1][0].data() + at, N, primes[i], q_inv[i]);
  });
}

// For each limb, dst[j] = src[j] + src[N-1-j] mod q for j < N/2. The sizes must match exactly,
// with N/2 words per limb in dst and N in src.
template <typename T>
void ElementWiseHandler<T>::FoldConjugatePairs(DvView<T>& dst, const DvConstView<T>& src,
                                               const NPInfo& np) const {
  const int N = parameter_->Degree();
  const int n = np.GetNumTotal();
  if (np.num_aux != 0) Fail("FoldConjugatePairs: aux primes are not supported");
  if (dst.TotalSize() != static_cast<long long>(N / 2) * n)
    Fail("FoldConjugatePairs: invalid dst size");
  if (src.TotalSize() != static_cast<long long>(N) * n)
    Fail("FoldConjugatePairs: invalid src size");
  const std::vector<T> primes = parameter_->GetPrimeVector(np);
  // If N < 2 there are no pairs to fold, so nothing is written after the checks pass.
  if (N < 2) return;
  for (int i = 0; i < n; ++i)
    elementwise::FoldLimb(dst.data() + static_cast<std::ptrdiff_t>(i) * (N / 2),
                          src.data() + static_cast<std::ptrdiff_t>(i) * N, N, primes[i]);
}

// Only 32-bit and 64-bit words are instantiated.
template class ElementWiseHandler<unsigned int>;
template class ElementWiseHandler<unsigned long long>;

}  // namespace tavorin
