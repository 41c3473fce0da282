#include "core/column/distinct.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string_view>
#include <type_traits>
#include <unordered_set>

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

double quantile(const Column& column, double q) {
  if (!(q >= 0.0 && q <= 1.0)) throw PelmoError::value("quantile: q must be in [0, 1]");
  RowVec<double> all = column.to_f64_vec();
  RowVec<double> v;
  v.reserve(all.size());
  for (double x : all)
    if (!std::isnan(x)) v.push_back(x);
  if (v.empty()) return std::nan("");
  std::stable_sort(v.begin(), v.end());
  const double pos = static_cast<double>(v.size() - 1) * q;
  const double lo = std::floor(pos);
  const double hi = std::ceil(pos);
  const double a = v[static_cast<std::size_t>(lo)];
  const double b = v[static_cast<std::size_t>(hi)];
  // Equal neighbours (a whole pos among them) are the answer itself:
  // inf - inf would otherwise turn it into NaN.
  if (a == b) return a;
  return a + (pos - lo) * (b - a);
}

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
