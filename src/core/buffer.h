#pragma once
// Buffer<T>: the shared value storage under a column.
//
// Owned: a reference-counted vector shared by every copy, plus the number of
// leading elements this handle sees. Foreign: borrowed read-only memory kept
// alive by an owner handle (imported Arrow arrays).
//
// Writes go through copy-on-write (make_mut). Appends are cheaper: a handle
// that sees the whole vector may extend it in place even while others share
// it, because every other holder sees only its own, unchanged prefix. Rows
// that no copy has ever seen (past the longest length handed to a copy or a
// pin) may likewise be overwritten in place by that handle (make_tail_mut).
// That keeps the live-bar loop (read a column, append a bar, fill in its
// cached values, repeat) at amortised O(1) per bar instead of one full copy
// per bar.
//
// Views. Storage with more than one holder never moves and never changes
// below any holder's length: growth past its capacity gives the appending
// handle new storage (its rows copied, then room to grow) and leaves the old
// block to the other holders until the last of them goes. That costs what a
// reallocation costs, so appends stay amortised O(1). A view (span or
// pointer) into a buffer is therefore valid for as long as some holder of
// its block lives without writing through make_mut (the sole holder writes
// and grows in place). Memory handed to code that keeps it (exports,
// borrowed arrays) is taken with pin(): the pin is itself a holder, so the
// pinned rows stay where they are, unchanged, until the pin is released,
// whatever the column's handles do meanwhile.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/rowvec.h"

namespace pelmo::core {

template <class T>
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(RowVec<T>&& v) : vec_(std::make_shared<Storage>(std::move(v))), len_(vec_->v.size()) {}

  Buffer(const Buffer& o)
      : vec_(o.vec_), foreign_(o.foreign_), owner_(o.owner_), len_(o.len_), is_foreign_(o.is_foreign_) {
    if (vec_) vec_->expose(len_);
  }
  Buffer& operator=(const Buffer& o) {
    if (this != &o) *this = Buffer(o);
    return *this;
  }
  Buffer(Buffer&&) noexcept = default;
  Buffer& operator=(Buffer&&) noexcept = default;

  // A read-only view of memory that belongs to `owner`.
  static Buffer foreign(const T* data, std::size_t len, std::shared_ptr<void> owner) {
    Buffer b;
    b.foreign_ = data;
    b.len_ = len;
    b.owner_ = std::move(owner);
    b.is_foreign_ = true;
    return b;
  }

  std::size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  const T* data() const noexcept {
    if (is_foreign_) return foreign_;
    return vec_ ? vec_->v.data() : nullptr;
  }
  std::span<const T> view() const noexcept { return {data(), len_}; }

  // A view that stays valid and unchanged for as long as `owner` is held
  // (see Views above).
  struct Pinned {
    std::span<const T> values;
    std::shared_ptr<const void> owner;
  };
  Pinned pin() const {
    if (is_foreign_) return {view(), owner_};
    if (!vec_) return {};
    vec_->expose(len_);
    return {view(), std::shared_ptr<const void>(vec_)};
  }
  // Rows start..end (end <= size()) as a buffer over this one's storage,
  // pinned for as long as the view lives: no copy.
  Buffer rows_view(std::size_t start, std::size_t end) const {
    auto pinned = pin();
    return foreign(pinned.values.data() + start, end - start, std::const_pointer_cast<void>(pinned.owner));
  }
  const T& operator[](std::size_t i) const noexcept { return data()[i]; }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + len_; }

  bool is_foreign() const noexcept { return is_foreign_; }
  // True when no other handle shares the storage (a Foreign buffer never is).
  bool is_unique() const noexcept { return !is_foreign_ && (!vec_ || vec_.use_count() == 1); }
  // True when both handles read the same storage.
  bool shares_storage_with(const Buffer& o) const noexcept {
    if (is_foreign_ || o.is_foreign_) return is_foreign_ == o.is_foreign_ && owner_ == o.owner_;
    return vec_ && vec_ == o.vec_;
  }

  // Mutable access for overwriting and appending: Foreign memory is copied
  // into an Owned vector; a shared vector is copied for this handle only.
  // The caller keeps the vector's size unchanged.
  RowVec<T>& make_mut() {
    if (is_foreign_) {
      auto st = std::make_shared<Storage>(RowVec<T>(foreign_, foreign_ + len_));
      foreign_ = nullptr;
      owner_.reset();
      is_foreign_ = false;
      vec_ = std::move(st);
    } else if (!vec_) {
      vec_ = std::make_shared<Storage>(RowVec<T>());
    } else if (vec_.use_count() == 1) {
      if (vec_->v.size() != len_) vec_->v.resize(len_);  // drop elements only a released holder saw
      vec_->exposed.store(0, std::memory_order_relaxed);
    } else {
      vec_ = std::make_shared<Storage>(
          copy_rows(vec_->v.data(), vec_->v.data() + len_));
    }
    return vec_->v;
  }

  // Mutable access for overwriting rows at and after `start` only: in place
  // when no other handle has ever seen those rows, else as make_mut.
  RowVec<T>& make_tail_mut(std::size_t start) {
    if (!is_foreign_ && vec_ && vec_->v.size() == len_) {
      if (vec_.use_count() == 1) {
        vec_->exposed.store(0, std::memory_order_relaxed);  // as make_mut, without its call
        return vec_->v;
      }
      if (start >= vec_->exposed.load(std::memory_order_relaxed)) return vec_->v;
    }
    return make_mut();
  }

  // Appends `src`, which may point into this buffer's own memory.
  void extend(std::span<const T> src) {
    if (src.empty()) return;
    if (aliases(src.data())) {
      RowVec<T> tmp(src.begin(), src.end());
      extend_unaliased(tmp);
    } else {
      extend_unaliased(src);
    }
  }

  void push_back(T x) {
    if (RowVec<T>* tip = roomy_tip(1)) {
      tip->push_back(x);
      ++len_;
      return;
    }
    RowVec<T>& v = append_target(1);
    v.push_back(x);
    len_ = v.size();
  }

  // Cuts this handle back to its first n elements (n <= size()). Only the
  // handle changes: no element moves and nothing is allocated, so it is safe
  // while undoing a failed allocation.
  void truncate(std::size_t n) noexcept { len_ = std::min(len_, n); }

  void append_fill(std::size_t n, T x) {
    if (n == 0) return;
    if (RowVec<T>* tip = roomy_tip(n)) {
      if (n == 1)
        tip->push_back(x);  // a live bar's padding: cheaper than the general insert
      else
        tip->insert(tip->end(), n, x);
      len_ += n;
      return;
    }
    RowVec<T>& v = append_target(n);
    if (n == 1)
      v.push_back(x);  // a bar's padding
    else
      v.insert(v.end(), n, x);
    len_ = v.size();
  }

 private:
  // The sole holder's vector when it holds exactly this handle's rows and
  // has room for `extra` more: the append of a live bar, done as
  // append_target() would do it but without its other cases.
  RowVec<T>* roomy_tip(std::size_t extra) noexcept {
    if (is_foreign_ || !vec_ || vec_.use_count() != 1) return nullptr;
    RowVec<T>& v = vec_->v;
    if (v.size() != len_ || v.capacity() - len_ < extra) return nullptr;
    vec_->exposed.store(0, std::memory_order_relaxed);
    return &v;
  }

  // The vector to append `extra` elements to. The sole holder grows its own
  // vector. Shared storage grows in place only when this handle sees all of
  // it and it has room (nothing moves); otherwise this handle takes new
  // storage with its rows and room to grow, and the shared block stays.
  RowVec<T>& append_target(std::size_t extra) {
    if (!is_foreign_ && (!vec_ || vec_.use_count() == 1)) {
      RowVec<T>& v = make_mut();
      grow(v, extra);
      return v;
    }
    if (!is_foreign_ && vec_->v.size() == len_ && len_ + extra <= vec_->v.capacity()) return vec_->v;
    RowVec<T> fresh;
    fresh.reserve(std::max(len_ + extra, 2 * len_));
    fresh.insert(fresh.end(), data(), data() + len_);
    vec_ = std::make_shared<Storage>(std::move(fresh));
    foreign_ = nullptr;
    owner_.reset();
    is_foreign_ = false;
    return vec_->v;
  }

  bool aliases(const T* p) const noexcept {
    if (is_foreign_) return p >= foreign_ && p < foreign_ + len_;
    return vec_ && p >= vec_->v.data() && p < vec_->v.data() + vec_->v.capacity();
  }

  void extend_unaliased(std::span<const T> src) {
    RowVec<T>& v = append_target(src.size());
    v.insert(v.end(), src.begin(), src.end());
    len_ = v.size();
  }

  static void grow(RowVec<T>& v, std::size_t extra) {
    std::size_t need = v.size() + extra;
    if (need > v.capacity()) v.reserve(std::max(need, v.capacity() * 2));
  }

  struct Storage {
    explicit Storage(RowVec<T>&& x) : v(std::move(x)) {}
    RowVec<T> v;
    // The longest length any copy of a handle or a pin has seen. Raised by
    // copies, which may run on several threads at once: atomic, relaxed (it
    // orders nothing else), and written only when it grows.
    std::atomic<std::size_t> exposed{0};

    void expose(std::size_t n) noexcept {
      std::size_t cur = exposed.load(std::memory_order_relaxed);
      while (cur < n && !exposed.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
      }
    }
  };

  std::shared_ptr<Storage> vec_;
  const T* foreign_ = nullptr;
  std::shared_ptr<void> owner_;
  std::size_t len_ = 0;
  bool is_foreign_ = false;
};

// The elements at `positions`, in that order.
template <class T>
RowVec<T> gather(std::span<const T> src, std::span<const std::size_t> positions) {
  RowVec<T> out(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) out[i] = src[positions[i]];
  return out;
}

}  // namespace pelmo::core
