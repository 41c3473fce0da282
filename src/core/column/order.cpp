// Ordering of a column's rows. The dtype is dispatched once per call; the
// sorts move positions (or value-position pairs) only.

#include "core/column/order.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string_view>
#include <type_traits>

#include "core/stats.h"

namespace pelmo::core {

namespace {

template <class T>
std::weak_ordering three_way(T a, T b) {
  if (a < b) return std::weak_ordering::less;
  if (b < a) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;  // equal, or an incomparable float pair
}

// Sorts (key, row) pairs by key, ties by row: the order of a stable sort,
// at the speed of an unstable one.
template <class K>
RowVec<std::size_t> sort_keyed(std::vector<std::pair<K, std::size_t>>& kv, bool ascending) {
  if (ascending)
    std::sort(kv.begin(), kv.end(), [](const auto& a, const auto& b) {
      return a.first < b.first || (!(b.first < a.first) && a.second < b.second);
    });
  else
    std::sort(kv.begin(), kv.end(), [](const auto& a, const auto& b) {
      return b.first < a.first || (!(a.first < b.first) && a.second < b.second);
    });
  RowVec<std::size_t> out;
  out.reserve(kv.size());
  for (const auto& e : kv) out.push_back(e.second);
  return out;
}

// Order-preserving unsigned keys: a signed integer with its sign bit
// flipped, a float with its sign bit flipped (positive) or all bits flipped
// (negative). -0.0 is keyed as 0.0 so that the two zeros tie.
template <class E>
std::uint64_t radix_key(E x) noexcept {
  if constexpr (std::is_same_v<E, double> || std::is_same_v<E, float>) {
    using U = std::conditional_t<std::is_same_v<E, double>, std::uint64_t, std::uint32_t>;
    constexpr U sign = U{1} << (sizeof(U) * 8 - 1);
    const U b = x == E(0) ? U{0} : std::bit_cast<U>(x);
    return (b & sign) ? static_cast<U>(~b) : static_cast<U>(b | sign);
  } else {
    using U = std::make_unsigned_t<E>;
    constexpr U sign = U{1} << (sizeof(U) * 8 - 1);
    return static_cast<U>(static_cast<U>(x) ^ sign);
  }
}

// A sort record: a key and its row, packed so that 32-bit rows (every column
// below 2^32 rows) make 12-byte records for 64-bit keys: less to move per
// radix pass.
#pragma pack(push, 4)
template <class Key, class Row>
struct KeyRow {
  Key key;
  Row row;
};
#pragma pack(pop)

// Stable LSD radix sort of the valid rows' keys, a byte per pass (256 output
// streams per pass stay within the caches where 2048 do not). Keys are
// taken relative to the smallest, so only the bytes that the spread of the
// keys needs are passed over; the histograms of those passes are counted
// while the records are made, and passes in which every key has the same
// digit are skipped.
template <class Key, class Row, class KeyOf, class Valid>
RowVec<std::size_t> radix_sorted(std::size_t n, std::size_t count, KeyOf key_of, Valid valid) {
  using Rec = KeyRow<Key, Row>;
  constexpr unsigned kBits = 8;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  Key lo = static_cast<Key>(~Key{0}), hi = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!valid(i)) continue;
    const Key key = key_of(i);
    lo = std::min(lo, key);
    hi = std::max(hi, key);
  }
  const auto spread = static_cast<Key>(hi - lo);
  const unsigned passes = spread == 0 ? 0 : (static_cast<unsigned>(std::bit_width(spread)) + kBits - 1) / kBits;
  RowVec<std::size_t> hist(passes * kBuckets, 0);
  RowVec<Rec> kv(count);
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!valid(i)) continue;
    const auto key = static_cast<Key>(key_of(i) - lo);
    kv[k++] = Rec{key, static_cast<Row>(i)};
    for (unsigned p = 0; p < passes; ++p) ++hist[p * kBuckets + ((key >> (p * kBits)) & (kBuckets - 1))];
  }
  RowVec<Rec> tmp(count);
  for (unsigned p = 0; p < passes; ++p) {
    std::size_t* h = hist.data() + p * kBuckets;
    if (std::find(h, h + kBuckets, count) != h + kBuckets) continue;  // one digit for all
    std::size_t sum = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const std::size_t c = h[b];
      h[b] = sum;
      sum += c;
    }
    const unsigned shift = p * kBits;
    for (const Rec& e : kv) tmp[h[(e.key >> shift) & (kBuckets - 1)]++] = e;
    kv.swap(tmp);
  }
  RowVec<std::size_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = kv[i].row;
  return out;
}

// Below this many rows a comparison sort beats the radix passes.
constexpr std::size_t kRadixMin = 1024;

template <class E>
RowVec<std::size_t> sort_values(const E* v, std::size_t n, bool ascending, auto&& valid) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += valid(i) ? 1 : 0;
  if (count < kRadixMin) {
    std::vector<std::pair<E, std::size_t>> kv;
    kv.reserve(count);
    for (std::size_t i = 0; i < n; ++i)
      if (valid(i)) kv.emplace_back(v[i], i);
    return sort_keyed(kv, ascending);
  }
  // Descending is the ascending sort of complemented keys; stability keeps
  // ties in row order either way.
  using Key = std::conditional_t<sizeof(E) == 8, std::uint64_t, std::uint32_t>;
  const Key flip = ascending ? Key{0} : static_cast<Key>(~Key{0});
  auto key_of = [v, flip](std::size_t i) { return static_cast<Key>(radix_key(v[i]) ^ flip); };
  if (n <= std::numeric_limits<std::uint32_t>::max())
    return radix_sorted<Key, std::uint32_t>(n, count, key_of, valid);
  return radix_sorted<Key, std::uint64_t>(n, count, key_of, valid);
}

// The valid rows in sorted order, handed to `k` together with a tie test on
// two positions. Missing rows are left out.
template <class K>
decltype(auto) with_sorted_valid(const Column& column, bool ascending, K&& k) {
  return column.visit([&](const auto& c) -> decltype(auto) {
    using T = std::decay_t<decltype(c)>;
    const std::size_t n = column.len();
    if constexpr (std::is_same_v<T, StrCol>) {
      RowVec<std::size_t> pos;
      pos.reserve(n);
      for (std::size_t i = 0; i < n; ++i)
        if (c.validity.is_valid(i)) pos.push_back(i);
      const StrBuffer& s = c.values;
      if (ascending)
        std::stable_sort(pos.begin(), pos.end(), [&](std::size_t a, std::size_t b) { return s.get(a) < s.get(b); });
      else
        std::stable_sort(pos.begin(), pos.end(), [&](std::size_t a, std::size_t b) { return s.get(b) < s.get(a); });
      return k(std::move(pos), [&](std::size_t a, std::size_t b) { return s.get(a) == s.get(b); });
    } else if constexpr (std::is_same_v<T, BoolCol>) {
      // Two keys: a stable counting pass per value.
      const auto* v = c.values.data();
      RowVec<std::size_t> pos;
      pos.reserve(n);
      const std::uint8_t first = ascending ? 0 : 1;
      for (int pass = 0; pass < 2; ++pass) {
        const bool want = (pass == 0) == (first == 1);
        for (std::size_t i = 0; i < n; ++i)
          if (c.validity.is_valid(i) && (v[i] != 0) == want) pos.push_back(i);
      }
      return k(std::move(pos), [v](std::size_t a, std::size_t b) { return (v[a] != 0) == (v[b] != 0); });
    } else {
      using E = std::decay_t<decltype(c.values[0])>;
      const E* v = c.values.data();
      RowVec<std::size_t> pos;
      if constexpr (std::is_floating_point_v<E>)
        pos = sort_values(v, n, ascending, [v](std::size_t i) { return !std::isnan(v[i]); });
      else if constexpr (std::is_same_v<T, DatetimeCol>)
        pos = sort_values(v, n, ascending, [v](std::size_t i) { return v[i] != NaT; });
      else if (c.validity.is_absent())
        pos = sort_values(v, n, ascending, [](std::size_t) { return true; });
      else
        pos = sort_values(v, n, ascending, [&](std::size_t i) { return c.validity.is_valid(i); });
      return k(std::move(pos), [v](std::size_t a, std::size_t b) { return !(v[a] < v[b]) && !(v[b] < v[a]); });
    }
  });
}

// The n entries of (key, row) that sort first, in order, by a heap of the n
// best so far whose top is the one that sorts last. Rows arrive in
// increasing order, so a later row with the top's key sorts after it and
// is never taken: ties keep their row order, as in the stable sort.
template <class K, class KeyOf, class Valid>
RowVec<std::size_t> heap_select(std::size_t len, std::size_t n, bool ascending, KeyOf key_of, Valid valid) {
  using Entry = std::pair<K, std::size_t>;
  auto before = [ascending](const Entry& a, const Entry& b) {
    if (ascending ? a.first < b.first : b.first < a.first) return true;
    if (ascending ? b.first < a.first : a.first < b.first) return false;
    return a.second < b.second;  // equal keys (or -0.0 against 0.0)
  };
  std::vector<Entry> heap;
  heap.reserve(n);
  for (std::size_t i = 0; i < len; ++i) {
    if (!valid(i)) continue;
    const K k = key_of(i);
    if (heap.size() < n) {
      heap.emplace_back(k, i);
      std::push_heap(heap.begin(), heap.end(), before);
    } else if (ascending ? k < heap.front().first : heap.front().first < k) {
      std::pop_heap(heap.begin(), heap.end(), before);
      heap.back() = Entry(k, i);
      std::push_heap(heap.begin(), heap.end(), before);
    }
  }
  std::sort_heap(heap.begin(), heap.end(), before);
  RowVec<std::size_t> out(heap.size());
  for (std::size_t i = 0; i < heap.size(); ++i) out[i] = heap[i].second;
  return out;
}

}  // namespace

std::weak_ordering cmp_at(const Column& column, std::size_t i, std::size_t j) {
  return column.visit([&](const auto& c) -> std::weak_ordering {
    using T = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<T, StrCol>) {
      const int r = c.values.get(i).compare(c.values.get(j));
      return r < 0 ? std::weak_ordering::less : r > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
    } else if constexpr (std::is_same_v<T, BoolCol>) {
      return three_way<int>(c.values[i] != 0, c.values[j] != 0);
    } else {
      return three_way(c.values[i], c.values[j]);
    }
  });
}

RowVec<std::size_t> argsort(const Column& column, bool ascending) {
  const std::size_t n = column.len();
  return with_sorted_valid(column, ascending, [&](RowVec<std::size_t> pos, auto&&) {
    if (pos.size() < n) {
      // Missing rows last, in row order: walk the gaps between sorted valid rows.
      RowVec<std::uint8_t> taken(n, 0);
      for (auto p : pos) taken[p] = 1;
      for (std::size_t i = 0; i < n; ++i)
        if (!taken[i]) pos.push_back(i);
    }
    return pos;
  });
}

RowVec<std::size_t> top_rows(const Column& column, std::size_t n, bool ascending, bool then_missing) {
  const std::size_t len = column.len();
  if (n == 0) return {};
  // A heap pays off while it stays small against the column.
  const bool heap = n <= len / 8 && !std::holds_alternative<StrCol>(column.data());
  if (!heap) {
    RowVec<std::size_t> order = argsort(column, ascending);
    order.resize(std::min(n, then_missing ? len : column.count()));
    return order;
  }
  RowVec<std::size_t> out = column.visit([&](const auto& c) -> RowVec<std::size_t> {
    using T = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<T, StrCol>) {
      return {};  // not reached: texts take the full sort
    } else if constexpr (std::is_same_v<T, BoolCol>) {
      const auto* v = c.values.data();
      return heap_select<bool>(
          len, n, ascending, [v](std::size_t i) { return v[i] != 0; },
          [&](std::size_t i) { return c.validity.is_valid(i); });
    } else {
      using E = std::decay_t<decltype(c.values[0])>;
      const E* v = c.values.data();
      auto key_of = [v](std::size_t i) { return v[i]; };
      if constexpr (std::is_floating_point_v<E>)
        return heap_select<E>(len, n, ascending, key_of, [v](std::size_t i) { return !std::isnan(v[i]); });
      else if constexpr (std::is_same_v<T, DatetimeCol>)
        return heap_select<E>(len, n, ascending, key_of, [v](std::size_t i) { return v[i] != NaT; });
      else if (c.validity.is_absent())
        return heap_select<E>(len, n, ascending, key_of, [](std::size_t) { return true; });
      else
        return heap_select<E>(len, n, ascending, key_of, [&](std::size_t i) { return c.validity.is_valid(i); });
    }
  });
  for (std::size_t i = 0; then_missing && out.size() < n && i < len; ++i)
    if (!column.is_valid(i)) out.push_back(i);
  return out;
}

RowVec<double> rank(const Column& column, RankMethod method, bool ascending, bool pct) {
  const std::size_t n = column.len();
  return with_sorted_valid(column, ascending, [&](RowVec<std::size_t> pos, auto&& same) {
    return stats::rank_sorted(n, pos, same, method, pct);
  });
}

}  // namespace pelmo::core
