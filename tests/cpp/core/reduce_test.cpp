// Whole-column reductions against plain loops in row order and the moments
// against the pairwise tree they are defined by (bit for bit), the selection
// of order statistics against a stable sort, and the fused correlation matrix
// against the pairwise statistics.
#include "core/column/reduce.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "core/column/distinct.h"
#include "core/column/selection.h"
#include "core/stats.h"
#include "test_util.h"

using namespace testutil;

namespace {

using V = RowVec<double>;

// Exposes the sign of zero, which == hides: 0.0 and -0.0 compare equal but their patterns differ
// in the top bit.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// A finite or infinite result must match to the last bit, sign of zero included. A NaN reference
// accepts a NaN of whatever sign and payload.
void expect_same(double got, double want, const std::string& what) {
  // NaN needs its own branch, because two NaNs may carry different bits and still both mean
  // missing.
  if (std::isnan(want))
    EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
  else
    EXPECT_EQ(bits(got), bits(want)) << what << ": " << got << " want " << want;
}

// Random float64 values: every `gap`-th missing, a share of repeats, signed
// zeros and infinities when asked.
V random_values(std::size_t n, unsigned seed, std::size_t gap, bool specials) {
  // Fixed seeds make runs repeatable. The gap plays no part in the draws, so the same seed and
  // length give the same values in the rows that two gaps both keep.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 100.0);
  V v(n);
  for (std::size_t i = 0; i < n; ++i) {
    double x = normal(rng);
    // Dividing by ten before rounding packs the values onto few integers, so 37.2 becomes 4. A
    // small negative such as -3.0 becomes -0.0, so signed zeros can turn up even without specials.
    if (rng() % 4 == 0) x = std::round(x / 10.0);  // repeats
    if (specials) {
      // One draw decides between the three specials, so at most one of them applies to a row, to
      // about 3 rows in 16 together.
      const auto r = rng() % 16;
      if (r == 0) x = 0.0;
      if (r == 1) x = -0.0;
      if (r == 2) x = rng() % 2 ? kInf : -kInf;
    }
    // The missing row sits in the middle of each stretch: gap 7 blanks rows 3, 10, 17. Gap 0 means
    // none, and testing it first keeps the modulo from dividing by zero.
    v[i] = gap != 0 && i % gap == gap / 2 ? kNaN : x;
  }
  return v;
}

// Row order survives, and sorted_present relies on that to settle which of two equal zeros comes
// first.
V present(const V& v) {
  V out;
  for (double x : v)
    if (!std::isnan(x)) out.push_back(x);
  return out;
}

// The reference order statistics: a stable sort of the present values.
V sorted_present(const V& v) {
  // NaN has to go before sorting, as < is no strict weak ordering once NaN takes part.
  V s = present(v);
  // -0.0 and 0.0 are equal under <, so only stability fixes which sign stands at a given rank.
  std::stable_sort(s.begin(), s.end());
  return s;
}

// Linear interpolation between the two ranks around (n - 1) * q. For {1, 2} and q = 0.1 the
// position is 0.1, between ranks 0 and 1, which gives 1 + 0.1 * (2 - 1) = 1.1.
double ref_quantile(const V& v, double q) {
  const V s = sorted_present(v);
  // Without this return, size() - 1 would wrap around to a huge unsigned number.
  if (s.empty()) return kNaN;
  const double pos = static_cast<double>(s.size() - 1) * q;
  const double lo = std::floor(pos), hi = std::ceil(pos);
  const double a = s[static_cast<std::size_t>(lo)], b = s[static_cast<std::size_t>(hi)];
  // Equal neighbours skip the interpolation: for two infinities b - a would be NaN. A whole
  // position also ends here, since both ranks are then the same row.
  if (a == b) return a;
  return a + (pos - lo) * (b - a);
}

// The pairwise sum of the moments written as the tree it is: leaves of 128
// rows, each in eight lanes (row r to lane r mod 8) folded as a balanced
// tree; 2^k leaves as a balanced tree; the largest power of two of the
// leaves first, then the rest in the same way. A NaN term adds -0.0.
double leaf(const V& v, std::size_t a, std::size_t b) {
  // -0.0 is the true identity of addition. Starting from 0.0 would turn a sum made only of -0.0
  // terms into 0.0 and break the bit comparison.
  double s[8] = {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};
  // A missing row still uses up its place, so the lane depends on the position in the leaf and not
  // on how many rows were present before it.
  for (std::size_t r = a; r < b; ++r) s[(r - a) % 8] += std::isnan(v[r]) ? -0.0 : v[r];
  // The brackets are part of the definition: floating-point addition is not associative, and
  // another grouping could change the last bit.
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}
// Needs b - a to be a power of two of at least 1, as cascade passes it. An empty range would halve
// into itself without end.
double balanced(const V& leaves, std::size_t a, std::size_t b) {
  return b - a == 1 ? leaves[a] : balanced(leaves, a, (a + b) / 2) + balanced(leaves, (a + b) / 2, b);
}
// Seven leaves split as 4, 2 and 1 and add up as B(0..3) + (B(4..5) + leaf 6), so the small
// remainders are joined first and the largest group last.
double cascade(const V& leaves, std::size_t a) {
  // Reached only when there are no leaves at all, since the recursion stops at the group that ends
  // the list. An empty column therefore sums to -0.0.
  if (a == leaves.size()) return -0.0;
  std::size_t p = 1;
  while (p * 2 <= leaves.size() - a) p *= 2;
  return a + p == leaves.size() ? balanced(leaves, a, a + p) : balanced(leaves, a, a + p) + cascade(leaves, a + p);
}
// For 300 rows the leaves hold 128, 128 and 44 rows, and the result is (L0 + L1) + L2.
double pairwise_sum(const V& v) {
  V leaves;
  for (std::size_t a = 0; a < v.size(); a += 128) leaves.push_back(leaf(v, a, std::min(v.size(), a + 128)));
  return cascade(leaves, 0);
}

// The reference moments: the mean (the common value of a flat column), and
// M2 = sum d^2 - (sum d)^2 / n over d = x - mean, missing rows adding zeros.
struct RefMoments {
  // Counts present rows only, whereas the pairwise sums run over the whole column.
  std::size_t n = 0;
  // Both stay NaN when no row is present.
  double mean = kNaN, m2 = kNaN;
};
// The sums take the full column with its gaps, not the compacted one, because dropping rows would
// move later values to other lanes and leaves.
RefMoments ref_moments(const V& v) {
  RefMoments r;
  const V p = present(v);
  r.n = p.size();
  // Leaves the NaN defaults in place and avoids dividing by a zero count below.
  if (r.n == 0) return r;
  // The finite test keeps a column of equal infinities out of the flat case; its mean then comes
  // from the sum. Reading p[0] is fine here because p is not empty.
  const bool flat = std::all_of(p.begin(), p.end(), [&](double x) { return x == p[0]; }) && std::isfinite(p[0]);
  // A flat column of zeros still goes through the sum, since zeros of both signs count as equal
  // and p[0] alone would not settle the sign: only -0.0 rows give -0.0, a mixture gives 0.0.
  r.mean = flat && p[0] != 0.0 ? p[0] : pairwise_sum(v) / static_cast<double>(r.n);
  V d(v.size()), dd(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A missing row gets -0.0 and so leaves the sum of deviations untouched, sign included. Its
    // square on the next line is +0.0.
    d[i] = std::isnan(v[i]) ? -0.0 : v[i] - r.mean;
    dd[i] = d[i] * d[i];
  }
  // With an exact mean this sum would be zero. What is left is the rounding error of the mean, and
  // the next line takes its effect out of M2.
  const double s = pairwise_sum(d);
  // Rounding can push the difference slightly below zero, which would make the standard deviation
  // NaN, hence the floor at 0.0.
  r.m2 = std::max(0.0, pairwise_sum(dd) - (s * s) / static_cast<double>(r.n));
  return r;
}

}  // namespace

// std::get doubles as a type check: it throws unless the result holds exactly the named
// alternative, so int64, float and double results are told apart.
TEST(Reduce, TypedSumAndProduct) {
  using reduce::typed_prod;
  using reduce::typed_sum;
  // Integers widen to int64 and wrap there.
  EXPECT_EQ(std::get<std::int64_t>(typed_sum(Column::i32({kI32Max, 1}))), std::int64_t{1} << 31);
  // One past the largest int64 wraps to the smallest.
  EXPECT_EQ(std::get<std::int64_t>(typed_sum(Column::i64({kI64Max, 1}))), kI64Min);
  // 2^62 * 4 is 2^64, which is 0 modulo 2^64.
  EXPECT_EQ(std::get<std::int64_t>(typed_prod(Column::i64({std::int64_t{1} << 62, 4}))), 0);
  // A missing row is skipped, not read as its stored value.
  EXPECT_EQ(std::get<std::int64_t>(typed_sum(Column::i64_with({5, 100, 7}, valid({1, 0, 1})))), 12);
  // Rows 0, 1 and 3 are present with 1, 1 and 0, so the sum is 2. The stored 1 in the missing row
  // must not count.
  EXPECT_EQ(std::get<std::int64_t>(typed_sum(Column::bool_with({1, 1, 1, 0}, valid({1, 1, 0, 1})))), 2);
  // The stored 0 belongs to a missing row. Reading it would turn the product into 0.
  EXPECT_EQ(std::get<std::int64_t>(typed_prod(Column::bool_with({1, 0, 1}, valid({1, 0, 1})))), 1);
  EXPECT_EQ(std::get<std::int64_t>(typed_prod(Column::bool_({1, 0}))), 0);
  // float32 adds in 32 bits: each step rounds.
  EXPECT_EQ(std::get<float>(typed_sum(Column::f32({16777216.0f, 1.0f, 1.0f}))), 16777216.0f);
  // Nothing present: 0.0 (positive) and 1.0.
  expect_same(std::get<double>(typed_sum(Column::f64({kNaN, kNaN}))), 0.0, "sum nan");
  // typed_sum starts from 0.0, and 0.0 + -0.0 is 0.0. view_sum differs here: it starts from -0.0
  // and keeps the sign.
  expect_same(std::get<double>(typed_sum(Column::f64({-0.0}))), 0.0, "sum -0");
  expect_same(std::get<double>(typed_prod(Column::f64({kNaN}))), 1.0, "prod nan");
  EXPECT_EQ(std::get<std::int64_t>(typed_sum(Column::i64({}))), 0);
  // Strings and datetimes are refused with a Type error whose text names the dtype, even though
  // both columns have a present row.
  for (const Column& c : {Column::str_with({"a"}, Validity()), Column::datetime({1})}) {
    const auto e = caught([&] { typed_sum(c); });
    EXPECT_EQ(e.kind, ErrorKind::Type);
    EXPECT_EQ(e.text, "a numeric operation is not supported on a " + dtype_str(c.dtype()) + " column");
  }
}

// Plain sums and products are held to row order, the moments to the pairwise tree. The two orders
// round differently, so neither reference can stand in for the other.
TEST(Reduce, SumsEqualPlainLoopsAndMomentsThePairwiseTree) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    // 3000 rows make 24 leaves, the last with 56 rows, which cascade splits into groups of 16 and
    // 8.
    const V v = random_values(3000, seed, 7, false);
    const Column c = Column::f64(v);
    // The two sums differ only in the starting zero. It shows when nothing is present or when the
    // added terms are all -0.0.
    double sum0 = 0.0, sum = -0.0, prod = 1.0;
    for (double x : v)
      if (!std::isnan(x)) {
        sum0 += x;
        sum += x;
        prod *= x / 100.0 + 1.0;
      }
    V scaled(v.size());
    // Written with the same expression as the factor in the loop above, so both sides multiply
    // identical doubles. NaN stays NaN and keeps its row missing.
    for (std::size_t i = 0; i < v.size(); ++i) scaled[i] = v[i] / 100.0 + 1.0;
    expect_same(std::get<double>(reduce::typed_sum(c)), sum0, "typed_sum");
    expect_same(reduce::view_sum(c), sum, "view_sum");
    expect_same(reduce::view_prod(Column::f64(scaled)), prod, "view_prod");
    const RefMoments r = ref_moments(v);
    const double n = static_cast<double>(r.n);
    const auto m = reduce::moments(c);
    EXPECT_EQ(m.n, r.n);
    expect_same(m.mean, r.mean, "mean");
    expect_same(reduce::mean(c), r.mean, "mean");
    // Divides by n - 1, the sample variance.
    expect_same(reduce::var(m), r.m2 / (n - 1.0), "var");
    expect_same(reduce::std_dev(m), std::sqrt(r.m2 / (n - 1.0)), "std");
    // The order of the divisions matters for bit equality: M2 / (n - 1) / n under one root, not
    // the standard deviation divided by the root of n.
    expect_same(reduce::sem(m), std::sqrt(r.m2 / (n - 1.0) / n), "sem");
    // Slots as the tests read them: 0 count, 1 mean, 2 standard deviation, 3 minimum, 4 to 6 the
    // quartiles, 7 maximum.
    const auto d = reduce::describe(c);
    expect_same(d[1], r.mean, "describe mean");
    expect_same(d[2], std::sqrt(r.m2 / (n - 1.0)), "describe std");
    // float32 and integer columns through their float view.
    V narrow(v.size());
    // Goes through float and back, so the reference works in double on values already rounded to
    // 32 bits, as the float view of the column does.
    for (std::size_t i = 0; i < v.size(); ++i) narrow[i] = static_cast<double>(static_cast<float>(v[i]));
    RowVec<float> f32(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) f32[i] = static_cast<float>(v[i]);
    // The cast keeps NaN as NaN, so the present count is unchanged and n from above can be used
    // again below.
    const RefMoments rf = ref_moments(narrow);
    const auto mf = reduce::moments(Column::f32(f32));
    expect_same(mf.mean, rf.mean, "f32 mean");
    expect_same(reduce::var(mf), rf.m2 / (n - 1.0), "f32 var");
    expect_same(reduce::skew(c), stats::skew(v), "skew");
    expect_same(reduce::kurt(c), stats::kurt(v), "kurt");
  }
  // Words of present rows alone beside words with gaps, a short last word,
  // and lengths about the leaves and blocks: each gap size from none to
  // every other row.
  for (const std::size_t len : {1u, 127u, 128u, 129u, 2047u, 2048u, 2049u, 5000u})
    for (const std::size_t gap : {0u, 2u, 63u, 64u, 65u, 700u}) {
      // Adding the gap to the length ensures that each nonzero gap blanks at least one row: length
      // 1 with gap 700 gives 701 rows, of which row 350 is missing.
      const V v = random_values(len + gap, 5, gap, false);
      double sum = -0.0, sum0 = 0.0;
      for (double x : v)
        if (!std::isnan(x)) sum += x, sum0 += x;
      const std::string what = ", length " + std::to_string(len) + " gap " + std::to_string(gap);
      expect_same(reduce::view_sum(Column::f64(v)), sum, "view_sum" + what);
      expect_same(std::get<double>(reduce::typed_sum(Column::f64(v))), sum0, "typed_sum" + what);
      const RefMoments r = ref_moments(v);
      const auto m = reduce::moments(Column::f64(v));
      expect_same(m.mean, r.mean, "mean" + what);
      // Length 1 without a gap has a single present row, for which the reference would divide by
      // zero. That case is checked on its own further down.
      if (r.n >= 2) expect_same(reduce::var(m), r.m2 / (static_cast<double>(r.n) - 1.0), "var" + what);
    }
  // Flat columns: their value as the mean and an exact 0 (a plain sum of
  // 0.1 three times over 3 is 0.10000000000000002).
  for (const V& v : {V{0.1, 0.1, 0.1}, V{kNaN, -3.7, -3.7, kNaN}, V(3000, 1e-300)}) {
    const auto m = reduce::moments(Column::f64(v));
    // The first present value, as the second column begins with a missing row.
    expect_same(m.mean, present(v)[0], "flat mean");
    expect_same(reduce::var(m), 0.0, "flat var");
    expect_same(reduce::describe(Column::f64(v))[2], 0.0, "flat describe std");
  }
  // Integer columns go through the float view: no wrap-around.
  expect_same(reduce::view_sum(Column::i64({kI64Max, 1})), 9223372036854775808.0, "i64 view sum");
  // With no row present the starting -0.0 comes back unchanged, where typed_sum gives 0.0.
  expect_same(reduce::view_sum(Column::f64({kNaN})), -0.0, "empty view sum");
  // The view adds in double and reaches 16777218, while typed_sum on the same column stays at
  // 16777216 because its steps round to 32 bits.
  expect_same(reduce::view_sum(Column::f32({16777216.0f, 1.0f, 1.0f})), 16777218.0, "f32 view sum");
  // Small counts.
  const auto one = reduce::moments(Column::f64({kNaN, 4.0}));
  expect_same(one.mean, 4.0, "mean of one");
  // One present row has a mean but no spread: n - 1 is zero, and the three results must be NaN.
  EXPECT_TRUE(std::isnan(reduce::var(one)) && std::isnan(reduce::std_dev(one)) && std::isnan(reduce::sem(one)));
  EXPECT_TRUE(std::isnan(reduce::moments(Column::f64({})).mean));
  // Three equal values give a skewness of 0 although the variance it would be scaled by is zero.
  expect_same(reduce::skew(Column::f64({5, 5, 5})), 0.0, "skew const");
  // Two rows are too few for a skewness, and three, on the next line, too few for a kurtosis. Both
  // yield NaN and do not throw.
  EXPECT_TRUE(std::isnan(reduce::skew(Column::f64({1, 2}))));
  EXPECT_TRUE(std::isnan(reduce::kurt(Column::i64({1, 2, 3}))));
  expect_same(reduce::kurt(Column::i64({1, 2, 3, 9})), stats::kurt(V{1, 2, 3, 9}), "kurt i64");
}

// The flag picks the maximum when true and the minimum when false. Missing rows are passed over,
// and a column without present rows gives NaN.
TEST(Reduce, Extremes) {
  expect_same(reduce::view_extreme(Column::f64({kNaN, 3, -1, kNaN, 7}), false), -1, "min");
  expect_same(reduce::view_extreme(Column::f64({kNaN, 3, -1, kNaN, 7}), true), 7, "max");
  // The zeros are equal, so the earlier row wins, and only the bit comparison can see that it was
  // 0.0.
  expect_same(reduce::view_extreme(Column::f64({0.0, -0.0}), false), 0.0, "first of equal zeros");
  expect_same(reduce::view_extreme(Column::f64({kNaN}), true), kNaN, "none");
  expect_same(reduce::view_extreme(Column::f32({0.1f}), true), static_cast<double>(0.1f), "f32 widened");
  // The largest stored value, 9, lies in a missing row, so the answer is 5.
  expect_same(reduce::view_extreme(Column::i64_with({9, 1, 5}, valid({0, 1, 1})), true), 5, "validity");
  expect_same(reduce::view_extreme(Column::i64({kI64Max}), true), 9223372036854775808.0, "i64 rounds");
}

TEST(Reduce, Truth) {
  struct Case {
    Column column;
    bool any, all;
  };
  // Missing rows count for neither question. With no row left, any is false and all is true, as
  // for an empty set, while a datetime of 0 is present and counts as false.
  const Case cases[] = {
      {Column::f64({}), false, true},
      {Column::f64({kNaN, kNaN}), false, true},
      {Column::f64({0.0, kNaN}), false, false},
      {Column::f64({-0.0, 2.0}), true, false},
      {Column::f32({1.0f, kNaN32}), true, true},
      {Column::i64_with({0, 3}, valid({0, 1})), true, true},
      {Column::i32({0, 0}), false, false},
      {Column::bool_with({0, 1}, valid({0, 1})), true, true},
      {Column::bool_with({1, 0}, valid({0, 1})), false, false},
      {Column::str_with({"", "x"}, Validity()), true, true},
      {Column::str_with({"x"}, valid({0})), false, true},
      {Column::datetime({0}), false, false},
      {Column::datetime({NaT, 5}), true, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The second argument selects the question: false asks whether any row is true, true whether
    // all are.
    EXPECT_EQ(reduce::truth(cases[i].column, false), cases[i].any) << "case " << i;
    EXPECT_EQ(reduce::truth(cases[i].column, true), cases[i].all) << "case " << i;
  }
}

TEST(Reduce, OrderStatisticsEqualStableSort) {
  // Sizes below and above the sort cut-off and the radix levels; ties,
  // signed zeros and infinities.
  for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{37}, std::size_t{700}, std::size_t{20000}}) {
    for (const bool specials : {false, true}) {
      // Adding the bool shifts the seed by one, so the runs with and without specials use
      // different data.
      const V v = random_values(n, static_cast<unsigned>(n) + specials, 5, specials);
      const V s = sorted_present(v);
      std::vector<std::size_t> ranks;
      // Takes about 50 ranks spread over the column: 20000 rows with gap 5 leave 16000 present, so
      // the step is 321 and yields 50 ranks.
      for (std::size_t r = 0; r < s.size(); r += 1 + s.size() / 50) ranks.push_back(r);
      if (!s.empty()) ranks.push_back(s.size() - 1);
      // The last rank may already be in the list, as it is when the step is 1. The list ascends,
      // so the repeat is adjacent and unique removes it.
      ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
      const Column c = Column::f64(v);
      const V got = reduce::order_stats(c, ranks);
      for (std::size_t i = 0; i < ranks.size(); ++i)
        expect_same(got[i], s[ranks[i]], "n " + std::to_string(n) + " rank " + std::to_string(ranks[i]));
      for (const double q : {0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0})
        expect_same(reduce::quantile(c, q), ref_quantile(v, q), "quantile " + std::to_string(q));
      const auto d = reduce::describe(c);
      expect_same(d[4], ref_quantile(v, 0.25), "describe 25%");
      expect_same(d[5], ref_quantile(v, 0.5), "describe 50%");
      expect_same(d[6], ref_quantile(v, 0.75), "describe 75%");
    }
  }
  // All equal, and all zeros of both signs: the sign follows the row order.
  expect_same(reduce::quantile(Column::f64(V(2000, 3.5)), 0.3), 3.5, "constant");
  V zeros(1500);
  for (std::size_t i = 0; i < zeros.size(); ++i) zeros[i] = i % 3 == 0 ? -0.0 : 0.0;
  // The lone -1.0 comes last in row order but takes rank 0 and moves the zeros up by one. Rank 1
  // is then row 0 with -0.0, and ranks 2 and 3 are rows 1 and 2 with 0.0.
  zeros.push_back(-1.0);
  const V zs = sorted_present(zeros);
  // Rank 700 falls on row 699, a -0.0, and rank 1500 on row 1499, a 0.0, so both signs are also
  // checked far from the start.
  const std::size_t zr[] = {0, 1, 2, 3, 700, 1500};
  const V zgot = reduce::order_stats(Column::f64(zeros), zr);
  for (std::size_t i = 0; i < std::size(zr); ++i) expect_same(zgot[i], zs[zr[i]], "zero rank");
  // Integers large enough to round in the float view.
  const Column big = Column::i64({kI64Max, kI64Max - 1, 5, -7});
  // The two largest integers both round to 2^63 in the float view and become a tie there.
  expect_same(reduce::quantile(big, 1.0), 9223372036854775808.0, "i64 max");
  // An even count averages the middle ranks, here 5 and the rounded 2^63.
  expect_same(reduce::median(big), (5.0 + 9223372036854775808.0) * 0.5, "i64 median");
}

TEST(Reduce, OrderStatisticsOverLayoutsAndDtypes) {
  // Columns long enough to be sampled: layouts the sample brackets well, and
  // ones it misses (sampled rows unlike the rest, a huge run of ties), over
  // every numeric dtype's float view.
  constexpr std::size_t n = 50'000;
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal(0.0, 1000.0);
  struct Layout {
    const char* name;
    std::function<double(std::size_t)> at;
  };
  const Layout layouts[] = {
      {"random", [&](std::size_t) { return std::round(normal(rng)); }},
      {"ascending", [](std::size_t i) { return static_cast<double>(i / 3); }},
      {"descending", [](std::size_t i) { return static_cast<double>(n - i); }},
      // Every 12th row (the sample's stride) far above the rest.
      {"sampled rows apart", [&](std::size_t i) { return i % 12 == 0 ? 1e9 + static_cast<double>(i) : std::round(normal(rng)); }},
      {"mostly one value", [&](std::size_t i) { return i % 97 == 0 ? std::round(normal(rng)) : 7.0; }},
      {"signed zeros", [](std::size_t i) { return i % 5 == 0 ? -0.0 : i % 5 == 1 ? 0.0 : static_cast<double>(i % 7) - 3.0; }},
  };
  for (const Layout& layout : layouts) {
    V v(n);
    // Called once per row and in order: several layouts advance the shared generator, so a second
    // call would return another value.
    for (std::size_t i = 0; i < n; ++i) v[i] = layout.at(i);
    RowVec<std::int64_t> iv(n);
    RowVec<std::int32_t> i32(n);
    RowVec<float> fv(n);
    RowVec<std::uint8_t> present(n), positive(n);
    for (std::size_t i = 0; i < n; ++i) {
      positive[i] = v[i] > 0.0;
      iv[i] = static_cast<std::int64_t>(v[i]);
      // Casting a double outside the int32 range is undefined, so the value is clamped first.
      i32[i] = static_cast<std::int32_t>(std::clamp(v[i], -2e9, 2e9));
      fv[i] = static_cast<float>(v[i]);
      // Rows 4, 15, 26 and so on are missing.
      present[i] = i % 11 != 4;
    }
    // The same rows go missing as in the columns with a validity, but marked by NaN, so both ways
    // of storing a gap are covered.
    V gappy = v;
    for (std::size_t i = 0; i < n; ++i)
      if (!present[i]) gappy[i] = kNaN;
    const Column columns[] = {Column::f64(v), Column::f64(gappy), Column::f32(fv), Column::i64_with(iv, valid(present)),
                              Column::i32(i32), Column::bool_with(positive, valid(present))};
    for (const Column& c : columns) {
      // The reference starts from the converted column, so the rounding of float32 and the
      // truncation of integers are already in it.
      const V view = c.to_f64_vec();
      const V s = sorted_present(view);
      const std::string what = std::string(layout.name) + " " + std::string(dtype_name(c.dtype()));
      for (const double q : {0.0, 0.01, 0.3, 0.5, 0.999, 1.0})
        expect_same(reduce::quantile(c, q), ref_quantile(view, q), what + " quantile " + std::to_string(q));
      const std::size_t m = s.size();
      // An even count takes the mean of the middle pair: with 50000 present rows these are ranks
      // 24999 and 25000.
      expect_same(reduce::median(c), m % 2 ? s[m / 2] : (s[m / 2 - 1] + s[m / 2]) * 0.5, what + " median");
      const auto d = reduce::describe(c);
      expect_same(d[4], ref_quantile(view, 0.25), what + " describe 25%");
      expect_same(d[6], ref_quantile(view, 0.75), what + " describe 75%");
    }
  }
}

// The pass keeps the values within [lo, hi] in row order and also counts the rows below lo and the
// present rows. Each instruction set must agree with the plain loop.
TEST(Selection, BracketPassEqualsOnEveryInstructionSet) {
  std::mt19937_64 rng(23);
  for (const std::size_t n : {0u, 3u, 8u, 101u, 5000u}) {
    V x(n);
    for (auto& v : x) {
      const auto u = rng();
      v = u % 9 == 0 ? kNaN : u % 13 == 0 ? -0.0 : u % 17 == 0 ? -kInf : static_cast<double>(u % 200) - 100.0;
    }
    // Both bounds are inclusive, and the data holds whole numbers, so rows equal to -20 or 35 can
    // occur and must be kept.
    const double lo = -20.0, hi = 35.0;
    V want;
    std::size_t below = 0, present = 0;
    for (const double v : x) {
      // NaN fails both comparisons and is neither kept nor counted below. -inf is not kept but
      // does count as below.
      if (v >= lo && v <= hi) want.push_back(v);
      below += v < lo;
      present += !std::isnan(v);
    }
    // Goes no further than best_isa(), so no level above the one reported for this processor is
    // run.
    for (int level = 0; level <= static_cast<int>(best_isa()); ++level) {
      // Has eight slots more than there are rows. Only the first c.kept entries are compared, so
      // the content of the rest is left open.
      V out(n + 8);
      const auto c = selection::bracket_pass(x.data(), n, lo, hi, out.data(), static_cast<Isa>(level));
      // Must stop the test on failure, since the loop below reads out as far as want.size().
      ASSERT_EQ(c.kept, want.size()) << level;
      EXPECT_EQ(c.below, below) << level;
      EXPECT_EQ(c.present, present) << level;
      for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(bits(out[i]), bits(want[i])) << level << " " << i;
    }
  }
}

TEST(Reduce, QuantileMedianDescribeRules) {
  expect_same(reduce::median(Column::f64({1, 3})), 2.0, "median even");
  expect_same(reduce::median(Column::f64({3, kNaN, 1, 2})), 2.0, "median odd");
  // 1e308 + 1.7e308 exceeds the largest double, about 1.8e308, so adding first and halving
  // afterwards would give infinity.
  expect_same(reduce::median(Column::f64({1e308, 1.7e308})), 1.35e308, "median of two large values");
  expect_same(reduce::quantile(Column::f64({1e308, 1.7e308}), 0.5), 1.35e308, "quantile of two large values");
  // Here it is the difference that overflows: 1e308 - (-1e308) is 2e308, while the sum is exactly
  // 0.
  expect_same(reduce::median(Column::f64({1e308, -1e308})), 0.0, "median of large opposites");
  expect_same(reduce::quantile(Column::f64({1e308, -1e308}), 0.5), 0.0, "quantile of large opposites");
  expect_same(reduce::quantile(Column::f64({1, 2, 3, 4, 5}), 0.25), 2.0, "q25");
  expect_same(reduce::quantile(Column::f64({1, 2}), 0.1), 1.1, "q10");
  // Interpolating would compute inf - inf, which is NaN. Equal neighbours have to be returned as
  // they are.
  expect_same(reduce::quantile(Column::f64({kInf, kInf}), 0.5), kInf, "equal infinities");
  expect_same(reduce::quantile(Column::f64({}), 0.5), kNaN, "empty");
  // A string column yields NaN here, unlike typed_sum, which throws for it.
  expect_same(reduce::median(Column::str_with({"a"}, Validity())), kNaN, "str has no numbers");
  // The column is empty on purpose: a bad q must be reported even where a valid one would just
  // give NaN. A NaN q is refused too.
  for (const double q : {-0.1, 1.5, kNaN}) {
    const auto e = caught([&] { reduce::quantile(Column::f64({}), q); });
    EXPECT_EQ(e.kind, ErrorKind::Value);
    EXPECT_EQ(e.text, "quantile: q must be in [0, 1]");
  }
  const auto d = reduce::describe(Column::bool_with({1, 0, 1}, valid({1, 1, 0})));
  // Present values are 1 and 0: the mean is 0.5, the deviations of 0.5 either way give M2 = 0.5,
  // and dividing by n - 1 = 1 leaves a standard deviation of sqrt(0.5). Between 0 and 1 each
  // quartile equals its q.
  const double want[] = {2.0, 0.5, std::sqrt(0.5), 0.0, 0.25, 0.5, 0.75, 1.0};
  for (int i = 0; i < 8; ++i) expect_same(d[i], want[i], "describe bool " + std::to_string(i));
  const auto e = reduce::describe(Column::f64({kNaN}));
  // The count is a plain 0 even when the remaining slots are NaN.
  expect_same(e[0], 0.0, "describe empty count");
  for (int i = 1; i < 8; ++i) expect_same(e[i], kNaN, "describe empty");
  const auto one = reduce::describe(Column::f64({2.5}));
  expect_same(one[2], kNaN, "std of one");
  expect_same(one[5], 2.5, "median of one");
}

TEST(Reduce, PairMatrixEqualsPairwiseStatistics) {
  // Columns missing the same rows, others missing different rows, a constant
  // column, one with a single present value, and infinities.
  const std::size_t n = 900;
  std::vector<V> cols;
  cols.push_back(random_values(n, 11, 7, false));
  cols.push_back(random_values(n, 12, 7, false));  // same rows missing as 0
  cols.push_back(random_values(n, 13, 5, false));  // other rows
  cols.push_back(random_values(n, 14, 0, true));   // none missing, specials
  cols.push_back(V(n, 2.0));                       // constant
  V single(n, kNaN);
  // Row 17 is missing in the first three columns (17 % 7 = 3, 17 % 5 = 2), so those pairs share no
  // row at all. The other columns share exactly this one row with it.
  single[17] = 1.0;
  cols.push_back(single);
  V ints(n);
  for (std::size_t i = 0; i < n; ++i) ints[i] = i % 11 == 0 ? kNaN : static_cast<double>(i % 13);
  cols.push_back(ints);
  // The spans point into cols, which must not change from here on.
  std::vector<std::span<const double>> views(cols.begin(), cols.end());
  for (const auto stat : {reduce::PairStat::Corr, reduce::PairStat::Cov}) {
    // Takes the first k columns, including none, for which the matrix must be empty.
    for (const std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{2}, views.size()}) {
      const auto sub = std::span<const std::span<const double>>(views.data(), k);
      const V m = reduce::pair_matrix(sub, stat);
      ASSERT_EQ(m.size(), k * k);
      for (std::size_t j = 0; j < k; ++j)
        for (std::size_t i = 0; i < k; ++i) {
          // The reference drops a row when either column of the pair lacks it, so each cell can
          // rest on a different set of rows.
          const double want =
              stat == reduce::PairStat::Corr ? stats::corr(views[j], views[i]) : stats::cov(views[j], views[i]);
          expect_same(m[j * k + i], want, "cell " + std::to_string(j) + "," + std::to_string(i));
        }
    }
  }
  // Zero deviations (a constant column) beside skipped rows: signed zero
  // products keep their sums' signs as the pairwise statistic does.
  const V flat{1, kNaN, 1, 1, 1}, down{-1, 5, -2, kNaN, -3}, same_rows{4, kNaN, 1, 1, 2};
  // The first and third miss the same row, the second another. The first and second share rows 0,
  // 2 and 4, where zero deviations meet 1, 0 and -1, giving products of both 0.0 and -0.0.
  const std::span<const double> fz[] = {flat, down, same_rows};
  for (const auto stat : {reduce::PairStat::Corr, reduce::PairStat::Cov}) {
    const V m = reduce::pair_matrix(fz, stat);
    for (std::size_t j = 0; j < 3; ++j)
      for (std::size_t i = 0; i < 3; ++i)
        expect_same(m[j * 3 + i], stat == reduce::PairStat::Corr ? stats::corr(fz[j], fz[i]) : stats::cov(fz[j], fz[i]),
                    "zero sums");
  }
  // Unequal lengths pair over the shorter one.
  const V a{1, 2, 3, 4, 5}, b{2, 4, 7};
  const std::span<const double> ab[] = {a, b};
  const V m = reduce::pair_matrix(ab, reduce::PairStat::Cov);
  // Cell (0, 1) uses only the first three rows of the longer column.
  expect_same(m[1], stats::cov(a, b), "short pair");
  expect_same(m[3], stats::cov(b, b), "short diagonal");
}

TEST(Reduce, WidePairMatrixEqualsPairwiseStatistics) {
  // Many columns: groups of every size (the products four pairs at a time
  // and the rest), blocks of rows of every size the group's width picks, and
  // columns missing rows of their own beside groups that miss the same rows.
  // Kinds, by column modulo `kinds`: none missing, every 7th, every 5th,
  // rows of its own, none missing with zeros and infinities.
  struct Case {
    std::size_t k, rows, kinds;
  };
  // With kinds = 1 no column has missing rows, so they all miss the same (empty) set. 40 columns
  // over 5 kinds put 8 in each. The last case has a single row, too few for a sample statistic.
  const Case cases[] = {{7, 1300, 5}, {9, 129, 1}, {40, 900, 5}, {300, 700, 1}, {1030, 260, 1}, {2, 1, 1}};
  for (const Case& tc : cases) {
    std::vector<V> cols;
    for (std::size_t c = 0; c < tc.k; ++c) {
      const std::size_t kind = c % tc.kinds;
      const auto seed = static_cast<unsigned>(100 + c);
      V v = random_values(tc.rows, seed, kind == 1 ? 7 : kind == 2 ? 5 : 0, kind == 4);
      if (kind == 3) {
        // Each column has its own seed, so the missing rows, about one in nine, differ between the
        // columns of this kind.
        std::mt19937_64 rng(seed);
        for (double& x : v) x = rng() % 9 == 0 ? kNaN : x;
      }
      cols.push_back(std::move(v));
    }
    const std::vector<std::span<const double>> views(cols.begin(), cols.end());
    for (const auto stat : {reduce::PairStat::Corr, reduce::PairStat::Cov}) {
      const V m = reduce::pair_matrix(views, stat);
      // Comparing each pair would be slow for wide matrices, so rows are sampled: 1030 columns
      // give a step of 26 and 40 rows, each checked over its full width.
      for (std::size_t j = 0; j < tc.k; j += 1 + tc.k / 40)
        for (std::size_t i = 0; i < tc.k; ++i) {
          const double want =
              stat == reduce::PairStat::Corr ? stats::corr(views[j], views[i]) : stats::cov(views[j], views[i]);
          expect_same(m[j * tc.k + i], want, std::to_string(tc.k) + " columns, cell " + std::to_string(j) + "," + std::to_string(i));
          // The transposed cell must equal the same reference bit for bit, so the matrix is
          // exactly symmetric.
          expect_same(m[i * tc.k + j], want, "the mirrored cell");
        }
    }
  }
}

TEST(Reduce, DistinctCount) {
  // With false the two zeros count as separate values, giving 0.0, -0.0 and 1.0. With true they
  // merge and two remain. NaN is counted in neither case.
  EXPECT_EQ(distinct_count(Column::f64({0.0, -0.0, kNaN, 1.0, 1.0}), false), 3u);
  EXPECT_EQ(distinct_count(Column::f64({0.0, -0.0, kNaN, 1.0, 1.0}), true), 2u);
  EXPECT_EQ(distinct_count(Column::f32({1.0f, 1.0f, kNaN32}), false), 1u);
  // The 9 is stored in a missing row and does not count.
  EXPECT_EQ(distinct_count(Column::i64_with({1, 2, 1, 9}, valid({1, 1, 1, 0})), false), 2u);
  EXPECT_EQ(distinct_count(Column::bool_({1, 1, 0}), false), 2u);
  EXPECT_EQ(distinct_count(Column::str_with({"a", "b", "a", "z"}, valid({1, 1, 1, 0})), false), 2u);
  EXPECT_EQ(distinct_count(Column::datetime({NaT, 5, 5}), false), 1u);
  EXPECT_EQ(distinct_count(Column::f64({}), false), 0u);
}

// The plain extreme and arg_extreme serve as the reference, so the versions in reduce must also
// agree on which row wins a tie and on the type of the result.
TEST(Reduce, QuickExtremesEqualTheColumnKernels) {
  std::mt19937_64 rng(21);
  std::vector<Column> cols;
  // Long columns spread their extremes (and ties of them) over many blocks.
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1001}, std::size_t{9000}}) {
    // A narrow range forces many ties in short columns, a wide one makes the extremes of the
    // longest column rare.
    const std::uint64_t spread = n > 5000 ? 5000 : 40;
    V f(n);
    RowVec<float> g(n);
    RowVec<std::int64_t> i64(n);
    RowVec<std::int32_t> i32(n);
    RowVec<std::int64_t> dt(n);
    RowVec<std::uint8_t> ok(n);
    for (std::size_t r = 0; r < n; ++r) {
      const auto u = rng();
      f[r] = u % 9 == 0 ? kNaN : u % 11 == 0 ? -0.0 : u % 13 == 0 ? 0.0 : static_cast<double>(u % (spread + 10)) - 25.0;
      g[r] = static_cast<float>(f[r]);
      i64[r] = static_cast<std::int64_t>(u % spread) - 20;
      i32[r] = static_cast<std::int32_t>(u % 40) - 20;
      dt[r] = u % 7 == 0 ? NaT : static_cast<std::int64_t>(u % 30);
      ok[r] = u % 5 != 0;
    }
    cols.push_back(Column::f64(f));
    cols.push_back(Column::f32(g));
    cols.push_back(Column::i64(i64));
    cols.push_back(Column::i64_with(i64, valid(ok)));
    cols.push_back(Column::i32_with(i32, valid(ok)));
    cols.push_back(Column::i32(i32));
    cols.push_back(Column::datetime(dt));
    // The values are the validity itself: present rows hold 1 and missing rows 0, so a minimum
    // that read a missing row would show up as 0.
    cols.push_back(Column::bool_with(ok, valid(ok)));
  }
  // A better value in every block (rising), in the first row only (falling),
  // and in the last, partial block.
  RowVec<double> rising(20011);
  RowVec<std::int64_t> falling(20011);
  for (std::size_t r = 0; r < rising.size(); ++r) {
    // The first three rows are missing, and after that each value fills three rows, so the maximum
    // is a tie whose position matters.
    rising[r] = r < 3 ? kNaN : static_cast<double>(r / 3);
    falling[r] = 1000000 - static_cast<std::int64_t>(r / 3);
  }
  cols.push_back(Column::f64(rising));
  cols.push_back(Column::i64(falling));
  // Now the very last row alone holds the maximum, and a scan that skipped the tail would miss it.
  rising.back() = 1e9, falling.back() = kI64Max;
  cols.push_back(Column::f64(rising));
  cols.push_back(Column::i64(falling));
  cols.push_back(Column::f64({kNaN, kNaN}));
  cols.push_back(Column::f64({-0.0, 0.0, -0.0}));
  cols.push_back(Column::f64({0.0, -0.0}));
  for (std::size_t c = 0; c < cols.size(); ++c)
    for (const bool mx : {false, true}) {
      EXPECT_EQ(reduce::arg_extreme(cols[c], mx), arg_extreme(cols[c], mx)) << c << " " << mx;
      const ScalarValue want = extreme(cols[c], mx), got = reduce::extreme(cols[c], mx);
      // With no present row the reference returns a float NaN but reduce::extreme a double one, so
      // comparing the two variants directly would fail.
      if (cols[c].dtype() == DType::F32 && std::holds_alternative<float>(want) && std::isnan(std::get<float>(want)))
        expect_same(std::get<double>(got), kNaN, "f32 none");  // float64 NaN
      else if (std::holds_alternative<double>(want))
        expect_same(std::get<double>(got), std::get<double>(want), "extreme " + std::to_string(c));
      else
        EXPECT_EQ(got, want) << c;
    }
  // Integer means and sums through the exact path equal the float loop.
  const RowVec<std::int64_t> big{kI64Max, -5, 3}, small{1, -2, 3, 4};
  for (const auto& v : {big, small}) {
    double s = -0.0;
    // Converts before adding, so each step rounds in double: kI64Max becomes 2^63, and the
    // following -5 and 3 are too small to change it.
    for (auto x : v) s += static_cast<double>(x);
    expect_same(reduce::view_sum(Column::i64(v)), s, "int view sum");
    expect_same(reduce::mean(Column::i64(v)), s / static_cast<double>(v.size()), "int mean");
  }
  expect_same(reduce::view_sum(Column::i32_with({1, 2}, valid({0, 0}))), -0.0, "no present ints");
  // 3 + -3 is +0.0, whereas the column without present rows above keeps -0.0.
  expect_same(reduce::view_sum(Column::i64({3, -3})), 0.0, "ints to zero");
  // The sum of the three is 2147483646 and the mean 715827882. The partial sum of the first two
  // already exceeds the int32 range.
  expect_same(reduce::mean(Column::i32({kI32Max, kI32Max, kI32Min})), (2.0 * kI32Max + kI32Min) / 3.0, "i32 mean");
  expect_same(reduce::mean(Column::i64({})), kNaN, "empty mean");
}
