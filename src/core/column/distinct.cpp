#include "core/column/distinct.h"

#include <algorithm>
#include <cmath>

#include "core/error.h"

namespace pelmo::core {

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
