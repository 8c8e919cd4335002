// Promotion and descent keys between the rings of a chain: key-switching keys
// between the upper secret and the lower secret embedded into the upper ring.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "key_generation_internal.h"
#include "tavorin/fail.h"
#include "tavorin/ntt_handler.h"
#include "tavorin/user_interface.h"

namespace tavorin {

// Builds a promotion key and a descent key for every residual level shared by this client's ring
// and the lower client's ring, linking this client's native secret with the lower native secret
// lifted into this ring. It first checks the pairing: this ring has twice the lower degree, the
// ring types fit, both native secrets are resident, and both full prime pools match in shape and
// primes. The lower secret is then copied and lifted into the upper ring's transform layout once.
// After that, each level checks its layout, primes and auxiliary count before the two BuildEvk
// calls, whose indices depend on the level and the lower ring type.
template <typename T>
void UserInterface<T>::PrepareAdjacentRingKeys(const UserInterface& lower) {
  // The guards returned by Enter live until the method returns, so both clients stay entered for
  // the whole build; the lower client is only read.
  const auto in_use = Enter();
  const auto lower_in_use = lower.Enter();
  const Parameter<T>& up = Param();
  const Parameter<T>& low = lower.Param();
  const RingId ring_u = up.BootSecret().ring;
  const RingId ring_l = low.BootSecret().ring;
  // Only the same type, or a standard upper ring over a conjugate-invariant lower ring, is
  // accepted. For example, N16 over C15 passes, but a conjugate-invariant upper ring over a
  // standard lower ring fails.
  const bool types_ok = ring_u.type == ring_l.type ||
                        (ring_u.type == RingType::kStandard &&
                         ring_l.type == RingType::kConjugateInvariant);
  // The 2LL factor keeps the doubling in 64 bits, so a large lower degree cannot overflow before
  // the comparison.
  if (static_cast<long long>(ring_u.degree) != 2LL * ring_l.degree || !types_ok) {
    Fail("PrepareAdjacentRingKeys: clients must own adjacent lower/upper rings");
  }
  const SecretId native_u = up.NativeSecretId();
  const SecretId native_l = low.NativeSecretId();
  if (!HasSecret(native_u)) Fail("PrepareAdjacentRingKeys: upper native secret is not resident");
  if (!lower.HasSecret(native_l)) Fail("PrepareAdjacentRingKeys: lower native secret is not resident");
  if (up.GetMaxNumMain() != low.GetMaxNumMain() || up.GetMaxNumTer() != low.GetMaxNumTer() ||
      up.GetMaxNumAux() != low.GetMaxNumAux()) {
    Fail("PrepareAdjacentRingKeys: full prime-pool shapes differ");
  }
  // This layout holds every main, terminal and auxiliary prime, so the comparison below covers the
  // whole pool and not one level.
  const NPInfo pool(up.GetMaxNumMain(), up.GetMaxNumTer(), up.GetMaxNumAux());
  if (up.GetPrimeVector(pool) != low.GetPrimeVector(pool)) {
    Fail("PrepareAdjacentRingKeys: full prime pools differ");
  }
  const long long pool_size = pool.GetNumTotal();
  const DvConstView<T> s_l = client_detail::MapAt(lower.secrets_, native_l).ConstView(0);
  const DvConstView<T> s_u = client_detail::MapAt(secrets_, native_u).ConstView(0);
  // Each secret holds one degree-long row per pool prime. With a 10-prime pool and a lower degree
  // of 32768, the lower buffer must hold 327680 words and the upper buffer 655360.
  if (s_l.TotalSize() != pool_size * ring_l.degree) {
    Fail("PrepareAdjacentRingKeys: lower secret buffer size mismatch");
  }
  if (s_u.TotalSize() != pool_size * ring_u.degree) {
    Fail("PrepareAdjacentRingKeys: upper secret buffer size mismatch");
  }

  // The lower secret s_l(X) becomes s_l(Y^2) in the upper ring; on transform
  // words that is a duplication, or a mirror from the conjugate-invariant ring.
  client_detail::SecretWords<T> lower_words(s_l.TotalSize());
  // The lower secret's words are copied into a local buffer, and the embedding reads from that
  // copy.
  std::memcpy(lower_words.words.data(), s_l.data(),
              static_cast<std::size_t>(s_l.TotalSize()) * sizeof(T));
  client_detail::SecretWords<T> embedded(s_u.TotalSize());
  // With equal types, each lower transform word is duplicated; otherwise the conjugate-invariant
  // words are mirrored, using the lower degree as the half size.
  if (ring_u.type == ring_l.type) {
    DuplicateNTTEntries(embedded.words, lower_words.words);
  } else {
    MirrorNTTEntries(embedded.words, lower_words.words, ring_l.degree);
  }

  const std::string label = RingLabel(ring_l);
  // Taking the smaller maximum makes every level in the loop residual in both parameters.
  const int last = std::min(up.MaxResidualLevel(), low.MaxResidualLevel());
  const int levels_u = static_cast<int>(up.LevelConfig().size());
  const int levels_l = static_cast<int>(low.LevelConfig().size());
  for (int level = 0; level <= last; ++level) {
    // A maximum residual level is not validated against the level count.
    if (level >= levels_u || level >= levels_l) {
      Fail("PrepareAdjacentRingKeys: residual level layouts differ");
    }
    const NPInfo np_u = up.LevelToNP(level, 0);
    const NPInfo np_l = low.LevelToNP(level, 0);
    if (np_u.num_main != np_l.num_main || np_u.num_ter != np_l.num_ter ||
        np_u.num_aux != np_l.num_aux) {
      Fail("PrepareAdjacentRingKeys: residual level layouts differ");
    }
    if (up.GetPrimeVector(np_u) != low.GetPrimeVector(np_l)) {
      Fail("PrepareAdjacentRingKeys: residual level primes differ");
    }
    // The lower client picks the auxiliary count for this level's main and terminal counts and its
    // native secret. The count must be at least 1 and within both the upper pool's and the upper
    // key-switching limits.
    const int aux = low.OptimalNumAuxExact(np_u.num_main, np_u.num_ter, native_l);
    if (aux < 1 || aux > up.GetMaxNumAux() || aux > up.GetMaxKeySwitchAux()) {
      Fail("PrepareAdjacentRingKeys: lower P basis is unsupported by the upper context");
    }
    // The key layout takes the level's main and terminal counts from the upper parameters and uses
    // the auxiliary count chosen just above.
    const NPInfo np(np_u.num_main, np_u.num_ter, aux);
    // Both keys are tagged with the upper native secret id, but they take their descriptors from
    // opposite sides: the promotion key uses the upper secret's, and the descent key the lower
    // secret's.
    BuildEvk(EvkMap<T>::PromotionKeyIndex(level, ring_l.type), np, s_u, embedded.ConstView(),
             native_u, up.GetSecret(native_u), "promotion from " + label, false);
    BuildEvk(EvkMap<T>::DescentKeyIndex(level, ring_l.type), np, embedded.ConstView(), s_u,
             native_u, low.GetSecret(native_l), "descent to " + label, false);
  }
}

// Explicit instantiations for both word types, so the template body can stay in this file.
template void UserInterface<unsigned int>::PrepareAdjacentRingKeys(const UserInterface&);
template void UserInterface<unsigned long long>::PrepareAdjacentRingKeys(const UserInterface&);

}  // namespace tavorin
