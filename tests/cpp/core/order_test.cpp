// The three-way cell order, stable argsort and ranks.
#include "core/column/order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <random>

#include "core/numeric.h"
#include "core/stats.h"

#include "test_util.h"

using namespace pelmo;
using namespace pelmo::core;

using namespace testutil;

namespace {

using Pos = RowVec<std::size_t>;

// NaN-aware equality of rank vectors.
void expect_ranks(const RowVec<double>& got, const RowVec<double>& want, const std::string& what) {
  // A fatal assertion leaves only this helper, not the calling test. That is enough to keep the
  // loop from indexing past the shorter vector.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // NaN is unequal to itself, so missing ranks need their own branch. The rest are compared
    // within a few units in the last place, which leaves room for the rounding in percentage
    // ranks.
    if (std::isnan(want[i]))
      EXPECT_TRUE(std::isnan(got[i])) << what << " row " << i;
    else
      EXPECT_DOUBLE_EQ(got[i], want[i]) << what << " row " << i;
  }
}

// Reference: stable sort of positions under the documented before-test.
Pos reference_argsort(const Column& c, bool asc) {
  Pos p(c.len());
  std::iota(p.begin(), p.end(), 0);
  std::stable_sort(p.begin(), p.end(), [&](std::size_t a, std::size_t b) {
    const bool va = c.is_valid(a), vb = c.is_valid(b);
    // Descending order flips the test, not the finished list. Reversing an ascending result would
    // also reverse tied rows, which must keep their row order in both directions.
    if (va && vb) return asc ? cmp_at(c, a, b) < 0 : cmp_at(c, a, b) > 0;
    // Valid rows go before missing ones whatever the direction. Two missing rows give false both
    // ways, so they count as tied and stay in row order.
    return va && !vb;
  });
  return p;
}

}  // namespace

TEST(Order, CmpAt) {
  // A NaN compares as equal to a number here, which is not a usable sort order. Callers must sort
  // out missing rows with is_valid first, as the reference above does.
  EXPECT_TRUE(cmp_at(Column::f64({1.0, kNaN}), 0, 1) == 0);
  EXPECT_TRUE(cmp_at(Column::f64({-0.0, 0.0}), 0, 1) == 0);
  EXPECT_TRUE(cmp_at(Column::f32({1.0f, 2.0f}), 1, 0) > 0);
  EXPECT_TRUE(cmp_at(str_col({"B", "a"}), 0, 1) < 0);
  EXPECT_TRUE(cmp_at(str_col({"ab", "a"}), 0, 1) > 0);
  EXPECT_TRUE(cmp_at(str_col({"\xc3\xa9", "z"}), 0, 1) > 0);
  EXPECT_TRUE(cmp_at(Column::bool_({0, 1}), 0, 1) < 0);
  // NaT is simply the smaller value at this level. Its place at the end of a sort comes from the
  // validity check and not from this comparison.
  EXPECT_TRUE(cmp_at(Column::datetime({-5, NaT}), 0, 1) > 0);
  EXPECT_TRUE(cmp_at(Column::i32({-1, -1}), 0, 1) == 0);
}

TEST(Order, Argsort) {
  struct Case {
    Column col;
    Pos asc, desc;
  };
  // In the first case both directions list row 0 before row 3, since the two 3.0 values tie, and
  // NaN at row 1 comes last each time. Zeros of different sign tie as well, so rows 0 and 1 stay
  // in order in the second case.
  const Case cases[] = {
      {Column::f64({3.0, kNaN, 1.0, 3.0}), {2, 0, 3, 1}, {0, 3, 2, 1}},
      {Column::f64({0.0, -0.0, kNaN, -1.0}), {3, 0, 1, 2}, {0, 1, 3, 2}},
      {Column::na_of(DType::I64, 3), {0, 1, 2}, {0, 1, 2}},
      {Column::f64({}), {}, {}},
      {Column::bool_with({1, 0, 1, 0}, valid({1, 1, 1, 0})), {1, 0, 2, 3}, {0, 2, 1, 3}},
      {str_col({"b", std::nullopt, "a", "b", "B"}), {4, 2, 0, 3, 1}, {0, 3, 2, 4, 1}},
      {Column::datetime({NaT, 5, -5, NaT, 5}), {2, 1, 4, 0, 3}, {1, 4, 2, 0, 3}},
      {Column::i32_with({7, 1, 7, 0}, valid({1, 1, 1, 0})), {1, 0, 2, 3}, {0, 2, 1, 3}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(argsort(cases[i].col, true), cases[i].asc) << "case " << i;
    EXPECT_EQ(argsort(cases[i].col, false), cases[i].desc) << "case " << i;
  }
}

TEST(Order, ArgsortMatchesStableReference) {
  std::mt19937_64 rng(11);
  // Large enough for the radix path, with ties, zeros of both signs,
  // infinities and values far apart.
  const std::size_t rows = 5000;
  const double specials[] = {0.0, -0.0, kInf, -kInf, 1e300, -1e-300, 5e-324};
  RowVec<double> f(rows);
  RowVec<std::int64_t> n(rows);
  std::vector<std::string> s(rows);
  RowVec<std::uint8_t> flags(rows);
  for (std::size_t i = 0; i < f.size(); ++i) {
    // About one row in seven is NaN, and a fifth of the others take a special value. The remainder
    // are whole numbers from -10 to 9, which gives long runs of ties.
    f[i] = rng() % 7 == 0 ? kNaN : rng() % 5 == 0 ? specials[rng() % 7] : static_cast<double>(rng() % 20) - 10.0;
    // A third of the keys range over all 64 bits, while the others fall between -15 and 14, so
    // wide gaps and many ties meet in one column.
    n[i] = rng() % 3 == 0 ? static_cast<std::int64_t>(rng()) : static_cast<std::int64_t>(rng() % 30) - 15;
    // Up to two copies of one letter, so there are only seven different strings, the empty one
    // among them.
    s[i] = std::string(rng() % 3, static_cast<char>('a' + rng() % 3));
    flags[i] = rng() % 5 != 0;
  }
  RowVec<std::int32_t> n32(n.begin(), n.end());
  // The bool column takes its values from the flags in reverse, so a value does not simply repeat
  // its own validity bit. The last column is a 900-row prefix, for a much shorter input.
  const Column cols[] = {Column::f64(f),
                         Column::i64_with(n, valid(flags)),
                         Column::i64(n),
                         Column::i32(n32),
                         Column::datetime(n),
                         Column::str_with(s, valid(flags)),
                         Column::bool_with(RowVec<std::uint8_t>(flags.rbegin(), flags.rend()), valid(flags)),
                         Column::f32(RowVec<float>(f.begin(), f.end())),
                         Column::f64(RowVec<double>(f.begin(), f.begin() + 900))};
  for (const Column& c : cols)
    for (bool asc : {true, false}) {
      EXPECT_EQ(argsort(c, asc), reference_argsort(c, asc)) << dtype_name(c.dtype());
      for (auto m : {RankMethod::Average, RankMethod::Min, RankMethod::Max, RankMethod::First, RankMethod::Dense})
        for (bool pct : {false, true}) {
          // The generic ranking gets only a validity test and a comparison of two positions, so it
          // checks rank() without relying on the column's own sort.
          const auto want = stats::rank_by(
              c.len(), [&](std::size_t i) { return c.is_valid(i); },
              [&](std::size_t a, std::size_t b) { return cmp_at(c, a, b); }, m, asc, pct);
          expect_ranks(rank(c, m, asc, pct), want, std::string(dtype_name(c.dtype())));
        }
    }
}

TEST(Order, ArgsortMatchesStableReferenceOverKeySpreads) {
  // The radix passes cover only the bytes that the keys' spread needs: none
  // for one value, one for a narrow range, all of them across the extremes.
  std::mt19937_64 rng(29);
  const std::size_t rows = 3000;
  struct Layout {
    const char* name;
    std::function<std::int64_t(std::size_t)> at;
  };
  // What matters is the spread, not the size of the keys: 1000 to 1255 needs two bytes as it
  // stands, but only one after the minimum is subtracted. The last layout mixes both ends of int64
  // with random keys.
  const Layout layouts[] = {
      {"one value", [](std::size_t) { return std::int64_t{-42}; }},
      {"a byte's range", [&](std::size_t) { return static_cast<std::int64_t>(rng() % 256) + 1000; }},
      {"ten bits", [&](std::size_t) { return static_cast<std::int64_t>(rng() % 1000) - 7; }},
      {"two bytes across zero", [&](std::size_t) { return static_cast<std::int64_t>(rng() % 60000) - 30000; }},
      {"the extremes", [&](std::size_t i) {
         return i % 3 == 0 ? kI64Min + static_cast<std::int64_t>(rng() % 5)
                           : i % 3 == 1 ? kI64Max - static_cast<std::int64_t>(rng() % 5) : static_cast<std::int64_t>(rng());
       }},
  };
  for (const Layout& l : layouts) {
    RowVec<std::int64_t> v(rows);
    RowVec<double> f(rows);
    RowVec<std::uint8_t> present(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      v[i] = l.at(i);
      // A quarter of the rows are zeros of alternating sign. They must tie although their bits
      // differ, so a sort by raw bits would break their row order.
      f[i] = i % 4 == 0 ? (i % 8 == 0 ? -0.0 : 0.0) : static_cast<double>(v[i]);
      present[i] = i % 9 != 0;
    }
    RowVec<std::int32_t> v32(rows);
    // Keeps the low 32 bits, so keys next to the int64 extremes turn into small numbers around
    // zero. The reference sorts the same narrowed column, so the comparison stays fair.
    for (std::size_t i = 0; i < rows; ++i) v32[i] = static_cast<std::int32_t>(v[i]);
    for (const Column& c : {Column::i64(v), Column::i64_with(v, valid(present)), Column::i32(v32), Column::datetime(v),
                            Column::f64(f)})
      for (bool asc : {true, false})
        EXPECT_EQ(argsort(c, asc), reference_argsort(c, asc)) << l.name << " " << dtype_name(c.dtype()) << " " << asc;
  }
}

// Every method against its definition by counting, over columns long enough
// for the radix path: rows before (in the sort direction), rows tied, tied
// rows earlier in row order, and distinct values before.
TEST(Order, RankMatchesCountingDefinition) {
  std::mt19937_64 rng(5);
  const std::size_t rows = 1300;
  RowVec<double> f(rows);
  RowVec<std::int64_t> n(rows);
  RowVec<std::uint8_t> flags(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    f[i] = rng() % 9 == 0 ? kNaN : rng() % 11 == 0 ? -0.0 : static_cast<double>(rng() % 40) - 20.0;
    n[i] = static_cast<std::int64_t>(rng() % 50) - 25;
    flags[i] = rng() % 6 != 0;
  }
  const Column cols[] = {Column::f64(f), Column::i64_with(n, valid(flags))};
  for (const Column& c : cols)
    for (bool asc : {true, false}) {
      // The five slots follow the order of the methods array below. They start as NaN, which is
      // what a missing row must keep.
      RowVec<double> want[5];
      for (auto& w : want) w.assign(rows, kNaN);
      double valid_rows = 0, groups = 0;
      std::vector<bool> first_of_value(rows, false);
      for (std::size_t j = 0; j < rows; ++j) {
        if (!c.is_valid(j)) continue;
        valid_rows += 1;
        bool seen = false;
        // Looks for an equal valid value in an earlier row. Only the first row of each value is
        // marked, which lets the main loop count distinct values without a set.
        for (std::size_t k = 0; k < j && !seen; ++k) seen = c.is_valid(k) && cmp_at(c, k, j) == 0;
        first_of_value[j] = !seen;
        groups += seen ? 0 : 1;
      }
      for (std::size_t i = 0; i < rows; ++i) {
        if (!c.is_valid(i)) continue;
        double before = 0, tied = 0, tied_earlier = 0, distinct_before = 0;
        for (std::size_t j = 0; j < rows; ++j) {
          if (!c.is_valid(j)) continue;
          // Swapping the arguments for descending order makes a negative result mean "j comes
          // before i" in both directions.
          const auto o = asc ? cmp_at(c, j, i) : cmp_at(c, i, j);
          if (o < 0) {
            before += 1;
            distinct_before += first_of_value[j] ? 1 : 0;
          } else if (o == 0) {
            // Row i meets itself in this loop, so tied is at least 1.
            tied += 1;
            tied_earlier += j < i ? 1 : 0;
          }
        }
        // Tied rows fill the positions before + 1 to before + tied, and this is their mean. One
        // row before and two tied gives 1 + 3 / 2 = 2.5.
        want[0][i] = before + (tied + 1) / 2;
        want[1][i] = before + 1;
        want[2][i] = before + tied;
        want[3][i] = before + tied_earlier + 1;
        want[4][i] = distinct_before + 1;
      }
      const RankMethod methods[] = {RankMethod::Average, RankMethod::Min, RankMethod::Max, RankMethod::First,
                                    RankMethod::Dense};
      for (int m = 0; m < 5; ++m) {
        const std::string what = std::string(dtype_name(c.dtype())) + " method " + std::to_string(m);
        expect_ranks(rank(c, methods[m], asc, false), want[m], what);
        RowVec<double> pct = want[m];
        // Dense ranks are divided by the number of distinct values and the others by the number of
        // valid rows. Missing rows count in neither.
        for (double& x : pct) x /= m == 4 ? groups : valid_rows;
        expect_ranks(rank(c, methods[m], asc, true), pct, what + " pct");
      }
    }
}

TEST(Order, RankMethods) {
  // The valid values in order are 5, 10, 20, 20. The 0 stored under the missing row would be the
  // smallest if it were counted, and would shift the other ranks.
  const Column c = Column::i64_with({10, 20, 20, 0, 5}, valid({1, 1, 1, 0, 1}));
  struct Case {
    RankMethod method;
    bool ascending, pct;
    RowVec<double> want;
  };
  // The two 20s hold positions 3 and 4: Average gives 3.5, Min 3, Max 4, and First 3 then 4. As a
  // share of four valid rows, 3.5 becomes 0.875, while Dense divides by three distinct values.
  // Descending, First still numbers the ties in row order, 1 then 2.
  const Case cases[] = {
      {RankMethod::Average, true, false, {2, 3.5, 3.5, kNaN, 1}},
      {RankMethod::Min, true, false, {2, 3, 3, kNaN, 1}},
      {RankMethod::Max, true, false, {2, 4, 4, kNaN, 1}},
      {RankMethod::First, true, false, {2, 3, 4, kNaN, 1}},
      {RankMethod::Dense, true, false, {2, 3, 3, kNaN, 1}},
      {RankMethod::Average, true, true, {0.5, 0.875, 0.875, kNaN, 0.25}},
      {RankMethod::Dense, true, true, {2.0 / 3.0, 1, 1, kNaN, 1.0 / 3.0}},
      {RankMethod::Average, false, false, {3, 1.5, 1.5, kNaN, 4}},
      {RankMethod::First, false, false, {3, 1, 2, kNaN, 4}},
      {RankMethod::Dense, false, false, {2, 1, 1, kNaN, 3}},
  };
  for (const auto& k : cases) {
    const std::string what = "method " + std::to_string(static_cast<int>(k.method)) + (k.ascending ? " asc" : " desc") +
                             (k.pct ? " pct" : "");
    expect_ranks(rank(c, k.method, k.ascending, k.pct), k.want, what);
    // The generic engine over positions gives the same ranks.
    expect_ranks(stats::rank_by(
                     c.len(), [&](std::size_t i) { return c.is_valid(i); },
                     [&](std::size_t a, std::size_t b) { return cmp_at(c, a, b); }, k.method, k.ascending, k.pct),
                 k.want, what + " rank_by");
  }
  expect_ranks(rank(str_col({"b", "a", "b"}), RankMethod::Min, true, false), {2, 1, 2}, "str");
  expect_ranks(rank(Column::bool_({1, 0, 1}), RankMethod::Average, true, false), {2.5, 1, 2.5}, "bool");
  expect_ranks(rank(Column::f64({0.0, -0.0, kNaN}), RankMethod::First, false, false), {1, 2, kNaN}, "zeros");
  // With no valid row there is nothing to divide by, and the percentage ranks must still be NaN
  // for each row.
  expect_ranks(rank(Column::na_of(DType::F64, 2), RankMethod::Average, true, true), {kNaN, kNaN}, "all missing");
  EXPECT_TRUE(rank(Column::str_with({}, Validity()), RankMethod::Dense, true, true).empty());
}
