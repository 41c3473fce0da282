/*
 * Computes how many rows a directive tree needs before its first settled value, from command names
 * and argument values without reading any data. lookback walks the tree: a command adds its own
 * warm-up to the longest among its inputs, and a binary operator takes the longer side.
 * own_lookback holds the formulas, with the moving-average terms shared through ma. The arithmetic
 * runs in signed 128-bit integers and cap clamps it to 64 bits on the way out. indicator_lookback
 * puts binding checks in front of the same walk.
 */
#include "directive/lookback.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/error.h"
#include "core/overloaded.h"
#include "directive/bind.h"
#include "directive/detail.h"
#include "directive/spec.h"

namespace pelmo::directive::lookback {

namespace {

// Wide enough for every formula over 64-bit arguments.
using Wide = __int128;

// The saturation value: a result equal to it means that many rows or more.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Clamps instead of wrapping: trix with period 0 gives 3 * 0 - 2 = -2 and comes out as 0, and a
// sum past kMax comes out as kMax. Formulas must stay in Wide until this call.
std::uint64_t cap(Wide x) noexcept {
  if (x <= 0) return 0;
  if (x >= static_cast<Wide>(kMax)) return kMax;
  return static_cast<std::uint64_t>(x);
}

// Floored at 0, so that periods 0 and 1 both need no history. Without the floor a negative term
// would cancel part of the term it is added to, as in coppock or stoch.
Wide dec(Wide x) noexcept { return x >= 1 ? x - 1 : 0; }

// Codes 3, 4 and 8 use the same multiples as the dema, tema and t3 arms of own_lookback: period 10
// gives 18, 27 and 54. Code 7 ignores the period, and a code not listed counts as a single pass of
// p - 1 rows.
Wide ma(Wide p, std::uint64_t t) noexcept {
  switch (t) {
    case 3:
      return 2 * dec(p);
    case 4:
      return 3 * dec(p);
    case 6:
      return p;
    case 7:
      return 32;
    case 8:
      return 6 * dec(p);
    default:
      return dec(p);
  }
}

// Throws rather than ending the process; being noreturn, it lets arg end on a call to it without a
// return value.
[[noreturn]] void unreachable(std::string_view what) {
  throw PelmoError::value("internal error: entered unreachable code: " + std::string(what));
}

// index() picks the label, so the order of kKind has to follow the order of ArgValue's
// alternatives.
std::string debug_of(const ArgValue& v) {
  static constexpr const char* kKind[] = {"Usize", "I64", "F64", "Str"};
  return std::string(kKind[v.index()]) + "(" + v.to_token() + ")";
}

using spec::command_id;

}  // namespace

// Strict access: an index past the end and an argument held as another kind, even a signed
// integer, both throw. No default is filled in here, so callers pass a complete argument list.
std::uint64_t arg(std::span<const ArgValue> args, std::size_t i) {
  if (i >= args.size()) unreachable("argument is not a usize: none");
  if (const auto* u = std::get_if<std::uint64_t>(&args[i])) return *u;
  unreachable("argument is not a usize: " + debug_of(args[i]));
}

std::uint64_t ma_lookback(std::uint64_t period, std::uint64_t type) noexcept { return cap(ma(period, type)); }

// The name is looked up as given, without normalizing it, and an unknown one throws. Some arms
// test sub for one particular output through is, others only for whether any output was named; the
// two are not interchangeable.
std::uint64_t own_lookback(std::string_view name, std::optional<std::string_view> sub,
                           std::span<const ArgValue> args) {
  // Widening here puts the arms' arithmetic into signed 128 bits; with plain unsigned values 2 *
  // a(0) - 1 would wrap around at 0.
  auto a = [&](std::size_t i) -> Wide { return arg(args, i); };
  auto is = [&](std::string_view s) { return sub && *sub == s; };
  auto idx = spec::command_index(name);
  if (!idx) unreachable("every bound command has a lookback arm");
  Wide w = 0;
  switch (*idx) {
    // dec(n)
    case command_id("ema"):
    case command_id("smma"):
    case command_id("wma"):
    case command_id("trima"):
    case command_id("accbands"):
    case command_id("boll"):
    case command_id("bbw"):
    case command_id("rsv"):
    case command_id("psy"):
    case command_id("dpo"):
    case command_id("cmf"):
    case command_id("bias"):
    case command_id("wvad"):
    case command_id("mike"):
    case command_id("llv"):
    case command_id("hhv"):
    case command_id("donchian"):
    case command_id("increase"):
    case command_id("repeat"):
    case command_id("change"):
    case command_id("willr"):
    case command_id("cci"):
    case command_id("imi"):
    case command_id("plus_dm"):
    case command_id("minus_dm"):
    case command_id("sum"):
    case command_id("maxindex"):
    case command_id("minindex"):
    case command_id("minmax"):
    case command_id("minmaxindex"):
    case command_id("midpoint"):
    case command_id("midprice"):
    case command_id("linearreg"):
    case command_id("linearreg_slope"):
    case command_id("linearreg_intercept"):
    case command_id("linearreg_angle"):
    case command_id("tsf"):
    case command_id("var"):
    case command_id("stddev"):
    case command_id("correl"):
    case command_id("median"):
    case command_id("quantile"):
    case command_id("rank"):
    case command_id("skew"):
    case command_id("kurt"):
    case command_id("sem"):
    case command_id("vwma"):
    case command_id("alma"):
    case command_id("cog"):
    case command_id("dev"):
    case command_id("rci"):
    case command_id("mode"):
      w = dec(a(0));
      break;
    // n
    case command_id("kama"):
    case command_id("rsi"):
    case command_id("chop"):
    case command_id("emv"):
    case command_id("efi"):
    case command_id("vortex"):
    case command_id("vr"):
    case command_id("supertrend"):
    case command_id("atr"):
    case command_id("hv"):
    case command_id("mom"):
    case command_id("roc"):
    case command_id("rocp"):
    case command_id("rocr"):
    case command_id("rocr100"):
    case command_id("cmo"):
    case command_id("mfi"):
    case command_id("plus_di"):
    case command_id("minus_di"):
    case command_id("dx"):
    case command_id("aroon"):
    case command_id("aroonosc"):
    case command_id("natr"):
    case command_id("beta"):
      w = a(0);
      break;
    // The arms from here through ht_trendmode are constants and read no argument, so they also
    // work with an empty argument list.
    case command_id("pvt"):
    case command_id("nvi"):
    case command_id("pvi"):
    case command_id("wad"):
    case command_id("asi"):
    case command_id("bop"):
    case command_id("iii"):
    case command_id("obv"):
    case command_id("ad"):
    case command_id("avgprice"):
    case command_id("medprice"):
    case command_id("typprice"):
    case command_id("wclprice"):
      w = 0;
      break;
    case command_id("sar"):
    case command_id("sarext"):
    case command_id("cdp"):
    case command_id("pivot_points"):
    case command_id("tr"):
      w = 1;
      break;
    case command_id("swma"):
      w = 3;
      break;
    case command_id("kst"):
      w = 44;
      break;
    case command_id("ht_dcperiod"):
    case command_id("ht_phasor"):
    case command_id("mama"):
      w = 32;
      break;
    case command_id("ht_dcphase"):
    case command_id("ht_sine"):
    case command_id("ht_trendline"):
    case command_id("ht_trendmode"):
      w = 63;
      break;
    // The type code changes the cost of the same period: 10 gives 9 under the default branch of ma
    // and 10 under code 6.
    case command_id("ma"):
      w = ma(a(0), arg(args, 1));
      break;
    case command_id("apo"):
    case command_id("ppo"):
      // Either period may be the longer one.
      w = std::max(ma(a(0), arg(args, 2)), ma(a(1), arg(args, 2)));
      break;
    // Sized by the second argument alone, with the third as the type code; the first plays no
    // part.
    case command_id("mavp"):
      w = ma(a(1), arg(args, 2));
      break;
    case command_id("dema"):
      w = 2 * dec(a(0));
      break;
    case command_id("tema"):
      w = 3 * dec(a(0));
      break;
    case command_id("t3"):
      w = 6 * dec(a(0));
      break;
    case command_id("adx"):
      w = 2 * a(0) - 1;
      break;
    case command_id("adxr"):
    case command_id("trix"):
      w = 3 * a(0) - 2;
      break;
    case command_id("kdj"):
      w = 3 * a(0);
      break;
    case command_id("relative_vigor"):
      w = a(0) + (is("signal") ? 5 : 2);
      break;
    case command_id("mass_index"):
      w = a(0) + 15;
      break;
    // The unnamed output is a constant 19, and a named one adds its period less one. macdfix below
    // follows the same pattern from 25: a period of 9 gives 33.
    case command_id("dkx"):
      w = sub ? a(0) + 18 : 19;
      break;
    case command_id("macdfix"):
      w = sub ? a(0) + 24 : 25;
      break;
    case command_id("dma"):
      w = dec(std::max(a(0), a(1)));
      if (is("ama")) w += dec(a(2));
      break;
    // A named output counts the third period on top of the longer of the first two: 12, 26 and 9
    // give 26 + 9 - 2 = 33, against 25 without a name.
    case command_id("macd"):
      w = sub ? std::max(a(0), a(1)) + a(2) - 2 : dec(std::max(a(0), a(1)));
      break;
    case command_id("kcw"):
      w = std::max(dec(a(0)), a(1));
      break;
    case command_id("adosc"):
      w = dec(std::max(a(0), a(1)));
      break;
    // Each period is followed by its own type code, so the longer warm-up need not belong to the
    // longer period.
    case command_id("macdext"):
      w = std::max(ma(a(0), arg(args, 1)), ma(a(2), arg(args, 3)));
      if (sub) w += ma(a(4), arg(args, 5));
      break;
    // a(1) counts in full where a(0) counts less one, so 20 and 20 give 20 for a named output but
    // 19 without a name.
    case command_id("keltner"):
      w = sub ? std::max(dec(a(0)), a(1)) : dec(a(0));
      break;
    case command_id("ultosc"):
      w = std::max({a(0), a(1), a(2)});
      break;
    case command_id("bbi"):
      w = std::max({a(0), a(1), a(2), a(3)});
      break;
    case command_id("tsi"):
      w = a(0) + a(1) - 1;
      break;
    case command_id("coppock"):
      w = dec(a(0)) + std::max(a(1), a(2));
      break;
    case command_id("crsi"):
      w = std::max({a(0), a(1), a(2) + 1});
      break;
    case command_id("pivothigh"):
    case command_id("pivotlow"):
      w = a(0) + a(1);
      break;
    case command_id("ichimoku"):
      // With 9, 26 and 52, tenkan gives 8, kijun 25 and senkou_a 26 - 1 + 26 = 51. The last branch
      // takes any other name and also no name at all, giving 26 + 52 - 1 = 77.
      if (is("chikou"))
        w = 0;
      else if (is("tenkan"))
        w = dec(a(0));
      else if (is("kijun"))
        w = dec(a(1));
      else if (is("senkou_a"))
        w = std::max(a(0), a(1)) - 1 + a(1);
      else
        w = a(1) + a(2) - 1;
      break;
    case command_id("stoch_momentum"):
      w = dec(a(0)) + 2 * dec(a(1));
      if (sub) w += dec(a(2));
      break;
    // The averages stack on the window: 9 with two averages of 3 under the default type branch
    // gives 8 + 2 = 10, and 12 for d.
    case command_id("stoch"):
      w = dec(a(0)) + ma(a(1), arg(args, 2));
      if (is("d")) w += ma(a(3), arg(args, 4));
      break;
    case command_id("stochf"):
      w = is("d") ? dec(a(0)) + ma(a(1), arg(args, 2)) : dec(a(0));
      break;
    case command_id("stochrsi"):
      w = a(0) + dec(a(1));
      if (is("d")) w += ma(a(2), arg(args, 3));
      break;
    case command_id("brar"):
      w = is("ar") ? dec(a(0)) : a(0);
      break;
    // Here a named output is the shorter case for longer periods: 20 gives 20 with a name and 38
    // without.
    case command_id("ttm_squeeze"):
      w = sub ? a(0) : 2 * dec(a(0));
      break;
    // The root is rounded to the nearest integer, so period 14 uses 4 (from 3.74) and gives 14 + 4
    // - 2 = 16. Period 0 gives -2, which cap turns into 0.
    case command_id("hma"): {
      Wide n = a(0);
      auto r = static_cast<Wide>(std::round(std::sqrt(static_cast<double>(n))));
      w = n + r - 2;
      break;
    }
    // w keeps its initial 0 when no pattern is named and for bullish and bearish; a name that
    // pattern_info does not find gives 0 too.
    case command_id("style"):
      if (sub && *sub != "bullish" && *sub != "bearish") {
        auto p = detail::pattern_info(*sub);
        w = p ? p->lookback : 0;
      }
      break;
    // Reached when a name is in the command table but has no case above, so a new command needs
    // its case here as well.
    default:
      unreachable("every bound command has a lookback arm");
  }
  return cap(w);
}

// No frame is at hand, so a name that is both a column and a command counts as the command.
std::uint64_t lookback(const Node& node) {
  return std::visit(
      core::overloaded{
          [](const Number&) -> std::uint64_t { return 0; },
          [](const Name& x) -> std::uint64_t {
            // A bare name counts as the argument-less command it binds to,
            // and 0 when it binds to none.
            std::string scratch;
            std::string_view n = spec::normalize(x.text, scratch);
            if (!spec::command_index(n)) return 0;
            auto cs = spec::command_spec(n, std::nullopt);
            if (!cs) return 0;
            ArgValue defaults[ArgList::kCapacity];
            std::size_t count = 0;
            // A parameter without a default means the bare name cannot stand as a command, so the
            // result is 0 rather than an error.
            for (const auto& a : cs->args) {
              auto v = a.default_.value();
              if (!v) return 0;
              defaults[count++] = std::move(*v);
            }
            return own_lookback(n, std::nullopt, std::span<const ArgValue>(defaults, count));
          },
          [](const Command& c) -> std::uint64_t {
            // The longest input counts, and the command's own rows come on top: ema of period 5
            // over ema of period 10 gives 4 + 9 = 13. The sum is widened because own_lookback may
            // already return kMax.
            std::uint64_t inputs = 0;
            for (const auto& in : c.inputs) inputs = std::max(inputs, lookback(in));
            std::optional<std::string_view> sub;
            if (c.sub) sub = std::string_view(*c.sub);
            return cap(static_cast<Wide>(own_lookback(c.name, sub, c.args)) + inputs);
          },
          [](const Unary& u) -> std::uint64_t { return lookback(*u.operand); },
          [](const Binary& b) -> std::uint64_t {
            // A crossing reads its operands at the row before as well.
            const std::uint64_t w = std::max(lookback(*b.left), lookback(*b.right));
            // Widening keeps w + 1 from wrapping to 0 when w is already kMax.
            return is_crossing(b.op) ? cap(static_cast<Wide>(w) + 1) : w;
          },
      },
      node);
}

// The checks run for the errors they throw, and the bound result is dropped. They come first
// because lookback would quietly return 0 for a name that binds to nothing.
std::uint64_t indicator_lookback(const Node& node) {
  bind::check_bare(node);
  if (const auto* nm = std::get_if<Name>(&node)) bind::bind_command(nm->text, std::nullopt, {}, {});
  return lookback(node);
}

}  // namespace pelmo::directive::lookback
