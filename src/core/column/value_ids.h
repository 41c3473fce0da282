#pragma once
// Dense ids of a column's values, in order of first appearance: the one pass
// behind grouping, counting, factorizing and de-duplication.
//
// KeyTable: an open-addressing map from 64-bit keys to dense ids 0, 1, 2 ...
// in order of first insertion: the one hash table behind the grouping,
// counting and de-duplication passes over a column. One probe sequence per
// row, no allocation per insert, and a slot of 16 bytes, so a probe touches
// one cache line.
//
// A key is either the value itself (integers, instants, float bits) or, for
// texts, a hash; then the caller's `same(id)` tells whether the entry `id`
// really holds the probed value. The table starts small and doubles at half
// load: a column of a few distinct values never pays for a table sized by
// its length.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/column.h"
#include "core/fxhash.h"
#include "core/rowvec.h"

namespace pelmo::core::detail {

class KeyTable {
 public:
  explicit KeyTable(std::size_t expected = 0) {
    std::size_t cap = 64;
    while (cap < 2 * expected) cap *= 2;
    resize(cap);
  }

  std::size_t size() const noexcept { return size_; }
  std::size_t slots() const noexcept { return slots_.size(); }

  // Room for `expected` keys without growing again.
  void reserve(std::size_t expected) {
    std::size_t cap = slots_.size();
    while (cap < 2 * expected) cap *= 2;
    if (cap != slots_.size()) rehash(cap);
  }
  // Starts loading the slot a later insert of `key` will probe first.
  void prefetch(std::uint64_t key) const noexcept { __builtin_prefetch(&slots_[slot(key)]); }

  // The id of `key` and whether it was new (given the next id).
  template <class Same>
  std::pair<std::size_t, bool> insert(std::uint64_t key, Same&& same) {
    std::size_t i = slot(key);
    for (;;) {
      Slot& s = slots_[i];
      if (s.id == 0) break;
      if (s.key == key && same(static_cast<std::size_t>(s.id - 1))) return {static_cast<std::size_t>(s.id - 1), false};
      i = (i + 1) & mask_;
    }
    const std::size_t id = size_++;
    slots_[i] = Slot{key, static_cast<std::uint64_t>(id) + 1};
    if (size_ * 2 > slots_.size()) grow();
    return {id, true};
  }
  std::pair<std::size_t, bool> insert(std::uint64_t key) {
    return insert(key, [](std::size_t) { return true; });
  }

 private:
  struct Slot {
    std::uint64_t key;
    std::uint64_t id;  // id + 1; 0 marks an empty slot
  };

  std::size_t slot(std::uint64_t key) const noexcept {
    return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ULL) >> shift_);
  }
  void resize(std::size_t cap) {
    slots_.assign(cap, Slot{0, 0});
    mask_ = cap - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(cap));
  }
  void grow() { rehash(slots_.size() * 2); }
  // Entries move by key alone: keys that collide keep distinct ids, and
  // each moves to the first free slot of its probe sequence.
  void rehash(std::size_t cap) {
    RowVec<Slot> old = std::move(slots_);
    resize(cap);
    for (const Slot& s : old) {
      if (s.id == 0) continue;
      std::size_t i = slot(s.key);
      while (slots_[i].id != 0) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  RowVec<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  unsigned shift_ = 64;
};

// How float cells are keyed: by the bits of their float64 value (0.0 and
// -0.0 two values: cell identity) or with -0.0 joined to 0.0 (grouping).
enum class Zeros : std::uint8_t { Distinct, Joined };

// Walks the rows in order: on_present(row, id, fresh) for a present cell,
// `id` dense in order of first appearance and `fresh` on its first row;
// on_missing(row) for a missing cell (NaN, NaT, a cleared validity bit).
// Floats are keyed by the bits of their float64 widening, integers and
// instants by value (int32 widened), bools by value, texts by their bytes.
// The dtype is dispatched once.
template <class OnPresent, class OnMissing>
void for_each_value_id(const Column& column, Zeros zeros, OnPresent&& on_present, OnMissing&& on_missing) {
  const std::size_t n = column.len();
  column.visit([&](const auto& c) {
    using T = std::decay_t<decltype(c)>;
    KeyTable table;
    // The table holds what the column's distinct values need. While nearly
    // every row seen brought a new value (checked after 4096 rows, then at
    // every sixteenfold), it is sized ahead by sixteen times its keys rather
    // than doubling its way there; a column that repeats its values never
    // reserves for rows it has not seen. Once the table outgrows the caches,
    // each probe is prefetched a few rows ahead.
    constexpr std::size_t kFirstCheck = 4096;
    constexpr std::size_t kAhead = 16;
    constexpr std::size_t kPrefetchSlots = std::size_t{1} << 16;
    auto walk = [&](auto&& valid, auto&& key_of) {
      auto rows = [&](std::size_t from, std::size_t to, auto prefetch) {
        for (std::size_t i = from; i < to; ++i) {
          if constexpr (decltype(prefetch)::value)
            if (i + kAhead < n) table.prefetch(key_of(i + kAhead));
          if (!valid(i)) {
            on_missing(i);
            continue;
          }
          const auto [id, fresh] = table.insert(key_of(i));
          on_present(i, id, fresh);
        }
      };
      std::size_t check = kFirstCheck;
      for (std::size_t from = 0; from < n;) {
        const std::size_t to = std::min(n, check);
        if (table.slots() >= kPrefetchSlots)
          rows(from, to, std::true_type{});
        else
          rows(from, to, std::false_type{});
        if (to == check && to < n && table.size() * 8 > check * 7) table.reserve(std::min(n, table.size() * 16));
        from = to;
        check = to == check ? std::min(check * 16, n) : check;
      }
    };
    if constexpr (std::is_same_v<T, StrCol>) {
      // Keyed by hash; a hit is confirmed against the text of the id's first row.
      RowVec<std::size_t> first;
      const StrBuffer& s = c.values;
      for (std::size_t i = 0; i < n; ++i) {
        if (!c.validity.is_valid(i)) {
          on_missing(i);
          continue;
        }
        const std::string_view text = s.get(i);
        const auto [id, fresh] =
            table.insert(fx_hash_str(text), [&](std::size_t id) { return s.get(first[id]) == text; });
        if (fresh) first.push_back(i);
        on_present(i, id, fresh);
      }
    } else if constexpr (std::is_same_v<T, F64Col> || std::is_same_v<T, F32Col>) {
      const auto* v = c.values.data();
      auto valid = [v](std::size_t i) { return !std::isnan(v[i]); };
      if (zeros == Zeros::Joined)
        walk(valid, [v](std::size_t i) {
          const double x = static_cast<double>(v[i]);
          return x == 0.0 ? std::uint64_t{0} : std::bit_cast<std::uint64_t>(x);
        });
      else
        walk(valid, [v](std::size_t i) { return std::bit_cast<std::uint64_t>(static_cast<double>(v[i])); });
    } else if constexpr (std::is_same_v<T, DatetimeCol>) {
      const auto* v = c.values.data();
      walk([v](std::size_t i) { return v[i] != NaT; }, [v](std::size_t i) { return static_cast<std::uint64_t>(v[i]); });
    } else {
      const auto* v = c.values.data();
      auto key_of = [v](std::size_t i) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v[i])); };
      if (c.validity.is_absent())
        walk([](std::size_t) { return true; }, key_of);
      else
        walk([&](std::size_t i) { return c.validity.is_valid(i); }, key_of);
    }
  });
}

}  // namespace pelmo::core::detail
