/*
 * Turns a window specification and a column into a result column by running a window kernel over
 * the values. Most statistics take one path: the column is viewed as floats with NaN for missing
 * rows, padded at the end when the window is centred, passed to a kernel, and the results are
 * shifted back by the padding. The pairwise statistics first check the two columns against each
 * other and pad both alike. Two operations work from a byte mask of present rows instead of
 * floats: count keeps its own running total, and edge looks up row positions and gathers them from
 * the source.
 */
#include "compute/winspec.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <type_traits>

#include "core/column/ops.h"
#include "core/error.h"
#include "core/numeric.h"
#include "core/text.h"
#include "core/validity.h"

namespace pelmo::compute {

using core::Column;
using core::RowVec;

void require_window_numeric(const Column& column) {
  const core::DType d = column.dtype();
  if (d == core::DType::Str || d == core::DType::Datetime)
    throw PelmoError::type("a numeric operation is not supported on a " + core::dtype_str(d) + " column");
}

// For a float64 column the view borrows the column's buffer, so the column must outlive this
// object. Otherwise the view points into own_, which is why own_ is filled before view_ is set and
// why copying is deleted.
FloatView::FloatView(const Column& column) {
  if (const auto* f = column.get_if<core::F64Col>()) {
    view_ = f->values.view();
  } else {
    own_ = column.to_f64_vec();
    view_ = own_;
  }
}

namespace {
// The checks of every pairwise statistic, before either column is read.
const Column& checked_pair(const Column& source, const Column& other) {
  if (other.len() != source.len())
    throw PelmoError::value("cannot align series of different lengths (" + std::to_string(source.len()) + " vs " +
                            std::to_string(other.len()) + ")");
  require_window_numeric(other);
  return source;
}
}  // namespace

// The checks run inside the initializer of x, the first member declared, so a mismatched pair
// throws before either column is converted.
FloatPair::FloatPair(const Column& source, const Column& other) : x(checked_pair(source, other)), y(other) {}

Column i64_from_f64(std::span<const double> values) {
  const std::size_t n = values.size();
  RowVec<std::int64_t> out(n);
  bool any_missing = false;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = values[i];
    if (std::isnan(v)) {
      out[i] = 0;
      // The zero is only a filler; the validity built below marks the slot missing by the same NaN
      // test.
      any_missing = true;
    } else if (v >= 9223372036854775808.0) {
      out[i] = INT64_MAX;
    } else if (v <= -9223372036854775808.0) {
      out[i] = INT64_MIN;
    } else {
      out[i] = static_cast<std::int64_t>(v);
    }
  }
  // The predicate below still reads values, not out, so moving out into the column is independent
  // of it.
  if (!any_missing) return Column::i64(std::move(out));
  auto validity = core::Validity::from_fn(n, [&](std::size_t i) { return !std::isnan(values[i]); });
  return Column::i64_with(std::move(out), std::move(validity));
}

// Needs window >= 1, or the unsigned subtraction wraps. For an even window the extra row lies
// behind: window 4 gives 1 row of padding, so row i spans i - 2 .. i + 1.
std::uint64_t WinSpec::pad_for(std::size_t n) const noexcept {
  if (!center) return 0;
  return std::min<std::uint64_t>((window - 1) / 2, n);
}

std::uint64_t WinSpec::kernel_window(std::size_t n) const noexcept {
  if (!center) return window;
  // The padding left out would only have held rows past the column's end.
  return window - ((window - 1) / 2 - pad_for(n));
}

namespace {

// The column's floats followed by `pad` NaN.
RowVec<double> padded_floats(const Column& source, std::uint64_t pad) {
  const FloatView v(source);
  RowVec<double> out;
  // Reserving the full length first lets the resize append the NaN without a second allocation.
  out.reserve(v.values().size() + pad);
  out.assign(v.values().begin(), v.values().end());
  out.resize(v.values().size() + pad, core::kNaN64);
  return out;
}

// A padded kernel's results, read from position pad on.
Column cut_front(RowVec<double> r, std::uint64_t pad) {
  if (pad != 0) r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(pad));
  return Column::f64(std::move(r));
}

// One-input kernel under the centring rule; kernel(values, window) -> RowVec.
template <class K>
RowVec<double> run_one(const WinSpec& s, const Column& source, K&& kernel) {
  const std::size_t n = source.len();
  const std::uint64_t pad = s.pad_for(n);
  const std::uint64_t w = s.kernel_window(n);
  if (pad == 0) {
    const FloatView v(source);
    return kernel(v.values(), w);
  }
  const RowVec<double> padded = padded_floats(source, pad);
  RowVec<double> r = kernel(std::span<const double>(padded), w);
  // The kernel's window ends at its own row, so row i's centred result sits at i + pad. With
  // window 5, row 0 is read from position 2, whose window covers rows 0 .. 2. Dropping the first
  // pad results leaves one per source row.
  r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(pad));
  return r;
}

template <class K>
Column f64_one(const WinSpec& s, const Column& source, K&& kernel) {
  return Column::f64(run_one(s, source, std::forward<K>(kernel)));
}

// Two-input kernel under the centring rule, both inputs padded alike.
template <class K>
Column f64_two(const WinSpec& s, const Column& source, const Column& other, K&& kernel) {
  const FloatPair p(source, other);
  const std::size_t n = source.len();
  const std::uint64_t pad = s.pad_for(n);
  const std::uint64_t w = s.kernel_window(n);
  if (pad == 0) return Column::f64(kernel(p.x.values(), p.y.values(), w));
  auto pad_span = [&](std::span<const double> v) {
    RowVec<double> out;
    out.reserve(v.size() + pad);
    out.assign(v.begin(), v.end());
    out.resize(v.size() + pad, core::kNaN64);
    return out;
  };
  const RowVec<double> x = pad_span(p.x.values());
  const RowVec<double> y = pad_span(p.y.values());
  return cut_front(kernel(std::span<const double>(x), std::span<const double>(y), w), pad);
}

// One byte per row, 1 where the source has a value, followed by `pad` zeros.
RowVec<std::uint8_t> presence(const Column& source, std::uint64_t pad) {
  const std::size_t n = source.len();
  RowVec<std::uint8_t> out(n + pad);
  source.visit([&](const auto& c) {
    using T = std::decay_t<decltype(c)>;
    // Float columns mark a missing row by NaN and datetime columns by NaT; the other column types
    // carry a validity.
    if constexpr (std::is_same_v<T, core::F64Col> || std::is_same_v<T, core::F32Col>) {
      const auto v = c.values.view();
      for (std::size_t i = 0; i < n; ++i) out[i] = std::isnan(v[i]) ? 0 : 1;
    } else if constexpr (std::is_same_v<T, core::DatetimeCol>) {
      const auto v = c.values.view();
      for (std::size_t i = 0; i < n; ++i) out[i] = v[i] == core::NaT ? 0 : 1;
    } else {
      for (std::size_t i = 0; i < n; ++i) out[i] = c.validity.is_valid(i) ? 1 : 0;
    }
  });
  // Padding counts as missing, so it can never be picked as a present row or add to the number of
  // present values.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), std::uint8_t{0});
  return out;
}

}  // namespace

Column WinSpec::sum(const Column& source) const {
  return f64_one(*this, source, [&](auto v, auto w) { return window::sum(v, w, min_periods); });
}
Column WinSpec::mean(const Column& source) const {
  return f64_one(*this, source, [&](auto v, auto w) { return window::mean(v, w, min_periods); });
}
Column WinSpec::median(const Column& source) const {
  return f64_one(*this, source, [&](auto v, auto w) { return window::median(v, w, min_periods); });
}
Column WinSpec::max(const Column& source) const {
  return f64_one(*this, source, [&](auto v, auto w) { return window::extremum(v, w, min_periods, false); });
}
Column WinSpec::min(const Column& source) const {
  return f64_one(*this, source, [&](auto v, auto w) { return window::extremum(v, w, min_periods, true); });
}
Column WinSpec::var(const Column& source, std::uint64_t ddof) const {
  return f64_one(*this, source, [&](auto v, auto w) { return window::var(v, w, min_periods, ddof); });
}
Column WinSpec::std(const Column& source, std::uint64_t ddof) const {
  return f64_one(*this, source, [&](auto v, auto w) { return window::std(v, w, min_periods, ddof); });
}
Column WinSpec::sem(const Column& source, std::uint64_t ddof) const {
  return f64_one(*this, source, [&](auto v, auto w) { return window::sem(v, w, min_periods, ddof); });
}
Column WinSpec::skew(const Column& source) const {
  return f64_one(*this, source, [&](auto v, auto w) { return window::skew(v, w, min_periods); });
}
Column WinSpec::kurt(const Column& source) const {
  return f64_one(*this, source, [&](auto v, auto w) { return window::kurt(v, w, min_periods); });
}

Column WinSpec::rank(const Column& source, std::string_view method, bool ascending, bool pct) const {
  if (method != "average" && method != "min" && method != "max")
    throw PelmoError::value("rank method must be 'average', 'min' or 'max', got " + core::debug_quote(method));
  return f64_one(*this, source,
                 [&](auto v, auto w) { return window::rank(v, w, min_periods, method, ascending, pct); });
}

Column WinSpec::quantile(const Column& source, double q, std::string_view interpolation) const {
  if (interpolation != "linear" && interpolation != "lower" && interpolation != "higher" &&
      interpolation != "nearest" && interpolation != "midpoint")
    throw PelmoError::value("interpolation must be one of linear/lower/higher/nearest/midpoint, got " +
                            core::debug_quote(interpolation));
  // Written as a negated range test so that a NaN q, which fails both comparisons, is refused as
  // well.
  if (!(q >= 0.0 && q <= 1.0)) throw PelmoError::value("quantile q must be in [0, 1]");
  return f64_one(*this, source,
                 [&](auto v, auto w) { return window::quantile(v, w, min_periods, interpolation, q); });
}

Column WinSpec::nunique(const Column& source) const {
  // Takes the raw float results rather than a column, because NaN must still be visible for the
  // conversion to turn it into a missing integer.
  const RowVec<double> r =
      run_one(*this, source, [&](auto v, auto w) { return window::nunique(v, w, min_periods); });
  return i64_from_f64(r);
}

Column WinSpec::count(const Column& source) const {
  const std::size_t n = source.len();
  const RowVec<std::uint8_t> present = presence(source, 0);
  // Forward and backward reach of a row's window; the expanding window
  // reaches back to row 0 from every row.
  const std::uint64_t f = center ? (window - 1) / 2 : 0;
  const std::uint64_t b = window - f - 1;
  // Compares before subtracting, as i - b would wrap for rows near the start.
  auto lo_of = [&](std::size_t i) -> std::size_t { return i > b ? static_cast<std::size_t>(i - b) : 0; };
  auto hi_of = [&](std::size_t i) -> std::size_t {
    // Tests the room left instead of forming i + f, which could overflow for a very long window.
    // With n = 10, f = 3 and i = 8, 3 >= 1 clips the end to row 9.
    return f >= n - 1 - i ? n - 1 : static_cast<std::size_t>(i + f);
  };
  RowVec<std::int64_t> out(n);
  bool any_missing = false;
  std::size_t lo = 0, next = 0;  // window rows [lo, next) counted so far
  std::int64_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t hi = hi_of(i), new_lo = lo_of(i);
    // Both ends only move forward as i grows, so each row is added at most once and removed at
    // most once, and the whole pass is linear in n. The new start never exceeds i, and i never
    // exceeds hi, so a row is added before it can be removed.
    for (; next <= hi; ++next) count += present[next];
    for (; lo < new_lo; ++lo) count -= present[lo];
    const std::uint64_t spanned = hi - new_lo + 1;
    // The test is on rows spanned, not values present: a window of enough rows that are all
    // missing gives a valid 0.
    if (spanned < min_periods) {
      out[i] = 0;
      any_missing = true;
    } else {
      out[i] = count;
    }
  }
  if (!any_missing) return Column::i64(std::move(out));
  // Repeats the loop's span test through the same two functions, so the rows marked missing are
  // exactly those given the filler 0.
  auto validity = core::Validity::from_fn(n, [&](std::size_t i) { return hi_of(i) - lo_of(i) + 1 >= min_periods; });
  return Column::i64_with(std::move(out), std::move(validity));
}

Column WinSpec::cov(const Column& source, const Column& other, std::uint64_t ddof) const {
  return f64_two(*this, source, other, [&](auto x, auto y, auto w) { return window::cov(x, y, w, min_periods, ddof); });
}

Column WinSpec::corr(const Column& source, const Column& other) const {
  return f64_two(*this, source, other, [&](auto x, auto y, auto w) { return window::corr(x, y, w, min_periods); });
}

Column WinSpec::edge(const Column& source, bool last) const {
  const std::size_t n = source.len();
  const std::uint64_t pad = pad_for(n);
  const RowVec<std::uint8_t> mask = presence(source, pad);
  const RowVec<window::EdgePosition> found =
      window::edge_positions(std::span<const std::uint8_t>(mask), kernel_window(n), min_periods, last);
  RowVec<std::optional<std::size_t>> positions(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The same shift as cutting the front of a padded result, done by index. Positions count from
    // row 0 of the mask, which starts with the source's rows, so e.second needs no shift of its
    // own.
    const auto& e = found[i + pad];
    positions[i] = e.first ? std::optional<std::size_t>(static_cast<std::size_t>(e.second)) : std::nullopt;
  }
  // Gathering rows from the source, rather than passing values through floats, keeps its dtype; an
  // empty position becomes a missing row.
  return core::take_optional(source, positions);
}

}  // namespace pelmo::compute
