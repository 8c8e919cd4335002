// The copy kernels of the receivers, on every instruction set the processor
// has: each word copied exactly, from any alignment, and a word at or above
// the prime found wherever it sits.
#include "wire/wire_words_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace tavorin::wire_detail {
namespace {

template <typename T>
class WireWordsTest : public ::testing::Test {
 protected:
  void TearDown() override { SetWordKernelForTesting(-1); }
};
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(WireWordsTest, WordTypes);

TYPED_TEST(WireWordsTest, CopyAndAddCheckEveryWord) {
  using T = TypeParam;
  const T q = sizeof(T) == 8 ? T{0x7fffffffffffffe7ull & ~T{0}} : T{2147483629u};
  for (int isa : {0, 1, 2}) {
    SetWordKernelForTesting(isa);
    for (std::size_t n : {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000}) {
      for (std::size_t offset : {0, 1, 5}) {
        SCOPED_TRACE(::testing::Message() << "isa " << isa << " n " << n << " offset " << offset);
        std::vector<T> words(n);
        for (std::size_t i = 0; i < n; ++i) words[i] = static_cast<T>((i * 0x9e3779b97f4a7c15ull) % q);
        std::vector<unsigned char> bytes(offset + n * sizeof(T));
        if (n != 0) std::memcpy(bytes.data() + offset, words.data(), n * sizeof(T));
        const unsigned char* src = bytes.data() + offset;

        std::vector<T> copy(n, 1);
        EXPECT_TRUE(CopyBelow(copy.data(), src, n, q));
        EXPECT_EQ(copy, words);
        std::vector<T> sum(n, q - 1);
        EXPECT_TRUE(AddBelow(sum.data(), src, n, q));
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(sum[i], words[i] == 0 ? q - 1 : words[i] - 1);

        // q itself and the largest word, first, in the middle and last.
        for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
          if (n == 0) break;
          for (T bad : {q, static_cast<T>(~T{0})}) {
            std::vector<unsigned char> broken = bytes;
            std::memcpy(broken.data() + offset + at * sizeof(T), &bad, sizeof(T));
            EXPECT_FALSE(CopyBelow(copy.data(), broken.data() + offset, n, q));
            EXPECT_EQ(copy[at], bad);
            EXPECT_FALSE(AddBelow(sum.data(), broken.data() + offset, n, q));
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tavorin::wire_detail
