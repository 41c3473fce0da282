/*
 * Builds reproducible price frames, runs directive texts over them and turns the resulting columns
 * into values that gtest can compare. A test usually makes a frame with ohlcv, hands it with a
 * text to run, and reads the result through f64_of or bools. The helpers keep no state between
 * calls, so equal lengths give equal frames. The spans returned own nothing, so the column or
 * frame behind them must outlive their use.
 */
#pragma once
// Frames and evaluation helpers for the evaluation tests.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/column.h"
#include "core/dataframe.h"
#include "core/error.h"
#include "directive/exec.h"
#include "directive/parser.h"

namespace etest {

using pelmo::core::Column;
using pelmo::core::DataFrame;
using pelmo::core::RowVec;
using Vec = RowVec<double>;

inline Column fcol(std::vector<double> v) { return Column::f64(Vec(v.begin(), v.end())); }

// A deterministic OHLCV frame: a wandering close, open the previous close,
// high and low around both, volume varying.
inline DataFrame ohlcv(std::size_t n) {
  Vec o(n), h(n), l(n), c(n), v(n);
  double price = 100.0;
  // The seed is fixed so that frames repeat between runs, and nonzero because xorshift maps zero
  // to zero.
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    // The top 53 bits over 2^53 give a double in [0, 1).
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  };
  for (std::size_t i = 0; i < n; ++i) {
    o[i] = price;
    // A step stays within 2 percent either way: a draw of 0.75 multiplies by 1.01.
    price *= 1.0 + (next() - 0.5) * 0.04;
    c[i] = price;
    h[i] = std::max(o[i], c[i]) * (1.0 + next() * 0.01);
    l[i] = std::min(o[i], c[i]) * (1.0 - next() * 0.01);
    v[i] = 1000.0 + std::floor(next() * 9000.0);
  }
  std::vector<std::string> names{"open", "high", "low", "close", "volume"};
  std::vector<Column> cols{Column::f64(std::move(o)), Column::f64(std::move(h)), Column::f64(std::move(l)),
                           Column::f64(std::move(c)), Column::f64(std::move(v))};
  return DataFrame(std::move(names), std::move(cols));
}

inline Column run(const DataFrame& f, const std::string& text) {
  return pelmo::directive::exec::execute(f, *pelmo::directive::parser::parse(text));
}

inline std::span<const double> f64_of(const Column& c) {
  const auto* p = c.get_if<pelmo::core::F64Col>();
  // EXPECT rather than ASSERT, which cannot be used in a function returning a value; a wrong dtype
  // therefore fails the test and yields an empty span.
  EXPECT_NE(p, nullptr);
  return p ? p->values.view() : std::span<const double>();
}

inline std::span<const double> col(const DataFrame& f, const char* name) { return f64_of(f.column(name)); }

inline std::vector<int> bools(const Column& c) {
  const auto* p = c.get_if<pelmo::core::BoolCol>();
  EXPECT_NE(p, nullptr);
  std::vector<int> out;
  if (p)
    for (auto b : p->values.view()) out.push_back(b);
  return out;
}

// Bit-for-bit equality (NaN equals NaN, 0.0 differs from -0.0).
inline ::testing::AssertionResult same_bits(std::span<const double> a, std::span<const double> b) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "length " << a.size() << " vs " << b.size();
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i]) && !(std::isnan(a[i]) && std::isnan(b[i])))
      return ::testing::AssertionFailure() << "row " << i << ": " << a[i] << " vs " << b[i];
  return ::testing::AssertionSuccess();
}

// The error a call raises, as (kind, text); kind Syntax with "no error" when
// nothing is thrown.
template <class F>
std::pair<pelmo::ErrorKind, std::string> error_of(F&& f) {
  // Exceptions other than PelmoError pass through to the caller.
  try {
    f();
  } catch (const pelmo::PelmoError& e) {
    return {e.kind(), e.text()};
  }
  return {pelmo::ErrorKind::Syntax, "no error"};
}

}  // namespace etest
