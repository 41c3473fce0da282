// The window operations over a source column (centring, the int64 and
// dtype-preserving results, count's own loop, the argument checks) and the
// exponentially weighted statistics with resolve_alpha.
#include "compute/winspec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "compute/ewm.h"
#include "compute/window.h"
#include "core/column.h"
#include "core/error.h"
#include "test_rng.h"

namespace {

using pelmo::ErrorKind;
using pelmo::PelmoError;
using pelmo::compute::EwmSpec;
using pelmo::compute::WinSpec;
using pelmo::core::Column;
using pelmo::core::RowVec;
namespace w = pelmo::compute::window;

// Stands for a missing value in the float columns and in the expected results. It never compares
// equal to itself, so results holding it go through expect_same rather than a plain EXPECT_EQ on
// vectors.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kExp = w::kExpanding;

// Builds the usual input column. Tests write a missing row as NaN in the list, and the window
// operations treat that row as not present.
Column f64(std::vector<double> v) { return Column::f64(RowVec<double>(v.begin(), v.end())); }

// Reads a result of whatever numeric dtype as doubles, with missing rows coming back as NaN. That
// lets an int64 count with a validity be compared against a plain list containing kNaN.
std::vector<double> floats(const Column& c) {
  const auto v = c.to_f64_vec();
  return {v.begin(), v.end()};
}

// Equal values, NaN equal to NaN, compared bit for bit otherwise.
void expect_same(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
  // A fatal assertion leaves only this helper, which keeps the loop from indexing past the shorter
  // vector. The calling test carries on with its next check.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // NaN is settled first because two NaNs may differ in their bits. For other values the bit
    // comparison is stricter than ==: 0.0 and -0.0 count as different, and no rounding tolerance
    // is given.
    if (std::isnan(want[i]))
      EXPECT_TRUE(std::isnan(got[i])) << what << " row " << i << " got " << got[i];
    else
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i]))
          << what << " row " << i << " got " << got[i] << " want " << want[i];
  }
}

// Rows of an int64 result as optionals (missing where the validity says so).
std::vector<std::optional<std::int64_t>> ints(const Column& c) {
  // A non-fatal check is needed here: the ASSERT_ macros return without a value, so they cannot be
  // used in a function that returns a vector.
  EXPECT_EQ(c.dtype(), pelmo::core::DType::I64);
  std::vector<std::optional<std::int64_t>> out;
  // Validity is asked before the value is read, so whatever number is stored under a missing row
  // never enters the comparison.
  for (std::size_t i = 0; i < c.len(); ++i)
    out.push_back(c.is_valid(i) ? std::optional<std::int64_t>(c.get_i64(i)) : std::nullopt);
  return out;
}

// Runs the callable once and demands a PelmoError whose kind and full message both match. Another
// exception type is not caught here and fails the test through gtest, while a normal return is
// reported as a failure with the expected text.
template <class F>
void expect_error(F&& f, ErrorKind kind, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << text;
  } catch (const PelmoError& e) {
    EXPECT_EQ(e.kind(), kind);
    EXPECT_EQ(e.text(), text);
  }
}

TEST(WinSpec, RollingSumGatesOnPresentValues) {
  // The three specs differ only in min_periods, the second field. Row 1 sees {1, NaN}, one present
  // value: enough for 1, too few for 2. The NaN in row 1 lies in both full windows, rows 0..2 and
  // 1..3, so min_periods 3 is never met.
  const Column c = f64({1, kNaN, 3, 4});
  expect_same(floats(WinSpec{3, 1, false}.sum(c)), {1, 1, 4, 7}, "mp1");
  expect_same(floats(WinSpec{3, 2, false}.sum(c)), {kNaN, kNaN, 4, 7}, "mp2");
  expect_same(floats(WinSpec{3, 3, false}.sum(c)), {kNaN, kNaN, kNaN, kNaN}, "mp3");
}

TEST(WinSpec, CentredWindowsClipAtBothEnds) {
  const Column c = f64({1, 2, 3, 4, 5});
  // Row 0 can only see rows 0..1, two values against a min_periods of 3, so it is missing; row 4
  // fails the same way at the other end.
  expect_same(floats(WinSpec{3, 3, true}.mean(c)), {kNaN, 2, 3, 4, kNaN}, "w3");
  // A window of 2 has (2 - 1) / 2 = 0 rows ahead of the current one, so centring changes nothing.
  expect_same(floats(WinSpec{2, 1, true}.sum(c)), floats(WinSpec{2, 1, false}.sum(c)), "w2");
  // w = 4 covers rows i - 2 .. i + 1.
  expect_same(floats(WinSpec{4, 1, true}.sum(c)), {3, 6, 10, 14, 12}, "w4");
}

// The statistics of one spec, each as floats, for comparing two ways of
// computing them.
using Stat = std::function<Column(const WinSpec&, const Column&)>;
// The names are keys, not just labels: uncapped picks its kernel by them, and the empty-column
// test picks the expected dtype. A new entry needs a matching branch in uncapped with the same
// fixed arguments, such as ddof 1 for var, ddof 0 for std0 and 0.3 with "nearest" for quantile.
const std::vector<std::pair<std::string, Stat>>& all_stats() {
  static const std::vector<std::pair<std::string, Stat>> stats = {
      {"sum", [](const WinSpec& s, const Column& c) { return s.sum(c); }},
      {"mean", [](const WinSpec& s, const Column& c) { return s.mean(c); }},
      {"median", [](const WinSpec& s, const Column& c) { return s.median(c); }},
      {"max", [](const WinSpec& s, const Column& c) { return s.max(c); }},
      {"min", [](const WinSpec& s, const Column& c) { return s.min(c); }},
      {"var", [](const WinSpec& s, const Column& c) { return s.var(c, 1); }},
      {"std0", [](const WinSpec& s, const Column& c) { return s.std(c, 0); }},
      {"sem", [](const WinSpec& s, const Column& c) { return s.sem(c, 1); }},
      {"skew", [](const WinSpec& s, const Column& c) { return s.skew(c); }},
      {"kurt", [](const WinSpec& s, const Column& c) { return s.kurt(c); }},
      {"rank", [](const WinSpec& s, const Column& c) { return s.rank(c, "max", false, true); }},
      {"quantile", [](const WinSpec& s, const Column& c) { return s.quantile(c, 0.3, "nearest"); }},
      {"nunique", [](const WinSpec& s, const Column& c) { return s.nunique(c); }},
      {"count", [](const WinSpec& s, const Column& c) { return s.count(c); }},
      {"first", [](const WinSpec& s, const Column& c) { return s.edge(c, false); }},
      {"last", [](const WinSpec& s, const Column& c) { return s.edge(c, true); }},
      {"cov", [](const WinSpec& s, const Column& c) { return s.cov(c, c, 1); }},
      {"corr", [](const WinSpec& s, const Column& c) { return s.corr(c, c); }},
  };
  return stats;
}

// The uncapped rule, straight from its definition: h NaN appended whatever
// the length, the kernel run with the full window, results read from h on.
std::vector<double> uncapped(const std::string& name, const WinSpec& s, const Column& c) {
  // The number of rows a centred window looks ahead. Window 5 gives 2 and window 4 gives 1, so an
  // even window reaches one row further back than forward. The kernels look backwards only, so the
  // centred result for row i is the one they give at row i + h.
  const std::uint64_t h = s.center ? (s.window - 1) / 2 : 0;
  auto v = c.to_f64_vec();
  std::vector<double> padded(v.begin(), v.end());
  // Without the extra rows there would be no kernel result at i + h for the last h rows. Being
  // NaN, they count as missing and add no value to a window.
  padded.resize(v.size() + h, kNaN);
  const std::span<const double> p(padded);
  const std::uint64_t mp = s.min_periods;
  RowVec<double> r;
  // The names are distinct, so at most one of these assignments runs. The literal arguments repeat
  // those in all_stats; changing one side alone makes the comparison fail.
  if (name == "sum") r = w::sum(p, s.window, mp);
  if (name == "mean") r = w::mean(p, s.window, mp);
  if (name == "median") r = w::median(p, s.window, mp);
  if (name == "max") r = w::extremum(p, s.window, mp, false);
  if (name == "min") r = w::extremum(p, s.window, mp, true);
  if (name == "var") r = w::var(p, s.window, mp, 1);
  if (name == "std0") r = w::std(p, s.window, mp, 0);
  if (name == "sem") r = w::sem(p, s.window, mp, 1);
  if (name == "skew") r = w::skew(p, s.window, mp);
  if (name == "kurt") r = w::kurt(p, s.window, mp);
  if (name == "rank") r = w::rank(p, s.window, mp, "max", false, true);
  if (name == "quantile") r = w::quantile(p, s.window, mp, "nearest", 0.3);
  if (name == "nunique") r = w::nunique(p, s.window, mp);
  if (name == "cov") r = w::cov(p, p, s.window, mp, 1);
  if (name == "corr") r = w::corr(p, p, s.window, mp);
  // The edge kernel works on a presence mask and returns a found flag with a row position per
  // window. Padding rows have mask 0, so a found position refers to a real row and can index v;
  // the position is read only when the flag is set.
  if (name == "first" || name == "last") {
    std::vector<std::uint8_t> mask(padded.size());
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = std::isnan(padded[i]) ? 0 : 1;
    const auto e = w::edge_positions(std::span<const std::uint8_t>(mask), s.window, mp, name == "last");
    std::vector<double> out;
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back(e[i + h].first ? v[e[i + h].second] : kNaN);
    return out;
  }
  // Count cannot use the padded column, because its gate is the number of real rows in the clipped
  // window and padding would inflate that number.
  if (name == "count") {
    // Rows spanned gate; present values counted.
    std::vector<double> out;
    const std::int64_t n = static_cast<std::int64_t>(v.size());
    // f rows ahead plus b rows behind plus the row itself make up the window: for a centred window
    // of 4, f is 1 and b is 2.
    const std::int64_t f = static_cast<std::int64_t>(h), b = static_cast<std::int64_t>(s.window) - f - 1;
    for (std::int64_t i = 0; i < n; ++i) {
      // The arithmetic is signed so that i - b can drop below zero before it is clamped to row 0;
      // unsigned values would wrap to a huge row number.
      const std::int64_t lo = std::max<std::int64_t>(i - b, 0), hi = std::min<std::int64_t>(i + f, n - 1);
      std::int64_t k = 0;
      for (std::int64_t r = lo; r <= hi; ++r) k += std::isnan(v[r]) ? 0 : 1;
      // With a centred window of 3 and min_periods 3, row 0 spans only rows 0..1, so it is missing
      // even when both hold values.
      out.push_back(hi - lo + 1 < static_cast<std::int64_t>(mp) ? kNaN : static_cast<double>(k));
    }
    return out;
  }
  // Drops the first h results, leaving exactly one per source row. For an empty column the padded
  // input has h rows and nothing remains.
  std::vector<double> out(r.begin() + static_cast<std::ptrdiff_t>(h), r.end());
  // The kernel hands back doubles while WinSpec's nunique is an int64 column, so the expected
  // values are truncated the way that conversion does it.
  if (name == "nunique")
    for (double& x : out) x = std::isnan(x) ? kNaN : std::trunc(x);
  return out;
}

TEST(WinSpec, CappedCentringEqualsTheFullPadding) {
  // A fixed seed keeps the generated columns the same on each run, so a failing combination named
  // in the message can be reproduced.
  test_rng::Rng rng{7};
  // Lengths stop at 6 while windows go up to 15, whose look-ahead is 7. The grid thus covers
  // look-aheads shorter than, equal to and longer than the column, including the empty one.
  for (std::size_t n = 0; n <= 6; ++n) {
    for (int rep = 0; rep < 3; ++rep) {
      std::vector<double> v(n);
      // About a quarter of the rows are missing, and the rest come from 0 to 4, so ties are
      // frequent; rank, nunique and the extremes need them to be tested properly.
      for (double& x : v) x = rng.unit() < 0.25 ? kNaN : static_cast<double>(rng.next() % 5);
      const Column c = f64(v);
      for (std::uint64_t win = 1; win <= 15; ++win) {
        for (std::uint64_t mp : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, win}) {
          // Leaves out a min_periods larger than the window. For window 1 the list therefore runs
          // 0, 1 and 1 again, the last being the window itself.
          if (mp > win) continue;
          for (bool center : {false, true}) {
            const WinSpec s{win, mp, center};
            for (const auto& [name, stat] : all_stats())
              expect_same(floats(stat(s, c)), uncapped(name, s, c),
                          name + " n=" + std::to_string(n) + " w=" + std::to_string(win) +
                              " mp=" + std::to_string(mp) + (center ? " centred" : ""));
          }
        }
      }
    }
  }
}

TEST(WinSpec, HugeCentredWindowIsTheWholeColumn) {
  const Column c = f64({1, kNaN, 3, 4});
  // The look-ahead here is 2^62 - 1 rows, far too many to append as padding, so the expected
  // values are written out by hand instead of coming from uncapped.
  const WinSpec huge{std::uint64_t{INT64_MAX}, 1, true};
  // Every row's clipped window holds the whole column.
  expect_same(floats(huge.sum(c)), {8, 8, 8, 8}, "sum");
  expect_same(floats(huge.max(c)), {4, 4, 4, 4}, "max");
  EXPECT_EQ(ints(huge.count(c)), (std::vector<std::optional<std::int64_t>>{3, 3, 3, 3}));
  expect_same(floats(huge.edge(c, true)), {4, 4, 4, 4}, "last");
  expect_same(floats(huge.corr(c, c)), {1, 1, 1, 1}, "corr");
  // The rank of a padded window's last row: a padding row, so no value.
  expect_same(floats(huge.rank(c, "average", true, false)), {kNaN, kNaN, kNaN, kNaN}, "rank");
  // Gated: no window holds INT64_MAX rows.
  const WinSpec gated{std::uint64_t{INT64_MAX}, std::uint64_t{INT64_MAX}, true};
  expect_same(floats(gated.mean(c)), {kNaN, kNaN, kNaN, kNaN}, "gated");
  // Each clipped window spans only four rows, so count's own gate refuses them too, and the result
  // is missing rather than 3.
  EXPECT_EQ(ints(gated.count(c)), (std::vector<std::optional<std::int64_t>>(4, std::nullopt)));
}

TEST(WinSpec, CountGatesOnRowsSpanned) {
  using V = std::vector<std::optional<std::int64_t>>;
  const Column all_na = f64({kNaN, kNaN, kNaN, kNaN});
  // Rows 0 and 1 span fewer than three rows and are missing. From row 2 the gate is met although
  // no value is present, so the answer is a valid 0, where sum with the same spec would give NaN.
  EXPECT_EQ(ints(WinSpec{3, 3, false}.count(all_na)), (V{std::nullopt, std::nullopt, 0, 0}));
  EXPECT_EQ(ints(WinSpec{3, 0, false}.count(all_na)), (V{0, 0, 0, 0}));
  const Column c = f64({kNaN, 2, kNaN, 4, 5});
  EXPECT_EQ(ints(WinSpec{kExp, 1, false}.count(c)), (V{0, 1, 1, 2, 3}));
  // Row 1 covers rows 0..2 with a single value, yet passes min_periods 3 because three rows are
  // spanned. The two end rows span only two and are missing.
  EXPECT_EQ(ints(WinSpec{3, 3, true}.count(c)), (V{std::nullopt, 1, 2, 2, std::nullopt}));
  // No row missing: no validity at all.
  EXPECT_TRUE((WinSpec{kExp, 1, false}.count(c).validity()->is_absent()));
}

TEST(WinSpec, EdgeKeepsTheSourceDtype) {
  using pelmo::core::DType;
  using pelmo::core::Validity;
  // int64 [NA, NA, 5], window 2, min_periods 1.
  const std::vector<std::uint8_t> flags{0, 0, 1};
  // The zeros under the missing rows are placeholders; if edge ignored the validity, they would
  // show up as valid zeros in the result.
  const Column ints_col = Column::i64_with(RowVec<std::int64_t>{0, 0, 5}, Validity::from_valid_iter(3, flags));
  // The flag picks the side: false takes the first present value in the window, true the last. Row
  // 2 sees {NA, 5} and gives 5, so missing rows are skipped, not returned.
  const Column first = WinSpec{2, 1, false}.edge(ints_col, false);
  EXPECT_EQ(first.dtype(), DType::I64);
  EXPECT_EQ(ints(first), (std::vector<std::optional<std::int64_t>>{std::nullopt, std::nullopt, 5}));
  expect_same(floats(WinSpec{2, 1, false}.edge(f64({kNaN, kNaN, 5}), false)), {kNaN, kNaN, 5}, "float");
  expect_same(floats(WinSpec{3, 2, false}.edge(f64({1, kNaN, 3}), true)), {kNaN, kNaN, 3}, "last");
  // A datetime column marks a missing row by the stored value NaT, so the checks below read the
  // raw int64 instead of asking the validity.
  const Column dt = Column::datetime(RowVec<std::int64_t>{pelmo::core::NaT, pelmo::core::NaT, 7});
  const Column dt_first = WinSpec{2, 1, false}.edge(dt, false);
  EXPECT_EQ(dt_first.dtype(), DType::Datetime);
  EXPECT_EQ(dt_first.get_i64(0), pelmo::core::NaT);
  EXPECT_EQ(dt_first.get_i64(2), 7);
  const Column i32 = Column::i32(RowVec<std::int32_t>{4, 5, 6});
  // Row 1 returns 6, the value one row ahead, because the window is centred. The end rows hold two
  // values against a min_periods of 3, and as int32 has no NaN they are marked through the
  // validity.
  const Column last = WinSpec{3, 3, true}.edge(i32, true);
  EXPECT_EQ(last.dtype(), DType::I32);
  EXPECT_FALSE(last.is_valid(0));
  EXPECT_FALSE(last.is_valid(2));
  EXPECT_EQ(last.get_i64(1), 6);
}

TEST(WinSpec, EmptyColumnsGiveEmptyResults) {
  using pelmo::core::DType;
  // Centred on purpose: the look-ahead is 1 even though there are no rows, and no padding row may
  // leak into the result.
  const WinSpec s{3, 1, true};
  const Column empty_i32 = Column::i32(RowVec<std::int32_t>{});
  for (const auto& [name, stat] : all_stats()) {
    const Column r = stat(s, empty_i32);
    EXPECT_EQ(r.len(), 0u) << name;
    // The result dtype has to be right without any value to infer it from: int64 for the two
    // counts, the source's own dtype for the edges and float64 for the others.
    const DType want = name == "count" || name == "nunique"          ? DType::I64
                       : name == "first" || name == "last"           ? DType::I32
                                                                      : DType::F64;
    EXPECT_EQ(r.dtype(), want) << name;
  }
}

TEST(WinSpec, OtherDtypesReadAsFloats) {
  const Column b = Column::bool_(RowVec<std::uint8_t>{1, 0, 1, 1});
  expect_same(floats(WinSpec{2, 2, false}.mean(b)), {kNaN, 0.5, 0.5, 1}, "bool mean");
  // Row 2 ranks a 1 among {1, 0, 1}: the tied ones take places 2 and 3, average 2.5. Row 3 adds
  // another one, so places 2, 3 and 4 average 3.
  expect_same(floats(WinSpec{kExp, 1, false}.rank(b, "average", true, false)), {1, 1, 2.5, 3}, "bool rank");
}

TEST(WinSpec, ArgumentChecks) {
  const WinSpec s{3, 1, false};
  const Column c = f64({1, 2, 3, 4, 5});
  expect_error([&] { s.rank(c, "dense", true, false); }, ErrorKind::Value,
               "rank method must be 'average', 'min' or 'max', got \"dense\"");
  // The message quotes the argument with its newline escaped as backslash and n, which keeps the
  // error on one line.
  expect_error([&] { s.rank(c, "Min\n", true, false); }, ErrorKind::Value,
               "rank method must be 'average', 'min' or 'max', got \"Min\\n\"");
  // Both arguments are bad here, and the expected message shows that the interpolation name is
  // checked before q.
  expect_error([&] { s.quantile(c, 2.0, "cubic"); }, ErrorKind::Value,
               "interpolation must be one of linear/lower/higher/nearest/midpoint, got \"cubic\"");
  // NaN belongs in this list because it compares false with both bounds; a test written only as q
  // < 0 or q > 1 would let it through.
  for (double q : {-0.1, 1.5, kNaN})
    expect_error([&] { s.quantile(c, q, "linear"); }, ErrorKind::Value, "quantile q must be in [0, 1]");
  // The upper bound is inclusive, and at q = 1 the quantile is the window's largest value.
  expect_same(floats(s.quantile(c, 1.0, "linear")), floats(s.max(c)), "q=1");
  const Column shorter = f64({1, 2, 3, 4});
  const Column strs = Column::str_with({"a", "b", "c", "d", "e"}, pelmo::core::Validity());
  expect_error([&] { s.cov(c, shorter, 1); }, ErrorKind::Value, "cannot align series of different lengths (5 vs 4)");
  expect_error([&] { s.corr(c, strs); }, ErrorKind::Type, "a numeric operation is not supported on a str column");
  // Length before dtype.
  expect_error([&] { s.corr(c, Column::str_with({"a"}, pelmo::core::Validity())); }, ErrorKind::Value,
               "cannot align series of different lengths (5 vs 1)");
  expect_error([&] { pelmo::compute::require_window_numeric(Column::datetime(RowVec<std::int64_t>{1})); },
               ErrorKind::Type, "a numeric operation is not supported on a datetime64[ns] column");
}

TEST(WinSpec, IntegerRuleTruncatesAndSaturates) {
  // Converting an out-of-range double to int64 is undefined in C++, so the helper must clamp large
  // values. The last literal rounds to 2^63 as a double, one past INT64_MAX, and has to saturate
  // too. Fractions are cut towards zero: -2.9 becomes -2.
  const std::vector<double> v{kNaN, 2.9, -2.9, 1e300, -1e300, 9223372036854775807.0};
  const Column c = pelmo::compute::i64_from_f64(v);
  EXPECT_EQ(ints(c), (std::vector<std::optional<std::int64_t>>{std::nullopt, 2, -2, INT64_MAX, INT64_MIN,
                                                               INT64_MAX}));
}

TEST(ResolveAlpha, SpellingsAndRefusals) {
  using pelmo::compute::resolve_alpha;
  const std::optional<double> no;
  // The arguments are com, span, halflife and alpha in that order. The expected values follow 1 /
  // (1 + com), 2 / (span + 1) and 1 - 0.5^(1 / halflife): span 19 gives 2 / 20 = 0.1. The
  // comparison is exact.
  EXPECT_EQ(resolve_alpha(0.0, no, no, no), 1.0);
  EXPECT_EQ(resolve_alpha(-0.0, no, no, no), 1.0);
  EXPECT_EQ(resolve_alpha(no, 1.0, no, no), 1.0);
  EXPECT_EQ(resolve_alpha(no, no, no, 1.0), 1.0);
  EXPECT_EQ(resolve_alpha(no, no, 1.0, no), 0.5);
  EXPECT_EQ(resolve_alpha(no, 19.0, no, no), 0.1);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> com, span, halflife, alpha;
    std::string text;
  };
  // The second row is refused although com 1 and span 3 both mean alpha 0.5: agreement does not
  // excuse giving two. Negative zero is refused as a halflife, since it equals 0, while the same
  // value was accepted as a com above.
  const Case cases[] = {
      {no, no, no, no, "ewm requires exactly one of com / span / halflife / alpha"},
      {1.0, 3.0, no, no, "ewm requires exactly one of com / span / halflife / alpha"},
      {-1.0, no, no, no, "ewm com must be finite and >= 0"},
      {inf, no, no, no, "ewm com must be finite and >= 0"},
      {kNaN, no, no, no, "ewm com must be finite and >= 0"},
      {no, 0.5, no, no, "ewm span must be finite and >= 1"},
      {no, inf, no, no, "ewm span must be finite and >= 1"},
      {no, kNaN, no, no, "ewm span must be finite and >= 1"},
      {no, no, 0.0, no, "ewm halflife must be finite and > 0"},
      {no, no, -0.0, no, "ewm halflife must be finite and > 0"},
      {no, no, inf, no, "ewm halflife must be finite and > 0"},
      {no, no, no, 0.0, "ewm alpha must satisfy 0 < alpha <= 1"},
      {no, no, no, 1.5, "ewm alpha must satisfy 0 < alpha <= 1"},
      {no, no, no, kNaN, "ewm alpha must satisfy 0 < alpha <= 1"},
  };
  for (const Case& k : cases)
    expect_error([&] { resolve_alpha(k.com, k.span, k.halflife, k.alpha); }, ErrorKind::Value, k.text);
}

TEST(Ewm, MeanFollowsTheRecurrence) {
  // The fields are alpha, min_periods, adjust and ignore_na. With adjust, the mean divides by the
  // sum of the decayed weights: (2 + 0.5 * 1) / 1.5. Without it, each step blends old and new
  // directly: 0.5 * 1 + 0.5 * 2 = 1.5.
  const EwmSpec adj{0.5, 0, true, false}, plain{0.5, 0, false, false};
  expect_same(floats(adj.mean(f64({1, 2}))), {1, 2.5 / 1.5}, "adjust");
  expect_same(floats(plain.mean(f64({1, 2}))), {1, 1.5}, "not adjust");
  // A missing row repeats the previous mean but still ages the weights, so the 1 weighs 0.5 * 0.5
  // = 0.25 by row 2. With ignore_na, on the next line, the gap is skipped and it weighs 0.5.
  expect_same(floats(adj.mean(f64({1, kNaN, 3}))), {1, 1, (3 + 0.25) / 1.25}, "na weighs");
  expect_same(floats(EwmSpec{0.5, 0, true, true}.mean(f64({1, kNaN, 3}))), {1, 1, 3.5 / 1.5}, "ignore_na");
  // Present values are counted, not rows: the second one arrives at row 2, where the mean is 3.25
  // / 1.25 = 2.6.
  expect_same(floats(EwmSpec{0.5, 2, true, false}.mean(f64({1, kNaN, 3}))), {kNaN, kNaN, 2.6}, "min_periods 2");
  expect_same(floats(EwmSpec{0.5, 1, true, false}.mean(f64({1, kNaN, 3}))), floats(adj.mean(f64({1, kNaN, 3}))),
              "min_periods 1 as 0");
  expect_same(floats(adj.mean(f64({kNaN, kNaN, 4}))), {kNaN, kNaN, 4}, "leading NaN");
  // A mean made NaN by opposite infinities restarts at the next value.
  const double inf = std::numeric_limits<double>::infinity();
  const auto r = floats(adj.mean(f64({inf, -inf, 5})));
  EXPECT_TRUE(std::isnan(r[1]));
  EXPECT_EQ(r[2], 5.0);
}

TEST(Ewm, SumAndItsRefusal) {
  const EwmSpec adj{0.5, 0, true, false};
  expect_same(floats(adj.sum(f64({1, 2, 3}))), {1, 2.5, 4.25}, "sum");
  expect_same(floats(adj.sum(f64({kNaN, kNaN, 4}))), {kNaN, kNaN, 4}, "leading NaN");
  // Unlike the mean, the sum has no weight to divide by, so a missing row shows the decay itself:
  // 1 falls to 0.5, and the next row gives 3 + 0.25. With ignore_na it stays at 1 and then gives 3
  // + 0.5.
  expect_same(floats(adj.sum(f64({1, kNaN, 3}))), {1, 0.5, 3.25}, "na decays");
  expect_same(floats(EwmSpec{0.5, 0, true, true}.sum(f64({1, kNaN, 3}))), {1, 1, 3.5}, "ignore_na");
  // The column is empty, so the refusal depends on the spec alone and not on reaching a value.
  expect_error([&] { EwmSpec{0.5, 0, false, false}.sum(f64({})); }, ErrorKind::Value,
               "ewm sum is not implemented with adjust=False (pandas raises too)");
}

TEST(Ewm, MomentsAndCorrelation) {
  const EwmSpec s{0.3, 0, true, false};
  // The flag is the bias switch. A single value has no unbiased variance, so the result is NaN;
  // the biased form gives 0.
  expect_same(floats(s.var(f64({5}), false)), {kNaN}, "one value");
  expect_same(floats(s.var(f64({5}), true)), {0}, "one value biased");
  expect_same(floats(s.std(f64({2, 2, 2}), false)), {kNaN, 0, 0}, "constant");
  const Column x = f64({1, 3, kNaN, 2, 7, 4});
  // A constant partner has zero variance, which leaves the correlation undefined in each row, not
  // just the first.
  expect_same(floats(s.corr(x, f64({1, 1, 1, 1, 1, 1}))), std::vector<double>(6, kNaN), "constant other");
  const auto self = floats(s.corr(x, x));
  EXPECT_TRUE(std::isnan(self[0]));
  // A tolerance is used because the weighted covariance and variances may round differently. Row
  // 2, where x is missing, is included and must still carry a correlation of about 1.
  for (std::size_t i = 1; i < 6; ++i) EXPECT_NEAR(self[i], 1.0, 1e-12) << i;
  // corr weighs complete pairs only: hiding x's partner rows changes nothing.
  const Column y = f64({2, kNaN, 5, 1, 8, 3});
  // x lacks row 2 and y lacks row 1, so both are blanked on both sides. Equal results show that a
  // value without a partner does not affect the means or variances.
  const Column x_pairs = f64({1, kNaN, kNaN, 2, 7, 4}), y_pairs = f64({2, kNaN, kNaN, 1, 8, 3});
  expect_same(floats(s.corr(x, y)), floats(s.corr(x_pairs, y_pairs)), "complete pairs");
  // Calls the kernel directly with the same alpha and flags, so the bit-for-bit match checks how
  // the spec passes its settings on, not the covariance formula itself.
  expect_same(floats(s.cov(x, y, false)),
              floats(Column::f64(w::ewm_cov(x.to_f64_vec(), y.to_f64_vec(), true, 0.3, false, false, 1))), "cov");
  expect_error([&] { s.cov(x, f64({1}), false); }, ErrorKind::Value,
               "cannot align series of different lengths (6 vs 1)");
}

}  // namespace
