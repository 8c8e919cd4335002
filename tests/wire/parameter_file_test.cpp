// Parameter sets through their payload record, and the record's packings.
#include "tavorin/parameter_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "death_test.h"
#include "testkit.h"

namespace tavorin {
namespace {

template <typename T>
class ParameterFileTest : public ::testing::Test {};
template <typename T>
class ParameterFileDeathTest : public ::testing::Test {};
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(ParameterFileTest, WordTypes);
TYPED_TEST_SUITE(ParameterFileDeathTest, WordTypes);

template <typename T>
void ExpectSameSet(const Parameter<T>& got, const Parameter<T>& want) {
  // Compares the ids first, then each field, so a mismatch names the field that differs.
  EXPECT_EQ(ParameterSetId(got), ParameterSetId(want));
  EXPECT_EQ(got.LogDegree(), want.LogDegree());
  EXPECT_EQ(got.GetRingType(), want.GetRingType());
  EXPECT_EQ(got.MainPrimes(), want.MainPrimes());
  EXPECT_EQ(got.TerPrimes(), want.TerPrimes());
  EXPECT_EQ(got.AuxPrimes(), want.AuxPrimes());
  EXPECT_EQ(got.LevelConfig(), want.LevelConfig());
  EXPECT_EQ(got.AdditionalBase(), want.AdditionalBase());
  EXPECT_EQ(got.MaxResidualLevel(), want.MaxResidualLevel());
  EXPECT_EQ(got.Scales(), want.Scales());
  // The log PQ budget travels as Q16.16 fixed point, so it may change by up to one unit of
  // 1/65536.
  EXPECT_NEAR(got.GetMaxLogPQ(got.ResidualSecretId()), want.GetMaxLogPQ(want.ResidualSecretId()), 1.0 / 65536);
  EXPECT_EQ(got.GetMaxKeySwitchAux(), want.GetMaxKeySwitchAux());
  EXPECT_EQ(got.IsLevelSpecificKS(), want.IsLevelSpecificKS());
  EXPECT_EQ(got.GetDenseHammingWeight(), want.GetDenseHammingWeight());
  EXPECT_EQ(got.GetSparseHammingWeight(), want.GetSparseHammingWeight());
}

// Sets of every size class, with weights and settings that the receiver must
// apply in an order its setters accept.
TYPED_TEST(ParameterFileTest, RoundTripKeepsTheSet) {
  using T = TypeParam;
  // dense and sparse: 0 keeps the set's own weight.
  struct Case {
    const char* name;
    std::unique_ptr<Parameter<T>> (*make)();
    int dense, sparse;  // 0: keep
    bool enable_boot;
  };
  const Case cases[] = {
      {"tiny3_defaults_broken_rules", [] { return testkit::Tiny<T>(3); }, 0, 0, false},
      {"tiny5_conjugate", [] { return testkit::Tiny<T>(5, RingType::kConjugateInvariant); }, 0, 0, true},
      {"middle_defaults", [] { return testkit::Middle<T>(); }, 0, 0, true},
      {"middle_dense_below_default_sparse", [] { return testkit::Middle<T>(); }, 20, 10, false},
      {"middle_both_raised", [] { return testkit::Middle<T>(); }, 300, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = c.make();
    // Lowers sparse first when asked. A dense weight below the current sparse one, as in
    // middle_dense_below_default_sparse, is then set in an order the setters accept.
    if (c.sparse != 0 && c.sparse < p->GetSparseHammingWeight()) p->SetSparseHammingWeight(c.sparse);
    if (c.dense != 0) p->SetDenseHammingWeight(c.dense);
    if (c.sparse != 0) p->SetSparseHammingWeight(c.sparse);
    p->SetMaxKeySwitchAux(2);
    // The flipped flag surely differs from the set's own setting, so its trip is really checked.
    p->SetLevelSpecificKS(!p->IsLevelSpecificKS());
    // Sent with one CtS level and zero StC levels.
    const ParameterWire<T> wire = ToPayload(*p, c.enable_boot, 1, 0);
    const ParameterFile<T> file = FromPayload(wire);
    ExpectSameSet(file.parameter, *p);
    EXPECT_EQ(file.enable_boot, c.enable_boot);
    EXPECT_EQ(file.num_cts_levels, 1);
    // Without bootstrapping the count is -1. With it, the count is the max level minus 1 CtS level
    // minus the max residual level minus 0 StC levels.
    EXPECT_EQ(file.num_remaining_boot_levels,
              c.enable_boot ? p->MaxLevel() - 1 - p->MaxResidualLevel() : -1);
  }
}

TYPED_TEST(ParameterFileTest, RemainingBootLevels) {
  // max level 5, max residual level of the set, 3 + 2 bootstrapping levels.
  auto p = testkit::Middle<TypeParam>();
  const ParameterFile<TypeParam> file = FromPayload(ToPayload(*p, true, 3, 2));
  // Remaining levels are max level − CtS levels − max residual level − StC levels, here 5 − 3 −
  // residual − 2.
  EXPECT_EQ(file.num_remaining_boot_levels, p->MaxLevel() - 3 - p->MaxResidualLevel() - 2);
  EXPECT_EQ(file.num_cts_levels, 3);
  EXPECT_EQ(file.num_stc_levels, 2);
  // Reserved fields come back at false, -1 and -1.0.
  EXPECT_FALSE(file.reserved_flag);
  EXPECT_EQ(file.reserved_int_a, -1);
  EXPECT_EQ(file.reserved_real, -1.0);
}

// Each malformed record ends in its first failing check.
TYPED_TEST(ParameterFileDeathTest, ReceiptCheckOrder) {
  using T = TypeParam;
  auto p = testkit::Tiny<T>(4);
  // Good record without bootstrapping; each case edits a copy.
  const ParameterWire<T> good = ToPayload(*p, false, 0, 0);
  struct Case {
    const char* name;
    void (*edit)(ParameterWire<T>&);
    std::string message;
  };
  // Several cases break two fields and expect the earlier check's message. num_cts_levels at
  // INT32_MIN makes the remaining-level subtraction leave the int32 range, so it is refused.
  const Case cases[] = {
      {"log_degree_before_ring_type", [](ParameterWire<T>& w) { w.log_degree = 17; w.ring_type = 9; },
       "FromPayload: log_degree out of range"},
      {"ring_type", [](ParameterWire<T>& w) { w.ring_type = 2; w.log_default_scale = 64; },
       "FromPayload: ring_type out of range"},
      {"log_default_scale", [](ParameterWire<T>& w) { w.log_default_scale = 64; },
       "FromPayload: log_default_scale out of range"},
      {"zero_budget", [](ParameterWire<T>& w) { w.dense_max_log_pq = 0; }, "SetMaxLogPQ: budget must be positive"},
      {"id", [](ParameterWire<T>& w) { w.id ^= 1; }, "FromPayload: reconstructed parameter set doesn't match wire.id"},
      {"remaining_levels_overflow",
       [](ParameterWire<T>& w) { w.enable_boot = true; w.num_cts_levels = std::numeric_limits<std::int32_t>::min(); },
       "FromPayload: num_remaining_boot_levels out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParameterWire<T> wire = good;
    c.edit(wire);
    EXPECT_FAIL(FromPayload(wire), c.message);
  }
  // Negative counts stay as they are.
  ParameterWire<T> wire = good;
  // 100 CtS levels drive the count below zero, and the negative value is kept, not refused.
  wire.enable_boot = true;
  wire.num_cts_levels = 100;
  EXPECT_EQ(FromPayload(wire).num_remaining_boot_levels, p->MaxLevel() - 100 - p->MaxResidualLevel());
}

TEST(ParameterPackingTest, ScaleAndBudget) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double v;
    std::uint64_t want;
  } scales[] = {{0x1p40, 1ull << 40}, {0x1p40 + 1, (1ull << 40) + 1}, {0.5, 0}, {-0x1p40, 0}, {nan, 0},
                {0x1p63, 1ull << 63}, {0x1p64, ~0ull}, {INFINITY, ~0ull}, {3.75, 3}};
  for (const auto& c : scales) EXPECT_EQ(wire_detail::ScaleToU64(c.v), c.want) << c.v;

  const struct {
    double v;
    std::uint32_t want;
  } budgets[] = {{1730.0, 113377280u}, {0.0, 0u}, {0x1p-17, 1u}, {65535.99998, 4294967295u}};
  for (const auto& c : budgets) EXPECT_EQ(wire_detail::PackMaxLogPq(c.v), c.want) << c.v;
}

TEST(ParameterPackingDeathTest, BudgetOutOfRange) {
  // 65536 − 2^-18 scales to 4294967295.75, which rounds past the 32-bit maximum and fails like
  // 65536 itself. -0.5 and NaN fail too.
  for (double v : {-0.5, 65536.0, std::numeric_limits<double>::quiet_NaN(), 65536.0 - 0x1p-18}) {
    SCOPED_TRACE(v);
    EXPECT_FAIL(wire_detail::PackMaxLogPq(v), "PackMaxLogPq: value out of Q16.16 range");
  }
}

TYPED_TEST(ParameterFileDeathTest, SenderRefusesWhatCannotTravel) {
  using T = TypeParam;
  // Each of these base scales is refused by the sender with the power-of-two message.
  for (double scale : {0x1p40 + 1, 0.5, 3.0}) {
    SCOPED_TRACE(scale);
    testkit::ParameterSetRecipe<T> recipe = testkit::TinyRecipe<T>(4);
    recipe.base_scale = scale;
    EXPECT_FAIL(ToPayload(*testkit::Build(recipe, RingType::kStandard), false, 0, 0),
                "ToPayload: base_scale_ must be a power of two");
  }
  testkit::ParameterSetRecipe<T> recipe = testkit::TinyRecipe<T>(4);
  recipe.base_scale = 0x1p20;
  // A base scale of 2^20 travels as log_default_scale 20.
  EXPECT_EQ(ToPayload(*testkit::Build(recipe, RingType::kStandard), false, 0, 0).log_default_scale, 20);
}

}  // namespace
}  // namespace tavorin
