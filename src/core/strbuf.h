#pragma once
// StrBuffer: text storage in the Arrow large-string layout: n + 1 signed
// 64-bit offsets (the first 0, non-decreasing) into one UTF-8 byte buffer.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/buffer.h"

namespace pelmo::core {

struct StrBuffer {
  Buffer<std::int64_t> offsets;
  Buffer<std::uint8_t> bytes;

  StrBuffer() = default;
  StrBuffer(Buffer<std::int64_t> o, Buffer<std::uint8_t> b) : offsets(std::move(o)), bytes(std::move(b)) {}

  static StrBuffer from_iter(std::vector<std::string>&& strings);
  // An empty storage of n empty strings.
  static StrBuffer empty_strings(std::size_t n);

  std::size_t size() const noexcept { return offsets.size() == 0 ? 0 : offsets.size() - 1; }
  // String r as a view into the bytes (no validity is consulted).
  std::string_view get(std::size_t r) const noexcept {
    auto b = static_cast<std::size_t>(offsets[r]);
    auto e = static_cast<std::size_t>(offsets[r + 1]);
    return {reinterpret_cast<const char*>(bytes.data()) + b, e - b};
  }
  std::vector<std::string> to_vec() const;
  // Cuts the storage back to its first n strings in place (n <= size()),
  // without allocating.
  void truncate(std::size_t n) noexcept {
    if (offsets.size() <= n) return;
    offsets.truncate(n + 1);
    bytes.truncate(static_cast<std::size_t>(offsets[n]));
  }
  // The strings at `positions`, in that order, in new storage.
  StrBuffer take(std::span<const std::size_t> positions) const;

  // Iteration over the strings as views.
  class Iter {
   public:
    Iter(const StrBuffer* s, std::size_t i) : s_(s), i_(i) {}
    std::string_view operator*() const noexcept { return s_->get(i_); }
    Iter& operator++() noexcept {
      ++i_;
      return *this;
    }
    bool operator==(const Iter& o) const noexcept { return i_ == o.i_; }

   private:
    const StrBuffer* s_;
    std::size_t i_;
  };
  struct Range {
    const StrBuffer* s;
    Iter begin() const { return {s, 0}; }
    Iter end() const { return {s, s->size()}; }
  };
  Range iter() const noexcept { return {this}; }
};

// Builds a StrBuffer by appending strings one at a time.
class StrBuilder {
 public:
  explicit StrBuilder(std::size_t expected_rows = 0, std::size_t expected_bytes = 0) {
    offsets_.reserve(expected_rows + 1);
    offsets_.push_back(0);
    bytes_.reserve(expected_bytes);
  }
  void push(std::string_view s) {
    const std::size_t at = bytes_.size(), n = s.size();
    bytes_.resize(at + n);  // geometric growth, nothing zeroed
    copy_bytes(bytes_.data() + at, s.data(), n);
    offsets_.push_back(static_cast<std::int64_t>(at + n));
  }
  std::size_t bytes() const noexcept { return bytes_.size(); }
  void reserve(std::size_t rows, std::size_t bytes) {
    offsets_.reserve(rows + 1);
    bytes_.reserve(bytes);
  }
  StrBuffer finish() && { return {Buffer<std::int64_t>(std::move(offsets_)), Buffer<std::uint8_t>(std::move(bytes_))}; }

 private:
  // Short texts copied without a library call: two overlapping copies of a
  // fixed size cover any length up to twice that size.
  static void copy_bytes(std::uint8_t* d, const char* s, std::size_t n) {
    if (n > 32) {
      std::memcpy(d, s, n);
    } else if (n >= 16) {
      std::memcpy(d, s, 16);
      std::memcpy(d + n - 16, s + n - 16, 16);
    } else if (n >= 8) {
      std::memcpy(d, s, 8);
      std::memcpy(d + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(d, s, 4);
      std::memcpy(d + n - 4, s + n - 4, 4);
    } else {
      for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(s[i]);
    }
  }

  RowVec<std::int64_t> offsets_;
  RowVec<std::uint8_t> bytes_;
};

}  // namespace pelmo::core
