#include "core/column/distinct.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string_view>
#include <type_traits>
#include <unordered_set>

#include "core/column/reduce.h"
#include "core/error.h"
#include "core/fxhash.h"
#include "core/keyset.h"

namespace pelmo::core {

namespace {

// Walks the rows forward or backward, marking each row whose key was seen.
template <class Seen>
RowVec<std::uint8_t> mark(std::size_t n, bool from_last, Seen&& seen_before) {
  RowVec<std::uint8_t> out(n);
  if (from_last) {
    for (std::size_t i = n; i-- > 0;) out[i] = seen_before(i) ? 1 : 0;
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = seen_before(i) ? 1 : 0;
  }
  return out;
}

std::uint64_t float_key(double v) noexcept { return std::bit_cast<std::uint64_t>(v); }

}  // namespace

RowVec<std::uint8_t> duplicated(const Column& column, bool from_last) {
  const std::size_t n = column.len();
  bool missing_seen = false;
  auto missing_again = [&] {
    const bool again = missing_seen;
    missing_seen = true;
    return again;
  };
  return column.visit([&](const auto& c) -> RowVec<std::uint8_t> {
    using T = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<T, StrCol>) {
      std::unordered_set<std::string_view, FxStrHash, StrEq> seen;
      return mark(n, from_last, [&](std::size_t i) {
        if (!c.validity.is_valid(i)) return missing_again();
        return !seen.insert(c.values.get(i)).second;
      });
    } else {
      KeySet seen(n);
      const auto* v = c.values.data();
      if constexpr (std::is_same_v<T, F64Col> || std::is_same_v<T, F32Col>) {
        return mark(n, from_last, [&](std::size_t i) {
          const double x = static_cast<double>(v[i]);
          if (std::isnan(x)) return missing_again();
          return !seen.insert(float_key(x));
        });
      } else if constexpr (std::is_same_v<T, DatetimeCol>) {
        return mark(n, from_last, [&](std::size_t i) {
          if (v[i] == NaT) return missing_again();
          return !seen.insert(static_cast<std::uint64_t>(v[i]));
        });
      } else {
        return mark(n, from_last, [&](std::size_t i) {
          if (!c.validity.is_valid(i)) return missing_again();
          return !seen.insert(static_cast<std::uint64_t>(static_cast<std::int64_t>(v[i])));
        });
      }
    }
  });
}

std::size_t distinct_count(const Column& column, bool zeros_equal) {
  const std::size_t n = column.len();
  return column.visit([&](const auto& c) -> std::size_t {
    using T = std::decay_t<decltype(c)>;
    std::size_t count = 0;
    if constexpr (std::is_same_v<T, StrCol>) {
      std::unordered_set<std::string_view, FxStrHash, StrEq> seen;
      for (std::size_t i = 0; i < n; ++i)
        if (c.validity.is_valid(i)) seen.insert(c.values.get(i));
      count = seen.size();
    } else {
      KeySet seen(n);
      const auto* v = c.values.data();
      if constexpr (std::is_same_v<T, F64Col> || std::is_same_v<T, F32Col>) {
        for (std::size_t i = 0; i < n; ++i) {
          const double x = static_cast<double>(v[i]);
          if (std::isnan(x)) continue;
          count += seen.insert(float_key(zeros_equal && x == 0.0 ? 0.0 : x)) ? 1 : 0;
        }
      } else if constexpr (std::is_same_v<T, DatetimeCol>) {
        for (std::size_t i = 0; i < n; ++i)
          if (v[i] != NaT) count += seen.insert(static_cast<std::uint64_t>(v[i])) ? 1 : 0;
      } else {
        for (std::size_t i = 0; i < n; ++i)
          if (c.validity.is_valid(i))
            count += seen.insert(static_cast<std::uint64_t>(static_cast<std::int64_t>(v[i]))) ? 1 : 0;
      }
    }
    return count;
  });
}

double quantile(const Column& column, double q) { return reduce::quantile(column, q); }

bool is_monotonic(const Column& column, bool increasing) {
  const std::size_t n = column.len();
  if (column.null_count() != 0) return false;
  auto ordered = [&](const auto* v) {
    for (std::size_t i = 1; i < n; ++i)
      if (increasing ? v[i] < v[i - 1] : v[i] > v[i - 1]) return false;
    return true;
  };
  return column.visit([&](const auto& c) -> bool {
    using T = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<T, StrCol>) {
      return n < 2;  // texts have no numeric order
    } else {
      return ordered(c.values.data());
    }
  });
}

}  // namespace pelmo::core
