/*
 * Tests DeviceVector, a move-only word array with a size and a separate capacity, along with its
 * views, host and device copies, and SensitiveBuffer. A typed suite runs each test for 32- and
 * 64-bit words. Vectors are filled with 1, 2, ... so later checks can tell kept, stale and zeroed
 * elements apart. The sizing table fixes when resize and ZeroExtend keep, replace or free the
 * array; the move tests check that sources end empty yet usable; and the copy tests check that
 * destinations take the source count. Death tests cover negative sizes and host counts above
 * INT_MAX.
 */
#include "tavorin/device_vector.h"

#include <gtest/gtest.h>

#include <climits>
#include <numeric>
#include <string>
#include <type_traits>
#include <vector>

#include "core/device_vector_internal.h"
#include "death_test.h"

namespace tavorin {
namespace {

// DeviceVector must be move-only, and HostVector must neither derive from nor convert to
// std::vector.
static_assert(!std::is_copy_constructible_v<DeviceVector<unsigned int>>);
static_assert(!std::is_base_of_v<std::vector<int>, HostVector<int>> &&
              !std::is_convertible_v<HostVector<int>, std::vector<int>>);

template <typename T>
class DeviceVectorTest : public ::testing::Test {};
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(DeviceVectorTest, WordTypes);

// Fill writes 1, 2, ... into the elements in use.
template <typename T>
void Fill(DeviceVector<T>& v) {
  // Writing 1, 2, ... makes each element's original position visible in its value after resizes.
  std::iota(v.data(), v.data() + v.size(), T{1});
}

template <typename T>
std::vector<T> Words(const DeviceVector<T>& v) {
  return std::vector<T>(v.data(), v.data() + v.size());
}

// Sizing: resize never over-allocates, frees only at 0, and keeps stale
// words when it grows within the capacity; ZeroExtend zeroes what it adds.
enum class Op { kResize, kZeroExtend };
enum class Array { kNone, kSame, kOther };
struct SizingCase {
  const char* name;
  int initial;  // constructed size, then filled with 1, 2, ...
  std::vector<std::pair<Op, int>> steps;
  Array array;  // data() afterwards, against the constructed array
  // This is the expected capacity after all steps. Growth past the capacity lands on exactly the
  // new size, so 4 grown to 9 gives 9.
  int capacity;
  std::vector<unsigned> prefix;  // the first elements afterwards
};

// In zero_extend_beyond_capacity, the three words 1, 2, 3 extended by two become 1, 2, 3, 0, 0 in
// a new array of capacity 5.
const SizingCase kSizingCases[] = {
    {"construct_empty", 0, {}, Array::kNone, 0, {}},
    {"resize_zero_frees", 5, {{Op::kResize, 0}}, Array::kNone, 0, {}},
    {"resize_zero_then_five_allocates", 5, {{Op::kResize, 0}, {Op::kResize, 5}}, Array::kOther,
     5, {}},
    {"same_size_keeps_array", 4, {{Op::kResize, 4}}, Array::kSame, 4, {1, 2, 3, 4}},
    {"shrink_keeps_array_and_prefix", 10, {{Op::kResize, 4}}, Array::kSame, 10, {1, 2, 3, 4}},
    {"regrow_within_capacity_keeps_stale_words",
     10,
     {{Op::kResize, 4}, {Op::kResize, 10}},
     Array::kSame,
     10,
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    {"zero_extend_within_capacity_zeroes",
     10,
     {{Op::kResize, 4}, {Op::kZeroExtend, 6}},
     Array::kSame,
     10,
     {1, 2, 3, 4, 0, 0, 0, 0, 0, 0}},
    {"grow_beyond_capacity_exactly", 4, {{Op::kResize, 9}}, Array::kOther, 9, {1, 2, 3, 4}},
    {"zero_extend_beyond_capacity", 3, {{Op::kZeroExtend, 2}}, Array::kOther, 5,
     {1, 2, 3, 0, 0}},
    {"zero_extend_empty", 0, {{Op::kZeroExtend, 3}}, Array::kOther, 3, {0, 0, 0}},
    {"zero_extend_by_zero_is_nothing", 0, {{Op::kZeroExtend, 0}}, Array::kNone, 0, {}},
};

TYPED_TEST(DeviceVectorTest, SizingTable) {
  using T = TypeParam;
  for (const SizingCase& c : kSizingCases) {
    SCOPED_TRACE(c.name);
    DeviceVector<T> v(c.initial, nullptr);
    ASSERT_EQ(v.size(), c.initial);
    Fill(v);
    const T* constructed = v.data();
    // size mirrors the expected count: resize sets it and ZeroExtend adds to it.
    int size = c.initial;
    for (auto [op, arg] : c.steps) {
      if (op == Op::kResize) {
        v.resize(arg);
        size = arg;
      } else {
        v.ZeroExtend(arg);
        size += arg;
      }
    }
    EXPECT_EQ(v.size(), size);
    EXPECT_EQ(v.capacity(), c.capacity);
    switch (c.array) {
      case Array::kNone: EXPECT_EQ(v.data(), nullptr); break;
      case Array::kSame: EXPECT_EQ(v.data(), constructed); break;
      // kOther only checks that an array exists, not that it differs from the constructed one,
      // which may have been null.
      case Array::kOther: EXPECT_NE(v.data(), nullptr); break;
    }
    // The prefix must lie within the size so that the comparison reads only elements in use.
    ASSERT_LE(c.prefix.size(), static_cast<std::size_t>(v.size()));
    EXPECT_EQ(std::vector<T>(v.data(), v.data() + c.prefix.size()),
              std::vector<T>(c.prefix.begin(), c.prefix.end()));
  }
}

TYPED_TEST(DeviceVectorTest, MoveLeavesSourceEmptyAndUsable) {
  using T = TypeParam;
  DeviceVector<T> a(6, nullptr);
  Fill(a);
  const T* array = a.data();

  // Move construction hands over the array pointer unchanged and leaves the source with no array,
  // size 0 and capacity 0.
  DeviceVector<T> b(std::move(a));
  EXPECT_EQ(b.data(), array);
  EXPECT_EQ(b.size(), 6);
  EXPECT_EQ(b.capacity(), 6);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.size(), 0);
  EXPECT_EQ(a.capacity(), 0);
  // The test expects stream 2 on both source and target after the move, and device 0 on the
  // source.
  EXPECT_EQ(a.stream(), 2u);
  EXPECT_EQ(b.stream(), 2u);
  EXPECT_EQ(a.Device(), 0);

  // Assignment releases the target's own array (the leak checker sees it).
  DeviceVector<T> c(3, nullptr);
  c = std::move(b);
  EXPECT_EQ(c.data(), array);
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(b.capacity(), 0);

  // Moving through a reference to itself is a self-move, and the array and the words 1 to 6 must
  // survive it.
  DeviceVector<T>& alias = c;
  c = std::move(alias);
  EXPECT_EQ(c.data(), array);
  EXPECT_EQ(Words(c), (std::vector<T>{1, 2, 3, 4, 5, 6}));

  // A moved-from vector can grow again: ZeroExtend allocates and zero-fills two words.
  a.ZeroExtend(2);
  EXPECT_EQ(Words(a), (std::vector<T>{0, 0}));
}

TYPED_TEST(DeviceVectorTest, ViewsSplitQAndAux) {
  using T = TypeParam;
  DeviceVector<T> v(12, nullptr);
  // View(aux, offset) starts at offset and spans size - offset words; aux of them count as aux and
  // the rest as Q. Here the total is 12 - 8 = 4 and Q is 4 - 4 = 0.
  DvView<T> tail = v.View(4, 8);
  EXPECT_EQ(tail.data(), v.data() + 8);
  EXPECT_EQ(tail.TotalSize(), 4);
  EXPECT_EQ(tail.QSize(), 0);

  DvView<T> whole = v.View(4, 0);
  EXPECT_EQ(whole.TotalSize(), 12);
  EXPECT_EQ(whole.QSize(), 8);
  // A mutable view converts to a const view with the same pointer and sizes.
  DvConstView<T> read = whole;
  EXPECT_EQ(read.data(), v.data());
  EXPECT_EQ(read.TotalSize(), 12);
  EXPECT_EQ(read.AuxSize(), 4);
  const DeviceVector<T>& cv = v;
  // ConstView(2, 3) on 12 words gives a total of 12 - 3 = 9 and a Q of 9 - 2 = 7.
  DvConstView<T> c = cv.ConstView(2, 3);
  EXPECT_EQ(c.data(), v.data() + 3);
  EXPECT_EQ(c.TotalSize(), 9);
  EXPECT_EQ(c.QSize(), 7);
}

TYPED_TEST(DeviceVectorTest, Copies) {
  using T = TypeParam;
  const HostVector<T> host{5, 6, 7};
  DeviceVector<T> dev(0, nullptr);
  // Copying into an empty vector allocates exactly the three host words.
  CopyHostToDevice(dev, host);
  EXPECT_EQ(Words(dev), (std::vector<T>{5, 6, 7}));
  EXPECT_EQ(dev.capacity(), 3);

  HostVector<T> back(10, T{9});
  // The host destination is resized to the device count, so ten 9s shrink to 5, 6, 7, and an empty
  // vector grows to hold them.
  CopyDeviceToHost(back, dev);
  EXPECT_EQ(back, host);
  HostVector<T> grown;
  CopyDeviceToHost(grown, dev);
  EXPECT_EQ(grown, host);

  DeviceVector<T> other(8, nullptr);
  const T* array = other.data();
  // A destination with enough room keeps its own array and takes the source size.
  CopyDeviceToDevice(other, dev);
  EXPECT_EQ(other.data(), array);
  EXPECT_EQ(Words(other), (std::vector<T>{5, 6, 7}));

  const T* own = dev.data();
  // Copying a vector onto itself keeps both the array and the contents.
  CopyDeviceToDevice(dev, dev);
  EXPECT_EQ(dev.data(), own);
  EXPECT_EQ(Words(dev), (std::vector<T>{5, 6, 7}));

  // An empty host source frees the device array instead of keeping it.
  CopyHostToDevice(dev, HostVector<T>{});
  EXPECT_EQ(dev.data(), nullptr);
  EXPECT_EQ(dev.capacity(), 0);
  // INT_MAX itself is accepted; one more fails in the death test below.
  EXPECT_EQ(detail::HostCountToInt(INT_MAX, "CopyHostToDevice"), INT_MAX);
}

// Pointer tables use the same buffer; zero elements are null pointers.
TEST(DeviceVectorPointerTest, ZeroExtendGivesNullPointers) {
  unsigned long long word = 7;
  DeviceVector<const unsigned long long*> table(1, nullptr);
  table.data()[0] = &word;
  table.ZeroExtend(2);
  EXPECT_EQ(table.data()[0], &word);
  EXPECT_EQ(table.data()[1], nullptr);
  EXPECT_EQ(table.data()[2], nullptr);
  // The host copy takes all three entries, including the two nulls.
  HostVector<const unsigned long long*> host;
  CopyDeviceToHost(host, table);
  EXPECT_EQ(host.size(), 3u);
  EXPECT_EQ(host[0], &word);
}

TEST(SensitiveBufferTest, GrowthKeepsContentsAndMovesEmptyTheSource) {
  std::vector<signed char> coefficients{1, -1, 0, 1};
  const signed char* storage = coefficients.data();
  // Moving a vector in keeps its storage, so data() is the old pointer and the source ends up
  // empty.
  SensitiveBuffer<std::vector<signed char>> s(std::move(coefficients));
  EXPECT_EQ(s.data(), storage);
  EXPECT_TRUE(coefficients.empty());

  // Growth fills the new elements with zero.
  s.resize(9);
  EXPECT_EQ(s.size(), 9u);
  EXPECT_EQ(s.get(), (std::vector<signed char>{1, -1, 0, 1, 0, 0, 0, 0, 0}));
  // A reserve below the current capacity leaves the capacity at 9.
  s.reserve(3);
  EXPECT_EQ(s.capacity(), 9u);

  SensitiveBuffer<std::vector<signed char>> t(std::move(s));
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(t.size(), 9u);
  // Move assignment over a two-element buffer takes the nine elements of t.
  SensitiveBuffer<std::vector<signed char>> u(2);
  u = std::move(t);
  EXPECT_EQ(u.span().size(), 9u);
  EXPECT_EQ(u[1], -1);
}

TEST(DeviceVectorDeathTest, NegativeSizesAndOversizedCopies) {
  DeviceVector<unsigned int> v(2, nullptr);
  // Each negative size aborts with a message naming the method, and so does a host count one past
  // INT_MAX.
  EXPECT_FAIL(v.resize(-1), "DeviceVector::resize: size must be non-negative");
  EXPECT_FAIL(v.ZeroExtend(-1), "DeviceVector::ZeroExtend: size must be non-negative");
  EXPECT_FAIL(DeviceVector<unsigned long long>(-3, nullptr),
              "DeviceVector: size must be non-negative");
  EXPECT_FAIL(detail::HostCountToInt(std::size_t{INT_MAX} + 1, "CopyHostToDevice"),
              "CopyHostToDevice: source exceeds INT_MAX elements");
}

}  // namespace
}  // namespace tavorin
