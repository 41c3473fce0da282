#pragma once
// Frames and helpers for the continuation tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "core/column.h"
#include "core/dataframe.h"
#include "core/rowvec.h"
#include "directive/exec.h"
#include "directive/exec_resume/forms.h"
#include "directive/parser.h"

namespace rtest {

using pelmo::core::Column;
using pelmo::core::DataFrame;
using Vec = pelmo::core::RowVec<double>;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Where the frame's missing values are.
enum class Gaps { None, Leading, AfterSeed };

inline const char* gaps_name(Gaps g) {
  return g == Gaps::None ? "no gaps" : g == Gaps::Leading ? "leading NaNs" : "NaN after the seed";
}

struct Ohlcv {
  Vec o, h, l, c, v;
};

// A random walk of bars: open the previous close, high and low around both,
// volume varying (equal volumes and unchanged closes now and then, so the
// volume indices and OBV meet their ties).
inline Ohlcv bars(std::size_t n, std::uint64_t seed, Gaps gaps) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Ohlcv b{Vec(n), Vec(n), Vec(n), Vec(n), Vec(n)};
  double price = 100.0;
  for (std::size_t i = 0; i < n; ++i) {
    b.o[i] = price;
    if (u(rng) > 0.1) price *= 1.0 + (u(rng) - 0.5) * 0.04;
    b.c[i] = price;
    b.h[i] = std::max(b.o[i], b.c[i]) * (1.0 + u(rng) * 0.01);
    b.l[i] = std::min(b.o[i], b.c[i]) * (1.0 - u(rng) * 0.01);
    b.v[i] = i > 0 && u(rng) < 0.1 ? b.v[i - 1] : 1000.0 + std::floor(u(rng) * 9000.0);
  }
  auto blank = [&](std::size_t i) {
    if (i < n) b.o[i] = b.h[i] = b.l[i] = b.c[i] = b.v[i] = kNaN;
  };
  if (gaps == Gaps::Leading)
    for (std::size_t i = 0; i < 4; ++i) blank(i);
  if (gaps == Gaps::AfterSeed) blank(n * 2 / 3);
  return b;
}

inline DataFrame frame_of(const Ohlcv& b) {
  std::vector<std::string> names{"open", "high", "low", "close", "volume"};
  std::vector<Column> cols{Column::f64(b.o), Column::f64(b.h), Column::f64(b.l), Column::f64(b.c), Column::f64(b.v)};
  return DataFrame(std::move(names), std::move(cols));
}

inline std::span<const double> f64_of(const Column& c) {
  const auto* p = c.get_if<pelmo::core::F64Col>();
  EXPECT_NE(p, nullptr);
  return p ? p->values.view() : std::span<const double>();
}

inline Vec batch(const DataFrame& f, const pelmo::directive::Node& node) {
  const Column c = pelmo::directive::exec::execute(f, node);
  const auto s = f64_of(c);
  return Vec(s.begin(), s.end());
}

inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Equal bits, any NaN equal to any NaN; with a tolerance, finite values may
// differ by tol relative to max(|want|, 1).
inline ::testing::AssertionResult same(std::span<const double> got, std::span<const double> want, double tol = 0) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "length " << got.size() << " != " << want.size();
  for (std::size_t i = 0; i < got.size(); ++i) {
    const double g = got[i], w = want[i];
    if (bits(g) == bits(w) || (std::isnan(g) && std::isnan(w))) continue;
    if (tol > 0 && std::isfinite(g) && std::isfinite(w) && std::fabs(g - w) <= tol * std::max(std::fabs(w), 1.0))
      continue;
    std::ostringstream os;
    os.precision(17);
    os << "at " << i << ": got " << g << " want " << w;
    return ::testing::AssertionFailure() << os.str();
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult same(double got, double want, double tol = 0) {
  return same(std::span<const double>(&got, 1), std::span<const double>(&want, 1), tol);
}

// A command's state form over the frame: its batch, its state after the
// last row, and the continuation from its state after the first `split`
// rows, which gives the rest of the batch and the same state.
inline void expect_form_continues(const DataFrame& f, const std::string& text, std::size_t split) {
  SCOPED_TRACE(text);
  const auto tree = pelmo::directive::parser::parse(text);
  const auto v = pelmo::directive::as_command(*tree);
  ASSERT_TRUE(v.has_value());
  const auto fm = pelmo::directive::exec_resume::form_of(*v);
  ASSERT_TRUE(fm.has_value());
  const Vec want = batch(f, *tree);
  const auto whole = fm->with_state(f, *v);
  EXPECT_TRUE(same(whole.values, want));
  ASSERT_TRUE(whole.state.has_value());
  const auto head = fm->with_state(f.slice_data(0, split), *v);
  ASSERT_TRUE(head.state.has_value());
  const auto rest = fm->resume(f, *v, *head.state, split, 0);
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(same(rest->values, Vec(want.begin() + static_cast<std::ptrdiff_t>(split), want.end())));
  EXPECT_TRUE(same(rest->state, *whole.state));
}

}  // namespace rtest
