/*
 * Implements owning element buffers, copies between host and device vectors, buffers that zero
 * their storage before releasing it, and the explicit instantiations for every element type in
 * use. DeviceVector owns a new[] array whose capacity only grows, except that resizing to zero
 * frees it. ZeroExtend and the three copy functions all size their target through resize, so
 * growth keeps the old elements. SensitiveBuffer zeroes its old storage through SecureWipe before
 * reassignment, growth or destruction lets it go. HostCountToInt guards the narrowing from size_t
 * to int that host-to-device copies need.
 */
#include "tavorin/device_vector.h"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

#include "core/device_vector_internal.h"
#include "tavorin/fail.h"
#include "tavorin/secure_wipe.h"

namespace tavorin {

namespace detail {

// Narrows a host element count to the int sizes DeviceVector uses. Any count above INT_MAX ends in
// Fail, with `who` named in the message, so no count wraps to a negative size.
int HostCountToInt(std::size_t n, const char* who) {
  if (n > static_cast<std::size_t>(INT_MAX)) {
    Fail(std::string(who) + ": source exceeds INT_MAX elements");
  }
  return static_cast<int>(n);
}

void AdviseHugePages(void* p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = kHugePageBytes;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  // Rounds the start up and the end down to 2 MiB boundaries, so only huge pages wholly inside the
  // buffer are advised. Example: start 0x1ff000 with 4 MiB gives begin 0x200000 and end 0x400000,
  // one huge page.
  const std::uintptr_t begin = (start + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (start + bytes) & ~(kHuge - 1);
  // A buffer that spans no whole huge page gives end <= begin, and no call is made.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace detail

// Size 0 allocates nothing, and a negative size fails before any allocation.
template <typename E>
  requires DeviceElement<E>
DeviceVector<E>::DeviceVector(int size, MemoryPool* pool) : size_(size), pool_(pool) {
  if (size < 0) Fail("DeviceVector: size must be non-negative");
  if (size > 0) {
    data_ = new E[size];
    capacity_ = size;
  }
}

template <typename E>
  requires DeviceElement<E>
DeviceVector<E>::~DeviceVector() {
  delete[] data_;
}

// Takes over other's array and leaves other empty with a null pool, so its destructor frees
// nothing; stream_ is copied, not cleared.
template <typename E>
  requires DeviceElement<E>
DeviceVector<E>::DeviceVector(DeviceVector&& other) noexcept
    : capacity_(other.capacity_),
      size_(other.size_),
      stream_(other.stream_),
      pool_(other.pool_),
      data_(other.data_) {
  other.capacity_ = 0;
  other.size_ = 0;
  other.pool_ = nullptr;
  other.data_ = nullptr;
}

template <typename E>
  requires DeviceElement<E>
DeviceVector<E>& DeviceVector<E>::operator=(DeviceVector&& other) noexcept {
  // Self-move returns early, since freeing data_ first would destroy the array being taken over.
  if (this == &other) return *this;
  delete[] data_;
  capacity_ = std::exchange(other.capacity_, 0);
  size_ = std::exchange(other.size_, 0);
  stream_ = other.stream_;
  pool_ = std::exchange(other.pool_, nullptr);
  data_ = std::exchange(other.data_, nullptr);
  return *this;
}

template <typename E>
  requires DeviceElement<E>
void DeviceVector<E>::resize(int n) {
  if (n < 0) Fail("DeviceVector::resize: size must be non-negative");
  if (n == 0) {
    delete[] data_;
    data_ = nullptr;
    capacity_ = 0;
  } else if (n > capacity_) {
    E* grown = new E[n];
    std::copy_n(data_, size_, grown);
    delete[] data_;
    data_ = grown;
    capacity_ = n;
  }
  size_ = n;
}

template <typename E>
  requires DeviceElement<E>
void DeviceVector<E>::ZeroExtend(int k) {
  if (k < 0) Fail("DeviceVector::ZeroExtend: size must be non-negative");
  if (k == 0) return;
  // size_ is read before resize changes it; the zero-filled tail starts at the old end.
  const int old_size = size_;
  resize(old_size + k);
  std::fill_n(data_ + old_size, k, E{});
}

template <typename E>
void CopyHostToDevice(DeviceVector<E>& dst, const HostVector<E>& src) {
  // The count is checked against INT_MAX before resizing, so dst is grown to exactly the number of
  // elements copied.
  dst.resize(detail::HostCountToInt(src.size(), "CopyHostToDevice"));
  std::copy_n(src.data(), src.size(), dst.data());
}

template <typename E>
void CopyDeviceToHost(HostVector<E>& dst, const DeviceVector<E>& src) {
  dst.resize(static_cast<std::size_t>(src.size()));
  std::copy_n(src.data(), src.size(), dst.data());
}

template <typename E>
void CopyDeviceToDevice(DeviceVector<E>& dst, const DeviceVector<E>& src) {
  dst.resize(src.size());
  // When both vectors share one array, as in a copy onto itself, the copy is skipped.
  if (dst.data() != src.data()) std::copy_n(src.data(), src.size(), dst.data());
}

// Wipe leaves the vector at full capacity with every element zero, not empty, so code that reuses
// it afterwards sees capacity() elements.
template <typename V>
void SensitiveBuffer<V>::Wipe() noexcept {
  // Growing to the capacity never reallocates, and makes every byte that
  // ever held a coefficient part of the vector before it is zeroed.
  v_.resize(v_.capacity());
  SecureWipe(v_.data(), v_.capacity() * sizeof(value_type));
}

template <typename V>
SensitiveBuffer<V>::~SensitiveBuffer() {
  Wipe();
}

template <typename V>
SensitiveBuffer<V>& SensitiveBuffer<V>::operator=(SensitiveBuffer&& other) noexcept {
  if (this == &other) return *this;
  // The old storage is zeroed before the move replaces it, so its contents are cleared before they
  // are released.
  Wipe();
  v_ = std::move(other.v_);
  return *this;
}

// Grows by hand instead of through v_.reserve so that the old buffer can be wiped. The contents
// are copied into a fresh vector of capacity n, the old storage is zeroed, and the swap leaves
// that zeroed storage in `grown`, which frees it on return. A request within the current capacity
// does nothing.
template <typename V>
void SensitiveBuffer<V>::reserve(size_type n) {
  if (n <= v_.capacity()) return;
  V grown;
  grown.reserve(n);
  grown.assign(v_.begin(), v_.end());
  Wipe();
  v_.swap(grown);
}

template <typename V>
void SensitiveBuffer<V>::resize(size_type n) {
  // Growth goes through reserve, so the vector's own reallocation, which would free the old
  // storage without zeroing it, does not run. Within capacity, v_.resize does not reallocate.
  if (n > v_.capacity()) reserve(n);
  v_.resize(n);
}

// The member templates are defined only in this file, so each element type used by other files
// must be instantiated here.
template class DvView<int>;
template class DvView<long long>;
template class DvView<unsigned int>;
template class DvView<unsigned long long>;
template class DvView<unsigned int*>;
template class DvView<unsigned long long*>;
template class DvView<const unsigned int*>;
template class DvView<const unsigned long long*>;
template class DvConstView<int>;
template class DvConstView<long long>;
template class DvConstView<unsigned int>;
template class DvConstView<unsigned long long>;
template class DvConstView<unsigned int*>;
template class DvConstView<unsigned long long*>;
template class DvConstView<const unsigned int*>;
template class DvConstView<const unsigned long long*>;

template class DeviceVector<char>;
template class DeviceVector<int>;
template class DeviceVector<long long>;
template class DeviceVector<unsigned int>;
template class DeviceVector<unsigned long long>;
template class DeviceVector<unsigned int*>;
template class DeviceVector<unsigned long long*>;
template class DeviceVector<const unsigned int*>;
template class DeviceVector<const unsigned long long*>;

template class HostVector<int>;
template class HostVector<long long>;
template class HostVector<unsigned int>;
template class HostVector<unsigned long long>;
template class HostVector<unsigned int*>;
template class HostVector<unsigned long long*>;
template class HostVector<const unsigned int*>;
template class HostVector<const unsigned long long*>;

// Instantiates all three copy functions for one element type; the list below matches the
// HostVector instantiations.
#define TAVORIN_DEFINE_COPIES(E)                                            \
  template void CopyHostToDevice<E>(DeviceVector<E>&, const HostVector<E>&); \
  template void CopyDeviceToHost<E>(HostVector<E>&, const DeviceVector<E>&); \
  template void CopyDeviceToDevice<E>(DeviceVector<E>&, const DeviceVector<E>&);
TAVORIN_DEFINE_COPIES(int)
TAVORIN_DEFINE_COPIES(long long)
TAVORIN_DEFINE_COPIES(unsigned int)
TAVORIN_DEFINE_COPIES(unsigned long long)
TAVORIN_DEFINE_COPIES(unsigned int*)
TAVORIN_DEFINE_COPIES(unsigned long long*)
TAVORIN_DEFINE_COPIES(const unsigned int*)
TAVORIN_DEFINE_COPIES(const unsigned long long*)
#undef TAVORIN_DEFINE_COPIES

template class SensitiveBuffer<HostVector<unsigned int>>;
template class SensitiveBuffer<HostVector<unsigned long long>>;
template class SensitiveBuffer<std::vector<int>>;
template class SensitiveBuffer<std::vector<unsigned int>>;
template class SensitiveBuffer<std::vector<signed char>>;
template class SensitiveBuffer<std::vector<unsigned short>>;

}  // namespace tavorin
