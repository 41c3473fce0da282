// What a refresh reads: every road brings a stale column up to date from the
// rows its warm-up needs and the new rows, whatever the frame's length. Each
// road is taken on a long frame and the rows the evaluations run over are
// counted (the test builds count them, directive/exec.h): a whole-frame
// recompute would count the frame's rows. The values are the batch's.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "../directive/exec_test_util.h"
#include "directive/exec.h"
#include "directive/lookback.h"
#include "directive/parser.h"
#include "directive/spec.h"
#include "directive/exec_resume/live_plan.h"
#include "stream/refresh.h"

namespace {

using pelmo::core::Column;
using pelmo::core::DataFrame;
using pelmo::core::RowVec;
using pelmo::stream::materialize_refresh;
using pelmo::stream::refresh_computed;
namespace dir = pelmo::directive;

constexpr std::size_t kRows = 20'000;

std::vector<double> values(const Column& c) {
  std::vector<double> out(c.len());
  for (std::size_t i = 0; i < c.len(); ++i) out[i] = c.is_valid(i) ? c.get_f64(i) : std::nan("");
  return out;
}

// Bit for bit from row `from` on.
::testing::AssertionResult same_tail(const std::vector<double>& got, const std::vector<double>& want, std::size_t from) {
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "length " << got.size() << " vs " << want.size();
  for (std::size_t i = from; i < got.size(); ++i) {
    const double a = got[i], b = want[i];
    if (std::isnan(a) && std::isnan(b)) continue;
    if (std::bit_cast<std::uint64_t>(a) != std::bit_cast<std::uint64_t>(b))
      return ::testing::AssertionFailure() << "row " << i << ": " << a << " vs " << b;
  }
  return ::testing::AssertionSuccess();
}

// One road of the refresh, as a table of directives that take it.
struct Road {
  const char* name;
  std::vector<std::string> texts;
};

const Road kRoads[] = {
    {"compiled step", {"ema:10", "rsi:14", "macd.signal", "close > ema:50", "adx:14", "ht_sine", "stoch.d"}},
    {"row formulas", {"tr", "mom:5", "roc:3", "bop", "typprice"}},
    {"continuation", {"kama:10", "t3:5", "mavp:2,8,1@close,(volume/500)", "ma:5,7", "supertrend", "kdj.j",
                      "linearreg_angle:14", "correl:10@high,low", "ht_trendmode", "ht_dcphase", "mama.fama"}},
    {"@-inputs", {"ema:10@(high + low)", "rsi:14@(close - open)", "ma:5@(rsi:14)", "sum:6@(ema:5) + hhv:4",
                  "atr:5@(high * 2),low"}},
    {"window", {"skew:10", "style.doji", "style.engulfing", "pivothigh:14,2", "psy", "increase:3", "boll", "kst",
                "ichimoku.senkou_b", "rank:14"}},
    {"window expressions", {"close > sum:5", "(style.doji != 0) & (close > open)", "sum:5@(hhv:3)",
                            "repeat:3@(close>open)", "close // hhv:10", "~(close > llv:5)", "(psy > sum:5) * cci:14"}},
    {"weighted windows", {"wma:10", "hma:14", "cog:10", "ma:9,5", "close > wma:5", "cci:14", "ultosc"}},
};

// The bound of a refresh over `fresh` new rows of a column of warm-up L: its
// windows, a block and a lead of a few dozen rows, a few times over.
std::size_t bound(const std::string& text, std::size_t fresh) {
  const std::size_t lookback = dir::lookback::lookback(*dir::parser::parse(text));
  return 8 * (2 * lookback + 64 + fresh);
}

// Appends `fresh` rows to a frame holding the first `c` rows of `full` (cut
// to its last `keep` rows when keep is given), refreshes and counts.
void check_road(const Road& road, const DataFrame& full, std::size_t c, std::size_t fresh, std::size_t keep) {
  for (const std::string& text : road.texts) {
    SCOPED_TRACE(std::string(road.name) + ": " + text + ", " + std::to_string(fresh) + " new rows" +
                 (keep ? ", kept " + std::to_string(keep) : std::string()));
    DataFrame f = full.slice_data(0, c);
    const std::string name = materialize_refresh(f, false, text).name;
    const std::size_t cut = keep ? c - keep : 0;
    if (keep) f = f.slice(cut, c);
    f.append(full.slice_data(c, c + fresh));
    dir::exec::rows_counted = 0;
    refresh_computed(f, false);
    const std::size_t counted = dir::exec::rows_counted;
    EXPECT_LE(counted, bound(text, fresh)) << "rows read";
    const auto want = values(etest::run(full.slice_data(0, c + fresh), text));
    const auto got = values(f.column(name));
    const std::vector<double> tail(want.begin() + static_cast<std::ptrdiff_t>(cut), want.end());
    EXPECT_TRUE(same_tail(got, tail, c - cut));
  }
}

TEST(RefreshRows, EveryRoadReadsItsWarmUpAndTheNewRows) {
  const DataFrame full = etest::ohlcv(kRows + 8);
  for (const Road& road : kRoads) {
    check_road(road, full, kRows, 1, 0);
    check_road(road, full, kRows, 5, 0);
  }
}

// A windowed frame cut to its last rows: the rows cut count toward where
// the windows' blocks start, and their parity toward the cycle family's
// filters (an odd number of rows cut, then an even one).
TEST(RefreshRows, OnAFrameCutToItsLastRows) {
  const DataFrame full = etest::ohlcv(kRows + 8);
  for (const Road& road : kRoads) {
    check_road(road, full, kRows, 1, 301);
    check_road(road, full, kRows - 3, 4, 301);
  }
}

// The forming row of a time-frame frame, changed by every finer bar: each
// change reads the rows of the warm-up from the state saved before the row.
void check_forming(const Road& road, const DataFrame& full) {
  const std::size_t n = full.height();
  for (const std::string& text : road.texts) {
    SCOPED_TRACE(std::string(road.name) + ": " + text + ", the forming row");
    DataFrame f = full;
    const std::string name = materialize_refresh(f, true, text).name;
    for (double last : {103.0, 97.5, 101.25}) {
      // Another fine bar folded into the row.
      RowVec<double> close(etest::col(f, "close").begin(), etest::col(f, "close").end());
      close[n - 1] = last;
      f.set_column("close", Column::f64(std::move(close)));
      f.computed_mut().at(name).rows_covered = n - 1;
      dir::exec::rows_counted = 0;
      refresh_computed(f, true);
      EXPECT_LE(dir::exec::rows_counted, bound(text, 1)) << "rows read";
      const auto want = values(etest::run(pelmo::stream::plain_view(f), text));
      EXPECT_TRUE(same_tail(values(f.column(name)), want, n - 1));
    }
  }
}

TEST(RefreshRows, TheFormingRowOfATimeFrameFrame) {
  const DataFrame full = etest::ohlcv(kRows);
  for (const Road& road : kRoads) check_forming(road, full);
}

// Every output of the command table and every candle pattern, with the
// arguments and inputs they require: whatever road each takes, it reads the
// warm-up and the new rows, on a long frame, a frame cut to its last rows and
// the forming row of a time-frame frame.
std::vector<std::string> every_output() {
  std::vector<std::string> out;
  const auto text = [](std::string_view name, std::optional<std::string_view> sub, const pelmo::directive::ArgList& args) {
    std::string t(name);
    if (sub) t += "." + std::string(*sub);
    // Required arguments: a period of 14 and a second of 2 (mavp's range 2 to 8).
    std::string req;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i].default_.kind != pelmo::directive::ArgDefault::Kind::Required) break;
      req += (i ? "," : "") + std::string(name == "mavp" ? (i ? "8" : "2") : (i ? "2" : "14"));
    }
    if (!req.empty()) t += ":" + req;
    // Inputs beyond the default columns that a command requires.
    if (name == "correl" || name == "beta") t += "@high,low";
    if (name == "mavp") t += "@close,(volume/500)";
    if (name == "repeat") t += "@(close>open)";
    return t;
  };
  for (const auto& command : pelmo::directive::spec::catalogue()) {
    if (command.name == "style") continue;
    for (const auto& output : command.outputs) out.push_back(text(command.name, output.sub, output.spec.args));
  }
  for (const auto& pattern : pelmo::directive::spec::pattern_catalogue())
    out.push_back("style." + std::string(pattern.name));
  return out;
}

TEST(RefreshRows, EveryOutputAndPattern) {
  const DataFrame full = etest::ohlcv(kRows + 8);
  const Road every{"every output", every_output()};
  check_road(every, full, kRows, 1, 0);
  check_road(every, full, kRows - 3, 4, 301);
  check_forming(every, full.slice_data(0, kRows));
}

}  // namespace

namespace {

// Every output, and expressions and fed commands over some of them.
std::vector<std::string> outputs_and_trees() {
  std::vector<std::string> out = every_output();
  for (const char* t : {"ema:5@(mom:3)", "mom:3@(ema:5)", "ma:10@(rsi:5)", "sum:4@(close - open)", "tr@(close * 2)",
                        "hhv:5 - llv:3", "close // hhv:6", "ema:3@(tr) > atr:4", "increase:4@(obv)",
                        "psy:6@(ema:3)", "dpo:5@(close + 1)", "mfi:6 + roc:5", "repeat:3@(close > hhv:4)",
                        // Expressions over row-wise commands alone, which keep no state.
                        "mom:3 + close", "tr * 2", "roc:4 > 0",
                        // Least periods, where a window reads back past its warm-up.
                        "dpo:1", "dpo:2", "dpo:3", "increase:3", "increase:2,-1", "psy:1", "psy:2", "mom:1",
                        "hhv:1", "mfi:1", "stochf.d:1,1", "cci:2", "willr:1", "aroon.up:2", "maxindex:1", "sum:1",
                        "ma:1", "boll.upper:1", "median:2", "rank:2", "skew:3", "ichimoku.kijun:1,1,1",
                        "mike.weakr:1", "pivothigh:1,1", "minmaxindex.max:1"})
    out.emplace_back(t);
  return out;
}

// The value of input `k` of every output's text after `text`'s own inputs.
std::string with_input_at(const std::string& text, std::size_t k, const std::string& input) {
  const auto tree = dir::parser::parse(text);
  std::size_t given = 0;
  if (const auto* c = std::get_if<dir::Command>(&*tree)) given = c->inputs.size();
  if (k < given) return {};  // (no output gives more than it reads)
  return text + (given > 0 ? std::string() : std::string("@")) + std::string(k - given + (given > 0 ? 1 : 0), ',') +
         input;
}

std::size_t read_by(const std::string& text) {
  const auto tree = dir::parser::parse(text);
  if (const auto* c = std::get_if<dir::Command>(&*tree)) return dir::spec::inputs_read(c->name, c->sub);
  return dir::spec::inputs_read(std::get<dir::Name>(*tree).text, std::nullopt);
}

}  // namespace

// What a refresh reads back before the first stale row, as its record says:
// a slice that keeps all of it continues the column from its state, the
// frame's history bit for bit; one that keeps a row less computes the
// column again over its own rows, a fresh frame's bits. Tails of a current
// frame, and slices of a stale one (rows appended, the column not yet
// read) from a few rows before its first stale row. And no output reads
// back more than a row past its warm-up, which a windowed frame keeps.
TEST(RefreshRows, ASliceKeepingWhatItReadsBackContinuesTheHistory) {
  constexpr std::size_t n = 400, c = 360, fresh = 30;
  const DataFrame full = etest::ohlcv(n);
  for (const std::string& text : outputs_and_trees()) {
    SCOPED_TRACE(text);
    DataFrame f = full.slice_data(0, c);
    const std::string name = materialize_refresh(f, false, text).name;
    const auto& meta = f.computed().at(name);
    const std::size_t reach = meta.reach, lookback = meta.lookback;
    EXPECT_LE(reach, lookback + 1);
    if (std::max(reach, lookback) >= c) continue;
    DataFrame stale = f;
    stale.append(full.slice_data(c, c + fresh));
    const auto history = values(etest::run(full.slice_data(0, c + fresh), text));
    // The frame's rows from c - rows on, fed the new rows after the slice or
    // before it.
    const auto fed = [&](std::size_t rows, bool after) -> std::optional<std::vector<double>> {
      DataFrame part = after ? f.slice(c - rows, c) : stale.slice(c - rows, c + fresh);
      if (!part.is_computed(name)) return std::nullopt;  // too few rows for its warm-up: a plain column
      if (after) part.append(full.slice_data(c, c + fresh));
      refresh_computed(part, false);
      return values(part.column(name));
    };
    // (A slice must keep a covered row: a continuation starts after one.)
    const std::size_t least = std::max(reach, std::size_t{1});
    for (const bool after : {true, false}) {
      bool seen = false;
      for (std::size_t rows = 1; rows <= std::max(least, lookback) + 1; ++rows) {
        const auto got = fed(rows, after);
        if (!got) continue;
        seen = seen || rows >= least;
        const auto want = rows >= least ? std::vector<double>(history.end() - static_cast<std::ptrdiff_t>(rows + fresh),
                                                              history.end())
                                        : values(etest::run(full.slice_data(c - rows, c + fresh), text));
        EXPECT_TRUE(same_tail(*got, want, 0)) << rows << " rows, fed " << (after ? "after" : "before");
      }
      EXPECT_TRUE(seen);
    }
  }
}

// A time-frame frame whose last period is still forming keeps the state of
// the rows before that row. A slice that keeps the row (a frame without a
// forming period now) steps that state over it and then over the new rows
// where it keeps what the refresh reads back before it: the frame's history
// bit for bit; anywhere else the column is computed again over the slice's
// rows. One that ends before the row holds the rows the state covers.
TEST(RefreshRows, ASliceOfAFormingFrameStepsTheStateOverTheFormingRow) {
  constexpr std::size_t n = 400, c = 360, fresh = 6;
  const DataFrame full = etest::ohlcv(n);
  for (const std::string& text : outputs_and_trees()) {
    SCOPED_TRACE(text);
    DataFrame f = full.slice_data(0, c);
    const std::string name = materialize_refresh(f, true, text).name;
    const auto& meta = f.computed().at(name);
    EXPECT_EQ(meta.rows_covered, c);
    EXPECT_EQ(meta.stand, c - 1);
    const std::size_t reach = meta.reach, lookback = meta.lookback;
    if (std::max(reach, lookback) + 2 >= c) continue;
    const std::size_t least = std::max(reach, std::size_t{1});
    for (const std::size_t end : {c, c - 1}) {
      const auto history = values(etest::run(full.slice_data(0, end + fresh), text));
      for (std::size_t rows = 1; rows <= std::max(least, lookback) + 2; ++rows) {
        DataFrame part = f.slice(end - rows, end);
        if (!part.is_computed(name)) continue;
        part.append(full.slice_data(end, end + fresh));
        refresh_computed(part, false);
        // The state stands before row c - 1, a column without one goes on
        // after its covered rows: the slice reaches that row and keeps the
        // rows read back before it.
        const std::size_t from = meta.resume_state ? c - 1 : c;
        const bool continues = end >= from && end - rows < from && from - (end - rows) >= least;
        const auto want = continues ? std::vector<double>(history.end() - static_cast<std::ptrdiff_t>(rows + fresh),
                                                          history.end())
                                    : values(etest::run(full.slice_data(end - rows, end + fresh), text));
        EXPECT_TRUE(same_tail(values(part.column(name)), want, 0)) << rows << " rows ending at " << end;
      }
    }
  }
}

// A Series read before a bar still holds the column's storage: the bar's
// row is past what it saw, so the refresh writes it in place, and nothing
// copies the whole column for it (a copy of the frame in the refresh once
// did, for the commands without a compiled step). The first bar may grow
// the storage; the later ones find room.
TEST(RefreshRows, AHeldColumnCostsTheNewRowsOnly) {
  constexpr std::size_t n = 300;
  const DataFrame full = etest::ohlcv(n + 4);
  const auto shares = [](const Column& a, const Column& b) {
    if (const auto* x = a.get_if<pelmo::core::BoolCol>())
      return b.get_if<pelmo::core::BoolCol>() != nullptr && x->values.shares_storage_with(b.get_if<pelmo::core::BoolCol>()->values);
    const auto* y = a.get_if<pelmo::core::F64Col>();
    return y != nullptr && b.get_if<pelmo::core::F64Col>() != nullptr &&
           y->values.shares_storage_with(b.get_if<pelmo::core::F64Col>()->values);
  };
  for (const std::string& text : outputs_and_trees()) {
    SCOPED_TRACE(text);
    DataFrame f = full.slice_data(0, n);
    const std::string name = materialize_refresh(f, false, text).name;
    for (std::size_t i = n; i < n + 4; ++i) {
      const Column held = f.column(name);
      f.append(full.slice_data(i, i + 1));
      refresh_computed(f, false);
      if (i > n) EXPECT_TRUE(shares(f.column(name), held)) << "bar " << i - n;
    }
    EXPECT_TRUE(same_tail(values(f.column(name)), values(etest::run(full, text)), 0));
  }
}

// An @-input past those a command reads is never read: a batch and a
// refresh go as without it, even where it could not be computed.
TEST(RefreshRows, ASurplusInputIsNeverRead) {
  constexpr std::size_t c = 100, fresh = 2;
  const DataFrame full = etest::ohlcv(c + fresh);
  for (const std::string& text : every_output()) {
    const std::size_t read = read_by(text);
    const auto want = values(etest::run(full, text));
    if (read > 0) {
      const std::string failing = with_input_at(text, read - 1, "(nosuch)");
      if (!failing.empty()) {
        EXPECT_ANY_THROW(etest::run(full, failing)) << failing << " reads its last input";
      }
    }
    for (const char* surplus : {"(nosuch)", "(rsi:3@(nosuch))", "(ema:5)"}) {
      const std::string t = with_input_at(text, read, surplus);
      SCOPED_TRACE(t);
      EXPECT_TRUE(same_tail(values(etest::run(full, t)), want, 0));
      DataFrame f = full.slice_data(0, c);
      const std::string name = materialize_refresh(f, false, t).name;
      EXPECT_TRUE(f.computed().at(name).resume_state.has_value());
      f.append(full.slice_data(c, c + fresh));
      dir::exec::rows_counted = 0;
      refresh_computed(f, false);
      EXPECT_LE(dir::exec::rows_counted, bound(text, fresh)) << "rows read";
      EXPECT_TRUE(same_tail(values(f.column(name)), want, 0));
    }
  }
}

namespace {

// Every output as every_output() writes it, and with each of its integer
// arguments in turn at the largest a period may be.
std::vector<std::string> outputs_at_huge_periods() {
  std::vector<std::string> out = every_output();
  const auto with_huge = [&](std::string_view name, std::optional<std::string_view> sub,
                             const pelmo::directive::ArgList& args) {
    using Bound = pelmo::directive::ArgBound::Kind;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i].bound.kind != Bound::UsizeMin) continue;  // (a range holds a type code)
      std::string t(name);
      if (sub) t += "." + std::string(*sub);
      t += ":";
      for (std::size_t j = 0; j < args.size(); ++j) {
        const bool required = args[j].default_.kind == pelmo::directive::ArgDefault::Kind::Required;
        t += j > 0 ? "," : "";
        t += j == i ? "2147483647" : required ? (name == "mavp" ? (j ? "8" : "2") : (j ? "2" : "14")) : "";
      }
      if (name == "correl" || name == "beta") t += "@high,low";
      if (name == "mavp") t += "@close,(volume/500)";
      if (name == "repeat") t += "@(close>open)";
      out.push_back(std::move(t));
    }
  };
  for (const auto& command : dir::spec::catalogue()) {
    if (command.name == "style") continue;
    for (const auto& output : command.outputs) with_huge(command.name, output.sub, output.spec.args);
  }
  return out;
}

const dir::live::Plan* plan_of(const DataFrame& f, const std::string& name) {
  return static_cast<const dir::live::Plan*>(f.computed().at(name).live_step.get());
}

struct Bar {
  std::size_t rows;  // rows the evaluations ran over
  bool usable, native;
};

// The column's first read over `rows` rows of `full`, then one bar.
std::optional<Bar> one_bar(const DataFrame& full, std::size_t rows, const std::string& text) {
  DataFrame f = full.slice_data(0, rows - 1);
  std::string name;
  try {
    name = materialize_refresh(f, false, text).name;
  } catch (const pelmo::stream::RoutedError&) {
    return std::nullopt;  // arguments the binder refuses together
  }
  f.append(full.slice_data(rows - 1, rows));
  dir::exec::rows_counted = 0;
  refresh_computed(f, false);
  const std::size_t counted = dir::exec::rows_counted;
  const dir::live::Plan* plan = plan_of(f, name);
  EXPECT_TRUE(same_tail(values(f.column(name)), values(etest::run(full.slice_data(0, rows), text)), 0));
  return Bar{counted, plan != nullptr && plan->usable(), plan != nullptr && plan->native()};
}

}  // namespace

// An input that continues from its state alone continues from it under an
// exponential average: for every output, at its usual periods and at the
// largest, the average's bar takes the compiled steps where the output's own
// bar does (in place where it is stepped in place) and reads as many rows on
// a long frame as on a short one.
TEST(RefreshRows, AnInputContinuesAsItsColumnDoes) {
  const DataFrame full = etest::ohlcv(2400);
  std::size_t checked = 0;
  for (const std::string& text : outputs_at_huge_periods()) {
    SCOPED_TRACE(text);
    const std::string fed = "ema:5@(" + text + ")";
    const auto alone = one_bar(full, 600, text);
    if (!alone) continue;
    const auto short_frame = one_bar(full, 600, fed), long_frame = one_bar(full, 2400, fed);
    ASSERT_TRUE(short_frame && long_frame);
    EXPECT_EQ(long_frame->rows, short_frame->rows) << "rows read by a bar";
    EXPECT_TRUE(short_frame->usable || !alone->usable) << "the compiled steps";
    EXPECT_TRUE(short_frame->native || !alone->native) << "the steps in place";
    ++checked;
  }
  EXPECT_GT(checked, 450u);
}
