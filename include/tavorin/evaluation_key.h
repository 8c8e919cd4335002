// EvaluationKey: the rows of a key-switching key, one per gadget digit, each a
// B and an A polynomial with the optional seed of its A.
#pragma once

#include <optional>
#include <vector>

#include "tavorin/container.h"
#include "tavorin/device_vector.h"
#include "tavorin/seed.h"

namespace tavorin {

// EvaluationKey keeps three lists of equal length (B rows, A rows, seeds), every
// polynomial of N * NumTotal words of the key's counts, aux primes included.
// A row's seed stays only while its A is that seed's expansion (as for
// Ciphertext): a format change drops every seed and resizing is refused while
// any row holds one.
//
// A key whose rows were summed into row 0 (the sparse-to-dense key) keeps the
// seeds its rows' A were expanded from, before the sum, in a list of its own:
// row 0's A is no longer an expansion, so row 0 carries no seed. That list
// follows the same rules as the row seeds.
template <typename T>
class EvaluationKey final : public Container<T> {
 public:
  // beta rows of unset words and no seeds; a negative beta fails.
  EvaluationKey(const NPInfo& np, int beta, int degree, RingType type);
  ~EvaluationKey() override = default;
  // Moves take the rows, seeds and binding and leave the source with none.
  EvaluationKey(EvaluationKey&& other) noexcept;
  EvaluationKey& operator=(EvaluationKey&& other) noexcept;

  // GetNP checks the row counts and that every row holds N * NumTotal words.
  NPInfo GetNP() const override;
  // ModifyNP stores np and resizes every row; refused at the first seeded row.
  void ModifyNP(const NPInfo& np) override;

  // SetFormat drops every row's seed when the format changes.
  void SetFormat(PolynomialFormat format);
  // GetBeta is the number of rows.
  int GetBeta() const;

  // Row views from chain index i to the end of the row's polynomial. A row at
  // or above beta fails; a negative row throws std::out_of_range. Seeds are
  // left alone.
  DvView<T> BxView(int row, int i);
  DvView<T> AxView(int row, int i);
  DvConstView<T> BxConstView(int row, int i) const;
  DvConstView<T> AxConstView(int row, int i) const;
  // {B, A} of a row.
  std::vector<DvView<T>> ViewVector(int row, int i);
  std::vector<DvConstView<T>> ConstViewVector(int row, int i) const;

  // Whole rows for key generation, the key types and the wire; a row outside
  // the list throws std::out_of_range. The mutable forms leave the seeds alone.
  const DeviceVector<T>& Bx(int row) const { return bx_.at(row); }
  const DeviceVector<T>& Ax(int row) const { return ax_.at(row); }
  DeviceVector<T>& MutableBx(int row) { return bx_.at(row); }
  DeviceVector<T>& MutableAx(int row) { return ax_.at(row); }
  // The seed list, one entry per row.
  const std::vector<std::optional<prng::SeedInfo>>& GetSeeds() const { return seed_; }
  std::vector<std::optional<prng::SeedInfo>>& MutableSeeds() { return seed_; }
  // The pre-sum seeds of a summed key, one entry per row; empty otherwise.
  const std::vector<std::optional<prng::SeedInfo>>& GetPreSumSeeds() const { return presum_seed_; }
  std::vector<std::optional<prng::SeedInfo>>& MutablePreSumSeeds() { return presum_seed_; }

 private:
  int CheckedRow(int row) const;

  std::vector<DeviceVector<T>> bx_;
  std::vector<DeviceVector<T>> ax_;
  std::vector<std::optional<prng::SeedInfo>> seed_;
  std::vector<std::optional<prng::SeedInfo>> presum_seed_;
};

extern template class EvaluationKey<unsigned int>;
extern template class EvaluationKey<unsigned long long>;

}  // namespace tavorin
