// The wipe of secret buffers, observed in the bytes handed back to the heap.
// This executable replaces the global allocation functions, so the check sees
// what the library's own (optimised) code leaves in a block at release.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "tavorin/device_vector.h"

namespace {

// The block to inspect, and a copy of its first bytes as they were released.
const void* g_watched = nullptr;
std::size_t g_watched_bytes = 0;
unsigned char g_released[256];
bool g_seen = false;

void Inspect(void* p) {
  if (p != nullptr && p == g_watched) {
    std::memcpy(g_released, p, g_watched_bytes);
    g_seen = true;
  }
}

void Watch(const void* p, std::size_t bytes) {
  ASSERT_LE(bytes, sizeof g_released);
  g_watched = p;
  g_watched_bytes = bytes;
  g_seen = false;
}

bool ReleasedZero() {
  for (std::size_t i = 0; i < g_watched_bytes; ++i) {
    if (g_released[i] != 0) return false;
  }
  return true;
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

template <typename V>
class SensitiveBufferWipeTest : public ::testing::Test {};
using Vectors = ::testing::Types<std::vector<signed char>, std::vector<int>,
                                 std::vector<unsigned int>, HostVector<unsigned int>,
                                 HostVector<unsigned long long>>;
TYPED_TEST_SUITE(SensitiveBufferWipeTest, Vectors);

// Secret-looking bytes in every element, including those beyond the size.
template <typename V>
V Secrets(std::size_t size, std::size_t capacity) {
  V v;
  v.reserve(capacity);
  v.resize(capacity);
  std::memset(v.data(), 0xA5, capacity * sizeof(typename V::value_type));
  v.resize(size);
  return v;
}

TYPED_TEST(SensitiveBufferWipeTest, DestructionZeroesTheWholeCapacity) {
  using V = TypeParam;
  using E = typename V::value_type;
  V v = Secrets<V>(3, 8);
  ASSERT_EQ(v.capacity(), 8u);
  {
    SensitiveBuffer<V> s(std::move(v));
    ASSERT_EQ(s.size(), 3u);
    Watch(s.data(), 8 * sizeof(E));
  }
  EXPECT_TRUE(g_seen);
  EXPECT_TRUE(ReleasedZero());
}

TYPED_TEST(SensitiveBufferWipeTest, GrowthZeroesTheOldBlock) {
  using V = TypeParam;
  using E = typename V::value_type;
  SensitiveBuffer<V> s(Secrets<V>(8, 8));
  Watch(s.data(), 8 * sizeof(E));
  s.resize(20);
  EXPECT_TRUE(g_seen);
  EXPECT_TRUE(ReleasedZero());
  std::vector<unsigned char> expected(8 * sizeof(E), 0xA5);
  EXPECT_EQ(std::memcmp(s.data(), expected.data(), expected.size()), 0);
  for (std::size_t i = 8; i < 20; ++i) EXPECT_EQ(s[i], E{0});

  Watch(s.data(), 20 * sizeof(E) <= sizeof g_released ? 20 * sizeof(E) : sizeof g_released);
  SensitiveBuffer<V> other(1);
  s = std::move(other);
  EXPECT_TRUE(g_seen);
  EXPECT_TRUE(ReleasedZero());
}

}  // namespace
}  // namespace tavorin
