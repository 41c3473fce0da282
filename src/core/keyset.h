#pragma once
// KeySet: an open-addressing set of 64-bit keys. One probe sequence per row
// and no allocation per insert, which is what a pass over a long column needs.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "core/rowvec.h"

namespace pelmo::core {

class KeySet {
 public:
  explicit KeySet(std::size_t expected) {
    std::size_t cap = 16;
    while (cap < 2 * std::min<std::size_t>(expected, std::size_t{1} << 20)) cap *= 2;
    resize(cap);
  }

  // True when the key was new.
  bool insert(std::uint64_t key) {
    std::size_t i = slot(key);
    while (used_[i] != 0) {
      if (keys_[i] == key) return false;
      i = (i + 1) & mask_;
    }
    used_[i] = 1;
    keys_[i] = key;
    if (++size_ * 2 > keys_.size()) grow();
    return true;
  }

  bool contains(std::uint64_t key) const noexcept {
    std::size_t i = slot(key);
    while (used_[i] != 0) {
      if (keys_[i] == key) return true;
      i = (i + 1) & mask_;
    }
    return false;
  }

  std::size_t size() const noexcept { return size_; }

 private:
  std::size_t slot(std::uint64_t key) const noexcept {
    return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ULL) >> shift_);
  }
  void resize(std::size_t cap) {
    keys_.assign(cap, 0);
    used_.assign(cap, 0);
    mask_ = cap - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(cap));
  }
  void grow() {
    RowVec<std::uint64_t> keys = std::move(keys_);
    RowVec<std::uint8_t> used = std::move(used_);
    resize(keys.size() * 2);
    size_ = 0;
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (used[i] != 0) insert(keys[i]);
  }

  RowVec<std::uint64_t> keys_;
  RowVec<std::uint8_t> used_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  unsigned shift_ = 64;
};

}  // namespace pelmo::core
