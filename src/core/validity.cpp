#include "core/validity.h"

#include <algorithm>

namespace pelmo::core {

Bitmap Bitmap::from_valid_iter(std::size_t n, std::span<const std::uint8_t> flags) {
  Bitmap b;
  b.bit_len = n;
  b.words.assign(words_for(n), 0);
  std::size_t k = std::min(n, flags.size());
  for (std::size_t r = 0; r < k; ++r)
    if (flags[r]) b.set_bit(r);
  return b;
}

Bitmap Bitmap::all_set(std::size_t n) {
  Bitmap b;
  b.bit_len = n;
  b.words.assign(words_for(n), ~std::uint64_t{0});
  if (n % 64 != 0) b.words.back() = (std::uint64_t{1} << (n % 64)) - 1;
  return b;
}

Validity Validity::from_bitmap(Bitmap b) {
  if (b.count_set() == b.bit_len) return Validity();
  return Validity(std::make_shared<Bitmap>(std::move(b)));
}

Bitmap& Validity::make_unique() {
  if (bm_.use_count() > 1) {
    bm_ = std::make_shared<Bitmap>(bm_->prefix(len_));
  } else if (bm_->bit_len != len_) {
    // Bits another, released handle appended: drop them.
    *bm_ = bm_->prefix(len_);
  }
  return *bm_;
}

void Validity::truncate(std::size_t n) noexcept {
  if (!bm_) return;
  len_ = std::min(len_, n);
  if (bm_->count_prefix(len_) == len_) {
    bm_.reset();
    len_ = 0;
  }
}

Validity Validity::all_missing(std::size_t n) {
  if (n == 0) return Validity();
  auto b = std::make_shared<Bitmap>();
  b->bit_len = n;
  b->words.assign(Bitmap::words_for(n), 0);
  return Validity(std::move(b));
}

Validity Validity::take(std::span<const std::size_t> positions) const {
  if (!bm_ || positions.empty()) return Validity();
  const Bitmap& src = *bm_;
  return from_fn(positions.size(), [&](std::size_t i) { return src.get(positions[i]); });
}

Validity Validity::filter(const RowMask& mask, std::size_t offset) const {
  if (!bm_ || mask.count == 0) return Validity();
  if (offset % 64 != 0) return take(mask.positions(offset));
  Bitmap b;
  b.bit_len = mask.count;
  b.words = compress_bits(bm_->words.data() + offset / 64, mask);
  return from_bitmap(std::move(b));
}

Validity Validity::slice(std::size_t start, std::size_t end) const {
  if (!bm_ || end <= start) return Validity();
  const Bitmap& src = *bm_;
  const std::size_t count = end - start;
  Bitmap b;
  b.bit_len = count;
  b.words.assign(Bitmap::words_for(count), 0);
  if (start % 64 == 0) {
    std::copy_n(src.words.begin() + static_cast<std::ptrdiff_t>(start / 64), b.words.size(), b.words.begin());
  } else {
    // Shift word-wise: each output word takes the high bits of one source
    // word and the low bits of the next.
    const std::size_t w0 = start / 64, sh = start % 64;
    for (std::size_t i = 0; i < b.words.size(); ++i) {
      std::uint64_t lo = src.words[w0 + i] >> sh;
      std::uint64_t hi = (w0 + i + 1 < src.words.size()) ? src.words[w0 + i + 1] << (64 - sh) : 0;
      b.words[i] = lo | hi;
    }
  }
  if (count % 64 != 0) b.words.back() &= (std::uint64_t{1} << (count % 64)) - 1;
  return from_bitmap(std::move(b));
}

void Validity::set(std::size_t row, std::size_t length, bool present) {
  if (!bm_) {
    if (present) return;
    auto b = std::make_shared<Bitmap>(Bitmap::all_set(length));
    b->clear_bit(row);
    bm_ = std::move(b);
    len_ = length;
    return;
  }
  Bitmap& b = make_unique();
  if (!present) {
    b.clear_bit(row);
    return;
  }
  bool was_set = b.get(row);
  b.set_bit(row);
  if (!was_set && b.count_set() == b.bit_len) bm_.reset();
}

Validity Validity::and_(const Validity& a, const Validity& b) {
  if (!a.bm_) return b;
  if (!b.bm_) return a;
  if (a.len_ == 0) return Validity();
  Bitmap r = a.bm_->prefix(a.len_);
  for (std::size_t i = 0; i < r.words.size(); ++i) r.words[i] &= b.bm_->words[i];
  return from_bitmap(std::move(r));
}

void append_validity(Validity& v, std::size_t n, const Validity& other, std::size_t m) {
  if (!v.bm_ && !other.bm_) return;
  // A present side has a missing row, so the result is never all set and
  // needs no normalisation.
  const std::size_t words = Bitmap::words_for(n + m);
  std::shared_ptr<Bitmap> dst;
  if (v.bm_ && v.bm_.use_count() > 1) {
    if (v.bm_->bit_len == v.len_ && words <= v.bm_->words.capacity()) {
      // This handle sees every bit and the words have room: extend in place.
      // Other holders read only bits below their own, shorter lengths.
      dst = v.bm_;
    } else {
      // Moving shared words would pull them from under the other holders'
      // views (see buffer.h): new words for this handle, with room to grow.
      auto fresh = std::make_shared<Bitmap>();
      fresh->words.reserve(std::max(words, 2 * Bitmap::words_for(n)));
      const std::uint64_t* src = v.bm_->words.data();
      fresh->words.assign(src, src + Bitmap::words_for(n));
      if (n % 64 != 0) fresh->words.back() &= Bitmap::low_mask(n % 64);
      fresh->bit_len = n;
      dst = std::move(fresh);
    }
  } else if (v.bm_) {
    v.make_unique();
    dst = v.bm_;
  } else {
    dst = std::make_shared<Bitmap>(Bitmap::all_set(n));
  }
  dst->words.resize(words, 0);
  dst->bit_len = n + m;
  if (!other.bm_) {
    for (std::size_t r = 0; r < m; ++r) dst->set_bit(n + r);
  } else {
    const Bitmap& o = *other.bm_;
    for (std::size_t r = 0; r < m; ++r)
      if (o.get(r)) dst->set_bit(n + r);
  }
  v.bm_ = std::move(dst);
  v.len_ = n + m;
}

}  // namespace pelmo::core
