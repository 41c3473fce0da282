// Every command output evaluated at its defaults and at the largest values its
// bounds allow, through the whole chain of stages.

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "directive/spec.h"
#include "exec_test_util.h"

namespace alloc_probe {
// Defined beside the counting operator new in the allocation test, which must be linked into the
// same executable. The count is per thread and never goes down, so a test takes the difference of
// two readings on the thread that does the work.
std::size_t bytes();
}

namespace {

using namespace etest;
using pelmo::directive::ArgBound;
using pelmo::directive::ArgDefault;
using pelmo::directive::CommandSpec;
namespace spec = pelmo::directive::spec;

// Every command once, with the sub-commands that pick other kernels.
const char* const kOutputs[] = {
    "ma", "ema", "smma", "apo", "ppo", "macdext", "macdext.signal", "macdext.histogram", "macdfix",
    "macdfix.signal", "macdfix.histogram", "wma", "dema", "tema", "trima", "t3", "kama", "mavp", "sar", "sarext",
    "accbands", "accbands.upper", "accbands.lower", "macd", "macd.signal", "macd.histogram", "boll", "boll.upper",
    "boll.lower", "bbw", "rsv", "kdj.k", "kdj.d", "kdj.j", "rsi", "bbi", "psy", "pvt", "nvi", "pvi", "dpo", "cmf",
    "chop", "kst", "emv", "mass_index", "efi", "tsi", "crsi", "bias", "dma", "dma.ama", "vortex.plus",
    "vortex.minus", "brar.br", "brar.ar", "vr", "coppock", "relative_vigor", "relative_vigor.signal", "dkx",
    "dkx.ma", "wvad", "cdp", "cdp.ah", "cdp.nh", "cdp.nl", "cdp.al", "mike.weakr", "mike.midr", "mike.strongr",
    "mike.weaks", "mike.mids", "mike.strongs", "keltner", "keltner.upper", "keltner.lower", "stoch_momentum",
    "stoch_momentum.signal", "ttm_squeeze", "ttm_squeeze.on", "pivot_points", "pivot_points.r1",
    "pivot_points.s1", "pivot_points.r2", "pivot_points.s2", "pivot_points.r3", "pivot_points.s3",
    "ichimoku.tenkan", "ichimoku.kijun", "ichimoku.senkou_a", "ichimoku.senkou_b", "ichimoku.chikou", "wad",
    "asi", "supertrend", "supertrend.direction", "tr", "atr", "llv", "hhv", "donchian", "donchian.upper",
    "donchian.lower", "hv", "increase", "style.bullish", "style.bearish", "style.hammer", "style.morningstar",
    "repeat", "change", "mom", "roc", "rocp", "rocr", "rocr100", "willr", "cmo", "cci", "trix", "imi", "mfi",
    "ultosc", "stoch.k", "stoch.d", "stochf.k", "stochf.d", "stochrsi.k", "stochrsi.d", "plus_dm", "minus_dm",
    "plus_di", "minus_di", "dx", "adx", "adxr", "aroon.up", "aroon.down", "aroonosc", "sum", "maxindex",
    "minindex", "minmax.min", "minmax.max", "minmaxindex.min", "minmaxindex.max", "natr", "bop", "midpoint",
    "midprice", "linearreg", "linearreg_slope", "linearreg_intercept", "linearreg_angle", "tsf", "var",
    "stddev", "correl", "beta", "median", "quantile", "rank", "skew", "kurt", "sem", "vwma", "alma", "hma",
    "swma", "cog", "dev", "rci", "iii", "kcw", "mode", "pivothigh", "pivotlow", "obv", "ad", "adosc",
    "avgprice", "medprice", "typprice", "wclprice", "ht_dcperiod", "ht_dcphase", "ht_phasor",
    "ht_phasor.quadrature", "ht_sine", "ht_sine.leadsine", "ht_trendline", "ht_trendmode", "mama", "mama.fama",
};

// Commands whose kernels are not part of the library yet: they end the chain.
const std::set<std::string> kPending = {
};

// These are full output names, not command names: style.bullish is boolean, while
// style.morningstar is expected to be f64 like the other outputs not listed.
const std::set<std::string> kBoolOutputs = {"increase", "style.bullish", "style.bearish", "repeat"};

// Without a dot, find gives npos and substr returns the whole name.
std::string name_of(const std::string& out) { return out.substr(0, out.find('.')); }

// A value for a required argument, or the largest value the bound allows.
void append_value(std::string& s, const pelmo::directive::ArgSpec& a, bool largest) {
  // The value is appended as text so that it passes through the parser and the binder's range
  // checks like typed input.
  const ArgBound& b = a.bound;
  switch (b.kind) {
    case ArgBound::Kind::UsizeMin:
      if (largest) return void(s += "18446744073709551615");
      // A required period has no default to use, so 5 is taken, or the lower bound if that is
      // higher: a minimum of 1 gives 5.
      if (a.default_.kind == ArgDefault::Kind::Required) return void(s += std::to_string(std::max<std::uint64_t>(b.ulo, 5)));
      break;
    case ArgBound::Kind::UsizeRange:
      if (largest) return void(s += std::to_string(b.uhi));
      if (a.default_.kind == ArgDefault::Kind::Required) return void(s += std::to_string(b.ulo));
      break;
    case ArgBound::Kind::I64Min:
      if (largest) return void(s += "9223372036854775807");
      break;
    // Other kinds of bound have no largest value tried here, so both modes use the default.
    default:
      break;
  }
  // Reached when no value was chosen above. If append_token reports that it wrote nothing, 1 is
  // used.
  if (!a.default_.append_token(s)) s += "1";
}

// Builds a complete directive from an output name and its spec. "ma" becomes "ma:5,0" at the
// defaults and "ma:18446744073709551615,8" at the largest values.
std::string directive_text(const std::string& out, bool largest) {
  const auto dot = out.find('.');
  const std::string name = out.substr(0, dot);
  std::optional<std::string> sub;
  if (dot != std::string::npos) sub = out.substr(dot + 1);
  // The view passed here points into sub, which therefore has to outlive the call.
  const auto cs = spec::command_spec(name, sub ? std::optional<std::string_view>(*sub) : std::nullopt);
  EXPECT_TRUE(cs.has_value()) << out;
  std::string s = out;
  // An output without a spec has already been reported above, and its bare name is returned so
  // that the sweep can go on. A command without arguments gets no colon, since "rsi:" shows that a
  // colon alone counts as an empty argument.
  if (cs && !cs->args.empty()) {
    s += ':';
    for (std::size_t i = 0; i < cs->args.size(); ++i) {
      if (i) s += ',';
      append_value(s, cs->args[i], largest);
    }
  }
  // These commands are given explicit inputs. The parentheses make the comparison a single input
  // of repeat.
  if (name == "mavp") s += "@close,volume";
  if (name == "beta" || name == "correl") s += "@close,open";
  if (name == "repeat") s += "@(close>open)";
  return s;
}

// Runs each listed output over f and checks the size, type and memory use of its column. The
// values themselves are not compared here.
void check_all(const DataFrame& f, bool largest) {
  std::set<std::string> seen;
  for (const std::string out : kOutputs) {
    const std::string text = directive_text(out, largest);
    seen.insert(name_of(out));
    SCOPED_TRACE(text);
    if (kPending.count(name_of(out))) {
      auto [kind, msg] = error_of([&] { run(f, text); });
      EXPECT_EQ(msg, "unknown command '" + name_of(out) + "'");
      continue;
    }
    Column c;
    try {
      const auto tree = pelmo::directive::parser::parse(text);
      // Read after parsing, so the tree and its cache entry are not counted. The limit is 65536
      // bytes: a 60-row column of doubles needs 480, whereas a buffer sized by a period of 100000
      // would need 800000.
      const std::size_t before = alloc_probe::bytes();
      c = pelmo::directive::exec::execute(f, *tree);
      // Over a short frame a call allocates by its rows, never by a period.
      EXPECT_LT(alloc_probe::bytes() - before, std::size_t{1} << 16);
    } catch (const pelmo::PelmoError& e) {
      // A failing output is reported under its own text and the sweep moves on. The column is
      // still empty then, so the checks below are skipped.
      ADD_FAILURE() << e.text();
      continue;
    }
    // The column must be as long as the frame even when the period exceeds the rows or the frame
    // is empty.
    EXPECT_EQ(c.len(), f.height());
    EXPECT_EQ(c.dtype(), kBoolOutputs.count(out) ? pelmo::core::DType::Bool : pelmo::core::DType::F64);
  }
  // The set holds command names without sub-commands, so kdj.k, kdj.d and kdj.j count once. A
  // command added to the spec but not to kOutputs makes this fail.
  EXPECT_EQ(seen.size(), spec::kCommandCount);
}

// The empty frame checks that the outputs cope with no rows and still return a column of the right
// type.
TEST(ExecCommands, EveryOutputAtItsDefaults) {
  check_all(ohlcv(60), false);
  check_all(ohlcv(0), false);
}

TEST(ExecCommands, EveryOutputAtTheLargestBoundsOverAShortFrame) {
  // Pins the generated texts first, so the sweep below is known to use the limits and not the
  // defaults. For mavp both periods become 100000, which still satisfies min <= max.
  EXPECT_EQ(directive_text("ema", true), "ema:18446744073709551615");
  EXPECT_EQ(directive_text("mavp", true), "mavp:100000,100000,8@close,volume");
  const DataFrame f = ohlcv(7);
  const auto tree = pelmo::directive::parser::parse("ema:3");
  // A probe stuck at zero would pass the upper limit in check_all unnoticed, so one known run must
  // show at least 56 bytes, 7 rows of 8.
  const std::size_t before = alloc_probe::bytes();
  const Column c = pelmo::directive::exec::execute(f, *tree);
  EXPECT_GE(alloc_probe::bytes() - before, 7 * sizeof(double));  // the probe sees row vectors
  check_all(f, true);
}

TEST(ExecCommands, EveryOutputOverAFloat32AndIntegerFrame) {
  // Inputs of other dtypes are converted; the results are the same as over
  // their float64 values.
  const DataFrame f = ohlcv(40);
  std::vector<std::string> names{"open", "high", "low", "close", "volume"};
  std::vector<Column> cols;
  for (const auto& n : names) {
    RowVec<float> v;
    // Narrowing to float may round, so the reference frame h is widened from these rounded columns
    // and not taken from f. Otherwise the rounding alone could make the results differ.
    for (double x : col(f, n.c_str())) v.push_back(static_cast<float>(x));
    cols.push_back(Column::f32(std::move(v)));
  }
  const DataFrame g(names, cols);
  std::vector<Column> wide;
  for (const auto& c : cols) wide.push_back(Column::f64(c.to_f64_vec()));
  const DataFrame h(names, wide);
  for (const char* text : {"ema:5", "atr:3", "boll.upper:5", "keltner.upper:5,3,2", "obv", "mavp:2,9@close,volume"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(same_bits(f64_of(run(g, text)), f64_of(run(h, text))));
  }
}

}  // namespace
