#pragma once
// Small helpers shared by the indicator sources (not a public interface).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/rowvec.h"

#include "compute/kernels.h"

namespace pelmo::compute::indicators::detail {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline core::RowVec<double> nan_vec(std::size_t n) { return core::RowVec<double>(n, kNaN); }

// A result whose rows from `from` on the caller writes itself: only the rows
// before it are set to NaN (`from` is at most n).
inline core::RowVec<double> nan_head_vec(std::size_t n, std::size_t from) {
  core::RowVec<double> v(n);
  std::fill(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(from), kNaN);
  return v;
}

// The first present row (n when none is present).
inline std::size_t first_present(std::span<const double> x) {
  std::size_t f = 0;
  while (f < x.size() && std::isnan(x[f])) ++f;
  return f;
}

// The first missing row at or after `from` (the length when none): runs of
// rows are counted several lanes wide, then the run holding one is searched.
inline std::size_t first_missing(std::span<const double> x, std::size_t from) {
  constexpr std::size_t kRun = 1024;
  std::size_t k = from;
  while (k < x.size()) {
    const std::size_t m = std::min(kRun, x.size() - k);
    if (blocks::count_missing(x.data() + k, m) != 0) break;
    k += m;
  }
  while (k < x.size() && !std::isnan(x[k])) ++k;
  return k;
}

// A windowed series whose blocks start at the first present row and which a
// missing value after it ends: rows(first, o) forms the rows from `first`
// (the first full window) on into o[0 ..) and returns the first missing row
// among them (the length when none). NaN before `first` and from that row on.
template <class Rows>
core::RowVec<double> ended_by_missing(std::span<const double> x, std::size_t p, Rows&& rows) {
  const std::size_t n = x.size();
  if (p == 0 || p > n) return nan_vec(n);
  const std::size_t f = first_present(x);
  if (n - f < p) return nan_vec(n);
  const std::size_t first = f + p - 1;
  core::RowVec<double> out(n);
  std::fill_n(out.data(), first, kNaN);
  std::size_t end = first_missing(x.first(first), f);
  if (end == first) end = rows(first, out.data() + first);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(end), out.end(), kNaN);
  return out;
}

// An input the caller should have passed at length n: a shorter one is read
// as missing past its end instead of out of bounds (copied into buf).
inline std::span<const double> fit(std::span<const double> x, std::size_t n, core::RowVec<double>& buf) {
  if (x.size() >= n) return x.first(n);
  buf.assign(x.begin(), x.end());
  buf.resize(n, kNaN);
  return buf;
}

// Rate of change in percent, (x[i] / x[i - p] - 1) * 100, with no test for a
// zero base; NaN before row p.
inline void rate_percent_into(core::RowVec<double>& out, std::span<const double> x, std::size_t p) {
  const std::size_t n = x.size();
  out.resize(n);
  const std::size_t w = std::min(p, n);
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(w), kNaN);
  for (std::size_t i = w; i < n; ++i) out[i] = (x[i] / x[i - p] - 1.0) * 100.0;
}
inline core::RowVec<double> rate_percent(std::span<const double> x, std::size_t p) {
  core::RowVec<double> out;
  rate_percent_into(out, x, p);
  return out;
}

// The largest and the smallest present value of a window, as the rolling
// maximum and minimum give them; NaN when none is present.
inline double present_max(std::span<const double> x) {
  double m = kNaN;
  for (const double v : x) m = v > m || std::isnan(m) ? v : m;
  return m;
}
inline double present_min(std::span<const double> x) {
  double m = kNaN;
  for (const double v : x) m = v < m || std::isnan(m) ? v : m;
  return m;
}

}  // namespace pelmo::compute::indicators::detail
