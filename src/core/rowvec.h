#pragma once
// RowVec<T>: the one vector type for row-sized storage (kernel results,
// column buffers, index labels, validity bitmaps).
//
// Its allocator differs from std::allocator in three ways:
//   - elements are default-initialised, so `RowVec<double> v(n)` and
//     `v.resize(n)` leave the memory unwritten instead of zero-filling it:
//     a kernel result is written once, by the kernel, never twice;
//   - blocks are 64-byte aligned (a cache line; whole vectors for SIMD);
//   - blocks of 2 MiB or more are mapped on huge-page boundaries and marked
//     for transparent huge pages (as NumPy marks its large blocks on Linux),
//     so a fresh result costs a few faults, not one per 4 KiB page; the
//     last few such blocks released are kept for the next request of their
//     size.
// Code that needs zeros says so: `RowVec<double> v(n, 0.0)`. Checking builds
// (PELMO_POISON_FRESH_ROWS) fill every fresh block with 0xA5 bytes, so a row
// left unwritten shows up in the tests.
//
// Not for bool: std::vector<bool> packs bits. Use std::uint8_t.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelmo::core {

namespace rowvec_detail {
inline constexpr std::size_t kAlign = 64;
inline constexpr std::size_t kHugeMin = std::size_t{2} << 20;
// Allocates `bytes` (non-zero) 64-byte aligned; large blocks on huge pages.
void* allocate_bytes(std::size_t bytes);
void deallocate_bytes(void* p, std::size_t bytes) noexcept;
}  // namespace rowvec_detail

template <class T>
struct RowAllocator {
  static_assert(!std::is_same_v<T, bool>, "use std::uint8_t for row-sized flags");
  using value_type = T;
  using is_always_equal = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;

  RowAllocator() noexcept = default;
  template <class U>
  RowAllocator(const RowAllocator<U>&) noexcept {}  // NOLINT

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    if (n == 0) n = 1;
    return static_cast<T*>(rowvec_detail::allocate_bytes(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 0) n = 1;
    rowvec_detail::deallocate_bytes(p, n * sizeof(T));
  }

  // Value-initialisation (no arguments) becomes default-initialisation.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const RowAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using RowVec = std::vector<T, RowAllocator<T>>;

// The elements [first, last) copied at once: a RowVec built from a range
// constructs its elements one by one, which no compiler turns into a block
// copy.
template <class T>
RowVec<T> copy_rows(const T* first, const T* last) {
  static_assert(std::is_trivially_copyable_v<T>);
  RowVec<T> v(static_cast<std::size_t>(last - first));
  if (!v.empty()) std::memcpy(v.data(), first, v.size() * sizeof(T));
  return v;
}

}  // namespace pelmo::core
