// The cycle stage, the end of the chain: directional movement, volume and
// flow, rolling statistics and regressions, price transforms, composite
// oscillators, pivots and the Hilbert-transform cycle indicators.

#include <string>

#include "compute/indicators/group_a.h"
#include "compute/indicators/directional.h"
#include "compute/indicators/group_b.h"
#include "compute/indicators/hilbert.h"
#include "compute/indicators/momentum.h"
#include "compute/indicators/oscillators.h"
#include "compute/indicators/regression.h"
#include "compute/indicators/tools.h"
#include "compute/indicators/volatility.h"
#include "compute/indicators/volume.h"
#include "compute/kernels.h"
#include "compute/window.h"
#include "core/error.h"
#include "directive/exec/stage.h"

namespace pelmo::directive::exec::cycle {

using namespace stage;
namespace win = ::pelmo::compute::window;

// Turns the name into its table index and switches on it. A case fetches its input series, reads
// its arguments by position, calls one kernel and wraps the result as a float column. Argument
// positions and types must agree with what binding produced, since the readers refuse a mismatch
// instead of converting. A case that cannot serve the sub-command breaks out of the switch and
// ends at the throw below.
core::Column dispatch(const core::DataFrame& frame, std::string_view name, Sub sub, Args a, Inputs inputs) {
  // The index is empty for a name outside the command table, which then skips the switch and
  // reaches the throw.
  const auto id = spec::command_index(name);
  if (id) {
    switch (*id) {
// Serves the commands that take one series and one integer argument; the braces give each case its
// own scope, so the binding x can be repeated. A new command fits here only if its kernel takes
// the series first and the count second.
#define PELMO_CLOSE_PERIOD(cmd, fn)                   \
  case command_id(cmd): {                             \
    auto [x] = fetch(frame, inputs, C);               \
    return f64(fn(x, arg_usize(a, 0)));               \
  }
      PELMO_CLOSE_PERIOD("sum", ind::math_ops::sum)
      PELMO_CLOSE_PERIOD("maxindex", ind::math_ops::maxindex)
      PELMO_CLOSE_PERIOD("minindex", ind::math_ops::minindex)
      PELMO_CLOSE_PERIOD("var", ind::statistic::rolling_var)
      PELMO_CLOSE_PERIOD("tsf", ind::statistic::tsf)
      PELMO_CLOSE_PERIOD("linearreg", ind::statistic::linearreg)
      PELMO_CLOSE_PERIOD("linearreg_slope", ind::statistic::linearreg_slope)
      PELMO_CLOSE_PERIOD("linearreg_intercept", ind::statistic::linearreg_intercept)
      PELMO_CLOSE_PERIOD("linearreg_angle", ind::statistic::linearreg_angle)
      PELMO_CLOSE_PERIOD("psy", ind::group_a::psy)
      PELMO_CLOSE_PERIOD("dpo", ind::group_a::dpo)
      PELMO_CLOSE_PERIOD("trix", ind::momentum::trix)
      PELMO_CLOSE_PERIOD("cog", ind::oscillators::cog)
      PELMO_CLOSE_PERIOD("rci", ind::oscillators::rci)
#undef PELMO_CLOSE_PERIOD

#define PELMO_WINDOW(cmd, call)                       \
  case command_id(cmd): {                             \
    auto [x] = fetch(frame, inputs, C);               \
    const std::uint64_t w = arg_usize(a, 0);          \
    return f64(call);                                 \
  }
      PELMO_WINDOW("median", win::median(x, w, w))
      PELMO_WINDOW("skew", win::skew(x, w, w))
      PELMO_WINDOW("kurt", win::kurt(x, w, w))
      PELMO_WINDOW("mode", win::mode(x, w, w))
      PELMO_WINDOW("dev", win::dev(x, w, w))
      PELMO_WINDOW("sem", win::sem(x, w, w, 1))
      PELMO_WINDOW("rank", win::rank(x, w, w, "average", true, true))
      PELMO_WINDOW("quantile", win::quantile(x, w, w, "linear", arg_f64(a, 1)))
#undef PELMO_WINDOW

#define PELMO_HLC_PERIOD(cmd, fn)         \
  case command_id(cmd): {                 \
    auto [h, l, c] = fetch(frame, inputs, HLC); \
    return f64(fn(h, l, c, arg_usize(a, 0))); \
  }
      PELMO_HLC_PERIOD("dx", ind::directional::dx)
      PELMO_HLC_PERIOD("adx", ind::directional::adx)
      PELMO_HLC_PERIOD("adxr", ind::directional::adxr)
      PELMO_HLC_PERIOD("plus_di", ind::directional::plus_di)
      PELMO_HLC_PERIOD("minus_di", ind::directional::minus_di)
      PELMO_HLC_PERIOD("cci", ind::momentum::cci)
#undef PELMO_HLC_PERIOD

#define PELMO_HL_PERIOD(cmd, fn)                 \
  case command_id(cmd): {                        \
    auto [h, l] = fetch(frame, inputs, HL);      \
    return f64(fn(h, l, arg_usize(a, 0)));       \
  }
      PELMO_HL_PERIOD("plus_dm", ind::directional::plus_dm)
      PELMO_HL_PERIOD("minus_dm", ind::directional::minus_dm)
      PELMO_HL_PERIOD("aroonosc", ind::momentum::aroonosc)
#undef PELMO_HL_PERIOD

      case command_id("bop"): {
        // The binding order follows the fetch list, and the kernel receives the four series in
        // that same order; changing one side alone would compile, as they all have the same type.
        auto [o, h, l, c] = fetch(frame, inputs, OHLC);
        return f64(ind::momentum::bop(o, h, l, c));
      }
      case command_id("imi"): {
        auto [o, c] = fetch(frame, inputs, OC);
        return f64(ind::momentum::imi(o, c, arg_usize(a, 0)));
      }
      case command_id("aroon"): {
        // Both inputs are fetched whichever line is asked for.
        auto [h, l] = fetch(frame, inputs, HL);
        // The up line is computed from h alone and the down line from l alone, with the same
        // argument 0 as the period.
        if (is(sub, "up")) return f64(ind::momentum::aroon_up(h, arg_usize(a, 0)));
        if (is(sub, "down")) return f64(ind::momentum::aroon_down(l, arg_usize(a, 0)));
        // Reached when the sub-command is neither up nor down; the command then fails with the
        // error at the end of the function.
        break;
      }
      case command_id("pivothigh"): {
        auto [h] = fetch(frame, inputs, H);
        // Shares its kernel with pivotlow. The two cases differ in the series fetched and in the
        // last flag, true here and false there, while arguments 0 and 1 are passed in the same
        // order.
        return f64(ind::oscillators::pivot(h, arg_usize(a, 0), arg_usize(a, 1), true));
      }
      case command_id("pivotlow"): {
        auto [l] = fetch(frame, inputs, L);
        return f64(ind::oscillators::pivot(l, arg_usize(a, 0), arg_usize(a, 1), false));
      }
// For kernels that take nothing but the series; no argument is read, so these commands work with
// an empty argument list.
#define PELMO_CLOSE_ONLY(cmd, fn)       \
  case command_id(cmd): {               \
    auto [x] = fetch(frame, inputs, C); \
    return f64(fn(x));                  \
  }
      PELMO_CLOSE_ONLY("ht_dcperiod", ind::hilbert::ht_dcperiod)
      PELMO_CLOSE_ONLY("ht_dcphase", ind::hilbert::ht_dcphase)
      PELMO_CLOSE_ONLY("ht_trendline", ind::hilbert::ht_trendline)
      PELMO_CLOSE_ONLY("ht_trendmode", ind::hilbert::ht_trendmode)
#undef PELMO_CLOSE_ONLY
      case command_id("ht_phasor"): {
        auto [x] = fetch(frame, inputs, C);
        // The flag picks one of two lines. A sub-command other than quadrature raises no error
        // here and selects the other line.
        return f64(ind::hilbert::ht_phasor_line(x, is(sub, "quadrature")));
      }
      case command_id("ht_sine"): {
        auto [x] = fetch(frame, inputs, C);
        // One call computes both lines, and only the requested one is moved into the result; the
        // other is dropped with the local pair.
        auto lines = ind::hilbert::ht_sine(x);
        return f64(is(sub, "leadsine") ? std::move(lines.second) : std::move(lines.first));
      }
      case command_id("mama"): {
        auto [x] = fetch(frame, inputs, C);
        // Arguments 0 and 1 must be bound as floats. An integer in either place would end in the
        // internal error of arg_f64, as no conversion is made.
        return f64(ind::hilbert::mama_line(x, is(sub, "fama"), arg_f64(a, 0), arg_f64(a, 1)));
      }
      case command_id("natr"): {
        auto [h, l, c] = fetch(frame, inputs, HLC);
        // The bound h, l and c stay in scope through the kernel call, which matters when they hold
        // converted values and not a frame column.
        return f64(ind::volatility::natr(h, l, c, arg_usize(a, 0)));
      }
      case command_id("chop"): {
        auto [h, l, c] = fetch(frame, inputs, HLC);
        return f64(ind::group_a::chop(h, l, c, arg_usize(a, 0)));
      }
      case command_id("mass_index"): {
        auto [h, l] = fetch(frame, inputs, HL);
        return f64(ind::group_a::mass_index(h, l, arg_usize(a, 0)));
      }
      case command_id("avgprice"): {
        // The price transforms from here to wclprice work on the fetched series alone and read no
        // arguments, so their windows cannot be set from a directive.
        auto [o, h, l, c] = fetch(frame, inputs, OHLC);
        return f64(ind::transform::avgprice(o, h, l, c));
      }
      case command_id("medprice"): {
        auto [h, l] = fetch(frame, inputs, HL);
        return f64(ind::transform::medprice(h, l));
      }
      case command_id("typprice"): {
        auto [h, l, c] = fetch(frame, inputs, HLC);
        return f64(ind::transform::typprice(h, l, c));
      }
      case command_id("wclprice"): {
        auto [h, l, c] = fetch(frame, inputs, HLC);
        return f64(ind::transform::wclprice(h, l, c));
      }
      case command_id("ad"): {
        auto [h, l, c, v] = fetch(frame, inputs, HLCV);
        return f64(ind::volume::ad(h, l, c, v));
      }
      case command_id("iii"): {
        auto [h, l, c, v] = fetch(frame, inputs, HLCV);
        return f64(ind::volume::iii(h, l, c, v));
      }
      case command_id("obv"): {
        // Series order matters here: obv, pvt, the two volume indices and efi take c before v.
        auto [c, v] = fetch(frame, inputs, CV);
        return f64(ind::volume::obv(c, v));
      }
      case command_id("pvt"): {
        auto [c, v] = fetch(frame, inputs, CV);
        return f64(ind::group_a::pvt(c, v));
      }
      case command_id("nvi"):
      case command_id("pvi"): {
        auto [c, v] = fetch(frame, inputs, CV);
        // One kernel serves both labels, and the flag tells them apart: true for nvi, false for
        // pvi. A further label on this case would be computed as pvi unless the flag changed too.
        return f64(ind::group_a::volume_index(c, v, *id == command_id("nvi")));
      }
      case command_id("kst"): {
        // The kernel gets only the series, so a directive cannot choose its periods.
        auto [x] = fetch(frame, inputs, C);
        return f64(ind::group_a::kst(x));
      }
      case command_id("efi"): {
        auto [c, v] = fetch(frame, inputs, CV);
        return f64(ind::group_a::efi(c, v, arg_usize(a, 0)));
      }
      case command_id("emv"): {
        auto [h, l, v] = fetch(frame, inputs, HLV);
        return f64(ind::group_a::emv(h, l, v, arg_usize(a, 0)));
      }
      case command_id("cmf"): {
        auto [h, l, c, v] = fetch(frame, inputs, HLCV);
        return f64(ind::group_a::cmf(h, l, c, v, arg_usize(a, 0)));
      }
      case command_id("adosc"): {
        auto [h, l, c, v] = fetch(frame, inputs, HLCV);
        // Arguments 0 and 1 are both integers, so swapping them would still compile and change the
        // result without an error.
        return f64(ind::volume::adosc(h, l, c, v, arg_usize(a, 0), arg_usize(a, 1)));
      }
      case command_id("tsi"): {
        auto [x] = fetch(frame, inputs, C);
        return f64(ind::group_a::tsi(x, arg_usize(a, 0), arg_usize(a, 1)));
      }
      case command_id("crsi"): {
        auto [x] = fetch(frame, inputs, C);
        // Three integer arguments are passed on in their bound order, and the types would not
        // reveal a mix-up.
        return f64(ind::group_a::crsi(x, arg_usize(a, 0), arg_usize(a, 1), arg_usize(a, 2)));
      }
      case command_id("stddev"): {
        auto [x] = fetch(frame, inputs, C);
        // Argument 0 is read as an integer and argument 1 as a float, so the two readers cannot be
        // exchanged.
        return f64(ind::statistic::stddev(x, arg_usize(a, 0), arg_f64(a, 1)));
      }
      case command_id("beta"):
      case command_id("correl"): {
        // The two inputs are treated differently: the first falls back to the close column, while
        // the second has no default and raises an error when absent. The first is also read first,
        // so its failure is the one reported if both would fail.
        const Series x = series_f64(frame, inputs, 0, "close");
        const Series y = series_f64_required(frame, inputs);
        if (*id == command_id("beta")) return f64(ind::statistic::beta(x, y, arg_usize(a, 0)));
        return f64(ind::statistic::correl(x, y, arg_usize(a, 0)));
      }
      case command_id("kcw"): {
        auto [h, l, c] = fetch(frame, inputs, HLC);
        // The kernel's parameter order differs from both the fetch and the arguments: c comes
        // before h and l, and the float argument 2 comes before the integers 0 and 1.
        return f64(ind::group_b::kcw(c, h, l, arg_f64(a, 2), arg_usize(a, 0), arg_usize(a, 1)));
      }
      case command_id("minmax"): {
        auto [x] = fetch(frame, inputs, C);
        if (is(sub, "min")) return f64(kern::rolling_min(std::span<const double>(x), arg_usize(a, 0)));
        // The max line comes from hhv and the min line from rolling_min, so a change to one kernel
        // does not carry over to the other.
        if (is(sub, "max")) return f64(ind::oscillators::hhv(x, arg_usize(a, 0)));
        break;
      }
      case command_id("minmaxindex"): {
        auto [x] = fetch(frame, inputs, C);
        // Calls the same kernels as the separate minindex and maxindex commands, so equal input
        // and period give the same column.
        if (is(sub, "min")) return f64(ind::math_ops::minindex(x, arg_usize(a, 0)));
        if (is(sub, "max")) return f64(ind::math_ops::maxindex(x, arg_usize(a, 0)));
        break;
      }
      // A name can be in the command table and still have no case here; it is refused like an
      // unknown one, as this is the last stage.
      default:
        break;
    }
  }
  // Ends three paths: a name outside the table, a name without a case, and an unmatched
  // sub-command of aroon, minmax or minmaxindex. The message quotes only the command name, so in
  // the last case the sub-command does not appear in it.
  throw pelmo::PelmoError::value("unknown command '" + std::string(name) + "'");
}

}  // namespace pelmo::directive::exec::cycle
