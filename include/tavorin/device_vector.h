// Polynomial buffers: the owning DeviceVector, its non-owning views, the host
// array of the wire and the encoder, the copies between them, and the wiping
// holder of secret coefficients.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavorin {

// MemoryPool is the allocator handle of an accelerator build; never defined or
// read here, only carried.
class MemoryPool;

// DeviceElement names the element types a DeviceVector is built for.
template <typename E>
concept DeviceElement =
    std::is_same_v<E, char> || std::is_same_v<E, int> || std::is_same_v<E, long long> ||
    std::is_same_v<E, unsigned int> || std::is_same_v<E, unsigned long long> ||
    std::is_same_v<E, unsigned int*> || std::is_same_v<E, unsigned long long*> ||
    std::is_same_v<E, const unsigned int*> || std::is_same_v<E, const unsigned long long*>;

// DvView<P> is a non-owning window of total_size elements from data on, whose
// last aux_size elements belong to the aux primes. It must not outlive the
// buffer it points into, nor a resize that reallocates that buffer.
template <typename P>
class DvView {
 public:
  DvView() = default;
  DvView(P* data, int total_size, int aux_size)
      : data_(data), total_size_(total_size), aux_size_(aux_size) {}

  P* data() { return data_; }
  const P* data() const { return data_; }
  int TotalSize() const { return total_size_; }
  int AuxSize() const { return aux_size_; }
  // QSize counts the elements before the aux part (the Q primes).
  int QSize() const { return total_size_ - aux_size_; }

 private:
  P* data_ = nullptr;
  int total_size_ = 0;
  int aux_size_ = 0;
};

// DvConstView<P> is the read-only DvView; every DvView converts to it.
template <typename P>
class DvConstView {
 public:
  DvConstView() = default;
  DvConstView(const P* data, int total_size, int aux_size)
      : data_(data), total_size_(total_size), aux_size_(aux_size) {}
  DvConstView(const DvView<P>& view)  // NOLINT: implicit on purpose
      : data_(view.data()), total_size_(view.TotalSize()), aux_size_(view.AuxSize()) {}

  const P* data() const { return data_; }
  int TotalSize() const { return total_size_; }
  int AuxSize() const { return aux_size_; }
  int QSize() const { return total_size_ - aux_size_; }

 private:
  const P* data_ = nullptr;
  int total_size_ = 0;
  int aux_size_ = 0;
};

// DeviceVector<E> owns one array of E (host memory here; the stream, device
// and pool accessors keep the accelerator build's interface). Move-only.
//
// resize never over-allocates and never shrinks the array except to free it
// at size 0, so a buffer sized once for its largest prime count stays in place
// while the count moves within that capacity. Growth within the capacity keeps
// whatever the elements held. Growth beyond it frees the old array without
// wiping: holders of secrets wipe data() over capacity() themselves first.
template <typename E>
  requires DeviceElement<E>
class DeviceVector {
 public:
  // A negative size fails: nothing may hold a negative element count.
  explicit DeviceVector(int size = 0, MemoryPool* pool = nullptr);
  ~DeviceVector();
  DeviceVector(DeviceVector&& other) noexcept;
  DeviceVector& operator=(DeviceVector&& other) noexcept;
  DeviceVector(const DeviceVector&) = delete;
  DeviceVector& operator=(const DeviceVector&) = delete;

  // resize(0) frees the array; above the capacity it reallocates to exactly n
  // elements and keeps the first size() of them.
  void resize(int n);
  // ZeroExtend appends k zero elements.
  void ZeroExtend(int k);

  // View and ConstView test nothing: the offset and aux size are the caller's.
  DvView<E> View(int aux_size, int offset) { return {data_ + offset, size_ - offset, aux_size}; }
  DvConstView<E> ConstView(int aux_size, int offset) const {
    return {data_ + offset, size_ - offset, aux_size};
  }

  E* data() { return data_; }
  const E* data() const { return data_; }
  int size() const { return size_; }
  int capacity() const { return capacity_; }
  std::uint64_t stream() const { return stream_; }
  int Device() const { return 0; }

 private:
  std::int32_t capacity_ = 0;
  std::int32_t size_ = 0;
  std::uint64_t stream_ = 2;
  MemoryPool* pool_ = nullptr;
  E* data_ = nullptr;
};

// HostVector<T> is a growable host array that behaves as std::vector<T>
// (value-initialised growth), kept a type of its own so that the encodings can
// give it a form of its own.
template <typename T>
class HostVector {
  using Base = std::vector<T>;

 public:
  using value_type = T;
  using allocator_type = typename Base::allocator_type;
  using size_type = typename Base::size_type;
  using difference_type = typename Base::difference_type;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = typename Base::iterator;
  using const_iterator = typename Base::const_iterator;
  using reverse_iterator = typename Base::reverse_iterator;
  using const_reverse_iterator = typename Base::const_reverse_iterator;

  HostVector() = default;
  explicit HostVector(size_type n) : v_(n) {}
  HostVector(size_type n, const T& value) : v_(n, value) {}
  template <typename It>
  HostVector(It first, It last) : v_(first, last) {}
  HostVector(std::initializer_list<T> init) : v_(init) {}
  // Takes a standard vector's elements (its storage, when moved in).
  explicit HostVector(std::vector<T> v) : v_(std::move(v)) {}

  HostVector& operator=(std::initializer_list<T> init) {
    v_ = init;
    return *this;
  }
  void assign(size_type n, const T& value) { v_.assign(n, value); }
  template <typename It>
  void assign(It first, It last) {
    v_.assign(first, last);
  }
  void assign(std::initializer_list<T> init) { v_.assign(init); }

  reference at(size_type i) { return v_.at(i); }
  const_reference at(size_type i) const { return v_.at(i); }
  reference operator[](size_type i) { return v_[i]; }
  const_reference operator[](size_type i) const { return v_[i]; }
  reference front() { return v_.front(); }
  const_reference front() const { return v_.front(); }
  reference back() { return v_.back(); }
  const_reference back() const { return v_.back(); }
  T* data() noexcept { return v_.data(); }
  const T* data() const noexcept { return v_.data(); }

  iterator begin() noexcept { return v_.begin(); }
  const_iterator begin() const noexcept { return v_.begin(); }
  const_iterator cbegin() const noexcept { return v_.cbegin(); }
  iterator end() noexcept { return v_.end(); }
  const_iterator end() const noexcept { return v_.end(); }
  const_iterator cend() const noexcept { return v_.cend(); }
  reverse_iterator rbegin() noexcept { return v_.rbegin(); }
  const_reverse_iterator rbegin() const noexcept { return v_.rbegin(); }
  reverse_iterator rend() noexcept { return v_.rend(); }
  const_reverse_iterator rend() const noexcept { return v_.rend(); }

  bool empty() const noexcept { return v_.empty(); }
  size_type size() const noexcept { return v_.size(); }
  size_type max_size() const noexcept { return v_.max_size(); }
  size_type capacity() const noexcept { return v_.capacity(); }
  void reserve(size_type n) { v_.reserve(n); }
  void shrink_to_fit() { v_.shrink_to_fit(); }

  void clear() noexcept { v_.clear(); }
  iterator insert(const_iterator pos, const T& value) { return v_.insert(pos, value); }
  iterator insert(const_iterator pos, T&& value) { return v_.insert(pos, std::move(value)); }
  iterator insert(const_iterator pos, size_type n, const T& value) {
    return v_.insert(pos, n, value);
  }
  template <typename It>
  iterator insert(const_iterator pos, It first, It last) {
    return v_.insert(pos, first, last);
  }
  iterator insert(const_iterator pos, std::initializer_list<T> init) {
    return v_.insert(pos, init);
  }
  template <typename... Args>
  iterator emplace(const_iterator pos, Args&&... args) {
    return v_.emplace(pos, std::forward<Args>(args)...);
  }
  iterator erase(const_iterator pos) { return v_.erase(pos); }
  iterator erase(const_iterator first, const_iterator last) { return v_.erase(first, last); }
  void push_back(const T& value) { v_.push_back(value); }
  void push_back(T&& value) { v_.push_back(std::move(value)); }
  template <typename... Args>
  reference emplace_back(Args&&... args) {
    return v_.emplace_back(std::forward<Args>(args)...);
  }
  void pop_back() { v_.pop_back(); }
  void resize(size_type n) { v_.resize(n); }
  void resize(size_type n, const T& value) { v_.resize(n, value); }
  void swap(HostVector& other) noexcept { v_.swap(other.v_); }

  friend bool operator==(const HostVector& a, const HostVector& b) { return a.v_ == b.v_; }
  friend auto operator<=>(const HostVector& a, const HostVector& b) { return a.v_ <=> b.v_; }
  friend void swap(HostVector& a, HostVector& b) noexcept { a.swap(b); }

 private:
  Base v_;
};

// CopyHostToDevice sizes dst to src's element count and copies every element;
// a source above INT_MAX elements fails. An empty source frees dst's array.
template <typename E>
void CopyHostToDevice(DeviceVector<E>& dst, const HostVector<E>& src);
// CopyDeviceToHost sizes dst to src.size() (value-initialised growth) and
// copies every element.
template <typename E>
void CopyDeviceToHost(HostVector<E>& dst, const DeviceVector<E>& src);
// CopyDeviceToDevice sizes dst to src.size() and copies; a buffer copied onto
// itself is left as it is.
template <typename E>
void CopyDeviceToDevice(DeviceVector<E>& dst, const DeviceVector<E>& src);

// SensitiveBuffer<V> holds secret coefficients in the vector V and zeroes its
// whole storage, up to the capacity, before that storage is released: at
// destruction, at move assignment (the old contents) and before its own
// resize or reserve reallocates. The vector is only reachable read-only, so
// no growth can bypass the wipe; producers move their vectors in.
template <typename V>
class SensitiveBuffer {
 public:
  using value_type = typename V::value_type;
  using size_type = typename V::size_type;

  SensitiveBuffer() = default;
  // n value-initialised (zero) elements.
  explicit SensitiveBuffer(size_type n) : v_(n) {}
  // Takes over the storage of v; the caller's moved-from vector is empty.
  explicit SensitiveBuffer(V&& v) noexcept : v_(std::move(v)) {}
  SensitiveBuffer(SensitiveBuffer&& other) noexcept : v_(std::move(other.v_)) {}
  SensitiveBuffer& operator=(SensitiveBuffer&& other) noexcept;
  SensitiveBuffer(const SensitiveBuffer&) = delete;
  SensitiveBuffer& operator=(const SensitiveBuffer&) = delete;
  ~SensitiveBuffer();

  // The held vector, read-only (for example as the source of a copy).
  const V& get() const noexcept { return v_; }
  std::span<value_type> span() noexcept { return {v_.data(), v_.size()}; }
  std::span<const value_type> span() const noexcept { return {v_.data(), v_.size()}; }

  value_type& operator[](size_type i) { return v_[i]; }
  const value_type& operator[](size_type i) const { return v_[i]; }
  value_type* data() noexcept { return v_.data(); }
  const value_type* data() const noexcept { return v_.data(); }
  value_type* begin() noexcept { return v_.data(); }
  const value_type* begin() const noexcept { return v_.data(); }
  value_type* end() noexcept { return v_.data() + v_.size(); }
  const value_type* end() const noexcept { return v_.data() + v_.size(); }
  size_type size() const noexcept { return v_.size(); }
  size_type capacity() const noexcept { return v_.capacity(); }
  bool empty() const noexcept { return v_.empty(); }

  // resize and reserve beyond the capacity move the elements into a new block
  // and wipe the old one before it is freed; growth is value-initialised.
  void resize(size_type n);
  void reserve(size_type n);

 private:
  // Wipe zeroes every byte up to the capacity, without releasing it.
  void Wipe() noexcept;

  V v_;
};

extern template class DvView<int>;
extern template class DvView<long long>;
extern template class DvView<unsigned int>;
extern template class DvView<unsigned long long>;
extern template class DvView<unsigned int*>;
extern template class DvView<unsigned long long*>;
extern template class DvView<const unsigned int*>;
extern template class DvView<const unsigned long long*>;
extern template class DvConstView<int>;
extern template class DvConstView<long long>;
extern template class DvConstView<unsigned int>;
extern template class DvConstView<unsigned long long>;
extern template class DvConstView<unsigned int*>;
extern template class DvConstView<unsigned long long*>;
extern template class DvConstView<const unsigned int*>;
extern template class DvConstView<const unsigned long long*>;

extern template class DeviceVector<char>;
extern template class DeviceVector<int>;
extern template class DeviceVector<long long>;
extern template class DeviceVector<unsigned int>;
extern template class DeviceVector<unsigned long long>;
extern template class DeviceVector<unsigned int*>;
extern template class DeviceVector<unsigned long long*>;
extern template class DeviceVector<const unsigned int*>;
extern template class DeviceVector<const unsigned long long*>;

extern template class HostVector<int>;
extern template class HostVector<long long>;
extern template class HostVector<unsigned int>;
extern template class HostVector<unsigned long long>;
extern template class HostVector<unsigned int*>;
extern template class HostVector<unsigned long long*>;
extern template class HostVector<const unsigned int*>;
extern template class HostVector<const unsigned long long*>;

#define TAVORIN_DECLARE_COPIES(E)                                                  \
  extern template void CopyHostToDevice<E>(DeviceVector<E>&, const HostVector<E>&); \
  extern template void CopyDeviceToHost<E>(HostVector<E>&, const DeviceVector<E>&); \
  extern template void CopyDeviceToDevice<E>(DeviceVector<E>&, const DeviceVector<E>&);
TAVORIN_DECLARE_COPIES(int)
TAVORIN_DECLARE_COPIES(long long)
TAVORIN_DECLARE_COPIES(unsigned int)
TAVORIN_DECLARE_COPIES(unsigned long long)
TAVORIN_DECLARE_COPIES(unsigned int*)
TAVORIN_DECLARE_COPIES(unsigned long long*)
TAVORIN_DECLARE_COPIES(const unsigned int*)
TAVORIN_DECLARE_COPIES(const unsigned long long*)
#undef TAVORIN_DECLARE_COPIES

extern template class SensitiveBuffer<HostVector<unsigned int>>;
extern template class SensitiveBuffer<HostVector<unsigned long long>>;
extern template class SensitiveBuffer<std::vector<int>>;
extern template class SensitiveBuffer<std::vector<unsigned int>>;
extern template class SensitiveBuffer<std::vector<signed char>>;
extern template class SensitiveBuffer<std::vector<unsigned short>>;

}  // namespace tavorin
