/*
 * Implements an evaluation key as beta rows, each a pair of DeviceVectors bx_ and ax_ of
 * ring_degree_ words per prime, with one seed per row plus a list of presum seeds. The prime
 * counts live in the Container base. ModifyNP resizes every row to new counts and refuses while
 * any seed is set, and SetFormat drops all seeds when the format changes. View accessors check the
 * row against GetBeta before taking a window from it.
 */
#include "tavorin/evaluation_key.h"

#include <utility>

#include "tavorin/fail.h"

namespace tavorin {

template <typename T>
EvaluationKey<T>::EvaluationKey(const NPInfo& np, int beta, int degree, RingType type)
    : Container<T>(np, degree, type) {
  if (beta < 0) Fail("Negative beta given for evaluation key");
  // Each row holds ring_degree_ words per prime; for example, degree 1024 with 3 primes in all
  // gives 3072 words each for bx_ and ax_.
  const int size = this->ring_degree_ * np.GetNumTotal();
  bx_.reserve(beta);
  ax_.reserve(beta);
  for (int r = 0; r < beta; ++r) {
    bx_.emplace_back(size, nullptr);
    ax_.emplace_back(size, nullptr);
  }
  // seed_ gets one default entry per row, indexed alongside bx_ by ModifyNP.
  seed_.resize(beta);
}

// A moved-from key is left with no rows and no seeds, so its GetBeta is 0.
template <typename T>
EvaluationKey<T>::EvaluationKey(EvaluationKey&& other) noexcept
    : Container<T>(std::move(other)),
      bx_(std::exchange(other.bx_, {})),
      ax_(std::exchange(other.ax_, {})),
      seed_(std::exchange(other.seed_, {})),
      presum_seed_(std::exchange(other.presum_seed_, {})) {}

template <typename T>
EvaluationKey<T>& EvaluationKey<T>::operator=(EvaluationKey&& other) noexcept {
  if (this != &other) {
    Container<T>::operator=(std::move(other));
    bx_ = std::exchange(other.bx_, {});
    ax_ = std::exchange(other.ax_, {});
    seed_ = std::exchange(other.seed_, {});
    presum_seed_ = std::exchange(other.presum_seed_, {});
  }
  return *this;
}

template <typename T>
int EvaluationKey<T>::GetBeta() const {
  // bx_ and ax_ must hold the same number of rows, and beta is that count.
  if (bx_.size() != ax_.size()) Fail("Evk beta mismatch");
  return static_cast<int>(bx_.size());
}

template <typename T>
NPInfo EvaluationKey<T>::GetNP() const {
  const int beta = GetBeta();
  if (beta > 0) {
    const int size = bx_[0].size();
    // Only row 0 is compared with ring_degree_ times the prime total; every other row must then
    // match it in both halves.
    if (size != this->ring_degree_ * this->np_.GetNumTotal()) {
      Fail("Evaluation key num primes mismatch");
    }
    for (int r = 0; r < beta; ++r) {
      if (bx_[r].size() != size || ax_[r].size() != size) Fail("Evk DV size mismatch");
    }
  }
  return this->np_;
}

template <typename T>
void EvaluationKey<T>::ModifyNP(const NPInfo& np) {
  this->np_ = np;
  const int beta = GetBeta();
  const int size = this->ring_degree_ * np.GetNumTotal();
  // Resizing is refused while any presum seed or row seed is set; seed_.at also throws if seed_
  // has fewer entries than there are rows.
  for (const auto& seed : presum_seed_) {
    if (seed) Fail("ModifyNP: seed_ must be cleared before resizing ax_");
  }
  for (int r = 0; r < beta; ++r) {
    if (seed_.at(r)) Fail("ModifyNP: seed_ must be cleared before resizing ax_");
    bx_[r].resize(size);
    ax_[r].resize(size);
  }
}

template <typename T>
void EvaluationKey<T>::SetFormat(PolynomialFormat format) {
  // Seeds are dropped only on an actual format change; setting the same format keeps them.
  if (format != this->format_) {
    for (auto& seed : seed_) seed.reset();
    presum_seed_.clear();
  }
  Container<T>::SetFormat(format);
}

template <typename T>
int EvaluationKey<T>::CheckedRow(int row) const {
  // Rows at or past beta fail here, and the row is then indexed through .at.
  if (row >= GetBeta()) Fail("Evk index out of range");
  return row;
}

template <typename T>
DvView<T> EvaluationKey<T>::BxView(int row, int i) {
  // Both arguments scale by ring_degree_: degree 8 with num_aux 2 and i 3 makes the call View(16,
  // 24).
  return bx_.at(CheckedRow(row)).View(this->ring_degree_ * this->np_.num_aux, this->ring_degree_ * i);
}

template <typename T>
DvView<T> EvaluationKey<T>::AxView(int row, int i) {
  return ax_.at(CheckedRow(row)).View(this->ring_degree_ * this->np_.num_aux, this->ring_degree_ * i);
}

template <typename T>
DvConstView<T> EvaluationKey<T>::BxConstView(int row, int i) const {
  return bx_.at(CheckedRow(row))
      .ConstView(this->ring_degree_ * this->np_.num_aux, this->ring_degree_ * i);
}

template <typename T>
DvConstView<T> EvaluationKey<T>::AxConstView(int row, int i) const {
  return ax_.at(CheckedRow(row))
      .ConstView(this->ring_degree_ * this->np_.num_aux, this->ring_degree_ * i);
}

template <typename T>
std::vector<DvView<T>> EvaluationKey<T>::ViewVector(int row, int i) {
  // The pair is ordered bx first, then ax.
  return {BxView(row, i), AxView(row, i)};
}

template <typename T>
std::vector<DvConstView<T>> EvaluationKey<T>::ConstViewVector(int row, int i) const {
  return {BxConstView(row, i), AxConstView(row, i)};
}

template class EvaluationKey<unsigned int>;
template class EvaluationKey<unsigned long long>;

}  // namespace tavorin
