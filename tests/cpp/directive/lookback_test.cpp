// Warm-up lengths: the catalogue at its defaults (every output binds, keeps
// its canonical text and has the table's warm-up), the formulas' edge cases,
// wide arithmetic capped at the largest size, and indicator_lookback.
#include "directive/lookback.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "compute/indicators/candles.h"
#include "directive/bind.h"
#include "directive/parser.h"
#include "directive/spec.h"
#include "directive/stringify.h"
#include "directive_test_util.h"
#include "exec_test_util.h"

using namespace pelmo;
using namespace pelmo::directive;
using dtest::error_of;

namespace {

// Warm-ups saturate here instead of wrapping round to a small number.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Binding comes before measuring: it turns a bare name such as boll into a command and fills in
// its default arguments, which the warm-up is computed from.
std::uint64_t lb(const std::string& text) { return lookback::lookback(bind::bind_node(parser::parse_cst(text))); }

// The warm-up counts the rows before the first value, so a window of 14 rows has 13.
struct Case {
  const char* text;
  std::uint64_t warmup;
};

// Every output of the table, written at its defaults (required periods 14,
// mavp 5 and 30, pivots 14 and 14), in catalogue order.
const Case kCatalogue[] = {
    {"ma:14", 13},  {"ema:14", 13},  {"smma:14", 13},  {"apo", 25},  {"ppo", 25},  {"macdext", 25},
    {"macdext.histogram", 33},  {"macdext.signal", 33},  {"macdfix", 25},  {"macdfix.histogram", 33},
    {"macdfix.signal", 33},  {"wma:14", 13},  {"dema:14", 26},  {"tema:14", 39},  {"trima:14", 13},
    {"t3:14", 78},  {"kama:14", 14},  {"mavp:5,30", 29},  {"sar", 1},  {"sarext", 1},  {"accbands", 19},
    {"accbands.lower", 19},  {"accbands.upper", 19},  {"macd", 25},  {"macd.histogram", 33},
    {"macd.signal", 33},  {"boll", 19},  {"boll.lower", 19},  {"boll.upper", 19},  {"bbw", 19},
    {"rsv:14", 13},  {"kdj.d", 27},  {"kdj.j", 27},  {"kdj.k", 27},  {"rsi:14", 14},  {"bbi", 24},
    {"psy", 11},  {"pvt", 0},  {"nvi", 0},  {"pvi", 0},  {"dpo:14", 13},  {"cmf", 19},  {"chop:14", 14},
    {"kst", 44},  {"emv:14", 14},  {"mass_index", 40},  {"efi", 13},  {"tsi", 37},  {"crsi", 101},
    {"bias", 5},  {"dma", 49},  {"dma.ama", 58},  {"vortex.minus", 14},  {"vortex.plus", 14},
    {"brar.ar", 25},  {"brar.br", 26},  {"vr", 26},  {"coppock", 23},  {"relative_vigor", 12},
    {"relative_vigor.signal", 15},  {"dkx", 19},  {"dkx.ma", 28},  {"wvad", 23},  {"cdp", 1},
    {"cdp.ah", 1},  {"cdp.al", 1},  {"cdp.nh", 1},  {"cdp.nl", 1},  {"mike.midr:14", 13},
    {"mike.mids:14", 13},  {"mike.strongr:14", 13},  {"mike.strongs:14", 13},  {"mike.weakr:14", 13},
    {"mike.weaks:14", 13},  {"keltner", 19},  {"keltner.lower", 19},  {"keltner.upper", 19},
    {"stoch_momentum", 13},  {"stoch_momentum.signal", 15},  {"ttm_squeeze", 38},  {"ttm_squeeze.on", 20},
    {"pivot_points", 1},  {"pivot_points.r1", 1},  {"pivot_points.r2", 1},  {"pivot_points.r3", 1},
    {"pivot_points.s1", 1},  {"pivot_points.s2", 1},  {"pivot_points.s3", 1},  {"ichimoku.chikou", 0},
    {"ichimoku.kijun", 25},  {"ichimoku.senkou_a", 51},  {"ichimoku.senkou_b", 77},  {"ichimoku.tenkan", 8},
    {"wad", 0},  {"asi", 0},  {"supertrend", 10},  {"supertrend.direction", 10},  {"tr", 1},  {"atr:14", 14},
    {"llv:14", 13},  {"hhv:14", 13},  {"donchian:14", 13},  {"donchian.lower:14", 13},
    {"donchian.upper:14", 13},  {"hv:14", 14},  {"increase", 0},  {"style.bearish", 0},  {"style.bullish", 0},
    {"style.doji", 10},  {"style.morningstar", 12},  {"repeat", 0},  {"change", 1},  {"mom:14", 14},
    {"roc:14", 14},  {"rocp:14", 14},  {"rocr:14", 14},  {"rocr100:14", 14},  {"willr:14", 13},
    {"cmo:14", 14},  {"cci:14", 13},  {"trix:14", 40},  {"imi:14", 13},  {"mfi:14", 14},  {"ultosc", 28},
    {"stoch.d", 8},  {"stoch.k", 6},  {"stochf.d", 6},  {"stochf.k", 4},  {"stochrsi.d", 20},
    {"stochrsi.k", 18},  {"plus_dm:14", 13},  {"minus_dm:14", 13},  {"plus_di:14", 14},
    {"minus_di:14", 14},  {"dx:14", 14},  {"adx:14", 27},  {"adxr:14", 40},  {"aroon.down:14", 14},
    {"aroon.up:14", 14},  {"aroonosc:14", 14},  {"sum:14", 13},  {"maxindex:14", 13},  {"minindex:14", 13},
    {"minmax.max:14", 13},  {"minmax.min:14", 13},  {"minmaxindex.max:14", 13},  {"minmaxindex.min:14", 13},
    {"natr:14", 14},  {"bop", 0},  {"midpoint:14", 13},  {"midprice:14", 13},  {"linearreg:14", 13},
    {"linearreg_slope:14", 13},  {"linearreg_intercept:14", 13},  {"linearreg_angle:14", 13},  {"tsf:14", 13},
    {"var:14", 13},  {"stddev:14", 13},  {"correl:14", 13},  {"beta:14", 14},  {"median:14", 13},
    {"quantile:14", 13},  {"rank:14", 13},  {"skew:14", 13},  {"kurt:14", 13},  {"sem:14", 13},
    {"vwma:14", 13},  {"alma:14", 13},  {"hma:14", 16},  {"swma", 3},  {"cog:14", 13},  {"dev:14", 13},
    {"rci:14", 13},  {"iii", 0},  {"kcw", 19},  {"mode:14", 13},  {"pivothigh:14,14", 28},
    {"pivotlow:14,14", 28},  {"obv", 0},  {"ad", 0},  {"adosc", 9},  {"avgprice", 0},  {"medprice", 0},
    {"typprice", 0},  {"wclprice", 0},  {"ht_dcperiod", 32},  {"ht_dcphase", 63},  {"ht_phasor", 32},
    {"ht_phasor.quadrature", 32},  {"ht_sine", 63},  {"ht_sine.leadsine", 63},  {"ht_trendline", 63},
    {"ht_trendmode", 63},  {"mama", 32},  {"mama.fama", 32},
};

// Cuts at whichever of the dot and the colon comes first, so both "macd.signal" and "ma:14" reduce
// to the command. With neither present, find_first_of gives npos and substr keeps the whole text.
std::string command_name(const std::string& text) { return text.substr(0, text.find_first_of(".:")); }

// Runs each row through binding, stringifying and measuring, then compares the commands met with
// the spec's own list, so a command added there without a row here fails.
TEST(Lookback, CatalogueAtDefaults) {
  std::set<std::string> seen;
  for (const auto& c : kCatalogue) {
    Node tree = bind::bind_node(parser::parse_cst(c.text));
    // Written at its defaults, the directive is its own canonical text.
    EXPECT_EQ(stringify::stringify(tree), c.text);
    EXPECT_EQ(lookback::lookback(tree), c.warmup) << c.text;
    // The bound node is a variant, and just its Command alternative has arguments to count.
    if (const auto* cmd = std::get_if<Command>(&tree)) {
      std::optional<std::string_view> sub;
      if (cmd->sub) sub = *cmd->sub;
      // Equal sizes show that binding filled in every omitted default: "macd" carries no arguments
      // in its text, yet the bound command must hold as many as its spec lists.
      EXPECT_EQ(cmd->args.size(), spec::command_spec(cmd->name, sub)->args.size()) << c.text;
    }
    seen.insert(command_name(c.text));
  }
  // This catches a whole command left out of the table, but not a missing output of a command that
  // has another row.
  for (auto n : spec::kCommandNames) EXPECT_TRUE(seen.count(std::string(n))) << n;
}

// The 61 patterns under `style`: each binds with its penetration default and
// counts its warm-up from the pattern table.
TEST(Lookback, CandlePatterns) {
  // Zero works as a marker because the patterns that do take a penetration have defaults of 0.3 or
  // 0.5.
  struct Pattern {
    const char* name;
    std::uint64_t warmup;
    double penetration;  // 0: the pattern takes no argument
  };
  const Pattern patterns[] = {
      {"2crows", 12, 0},         {"3blackcrows", 13, 0},      {"3inside", 12, 0},
      {"3linestrike", 8, 0},     {"3outside", 3, 0},          {"3starsinsouth", 12, 0},
      {"3whitesoldiers", 12, 0}, {"advanceblock", 12, 0},     {"belthold", 10, 0},
      {"breakaway", 14, 0},      {"closingmarubozu", 10, 0},  {"concealbabyswall", 13, 0},
      {"counterattack", 11, 0},  {"doji", 10, 0},             {"dojistar", 11, 0},
      {"dragonflydoji", 10, 0},  {"engulfing", 2, 0},         {"gapsidesidewhite", 7, 0},
      {"gravestonedoji", 10, 0}, {"hammer", 11, 0},           {"hangingman", 11, 0},
      {"harami", 11, 0},         {"haramicross", 11, 0},      {"highwave", 10, 0},
      {"hikkake", 5, 0},         {"hikkakemod", 10, 0},       {"homingpigeon", 11, 0},
      {"identical3crows", 12, 0}, {"inneck", 11, 0},          {"invertedhammer", 11, 0},
      {"kicking", 11, 0},        {"kickingbylength", 11, 0},  {"ladderbottom", 14, 0},
      {"longleggeddoji", 10, 0}, {"longline", 10, 0},         {"marubozu", 10, 0},
      {"matchinglow", 6, 0},     {"onneck", 11, 0},           {"piercing", 11, 0},
      {"rickshawman", 10, 0},    {"risefall3methods", 14, 0}, {"separatinglines", 11, 0},
      {"shootingstar", 11, 0},   {"shortline", 10, 0},        {"spinningtop", 10, 0},
      {"stalledpattern", 12, 0}, {"sticksandwich", 7, 0},     {"takuri", 10, 0},
      {"tasukigap", 7, 0},       {"thrusting", 11, 0},        {"tristar", 12, 0},
      {"unique3river", 12, 0},   {"upsidegap2crows", 12, 0},  {"xsidegap3methods", 2, 0},
      {"abandonedbaby", 12, 0.3}, {"darkcloudcover", 11, 0.5}, {"eveningdojistar", 12, 0.3},
      {"eveningstar", 12, 0.3},  {"mathold", 14, 0.5},        {"morningdojistar", 12, 0.3},
      {"morningstar", 12, 0.3},
  };
  // The count and the name check after the loop work together: one notices a dropped or added row,
  // the other a pattern whose name is not listed.
  ASSERT_EQ(std::size(patterns), 61u);
  std::set<std::string> listed;
  for (const auto& p : patterns) {
    // The prefix is deliberately the alias "cdl", so that each row also shows it resolving to
    // "style", in the command's name and in the canonical text.
    std::string text = std::string("cdl.") + p.name;
    Node tree = bind::bind_node(parser::parse_cst(text));
    const auto& cmd = std::get<Command>(tree);
    EXPECT_EQ(cmd.name, "style");
    EXPECT_EQ(lookback::lookback(tree), p.warmup) << p.name;
    // A default penetration is left out of the canonical text: "cdl.morningstar" binds with 0.3
    // but prints as "style.morningstar".
    EXPECT_EQ(stringify::stringify(tree), std::string("style.") + p.name);
    if (p.penetration == 0) {
      EXPECT_TRUE(cmd.args.empty()) << p.name;
    } else {
      // ASSERT stops the test here, since the next line reads the first argument.
      ASSERT_EQ(cmd.args.size(), 1u) << p.name;
      EXPECT_EQ(std::get<double>(cmd.args[0]), p.penetration) << p.name;
    }
    listed.insert(p.name);
  }
  for (auto n : compute::indicators::candles::candle_pattern_names()) EXPECT_TRUE(listed.count(std::string(n))) << n;
}

// Bare names of commands without required arguments count as that command.
TEST(Lookback, BareNames) {
  // Names that need an argument or a sub-command, such as rsi and kdj, count 0 like a plain
  // column. Operators take the larger side, so "x+boll" is max(0, 19) = 19.
  const Case cases[] = {
      {"obv", 0},   {"tr", 1},    {"TR", 1},    {"boll", 19}, {"macd", 25}, {"kst", 44}, {"rsi", 0},
      {"close", 0}, {"style", 0}, {"kdj", 0},   {"cdl", 0},   {"x+boll", 19}, {"-apo", 25},
  };
  for (const auto& c : cases) EXPECT_EQ(lb(c.text), c.warmup) << c.text;
}

// Nested inputs add up while operands compete: "ema:10@(ema:20 - ema:5)" is max(19, 4) + 9 = 28. A
// crossing adds one row to the larger operand, so "ema:12 // ema:26" is 25 + 1 = 26.
TEST(Lookback, Formulas) {
  // The second argument of ma selects the average, and the warm-up follows it: over 20 rows, type
  // 3 takes 2 * 19 = 38, type 4 takes 3 * 19 = 57 and type 8 takes 6 * 19 = 114, while type 7
  // takes 32 at any period. The square root in hma is rounded to nearest: period 14 gives 13 + (4
  // - 1) = 16 and period 6 gives 5 + (2 - 1) = 6. Swapped periods are listed because the longer
  // one must count wherever it stands.
  const Case cases[] = {
      {"ma:20", 19},
      {"ma:20,1", 19},
      {"ma:20,2", 19},
      {"ma:20,3", 38},
      {"ma:20,4", 57},
      {"ma:20,5", 19},
      {"ma:20,6", 20},
      {"ma:20,7", 32},
      {"ma:20,8", 114},
      {"ma:1,3", 0},
      {"kdj.d:5,9,9", 15},
      {"macd:30,10", 29},
      {"macd.signal:30,10,5", 33},
      {"macdext.signal:12,0,26,3,9,4", 74},
      {"apo:5,20,3", 38},
      {"mavp:2,40,8", 234},
      {"hma:14", 16},
      {"hma:2", 1},
      {"hma:9", 10},
      {"hma:1", 0},
      {"hma:6", 6},
      {"style.engulfing", 2},
      {"cdl.bullish", 0},
      {"CDL.hikkake", 5},
      {"style.mathold:0.2", 14},
      {"keltner.upper:5,30", 30},
      {"keltner.upper:30,5", 29},
      {"coppock:10,14,99", 108},
      {"coppock:10,14,3", 23},
      {"dma:19,5", 18},
      {"dma:5,19", 18},
      {"dma.ama:19,5,7", 24},
      {"apo:20,5,3", 38},
      {"ppo:5,1,8", 24},
      {"crsi:3,50,5", 50},
      {"crsi:30,2,5", 30},
      {"crsi:3,2,100", 101},
      {"ichimoku.senkou_a:40,10,52", 49},
      {"ichimoku.senkou_a:9,26,52", 51},
      {"kcw:5,30", 30},
      {"kcw:30,5", 29},
      {"boll.upper:50,9", 49},
      {"stoch.d:5,3,3,3,8", 20},
      {"stochrsi.d:14,5,3,7", 50},
      {"adx:1", 1},
      {"adxr:1", 1},
      {"close", 0},
      {"close + 1", 0},
      {"rsi:14 > 70", 14},
      {"-atr:14", 14},
      {"atr:14@(ema:5)", 18},
      {"ema:10@(ema:10)", 18},
      {"ema:10 - ema:20", 19},
      {"ema:10@(ema:20 - ema:5)", 28},
      {"ma:10@,(rsi:3)", 12},
      {"ma:10@(x)", 9},
      // A crossing reads its operands at the row before too.
      {"close // open", 1},
      {"close \\ 50", 1},
      {"ema:12 // ema:26", 26},
      {"rsi:14 >< 50", 15},
      {"(close // ema:20) * obv", 20},
      {"(ema:5 >< ma:8) // close", 9},
      {"ema:10 + (close // open)", 9},
      {"ma:5@(close // open)", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(lb(c.text), c.warmup) << c.text;
}

// Wide arithmetic capped at the largest size, never wrapped.
TEST(Lookback, CappedAtTheLargestSize) {
  const std::string m = "18446744073709551615";
  // The rows stand on both sides of the cap. Period kMax - 2 over "ema:2" gives (kMax - 3) + 1 =
  // kMax - 2, which still fits; kMax - 1 over "ema:3" gives (kMax - 2) + 2, exactly kMax; and kMax
  // over "ema:3" would be one more, so it is capped.
  const Case cases[] = {
      {"ma:18446744073709551615,8", kMax},
      {"ma:18446744073709551615", kMax - 1},
      {"ma:18446744073709551615,6", kMax},
      {"ma:18446744073709551615,7", 32},
      {"rsi:18446744073709551615", kMax},
      {"adx:18446744073709551615", kMax},
      {"kdj.k:18446744073709551615", kMax},
      {"mass_index:18446744073709551610", kMax},
      {"tsi:18446744073709551615,18446744073709551615", kMax},
      {"macd.signal:18446744073709551615,1,3", kMax},
      {"pivothigh:18446744073709551615,1", kMax},
      {"crsi:1,1,18446744073709551615", kMax},
      {"hma:18446744073709551615", kMax},
      {"dkx.ma:18446744073709551615", kMax},
      {"ema:18446744073709551615@(ema:3)", kMax},
      {"ema:18446744073709551614@(ema:3)", kMax},
      {"ema:18446744073709551613@(ema:2)", kMax - 2},
      {"ema:5@(ema:18446744073709551615@(rsi:18446744073709551615))", kMax},
      {"rsi:18446744073709551615 // close", kMax},
      {"rsi:18446744073709551614 >< close", kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(lb(c.text), c.warmup) << c.text;
  // Three times kMax - 1 does not fit in 64 bits, so the product has to be capped as well as the
  // sums.
  EXPECT_EQ(lookback::ma_lookback(kMax, 4), kMax);
  // A period of zero must give 0, because subtracting one from it would wrap to the largest value.
  EXPECT_EQ(lookback::ma_lookback(0, 0), 0u);
  // A type outside the known ones counts as the simple average, 10 - 1 = 9.
  EXPECT_EQ(lookback::ma_lookback(10, 99), 9u);
}

// The warm-up is never below the leading NaN of the batch over clean data,
// whatever the order of the periods: every output of every command with
// random arguments. Pivots are exempt (NaN between pivots, not only before).
TEST(Lookback, CoversTheBatchWarmupWithRandomArguments) {
  // The output names come from the catalogue with their arguments cut off, so an output missing
  // there is not drawn here, apart from the candle patterns added below.
  std::vector<std::string> outputs;
  for (const auto& c : kCatalogue) {
    std::string t = c.text;
    outputs.push_back(t.substr(0, t.find(':')));
  }
  for (auto p : compute::indicators::candles::candle_pattern_names()) outputs.push_back("style." + std::string(p));
  // A fixed seed makes a failing text come up again on the next run.
  std::mt19937_64 rng(20261213);
  // Both ends are included.
  auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  std::set<std::string> seen;
  for (const auto& out : outputs) {
    const std::string name = out.substr(0, out.find('.'));
    // The skip comes before the name is recorded, which is why the final count adds two.
    if (name == "pivothigh" || name == "pivotlow") continue;
    seen.insert(name);
    const auto dot = out.find('.');
    std::optional<std::string_view> sub;
    // The view points into the output's own string, so that string must stay unchanged while sub
    // is in use.
    if (dot != std::string::npos) sub = std::string_view(out).substr(dot + 1);
    const auto cs = spec::command_spec(name, sub);
    // The spec is dereferenced below, so an unknown output has to end the test.
    ASSERT_TRUE(cs.has_value()) << out;
    for (int trial = 0; trial < 12; ++trial) {
      std::string text = out;
      for (std::size_t i = 0; i < cs->args.size(); ++i) {
        // A colon opens the argument list and commas separate what follows, giving for example
        // "kdj.d:5,9,9".
        text += i ? ',' : ':';
        // Periods are drawn from at most 25 values starting at the lowest allowed, which keeps the
        // frames short. Other kinds of argument keep their default, or 1 when they have none.
        const ArgBound& b = cs->args[i].bound;
        if (b.kind == ArgBound::Kind::UsizeMin)
          text += std::to_string(pick(b.ulo, b.ulo + 24));
        else if (b.kind == ArgBound::Kind::UsizeRange)
          text += std::to_string(pick(b.ulo, std::min(b.uhi, b.ulo + 24)));
        else if (b.kind == ArgBound::Kind::I64OneOf)
          text += std::to_string(b.one_of[pick(0, b.one_of.size() - 1)]);
        else if (!cs->args[i].default_.append_token(text))
          text += "1";
      }
      // The generic text is discarded, since independent draws could put the minimum above the
      // maximum. Here the upper period is drawn from the lower one upwards, so it reaches at most
      // 20 + 24 = 44.
      if (name == "mavp") {  // the periods as (min, max)
        const std::uint64_t lo = pick(2, 20), hi = pick(lo, lo + 24);
        text = "mavp:" + std::to_string(lo) + "," + std::to_string(hi) + "," + std::to_string(pick(0, 8));
        text += "@close,volume";
      }
      // The catalogue just binds and measures these commands, but here they are executed too, so
      // both input series are spelled out.
      if (name == "beta" || name == "correl") text += "@close,open";
      if (name == "repeat") text += "@(close>open)";
      SCOPED_TRACE(text);
      const std::uint64_t warmup = lb(text);
      // Forty rows past the warm-up leave room for values: with a warm-up of 13 the frame has 53
      // rows, and a column that is NaN throughout would count 53 leading rows and fail.
      const auto frame = etest::ohlcv(static_cast<std::size_t>(warmup) + 40);
      const core::Column c = etest::run(frame, text);
      if (c.dtype() != core::DType::F64) continue;  // flags have no missing value
      const auto v = etest::f64_of(c);
      std::size_t lead = 0;
      while (lead < v.size() && std::isnan(v[lead])) ++lead;
      // The check is one-sided: a warm-up longer than the leading NaN passes, a shorter one fails.
      EXPECT_GE(warmup, lead);
    }
  }
  // The two pivot commands were skipped above; with them every command of the spec must have been
  // drawn.
  EXPECT_EQ(seen.size() + 2, spec::kCommandCount);
}

// A whole number is returned as it is, while a floating argument read as a size is an internal
// error naming the value, not a silent truncation to 2.
TEST(Lookback, ArgReader) {
  std::vector<ArgValue> args = {ArgValue(std::uint64_t{7}), ArgValue(2.5)};
  EXPECT_EQ(lookback::arg(args, 0), 7u);
  EXPECT_EQ(error_of([&] { lookback::arg(args, 1); }).text(),
            "internal error: entered unreachable code: argument is not a usize: F64(2.5)");
  // Index 2 is one past the end of the arguments; what is checked is that no exception escapes
  // error_of, not which error it reports.
  EXPECT_NO_THROW((void)error_of([&] { lookback::arg(args, 2); }));
}

// Unlike lookback, which counts 0 for an unbound name, indicator_lookback raises when the tree is
// such a name or a command's input is one, as in "ma:5@(kdj)". Under an operator the name is let
// through, so "-rsi" gives 0. Messages use the resolved name: "Close" is reported in lower case
// and "cdl" as "style".
TEST(Lookback, IndicatorLookback) {
  struct ErrCase {
    const char* text;
    const char* message;  // "" when it succeeds
    std::uint64_t warmup;
  };
  const ErrCase cases[] = {
      {"atr:14", "", 14},
      {"obv", "", 0},
      {"close + 1", "", 0},
      {"close", "unknown command \"close\"", 0},
      {"Close", "unknown command \"close\"", 0},
      {"rsi", "rsi: argument #0 is required", 0},
      {"kdj", "command \"kdj\" requires a sub-command", 0},
      {"cdl", "command \"style\" requires a sub-command", 0},
      {"ma:5@(kdj)", "command \"kdj\" requires a sub-command", 0},
      {"-rsi", "", 0},
  };
  for (const auto& c : cases) {
    // Binding stays outside error_of, so an error raised while parsing or binding is not mistaken
    // for the one expected from indicator_lookback.
    Node tree = bind::bind_node(parser::parse_cst(c.text));
    if (*c.message == '\0') {
      EXPECT_EQ(lookback::indicator_lookback(tree), c.warmup) << c.text;
    } else {
      auto e = error_of([&] { lookback::indicator_lookback(tree); });
      EXPECT_EQ(e.kind(), ErrorKind::Value) << c.text;
      EXPECT_EQ(e.text(), c.message) << c.text;
    }
  }
}

}  // namespace
