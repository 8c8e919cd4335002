#include "tavorin/number_theory.h"

#include <gtest/gtest.h>

#include "death_test.h"

namespace tavorin {
namespace {

TEST(FailDeathTest, WritesPrefixedMessage) {
  EXPECT_FAIL(Fail("x [y] (z)"), "x [y] (z)");
  EXPECT_PLAIN_FAIL(FailPlain("Invalid length", false), "Invalid length");
}

}  // namespace
}  // namespace tavorin
