// The wipe of secret polynomials, observed in the bytes handed back to the
// heap. This executable replaces the global allocation functions, so the check
// sees what the library's optimised code leaves in a block at release.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "tavorin/secret.h"

namespace {

// The block to inspect and a copy of it as it was released.
const void* g_watched = nullptr;
std::size_t g_watched_bytes = 0;
std::vector<unsigned char>* g_released = nullptr;
bool g_seen = false;

void Inspect(void* p) {
  if (p != nullptr && p == g_watched) {
    g_watched = nullptr;  // one release per watch
    std::memcpy(g_released->data(), p, g_watched_bytes);
    g_seen = true;
  }
}

}  // namespace

// The replacements pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  Inspect(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace tavorin {
namespace {

template <typename T>
class SecretWipeTest : public ::testing::Test {
 protected:
  void SetUp() override { g_released = &released_; }
  void TearDown() override {
    g_watched = nullptr;
    g_released = nullptr;
  }

  // Watch the block behind `words` (its whole allocation of `count` words).
  void Watch(const T* words, int count) {
    released_.assign(count * sizeof(T), 0xEE);
    g_watched_bytes = released_.size();
    g_seen = false;
    g_watched = words;
  }

  bool ReleasedZero() const {
    for (unsigned char b : released_) {
      if (b != 0) return false;
    }
    return true;
  }

  // Secret-looking words over the whole current polynomial.
  static void Fill(Secret<T>& sk) {
    DvView<T> v = sk.View(0);
    for (int i = 0; i < v.TotalSize(); ++i) v.data()[i] = static_cast<T>(0xA5A5A5A5u + i);
  }

  std::vector<unsigned char> released_;
};
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(SecretWipeTest, WordTypes);

// Destruction wipes the whole allocation, including words that were once in
// use and lie beyond the current size.
TYPED_TEST(SecretWipeTest, DestructionWipesTheWholeCapacity) {
  {
    Secret<TypeParam> sk(NPInfo(2, 1, 0), 16, RingType::kStandard);
    this->Fill(sk);
    sk.ModifyNP(NPInfo(1, 0, 0));
    EXPECT_EQ(sk.ConstView(0).TotalSize(), 16);
    this->Watch(sk.ConstView(0).data(), 48);
  }
  EXPECT_TRUE(g_seen);
  EXPECT_TRUE(this->ReleasedZero());
}

// Growing past the allocation wipes the old block before it is freed and
// keeps the words that stay in use.
TYPED_TEST(SecretWipeTest, GrowthWipesTheOldBlock) {
  Secret<TypeParam> sk(NPInfo(1, 0, 1), 16, RingType::kStandard);
  this->Fill(sk);
  const std::vector<TypeParam> before(sk.ConstView(0).data(), sk.ConstView(0).data() + 32);
  this->Watch(sk.ConstView(0).data(), 32);
  sk.ModifyNP(NPInfo(3, 1, 1));
  EXPECT_TRUE(g_seen);
  EXPECT_TRUE(this->ReleasedZero());
  ASSERT_EQ(sk.ConstView(0).TotalSize(), 80);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), sk.ConstView(0).data()));
  EXPECT_EQ(sk.GetNP().GetNumTotal(), 5);
}

TYPED_TEST(SecretWipeTest, ShrinkingToNothingWipes) {
  Secret<TypeParam> sk(NPInfo(2, 0, 0), 16, RingType::kStandard);
  this->Fill(sk);
  this->Watch(sk.ConstView(0).data(), 32);
  sk.ModifyNP(NPInfo(0, 0, 0));
  EXPECT_TRUE(g_seen);
  EXPECT_TRUE(this->ReleasedZero());
  EXPECT_EQ(sk.ConstView(0).data(), nullptr);
}

// A move assignment wipes the target's old block; a move construction hands
// the block over untouched.
TYPED_TEST(SecretWipeTest, MovesWipeOnlyWhatTheyRelease) {
  Secret<TypeParam> src(NPInfo(1, 0, 0), 16, RingType::kStandard);
  this->Fill(src);
  const TypeParam first = src.ConstView(0).data()[0];
  Secret<TypeParam> moved(std::move(src));
  EXPECT_EQ(moved.ConstView(0).data()[0], first);

  Secret<TypeParam> target(NPInfo(2, 0, 0), 16, RingType::kStandard);
  this->Fill(target);
  this->Watch(target.ConstView(0).data(), 32);
  target = std::move(moved);
  EXPECT_TRUE(g_seen);
  EXPECT_TRUE(this->ReleasedZero());
  EXPECT_EQ(target.ConstView(0).data()[0], first);
}

}  // namespace
}  // namespace tavorin
