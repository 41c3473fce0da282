#pragma once
// Validity: the missing-row marks of bool, integer and text columns.
// Absent means every row is present; otherwise a shared Bitmap in which a set
// bit marks a present row. An all-set bitmap is always stored as absent, so a
// present validity has at least one missing row.
//
// Like a Buffer, a shared bitmap may be extended in place by the handle that
// sees all of it (the live-bar loop appends while readers hold the column);
// every handle therefore keeps its own bit length and reads only the bits
// below it, masking the last word. As for a Buffer, shared words never move:
// growth past their capacity gives the appending handle words of its own.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/bits.h"
#include "core/rowmask.h"
#include "core/rowvec.h"

namespace pelmo::core {

struct Bitmap {
  RowVec<std::uint64_t> words;
  std::size_t bit_len = 0;

  static std::size_t words_for(std::size_t n) noexcept { return (n + 63) / 64; }

  bool get(std::size_t r) const noexcept { return (words[r >> 6] >> (r & 63)) & 1u; }
  void set_bit(std::size_t r) noexcept { words[r >> 6] |= std::uint64_t{1} << (r & 63); }
  void clear_bit(std::size_t r) noexcept { words[r >> 6] &= ~(std::uint64_t{1} << (r & 63)); }
  std::size_t count_set() const noexcept { return count_prefix(bit_len); }
  // Set bits among the first n.
  std::size_t count_prefix(std::size_t n) const noexcept {
    std::size_t c = popcount_words(words.data(), n / 64);
    if (n % 64 != 0) c += static_cast<std::size_t>(std::popcount(words[n / 64] & low_mask(n % 64)));
    return c;
  }
  // The first n bits as a bitmap of its own.
  Bitmap prefix(std::size_t n) const {
    Bitmap b;
    b.bit_len = n;
    b.words.assign(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(words_for(n)));
    if (n % 64 != 0) b.words.back() &= low_mask(n % 64);
    return b;
  }
  static std::uint64_t low_mask(std::size_t k) noexcept { return (std::uint64_t{1} << k) - 1; }

  // n bits, bit r set where flags[r] is nonzero; rows past the flags stay clear.
  static Bitmap from_valid_iter(std::size_t n, std::span<const std::uint8_t> flags);
  // n bits, bit r set where present(r).
  template <class F>
  static Bitmap from_fn(std::size_t n, F&& present) {
    Bitmap b;
    b.bit_len = n;
    b.words.assign(words_for(n), 0);
    for (std::size_t r = 0; r < n; ++r)
      if (present(r)) b.set_bit(r);
    return b;
  }
  // n bits, all set (trailing bits of the last word clear).
  static Bitmap all_set(std::size_t n);
};

class Validity {
 public:
  Validity() = default;  // absent: every row present

  static Validity from_bitmap(Bitmap b);
  static Validity from_valid_iter(std::size_t n, std::span<const std::uint8_t> flags) {
    return from_bitmap(Bitmap::from_valid_iter(n, flags));
  }
  template <class F>
  static Validity from_fn(std::size_t n, F&& present) {
    return from_bitmap(Bitmap::from_fn(n, std::forward<F>(present)));
  }

  // n missing rows (absent for n = 0).
  static Validity all_missing(std::size_t n);

  bool is_absent() const noexcept { return !bm_; }
  bool is_present() const noexcept { return static_cast<bool>(bm_); }
  // The shared bits: read only bits below this validity's length (get(r)).
  const Bitmap* bitmap() const noexcept { return bm_.get(); }
  // The words of this validity's rows, valid and unchanged below its length
  // for as long as `owner` is held, as Buffer::pin (bits past the length in
  // the last word may change; absent: no words).
  struct Pinned {
    std::span<const std::uint64_t> words;
    std::shared_ptr<const void> owner;
  };
  Pinned pin() const {
    if (!bm_) return {};
    return {{bm_->words.data(), Bitmap::words_for(len_)}, std::shared_ptr<const void>(bm_)};
  }
  // A bitmap of exactly this validity's rows (absent: none).
  std::optional<Bitmap> to_bitmap() const {
    if (!bm_) return std::nullopt;
    return bm_->prefix(len_);
  }
  std::size_t bit_len() const noexcept { return bm_ ? len_ : 0; }
  bool is_valid(std::size_t r) const noexcept { return !bm_ || bm_->get(r); }
  std::size_t null_count() const noexcept { return bm_ ? len_ - bm_->count_prefix(len_) : 0; }
  bool shares_bitmap_with(const Validity& o) const noexcept { return bm_ && bm_ == o.bm_; }

  Validity take(std::span<const std::size_t> positions) const;
  // The rows offset + r kept by the mask, as take() of them would give.
  Validity filter(const RowMask& mask, std::size_t offset = 0) const;
  Validity slice(std::size_t start, std::size_t end) const;
  // Marks `row` of a column of `length` rows present or missing, in place.
  void set(std::size_t row, std::size_t length, bool present);
  // Cuts this validity back to its first n rows (n <= bit_len() when
  // present) without allocating; normalised (all set becomes absent).
  void truncate(std::size_t n) noexcept;
  // Rows present in both.
  static Validity and_(const Validity& a, const Validity& b);

  // Both absent, or both present with the same bits.
  friend bool operator==(const Validity& a, const Validity& b) noexcept {
    if (!a.bm_ || !b.bm_) return !a.bm_ && !b.bm_;
    if (a.len_ != b.len_) return false;
    const std::size_t full = a.len_ / 64;
    for (std::size_t i = 0; i < full; ++i)
      if (a.bm_->words[i] != b.bm_->words[i]) return false;
    if (a.len_ % 64 == 0) return true;
    const std::uint64_t m = Bitmap::low_mask(a.len_ % 64);
    return (a.bm_->words[full] & m) == (b.bm_->words[full] & m);
  }

 private:
  friend void append_validity(Validity& v, std::size_t n, const Validity& other, std::size_t m);
  explicit Validity(std::shared_ptr<Bitmap> bm) : bm_(std::move(bm)), len_(bm_->bit_len) {}
  // Makes the bitmap this handle's alone, holding exactly its bits.
  Bitmap& make_unique();
  std::shared_ptr<Bitmap> bm_;
  std::size_t len_ = 0;  // this handle's bit length (the shared bitmap may be longer)
};

// Extends `v` (covering n rows) by the m rows of `other`.
void append_validity(Validity& v, std::size_t n, const Validity& other, std::size_t m);

}  // namespace pelmo::core
