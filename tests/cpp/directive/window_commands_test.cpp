// Commands that read a window, and the trees over them, continue over
// appended rows from their states: bit for bit with the batch over the whole
// history, on frames cut to their last rows, over inputs with missing
// values, and reading no more rows than the warm-up and the new rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/column.h"
#include "core/dataframe.h"
#include "directive/exec.h"
#include "directive/exec_resume/initial_state.h"
#include "directive/exec_resume/resume.h"
#include "directive/lookback.h"
#include "directive/parser.h"

namespace {

using pelmo::core::Column;
using pelmo::core::DataFrame;
using Vec = pelmo::core::RowVec<double>;
namespace dir = pelmo::directive;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// What the frame's columns hold besides prices.
enum class Data { Walk, Levels, Gap, Leading, HighGap, VolumeLate, EarlyGaps, LateGap, LateGapWithin };

const char* data_name(Data d) {
  switch (d) {
    case Data::Walk: return "walk";
    case Data::Levels: return "levels";
    case Data::Gap: return "missing close";
    case Data::Leading: return "leading missing rows";
    case Data::HighGap: return "missing high";
    case Data::VolumeLate: return "volume from row 40";
    case Data::LateGap: return "missing close among the new rows";
    case Data::LateGapWithin: return "missing close within a block among the new rows";
    default: return "missing rows within the first windows";
  }
}

// Bars of a random walk; `Levels` moves the price over three decades, so
// that sums of prices and of their differences round as they would on any
// data; flat bars now and then.
DataFrame bars(std::size_t n, std::uint64_t seed, Data d) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Vec o(n), h(n), l(n), c(n), v(n);
  double price = d == Data::Levels ? 30.0 : 100.0;
  const double step = d == Data::Levels ? 0.08 : 0.02;
  for (std::size_t i = 0; i < n; ++i) {
    o[i] = price;
    price *= std::exp((u(rng) - 0.5) * 2.0 * step);
    if (d == Data::Levels && (price > 30000.0 || price < 3.0)) price = 300.0;
    c[i] = u(rng) < 0.05 ? o[i] : price;
    h[i] = std::max(o[i], c[i]) * (1.0 + u(rng) * 0.01);
    l[i] = std::min(o[i], c[i]) * (1.0 - u(rng) * 0.01);
    if (u(rng) < 0.03) h[i] = l[i] = o[i] = c[i];
    v[i] = 100.0 + std::floor(u(rng) * 9900.0);
  }
  const std::size_t gap = n * 3 / 5;
  if (d == Data::Gap) c[gap] = kNaN;
  // Row 2520 starts a block of every period up to 10, and of 12, 14, 18, 20,
  // 28 and 30: a recompute starts right at it.
  if (d == Data::LateGap) c[2520] = kNaN;
  // A row inside blocks: a recompute's first windows hold it.
  if (d == Data::LateGapWithin) c[2533] = kNaN;
  if (d == Data::HighGap) h[gap + 7] = kNaN;
  if (d == Data::Leading)
    for (std::size_t i = 0; i < 9; ++i) o[i] = h[i] = l[i] = c[i] = v[i] = kNaN;
  if (d == Data::VolumeLate)
    for (std::size_t i = 0; i < 40; ++i) v[i] = kNaN;
  if (d == Data::EarlyGaps) {
    // Missing rows while the first windows fill (a run among them), and
    // missing ones long after.
    for (std::size_t i : {5, 20, 31, 32}) c[i] = kNaN;
    h[12] = kNaN;
    c[1500] = h[1700] = kNaN;
  }
  return DataFrame({"open", "high", "low", "close", "volume"},
                   {Column::f64(std::move(o)), Column::f64(std::move(h)), Column::f64(std::move(l)),
                    Column::f64(std::move(c)), Column::f64(std::move(v))});
}

std::vector<double> values(const Column& c) {
  std::vector<double> out(c.len());
  for (std::size_t i = 0; i < c.len(); ++i) out[i] = c.is_valid(i) ? c.get_f64(i) : kNaN;
  return out;
}

::testing::AssertionResult same_bits(const std::vector<double>& got, const std::vector<double>& want,
                                     std::size_t from) {
  if (got.size() + from != want.size())
    return ::testing::AssertionFailure() << "length " << got.size() << " from " << from << " vs " << want.size();
  for (std::size_t i = 0; i < got.size(); ++i) {
    const double a = got[i], b = want[from + i];
    if (std::bit_cast<std::uint64_t>(a) != std::bit_cast<std::uint64_t>(b) && !(std::isnan(a) && std::isnan(b)))
      return ::testing::AssertionFailure() << "row " << from + i << ": " << a << " vs " << b;
  }
  return ::testing::AssertionSuccess();
}

// Every output of the table that reads a window and keeps no state, the
// candle patterns among them, and trees over them: comparisons, logic,
// window commands over window inputs, over stateful inputs and under
// stateful commands.
const char* const kTexts[] = {
    "rsv:14", "psy", "dpo:14", "cmf", "chop:14", "kst", "emv:14", "bias", "dma", "dma.ama", "vortex.minus",
    "vortex.plus", "brar.ar", "brar.br", "vr", "relative_vigor", "relative_vigor.signal", "wvad", "cdp", "cdp.ah",
    "cdp.al", "cdp.nh", "cdp.nl", "mike.midr:14", "mike.mids:14", "mike.strongr:14", "mike.strongs:14",
    "mike.weakr:14", "mike.weaks:14", "ttm_squeeze.on", "pivot_points", "pivot_points.r1", "pivot_points.s3",
    "ichimoku.chikou", "ichimoku.kijun", "ichimoku.senkou_a", "ichimoku.senkou_b", "ichimoku.tenkan", "llv:14",
    "hhv:14", "donchian:14", "donchian.lower:14", "donchian.upper:14", "hv:14", "increase", "increase:3",
    "repeat@close>open", "repeat:3@(close>open)", "change", "willr:14", "aroon.down:14", "aroon.up:14",
    "aroonosc:14", "sum:14", "minmax.max:14", "minmax.min:14", "midpoint:14", "midprice:14", "var:14", "median:14",
    "quantile:14", "rank:14", "skew:14", "kurt:14", "sem:14", "alma:14", "swma", "dev:14", "rci:14", "iii",
    "mode:14", "pivothigh:14,2", "pivotlow:14,2", "boll", "accbands", "accbands.lower", "accbands.upper", "bbi",
    "style.bullish", "style.bearish", "ttm_squeeze", "ttm_squeeze:10", "hma:14", "hma:9", "cog:14", "dkx",
    "dkx.ma", "coppock", "cci:14", "imi:14", "mfi:14", "ultosc", "(psy > sum:5) * cci:14",
    // trees
    "close > sum:5", "(style.doji != 0) & (close > open)", "skew:10 * volume", "hhv:5@(close - open)",
    "sum:5@(hhv:3)", "-dev:7", "~(close > llv:5)", "sum:7@(style.engulfing)", "ma:5@(skew:6)",
    "ema:5@(high + low)", "rsi:14@(close - open)", "sum:5@(ema:5)", "sum:6@(ema:5) + hhv:4", "close // sum:5",
    "var:6@(close - ema:4)", "bbi@(typprice)", "sum:4@(mom:3) > 0", "psy@(close + 0 * (close // ema:5))",
};

// The candle patterns, each alone.
std::vector<std::string> patterns() {
  return {"style.doji", "style.hammer", "style.takuri", "style.harami", "style.inneck", "style.onneck",
          "style.2crows", "style.kicking", "style.3inside", "style.tristar", "style.mathold", "style.hikkake",
          "style.marubozu", "style.longline", "style.highwave", "style.belthold", "style.piercing",
          "style.dojistar", "style.3outside", "style.shortline", "style.engulfing", "style.thrusting",
          "style.tasukigap", "style.breakaway", "style.hangingman", "style.hikkakemod", "style.spinningtop",
          "style.rickshawman", "style.haramicross", "style.matchinglow", "style.morningstar", "style.eveningstar",
          "style.3blackcrows", "style.3linestrike", "style.shootingstar", "style.homingpigeon",
          "style.advanceblock", "style.unique3river", "style.ladderbottom", "style.dragonflydoji",
          "style.counterattack", "style.abandonedbaby", "style.sticksandwich", "style.3starsinsouth",
          "style.gravestonedoji", "style.longleggeddoji", "style.invertedhammer", "style.darkcloudcover",
          "style.3whitesoldiers", "style.stalledpattern", "style.closingmarubozu", "style.kickingbylength",
          "style.separatinglines", "style.morningdojistar", "style.eveningdojistar", "style.upsidegap2crows",
          "style.identical3crows", "style.gapsidesidewhite", "style.concealbabyswall", "style.risefall3methods",
          "style.xsidegap3methods"};
}

std::vector<std::string> all_texts() {
  std::vector<std::string> out(std::begin(kTexts), std::end(kTexts));
  for (auto& p : patterns()) out.push_back(p);
  return out;
}

// A column read live: first read over the first rows, then continued over
// appended rows a few at a time, the frame cut to its last rows now and then
// (its rows cut counted as a windowed frame counts them). Each step must
// give the batch's values over the whole history and read no more rows
// than the warm-up, a block and the new rows need.
void live_equals_batch(const std::string& text, Data d, std::uint64_t seed) {
  constexpr std::size_t kRows = 3000;
  const DataFrame full = bars(kRows, seed, d);
  const dir::NodePtr tree = dir::parser::parse(text);
  const auto want = values(dir::exec::execute(full, *tree));
  const std::size_t lookback = dir::lookback::lookback(*tree);
  std::mt19937_64 rng(seed * 7 + 1);
  std::size_t c = 2400 + rng() % 50, cut = 0;
  auto state = dir::initial_state::initial_state(full.slice_data(0, c), *tree);
  ASSERT_TRUE(state.has_value()) << "no state from the first read";
  while (c < kRows) {
    const std::size_t h = std::min<std::size_t>(kRows, c + 1 + rng() % 5);
    // Cut to at least the warm-up and a margin before the first new row
    // (not past missing rows within the first windows, which the rows cut
    // would take away).
    if (rng() % 3 == 0 && d != Data::EarlyGaps) cut = std::max(cut, c - std::min(c, lookback + 2 + rng() % 40));
    const DataFrame f = full.slice_data(cut, h);
    pelmo::directive::exec::rows_counted = 0;
    auto r = dir::resume::execute_resume(f, *tree, *state, c - cut, cut);
    const std::size_t counted = pelmo::directive::exec::rows_counted;
    ASSERT_TRUE(r.has_value()) << "no continuation at row " << c << ", " << cut << " rows cut";
    ASSERT_TRUE(same_bits(values(r->values), {want.begin(), want.begin() + static_cast<std::ptrdiff_t>(h)}, c))
        << "at row " << c << ", " << cut << " rows cut";
    EXPECT_LE(counted, 8 * (lookback + 64 + (h - c))) << "rows read at row " << c;
    state = std::move(r->state);
    c = h;
  }
}

class WindowCommands : public ::testing::TestWithParam<Data> {};

TEST_P(WindowCommands, LiveEqualsTheBatchBitForBit) {
  const Data d = GetParam();
  std::uint64_t seed = 11;
  for (const std::string& text : all_texts()) {
    SCOPED_TRACE(text + " over " + data_name(d));
    live_equals_batch(text, d, ++seed);
  }
}

INSTANTIATE_TEST_SUITE_P(Data, WindowCommands,
                         ::testing::Values(Data::Walk, Data::Levels, Data::Gap, Data::Leading, Data::HighGap,
                                           Data::VolumeLate, Data::EarlyGaps, Data::LateGap, Data::LateGapWithin),
                         [](const auto& info) {
                           std::string name = data_name(info.param);
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

}  // namespace
