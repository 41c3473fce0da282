// Element-wise transforms: abs, clip, diff, running sums / products /
// extremes, interpolation, ranks with placed missing rows, membership and
// replacement by cell equality; the row choices of the missing-value
// methods (limited fill, range test, dropped rows).
#include "core/column/elementwise.h"
#include "core/column/missing.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "core/numeric.h"

#include "test_util.h"

using namespace pelmo;
using namespace pelmo::core;
using namespace testutil;

namespace {

constexpr auto kNone = std::nullopt;

// Same dtype and the same cells: missingness row by row and the value of
// every present row (the value stored under a missing row is free).
bool same_cells(const Column& a, const Column& b) {
  // The dtype and length test has to come first. The loop reads b at every row of a and
  // dereferences b.get_if<StrCol>() without a null check, which holds only once both columns are
  // known to have the same dtype and length.
  if (a.dtype() != b.dtype() || a.len() != b.len()) return false;
  for (std::size_t i = 0; i < a.len(); ++i) {
    if (a.is_valid(i) != b.is_valid(i)) return false;
    // Validity already agrees at this point, so looking at a alone decides for both columns.
    if (!a.is_valid(i)) continue;
    if (const auto* s = a.get_if<StrCol>()) {
      if (s->values.get(i) != b.get_if<StrCol>()->values.get(i)) return false;
    } else if (a.dtype() == DType::F64 || a.dtype() == DType::F32) {
      // Float32 cells are widened to double here, so one comparison serves both float dtypes. Two
      // NaNs pass whatever their payload. Other values must match bit for bit, so 0.0 and -0.0
      // count as different although == calls them equal.
      const double x = a.get_f64(i), y = b.get_f64(i);
      if (!(std::isnan(x) && std::isnan(y)) && std::bit_cast<std::uint64_t>(x) != std::bit_cast<std::uint64_t>(y))
        return false;
    } else if (a.get_i64(i) != b.get_i64(i)) {
      return false;
    }
  }
  return true;
}

// The line argument is just a tag for the failure text: EXPECT_COL passes the source line, while
// the table-driven tests pass the case index. The dtype is tested on its own as well, because
// same_cells returns a bare false and would not show which dtypes clashed.
void expect_col(const Column& got, const Column& want, int line) {
  EXPECT_EQ(got.dtype(), want.dtype()) << "at " << line;
  EXPECT_TRUE(same_cells(got, want)) << "at " << line;
}
#define EXPECT_COL(got, want) expect_col((got), (want), __LINE__)

// Datetime columns carry missingness in the value itself: a NaT entry is a missing row, so no
// validity argument is needed.
Column dt_col(RowVec<std::int64_t> v) { return Column::datetime(std::move(v)); }

}  // namespace

TEST(Abs, ByDtype) {
  // The most negative int64 has no positive counterpart, so abs leaves it as it is instead of
  // failing. Row 2 is missing and must stay so.
  const Column ints = Column::i64_with({-3, kI64Min, 0, 4}, valid({1, 1, 0, 1}));
  const Column got = core::abs(ints);
  EXPECT_COL(got, Column::i64_with({3, kI64Min, 0, 4}, valid({1, 1, 0, 1})));
  // The kept validity is the input's, shared.
  EXPECT_TRUE(got.get_if<I64Col>()->validity.shares_bitmap_with(ints.get_if<I64Col>()->validity));
  EXPECT_COL(core::abs(Column::i32({kI32Min, -1})), Column::i32({kI32Min, 1}));
  EXPECT_COL(core::abs(Column::f32({-1.5F, 2.0F})), Column::f32({1.5F, 2.0F}));
  // Abs has nothing to change in a bool column, so the result has to share the value storage of
  // the input instead of holding a copy.
  const Column b = Column::bool_with({1, 0}, valid({1, 0}));
  EXPECT_TRUE(core::abs(b).get_if<BoolCol>()->values.shares_storage_with(b.get_if<BoolCol>()->values));
  // A negative NaN keeps its bits; -0.0 becomes 0.0.
  const double neg_nan = std::bit_cast<double>(std::uint64_t{0xfff8000000000001ULL});
  const auto out = core::abs(Column::f64({neg_nan, -0.0, -2.5})).get_if<F64Col>()->values;
  // Clearing the sign bit would give 0x7ff8000000000001, so this fails if the NaN goes through a
  // plain sign-clearing abs. Comparing as doubles could not work, since NaN is unequal to itself.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(out[0]), 0xfff8000000000001ULL);
  // The bits are compared because -0.0 == 0.0 is true and would hide a sign that was left in
  // place.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(out[1]), 0u);
  EXPECT_EQ(out[2], 2.5);
  EXPECT_EQ(caught([] { core::abs(str_col({"a"})); }).text, "expected a numeric column, got str");
  // The column has no rows, so the refusal must come from the dtype and not from meeting a cell.
  EXPECT_EQ(caught([] { core::abs(dt_col({})); }).text, "expected a numeric column, got datetime64[ns]");
}

TEST(Clip, BoundCheck) {
  // An absent bound and a NaN bound both pass the check: there is nothing to compare, or the
  // comparison with NaN is false. Equal bounds are allowed too. The text "<no error>" is what
  // caught reports when the call throws nothing.
  struct Case {
    std::optional<double> lo, hi;
    const char* want;
  };
  const Case cases[] = {
      {3, 1, "clip lower (3) must be <= upper (1)"},
      {1.5, 0.5, "clip lower (1.5) must be <= upper (0.5)"},
      {kInf, 0, "clip lower (inf) must be <= upper (0)"},
      {kNaN, 0, "<no error>"},
      {0, kNaN, "<no error>"},
      {1, 1, "<no error>"},
      {5, kNone, "<no error>"},
  };
  for (const auto& c : cases) EXPECT_EQ(caught([&] { check_clip_bounds(c.lo, c.hi); }).text, c.want);
}

TEST(Clip, ByDtype) {
  // The 7 lies under a missing row. It must not turn into a present 5 when the upper bound is 5.
  const Column ints = Column::i64_with({0, 3, 9, 7}, valid({1, 1, 1, 0}));
  struct Case {
    Column col;
    std::optional<double> lo, hi;
    Column want;
  };
  // An integer column keeps its dtype while the given bounds are whole numbers that its type can
  // hold. A bound of 1.5 or NaN gives float64, and so does 3e9 on int32, whose largest value is
  // 2147483647, although no cell changes; the same 3e9 fits int64. In the float64 results a
  // missing integer row becomes NaN. A NaN bound limits nothing: with lower NaN and upper 0, {-1,
  // 0.5, 2} becomes {-1, 0, 0}.
  const Case cases[] = {
      {ints, 1, 5, Column::i64_with({1, 3, 5, 0}, valid({1, 1, 1, 0}))},
      {ints, 1.5, kNone, Column::f64({1.5, 3, 9, kNaN})},
      {ints, kNaN, kNone, Column::f64({0, 3, 9, kNaN})},
      {ints, kNone, 3e9, Column::i64_with({0, 3, 9, 0}, valid({1, 1, 1, 0}))},
      {ints, kNone, kTwo63, Column::f64({0, 3, 9, kNaN})},
      {ints, kNone, kNone, ints},
      {Column::i32({1, 5}), kNone, 3e9, Column::f64({1, 5})},
      {Column::i32({1, 5}), 2, 4, Column::i32({2, 4})},
      {Column::f64({-1, 0.5, 2, kNaN}), 0, 1, Column::f64({0, 0.5, 1, kNaN})},
      {Column::f64({-1, 0.5, 2}), kNaN, 0, Column::f64({-1, 0, 0})},
      {Column::f64({-1, 0.5, 2}), 0, kNone, Column::f64({0, 0.5, 2})},
      // Bounds rounded to float32 before comparing in 32 bits.
      {Column::f32({0.1F, 0.2F}), 0.1, kNone, Column::f32({0.1F, 0.2F})},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    expect_col(clip(cases[i].col, cases[i].lo, cases[i].hi), cases[i].want, static_cast<int>(i));

  // Bools compare as 0 and 1; the clipped value reads back as a truth value.
  const Column b = Column::bool_with({1, 0, 0}, valid({1, 1, 0}));
  // Row 2 is missing in all three bool columns, so these cases also check that clipping does not
  // make a missing row present.
  const Column all_false = Column::bool_with({0, 0, 0}, valid({1, 1, 0}));
  const Column all_true = Column::bool_with({1, 1, 1}, valid({1, 1, 0}));
  // The result stays bool, and a clipped value that is not zero reads as true. A lower bound of
  // 0.5 lifts 0 to 0.5, so both present rows become true. An upper bound of 0.5 lowers 1 to 0.5,
  // which is still true, so b is unchanged. An upper bound of -1 turns both into -1 and hence both
  // into true.
  const Case bools[] = {
      {b, kNone, 0, all_false},   {b, 0.5, kNone, all_true}, {b, 1, kNone, all_true},
      {b, -1, kNone, b},          {b, -10, 10, b},           {b, 0, kNone, b},
      {b, kNone, 1, b},           {b, kNone, 0.5, b},        {b, kNaN, kNaN, b},
      {b, kNone, -1, all_true},   {b, -0.0, 0, all_false},
  };
  // The offset of 100 keeps the tags of this table apart from those of the table above.
  for (std::size_t i = 0; i < std::size(bools); ++i)
    expect_col(clip(bools[i].col, bools[i].lo, bools[i].hi), bools[i].want, static_cast<int>(100 + i));
  EXPECT_EQ(caught([] { clip(str_col({}), 0, 1); }).text, "cannot clip a str column");
  // A datetime column is refused even with no bounds given, so the dtype test comes before any
  // shortcut for a clip that would change nothing.
  EXPECT_EQ(caught([] { clip(dt_col({1}), kNone, kNone); }).text, "cannot clip a datetime64[ns] column");
}

TEST(Diff, ByDtypeAndCount) {
  // Each result row is the row itself minus the row n places earlier; a negative n looks ahead.
  // For n = -1 that gives 1 - 4 = -3, 4 - 9 = -5 and a missing last row.
  const Column f = Column::f64({1, 4, 9});
  struct Case {
    Column col;
    std::int64_t n;
    Column want;
  };
  // A row is missing when either operand is missing or lies outside the column, so a count beyond
  // the length gives all missing rows. kI64Min is in the table because its negation does not fit
  // int64, so code that computes -n would overflow. With n = 0 a present finite row gives 0, but
  // infinity minus itself is NaN. Integer columns keep their dtype, and subtraction wraps: kI64Min
  // - 1 becomes kI64Max. By contrast, -1 - kI32Max lands exactly on kI32Min without overflow.
  const Case cases[] = {
      {f, 1, Column::f64({kNaN, 3, 5})},
      {f, -1, Column::f64({-3, -5, kNaN})},
      {f, 5, Column::f64({kNaN, kNaN, kNaN})},
      {f, kI64Min, Column::f64({kNaN, kNaN, kNaN})},
      {f, kI64Max, Column::f64({kNaN, kNaN, kNaN})},
      {Column::f64({1, kNaN, kInf}), 0, Column::f64({0, kNaN, kNaN})},
      {Column::f32({1, 4}), 1, Column::f32({kNaN32, 3})},
      {Column::i64_with({1, 4, 0, 9}, valid({1, 1, 0, 1})), 1, Column::i64_with({0, 3, 0, 0}, valid({0, 1, 0, 0}))},
      {Column::i64({1, 4, 9}), -2, Column::i64_with({-8, 0, 0}, valid({1, 0, 0}))},
      {Column::i64({1, 4, 9}), kI64Min, Column::na_of(DType::I64, 3)},
      {Column::i64({kI64Min, 1}), -1, Column::i64_with({kI64Max, 0}, valid({1, 0}))},
      {Column::i32({kI32Max, -1}), 1, Column::i32_with({0, kI32Min}, valid({0, 1}))},
      {Column::f64({}), 1, Column::f64({})},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    expect_col(diff(cases[i].col, cases[i].n), cases[i].want, static_cast<int>(i));
  EXPECT_EQ(caught([] { diff(Column::bool_({1}), 1); }).text,
            "the `-` operator is not supported for bool columns (use `^`)");
  EXPECT_EQ(caught([] { diff(dt_col({1}), 1); }).text,
            "a numeric operation is not supported on a datetime64[ns] column");
  // The string column is empty, so here too the dtype alone causes the error.
  EXPECT_EQ(caught([] { diff(str_col({}), 1); }).text, "a numeric operation is not supported on a str column");
}

TEST(Cumulative, SumsAndProducts) {
  // A missing row stays missing but does not reset the run: the total 1 is carried across the NaN,
  // and 1 + 2 gives 3.
  EXPECT_COL(cumsum(Column::f64({1, kNaN, 2})), Column::f64({1, kNaN, 3}));
  EXPECT_COL(cumprod(Column::f64({2, kNaN, 3})), Column::f64({2, kNaN, 6}));
  EXPECT_COL(cumsum(Column::f32({0.5F, 0.25F})), Column::f32({0.5F, 0.75F}));
  // The 7 sits under a missing row; a sum that read it would end in 10 instead of 3.
  const Column ints = Column::i64_with({1, 7, 2}, valid({1, 0, 1}));
  const Column s = cumsum(ints);
  EXPECT_COL(s, Column::i64_with({1, 0, 3}, valid({1, 0, 1})));
  // The missing rows of the result are exactly those of the input, so the bitmap is shared and not
  // rebuilt.
  EXPECT_TRUE(s.get_if<I64Col>()->validity.shares_bitmap_with(ints.get_if<I64Col>()->validity));
  // The sum stays int32 and wraps instead of widening to int64.
  EXPECT_COL(cumsum(Column::i32({kI32Max, 1})), Column::i32({kI32Max, kI32Min}));
  // Products wrap in the same way: 2 * (2^63 - 1) is 2^64 - 2, which is -2 modulo 2^64.
  EXPECT_COL(cumprod(Column::i64({kI64Max, 2})), Column::i64({kI64Max, -2}));
  // Bools are counted as int64. The true stored under the missing row is not counted, so the
  // present rows read 1, 2, 2.
  EXPECT_COL(cumsum(Column::bool_with({1, 1, 1, 0}, valid({1, 0, 1, 1}))),
             Column::i64_with({1, 0, 2, 2}, valid({1, 0, 1, 1})));
  EXPECT_COL(cumprod(Column::bool_({1, 0, 1})), Column::i64({1, 0, 0}));
  // The change from bool to int64 also happens when there are no rows.
  EXPECT_COL(cumsum(Column::bool_({})), Column::i64({}));
  EXPECT_EQ(caught([] { cumsum(str_col({})); }).text, "expected a numeric column, got str");
  EXPECT_EQ(caught([] { cumprod(dt_col({})); }).text, "expected a numeric column, got datetime64[ns]");
}

TEST(Cumulative, Extremes) {
  // Strings have running extremes although cumsum refuses them. A missing row stays missing and
  // the extreme so far is carried over it.
  EXPECT_COL(cummax(str_col({"b", "a", kNone, "c"})), str_col({"b", "b", kNone, "c"}));
  EXPECT_COL(cummin(str_col({"b", "a", kNone, "c"})), str_col({"b", "a", kNone, "a"}));
  // Extremes return one of the cells seen so far, so a bool column stays bool here, unlike in
  // cumsum and cumprod.
  EXPECT_COL(cummin(Column::bool_({1, 0, 1})), Column::bool_({1, 0, 0}));
  EXPECT_COL(cummax(Column::bool_with({0, 1, 0}, valid({1, 1, 0}))), Column::bool_with({0, 1, 0}, valid({1, 1, 0})));
  // A leading missing row stays missing and the run begins at the first present value. The last
  // row holds 2 but reports 3, the maximum carried across the NaN.
  EXPECT_COL(cummax(Column::f64({kNaN, 1, 3, kNaN, 2})), Column::f64({kNaN, 1, 3, kNaN, 3}));
  EXPECT_COL(cummin(Column::f32({2, 1, 3})), Column::f32({2, 1, 1}));
  // The 9 under the missing row must not become the maximum, or the last row would read 9 instead
  // of 6.
  EXPECT_COL(cummax(Column::i32_with({5, 9, 6}, valid({1, 0, 1}))), Column::i32_with({5, 0, 6}, valid({1, 0, 1})));
  // NaT must be skipped and not compared as a number, since it is stored as the smallest int64 and
  // would win each minimum that follows it.
  EXPECT_COL(cummin(dt_col({NaT, 5, 3, NaT, 4})), dt_col({NaT, 5, 3, NaT, 3}));
  // The earlier of two equal extremes is kept: 0.0 stays ahead of -0.0.
  const auto v = cummin(Column::f64({0.0, -0.0})).get_if<F64Col>()->values;
  // The sign bit is read because 0.0 == -0.0 would accept either answer.
  EXPECT_FALSE(std::signbit(v[1]));
}

TEST(Interpolate, FillsInnerGaps) {
  // A gap is filled only between two present rows, in equal steps: from 1 to 4 over three rows the
  // step is 1, giving 2 and 3. The leading and trailing gaps have a neighbour on one side only and
  // stay missing.
  EXPECT_COL(interpolate(Column::f64({kNaN, 1, kNaN, kNaN, 4, kNaN})), Column::f64({kNaN, 1, 2, 3, 4, kNaN}));
  // Integer, bool and float32 input all give float64, since a filled value may be fractional. The
  // 3 stored under the missing row is ignored: halfway from 0 to 10 is 5.
  EXPECT_COL(interpolate(Column::i64_with({0, 3, 10}, valid({1, 0, 1}))), Column::f64({0, 5, 10}));
  EXPECT_COL(interpolate(Column::bool_with({1, 1, 0}, valid({1, 0, 1}))), Column::f64({1, 0.5, 0}));
  EXPECT_COL(interpolate(Column::f32({1, kNaN32, 2})), Column::f64({1, 1.5, 2}));
  EXPECT_COL(interpolate(Column::f64({kNaN, kNaN})), Column::f64({kNaN, kNaN}));
  // A single present value has no second end to draw a line to, so it fills nothing.
  EXPECT_COL(interpolate(Column::f64({kNaN, 7})), Column::f64({kNaN, 7}));
  EXPECT_EQ(caught([] { interpolate(str_col({})); }).text, "a numeric operation is not supported on a str column");
}

TEST(Rank, OptionTexts) {
  // Option names are matched with their exact case. The two parsers quote the rejected text
  // differently: double quotes here, single quotes around the rank method below, where the newline
  // is printed as it is.
  EXPECT_EQ(caught([] { parse_na_option("Keep"); }).text,
            "rank: na_option must be 'keep', 'top' or 'bottom', got \"Keep\"");
  EXPECT_EQ(caught([] { parse_rank_method("avg\n"); }).text, "rank: unknown method 'avg\n'");
  EXPECT_EQ(parse_na_option("bottom"), NaOption::Bottom);
  EXPECT_EQ(parse_rank_method("dense"), RankMethod::Dense);
}

TEST(Rank, MissingRowsPlaced) {
  const Column x = Column::f64({3, kNaN, 1, kNaN});
  struct Case {
    Column col;
    RankMethod method;
    bool pct;
    NaOption na;
    RowVec<double> want;
  };
  // Placed missing rows take separate ranks in row order, even under Average: with Top they get 1
  // and 2, not 1.5 each, and the present rows move up by 2. In the case with pct set, the missing
  // rows stay NaN despite Top, and the ranks are divided by the 2 present rows. With Dense and
  // Bottom the missing row of {5, 5, NaN} gets 3, as it follows the number of present rows, not
  // the number of distinct values.
  const Case cases[] = {
      {x, RankMethod::Average, false, NaOption::Top, {4, 1, 3, 2}},
      {x, RankMethod::Average, false, NaOption::Bottom, {2, 3, 1, 4}},
      {x, RankMethod::Average, true, NaOption::Top, {1, kNaN, 0.5, kNaN}},
      {x, RankMethod::Average, false, NaOption::Keep, {2, kNaN, 1, kNaN}},
      {Column::f64({5, 5, kNaN}), RankMethod::Dense, false, NaOption::Bottom, {1, 1, 3}},
      {Column::i64_with({5, 5, 0}, valid({1, 1, 0})), RankMethod::Dense, false, NaOption::Top, {2, 2, 1}},
      {str_col({"b", kNone, "a"}), RankMethod::First, false, NaOption::Bottom, {2, 3, 1}},
  };
  // Smaller values get lower ranks in all the cases, which pass the same third argument. The
  // result is float64 for each input dtype, strings included.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    expect_col(rank_rows(cases[i].col, cases[i].method, true, cases[i].pct, cases[i].na), Column::f64(cases[i].want), static_cast<int>(i));
}

TEST(Isin, MatchesByCellKey) {
  struct Case {
    Column col;
    Column values;
    RowVec<std::uint8_t> want;
  };
  // Integers of different widths match by value, but an integer matches neither a float nor a
  // bool. Floats match by bits once widened: 0.5F equals 0.5 exactly, 0.1F does not equal 0.1, and
  // -0.0 does not match 0.0. A missing row is not a member even when the set was built from a
  // column with a missing row; it yields false, not missing.
  const Case cases[] = {
      {Column::i32({1, 2, 3}), Column::i64({1, 2}), {1, 1, 0}},
      {Column::f64({1, 2}), Column::i64({1, 2}), {0, 0}},
      {Column::f64({1.5, kNaN, 2}), Column::f64({1.5, kNaN}), {1, 0, 0}},
      {Column::f64({0.0, -0.0}), Column::f64({0.0}), {1, 0}},
      {Column::f32({0.5F, 0.1F}), Column::f64({0.5, 0.1}), {1, 0}},
      {Column::i64_with({1, 1}, valid({1, 0})), Column::i64({1}), {1, 0}},
      {Column::bool_({1, 0}), Column::i64({1}), {0, 0}},
      {Column::bool_({1, 0}), Column::bool_({0}), {0, 1}},
      {str_col({"a", kNone, "b"}), str_col({"a", kNone}), {1, 0, 0}},
      {Column::f64({1}), str_col({"a"}), {0}},
      {dt_col({5, NaT}), dt_col({5, NaT}), {1, 0}},
      {Column::i64({1}), Column::i64({}), {0}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    expect_col(isin(cases[i].col, CellKeySet(cases[i].values)), Column::bool_(cases[i].want), static_cast<int>(i));
}

TEST(Replace, EqualCellsOnly) {
  const Column ints = Column::i64_with({1, 2, 1, 0}, valid({1, 1, 1, 0}));
  EXPECT_COL(replace(ints, Column::i64({1}), Column::i64({5})), Column::i64_with({5, 2, 5, 0}, valid({1, 1, 1, 0})));
  // A float never equals an int: nothing matches, the handle comes back.
  const Column same = replace(ints, Column::f64({1.0}), Column::i64({5}));
  // Shared storage shows that no new column was built when no row matched.
  EXPECT_TRUE(same.get_if<I64Col>()->values.shares_storage_with(ints.get_if<I64Col>()->values));
  // A missing target matches the missing rows.
  EXPECT_COL(replace(ints, Column::f64({kNaN}), Column::i64({0})), Column::i64({1, 2, 1, 0}));
  // This differs from isin, where a NaN row does not match a NaN among the values.
  EXPECT_COL(replace(Column::f64({1, kNaN}), Column::f64({kNaN}), Column::f64({0})), Column::f64({1, 0}));
  // A missing replacement clears the matched row's validity, and the column stays int64.
  EXPECT_COL(replace(Column::i64({1, 2}), Column::i64({1}), Column::na_of(DType::I64, 1)),
             Column::i64_with({0, 2}, valid({0, 1})));
  // The replacement is converted to the dtype of the column: 2.0 is whole and becomes the integer
  // 2.
  EXPECT_COL(replace(Column::i64({1, 2}), Column::i64({1}), Column::f64({2.0})), Column::i64({2, 2}));
  // 2.5 has no int64 form, so the replacement is refused and the column is not turned into
  // float64.
  EXPECT_EQ(caught([] { replace(Column::i64({1, 2}), Column::i64({1}), Column::f64({2.5})); }).kind, ErrorKind::Type);
  // The same 2.5 raises nothing here because no row equals 1: the replacement value matters only
  // once a row matches.
  EXPECT_EQ(caught([] { replace(Column::i64({7}), Column::i64({1}), Column::f64({2.5})); }).text, "<no error>");
  EXPECT_COL(replace(Column::bool_({1, 0}), Column::bool_({1}), Column::bool_({0})), Column::bool_({0, 0}));
  // The bool true and the integer 1 are different cells, so the column keeps its values.
  EXPECT_COL(replace(Column::bool_({1, 0}), Column::i64({1}), Column::bool_({0})), Column::bool_({1, 0}));
  // Targets are compared with their sign, so the 0.0 in row 0 is left alone.
  EXPECT_COL(replace(Column::f64({0.0, -0.0}), Column::f64({-0.0}), Column::f64({9})), Column::f64({0.0, 9}));
  EXPECT_COL(replace(str_col({"a", "b", kNone}), str_col({"a"}), str_col({"z"})), str_col({"z", "b", kNone}));
  EXPECT_COL(replace(Column::i32({3, 4}), Column::i64({3}), Column::i64({30})), Column::i32({30, 4}));
  // equal_rows gives the matching positions in ascending order. The NaT row is left out because
  // the target here is not missing.
  const auto rows = equal_rows(dt_col({5, NaT, 5}), dt_col({5}));
  EXPECT_EQ(std::vector<std::size_t>(rows.begin(), rows.end()), (std::vector<std::size_t>{0, 2}));
}

// ---- Missing-value row choices ------------------------------------------------

TEST(FillKeepFlags, LimitCountsFromTheTop) {
  // A flag of 1 means the row keeps its cell, and 0 marks a missing row that is to be filled.
  const Column x = Column::f64({kNaN, kNaN, 1, kNaN});
  using F = RowVec<std::uint8_t>;
  EXPECT_EQ(fill_keep_flags(x, std::nullopt), (F{0, 0, 1, 0}));
  EXPECT_EQ(fill_keep_flags(x, 1), (F{0, 1, 1, 1}));
  EXPECT_EQ(fill_keep_flags(x, 0), (F{1, 1, 1, 1}));
  // The limit counts over the whole column, not per gap. Rows 0 and 2 use up the 2 fills, so row 3
  // stays missing; a limit for each gap would have filled it too.
  EXPECT_EQ(fill_keep_flags(Column::f64({kNaN, 1, kNaN, kNaN}), 2), (F{0, 1, 0, 1}));
  EXPECT_EQ(fill_keep_flags(Column::i32_with({1, 0, 0}, valid({1, 0, 0})), 1), (F{1, 0, 1}));
  EXPECT_EQ(fill_keep_flags(dt_col({NaT, 4}), std::nullopt), (F{0, 1}));
}

TEST(FillFloat, FillsFromTheTopWithinTheLimit) {
  const Column x = Column::f64({kNaN, kNaN, 1, kNaN});
  expect_col(fill_float(x, 0, std::nullopt), Column::f64({0, 0, 1, 0}), __LINE__);
  // The one permitted fill goes to row 0, matching the flags {0, 1, 1, 1} that fill_keep_flags
  // gives for this column and limit.
  expect_col(fill_float(x, 0, 1), Column::f64({0, kNaN, 1, kNaN}), __LINE__);
  expect_col(fill_float(x, 0, 0), x, __LINE__);
  // The fill value is rounded to the column's float32, so the cell equals 0.1F and the dtype does
  // not widen.
  expect_col(fill_float(Column::f32({kNaN32, 2}), 0.1, std::nullopt), Column::f32({0.1F, 2}), __LINE__);
  const Column ints = Column::i64({1});
  // An int64 column with nothing missing comes back with its own storage, not a copy.
  EXPECT_TRUE(fill_float(ints, 0, std::nullopt).get_if<I64Col>()->values.shares_storage_with(ints.get_if<I64Col>()->values));
}

TEST(Between, EndsAndDtypes) {
  const Column x = Column::f64({0, 1, 2, 3, kNaN});
  struct Case {
    Column col;
    double lo, hi;
    const char* inclusive;
    RowVec<std::uint8_t> want;
  };
  // A missing row gives false and not missing, so the result can serve directly as a row choice.
  // "left" includes only the lower end and "right" only the upper: for 1 to 3, the value 1 passes
  // under "left" and 3 under "right". A NaN bound matches no row. Bools compare as 0 and 1, and
  // the 2 stored under a missing integer row does not count.
  const Case cases[] = {
      {x, 1, 3, "both", {0, 1, 1, 1, 0}},
      {x, 1, 3, "neither", {0, 0, 1, 0, 0}},
      {x, 1, 3, "left", {0, 1, 1, 0, 0}},
      {x, 1, 3, "right", {0, 0, 1, 1, 0}},
      {x, kNaN, 3, "both", {0, 0, 0, 0, 0}},
      {Column::bool_with({1, 0, 1}, valid({1, 1, 0})), 1, 1, "both", {1, 0, 0}},
      {Column::i64_with({5, 2, 2}, valid({1, 1, 0})), 2, 4, "both", {0, 1, 0}},
      {Column::f32({0.5F}), 0.5, 1, "both", {1}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    expect_col(between(cases[i].col, cases[i].lo, cases[i].hi, cases[i].inclusive), Column::bool_(cases[i].want),
               static_cast<int>(i));
  EXPECT_EQ(caught([&] { between(x, 0, 1, "Both"); }).text,
            "between: inclusive must be 'both', 'left', 'right' or 'neither', got \"Both\"");
  // The dtype is refused before the text is read.
  EXPECT_EQ(caught([] { between(str_col({}), 0, 1, "bad"); }).text,
            "a numeric operation is not supported on a str column");
}

TEST(Dropna, RowsKept) {
  using P = std::vector<std::size_t>;
  // The height is passed beside the columns because an empty column list cannot supply it. The
  // bool chooses the rule: false drops a row with any missing cell, true drops it only when all
  // its cells are missing.
  auto rows = [](const std::vector<Column>& cols, std::size_t h, bool all) {
    const auto r = dropna_mask(cols, h, all).positions();
    return P(r.begin(), r.end());
  };
  // Row 0 lacks one cell, row 1 lacks both and row 2 is complete, so the two rules give different
  // answers: {2} and {0, 2}.
  const std::vector<Column> cols = {Column::f64({1, kNaN, 3}), Column::f64({kNaN, kNaN, 4})};
  EXPECT_EQ(rows(cols, 3, false), (P{2}));
  EXPECT_EQ(rows(cols, 3, true), (P{0, 2}));
  // With no columns there is no missing cell to drop a row for, so both rows stay.
  EXPECT_EQ(rows({}, 2, false), (P{0, 1}));
  // The complete integer column keeps each row under the "all" rule, though the other column is
  // entirely missing.
  EXPECT_EQ(rows({Column::i64({1, 2}), Column::f64({kNaN, kNaN})}, 2, true), (P{0, 1}));
  EXPECT_EQ(rows({Column::i64({1, 2}), Column::f64({kNaN, 1})}, 2, false), (P{1}));
  // Each row has one present cell, in a different column, so neither is dropped. In the next case
  // row 1 loses its datetime as well and goes.
  EXPECT_EQ(rows({str_col({"a", kNone}), dt_col({NaT, 1})}, 2, true), (P{0, 1}));
  EXPECT_EQ(rows({str_col({"a", kNone}), dt_col({NaT, NaT})}, 2, true), (P{0}));
  const auto present = present_mask(Column::f64({1, kNaN, 3})).positions();
  EXPECT_EQ(P(present.begin(), present.end()), (P{0, 2}));
  EXPECT_EQ(caught([] { parse_dropna_how("ALL"); }).text, "dropna: invalid `how` \"ALL\" (expected 'any' or 'all')");
  // The parsed result is true for "all", the same sense as the last argument of dropna_mask.
  EXPECT_TRUE(parse_dropna_how("all"));
}
