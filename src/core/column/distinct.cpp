/*
 * Counts distinct values and tests ordering within one column, and passes quantiles on to reduce.
 * The counting and ordering code picks the storage type once through visit and then loops over the
 * stored values. Distinct counting skips missing cells by the mark their storage uses: NaN, NaT or
 * a cleared validity bit. The sets of seen values last for one call.
 */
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

std::uint64_t float_key(double v) noexcept { return std::bit_cast<std::uint64_t>(v); }

}  // namespace

std::size_t distinct_count(const Column& column, bool zeros_equal) {
  const std::size_t n = column.len();
  return column.visit([&](const auto& c) -> std::size_t {
    using T = std::decay_t<decltype(c)>;
    std::size_t count = 0;
    if constexpr (std::is_same_v<T, StrCol>) {
      // The set holds views into the column's own text, so nothing is copied.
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
          // -0.0 == 0.0 is true, so with zeros_equal both are keyed by the bits of 0.0.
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
  // This must come first, because NaN would slip through the comparisons below and NaT would be
  // compared as a number.
  if (column.null_count() != 0) return false;
  auto ordered = [&](const auto* v) {
    // Only a step in the wrong direction fails, so 1, 1, 2 is increasing, and a column of zero or
    // one row passes.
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
