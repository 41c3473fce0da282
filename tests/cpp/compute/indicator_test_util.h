#pragma once
// Helpers for indicator tests: bitwise comparison of float vectors (NaN equal
// to NaN only through identical bits) and deterministic price-like inputs.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "core/rowvec.h"

namespace pelmo::testutil {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Same bits, except that any NaN matches any NaN when `any_nan` is set.
inline ::testing::AssertionResult same_bits(std::span<const double> got, const pelmo::core::RowVec<double>& want,
                                            bool any_nan = false) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "size " << got.size() << " != " << want.size();
  for (std::size_t i = 0; i < got.size(); ++i) {
    const bool eq = bits(got[i]) == bits(want[i]) || (any_nan && std::isnan(got[i]) && std::isnan(want[i]));
    if (!eq) {
      std::ostringstream os;
      os.precision(17);
      os << "row " << i << ": got " << got[i] << " (0x" << std::hex << bits(got[i]) << std::dec << ") want "
         << want[i] << " (0x" << std::hex << bits(want[i]) << ")";
      return ::testing::AssertionFailure() << os.str();
    }
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult same_bits(double got, double want) {
  if (bits(got) == bits(want)) return ::testing::AssertionSuccess();
  std::ostringstream os;
  os.precision(17);
  os << "got " << got << " (0x" << std::hex << bits(got) << std::dec << ") want " << want << " (0x" << std::hex
     << bits(want) << ")";
  return ::testing::AssertionFailure() << os.str();
}

// The tail of a vector from row k on.
inline pelmo::core::RowVec<double> tail(const pelmo::core::RowVec<double>& v, std::size_t k) {
  return pelmo::core::RowVec<double>(v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
}

// A random walk around 100 with non-integer steps, so sums round.
inline pelmo::core::RowVec<double> walk(std::size_t n, std::uint64_t seed = 7) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> step(0.0, 1.3);
  pelmo::core::RowVec<double> v(n);
  double x = 100.0;
  for (auto& e : v) {
    x += step(rng);
    e = x;
  }
  return v;
}

// High and low around a walk of closes.
struct HighLow {
  pelmo::core::RowVec<double> high, low;
};
inline HighLow high_low(std::size_t n, std::uint64_t seed = 11) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> spread(0.05, 2.0);
  const pelmo::core::RowVec<double> c = walk(n, seed + 1);
  HighLow r{pelmo::core::RowVec<double>(n), pelmo::core::RowVec<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    r.high[i] = c[i] + spread(rng);
    r.low[i] = c[i] - spread(rng);
  }
  return r;
}

// Input variants for resume checks: plain, with leading NaNs, with a NaN
// placed after the warm-up.
inline pelmo::core::RowVec<double> with_leading_nans(pelmo::core::RowVec<double> v, std::size_t k) {
  for (std::size_t i = 0; i < k && i < v.size(); ++i) v[i] = kNaN;
  return v;
}
inline pelmo::core::RowVec<double> with_nan_at(pelmo::core::RowVec<double> v, std::size_t row) {
  if (row < v.size()) v[row] = kNaN;
  return v;
}

// A NaN with the sign bit set (what x86 arithmetic produces) at `row` and the
// missing marker right after it: a recursion then meets two different NaNs in
// one fused step, and the one that propagates must not depend on how the step
// was compiled.
inline pelmo::core::RowVec<double> with_two_nans(pelmo::core::RowVec<double> v, std::size_t row) {
  if (row < v.size()) v[row] = std::bit_cast<double>(std::uint64_t{0xfff8000000000000});
  if (row + 1 < v.size()) v[row + 1] = kNaN;
  return v;
}

// Rows at which to cut an input for the resume checks: right after the first
// value, a little later, the middle, the last row and the end.
inline std::vector<std::size_t> cut_points(std::size_t first_value_row, std::size_t n) {
  std::set<std::size_t> ks;
  for (std::size_t k : {first_value_row + 1, first_value_row + 2, (first_value_row + n) / 2, n - 1, n})
    if (k > first_value_row && k <= n) ks.insert(k);
  return {ks.begin(), ks.end()};
}

// Batch against final state after k rows plus resume over rows k..n-1, bit
// for bit, for every k in ks. final_at(k) gives the final state over rows
// 0..k-1; resume(k, state) gives an optional ResumeResult-like value.
template <class FinalAt, class Resume>
void expect_resume_matches_batch(const pelmo::core::RowVec<double>& batch, const std::vector<std::size_t>& ks,
                                 FinalAt final_at, Resume resume) {
  const auto full = final_at(batch.size());
  ASSERT_TRUE(full.has_value()) << "no final state over all rows";
  for (std::size_t k : ks) {
    SCOPED_TRACE("cut at row " + std::to_string(k));
    const auto st = final_at(k);
    ASSERT_TRUE(st.has_value());
    const auto r = resume(k, *st);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(same_bits(r->values, tail(batch, k)));
    EXPECT_TRUE(same_bits(r->state, *full));
  }
}

// The one-bar form at row k from the state after row k-1 equals the batch at row k.
template <class FinalAt, class One>
void expect_one_bar_matches_batch(const pelmo::core::RowVec<double>& batch, const std::vector<std::size_t>& ks,
                                  FinalAt final_at, One one) {
  for (std::size_t k : ks) {
    if (k >= batch.size()) continue;
    SCOPED_TRACE("one bar at row " + std::to_string(k));
    const auto st = final_at(k);
    ASSERT_TRUE(st.has_value());
    const auto v = one(k, *st);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(same_bits(*v, batch[k]));
  }
}

// The in-place step, run row by row from the state after row k - 1 of each
// cut, gives the batch at every later row and ends at the final state.
// step(i, state) steps `state` over row i.
template <class FinalAt, class Step>
void expect_steps_match_batch(const pelmo::core::RowVec<double>& batch, const std::vector<std::size_t>& ks,
                              FinalAt final_at, Step step) {
  const auto full = final_at(batch.size());
  ASSERT_TRUE(full.has_value()) << "no final state over all rows";
  for (std::size_t k : ks) {
    if (k >= batch.size()) continue;
    SCOPED_TRACE("steps from row " + std::to_string(k));
    auto st = final_at(k);
    ASSERT_TRUE(st.has_value());
    for (std::size_t i = k; i < batch.size(); ++i) {
      const auto v = step(i, std::span<double>(*st));
      ASSERT_TRUE(v.has_value()) << "row " << i;
      EXPECT_TRUE(same_bits(*v, batch[i])) << "row " << i;
    }
    EXPECT_TRUE(same_bits(*st, *full));
  }
}

// The first row holding a value (n when none does).
inline std::size_t first_value(const pelmo::core::RowVec<double>& v) {
  std::size_t i = 0;
  while (i < v.size() && std::isnan(v[i])) ++i;
  return i;
}

// Inputs for the resume checks: plain, three leading NaNs, and a NaN at `late_row`.
inline std::vector<pelmo::core::RowVec<double>> resume_inputs(const pelmo::core::RowVec<double>& base, std::size_t late_row) {
  return {base, with_leading_nans(base, 3), with_nan_at(base, late_row)};
}

}  // namespace pelmo::testutil
