// The momentum stage: oscillators, stochastics, MACD, bands and channels,
// volatility, the boolean and change tools and the candlestick patterns.

#include <string>
#include <variant>

#include "compute/indicators/bands.h"
#include "compute/indicators/candles.h"
#include "compute/indicators/kdj.h"
#include "compute/indicators/momentum.h"
#include "compute/indicators/oscillators.h"
#include "compute/indicators/stochastic.h"
#include "compute/indicators/tools.h"
#include "compute/indicators/volatility.h"
#include "compute/kernels.h"
#include "core/error.h"
#include "core/overloaded.h"
#include "directive/exec/stage.h"

namespace pelmo::directive::exec::momentum {

using namespace stage;

namespace {

// Taking the flags by value lets the temporaries built by the callers below be moved into the
// column.
core::Column boolean(core::RowVec<std::uint8_t> v) { return core::Column::bool_(std::move(v)); }

// The input is itself run through execute, so it can be another directive as long as its result is
// boolean or numeric.
core::Column repeat(const core::DataFrame& frame, Args a, Inputs inputs) {
  // This has to come before inputs[0] is read. No default column is used here, so an empty list is
  // reported as a value error.
  if (inputs.empty()) throw pelmo::PelmoError::value("a boolean series argument is required");
  const core::Column c = execute(frame, inputs[0]);
  // A boolean column goes straight on to as_bool; any other kind has to pass the numeric check
  // first, so the check must stay ahead of the conversion.
  if (!c.get_if<core::BoolCol>()) require_numeric(c);
  const core::RowVec<std::uint8_t> flags = as_bool(c);
  return boolean(ind::tools::repeat(flags, arg_usize(a, 0)));
}

// Two families of names arrive in `sub`. "bullish" and "bearish" need only open and close and give
// a boolean column; any other name is looked up as a candle pattern, reads all four prices and
// gives a float column.
core::Column style(const core::DataFrame& frame, std::string_view sub, Args a, Inputs inputs) {
  if (sub == "bullish" || sub == "bearish") {
    auto [o, c] = fetch(frame, inputs, OC);
    return boolean(ind::tools::style(sub == "bearish", o, c));
  }
  // Names are expected to have been checked before they get here, so a failed lookup counts as a
  // broken internal assumption and not as a user error.
  const auto def = ind::candles::candle_pattern(sub);
  if (!def) unreachable("candle pattern validated by command_spec");
  auto [o, h, l, c] = fetch(frame, inputs, OHLC);
  // The definition holds one of two function shapes, and std::visit picks the matching lambda.
  // Argument 0 is read only for the WithPenetration shape, so a plain pattern works with an empty
  // argument list.
  return f64(std::visit(core::overloaded{
                            [&](const ind::candles::Plain& p) { return p.fn(o, h, l, c); },
                            [&](const ind::candles::WithPenetration& p) { return p.fn(o, h, l, c, arg_f64(a, 0)); },
                        },
                        def->kind));
}

// The stochastics: at the default arguments of `d` a dedicated kernel is asked
// first; when it declines, the composition runs.
core::Column stoch(const core::DataFrame& frame, std::string_view name, std::string_view sub, Args a,
                   Inputs inputs) {
  const bool d = sub == "d";
  // Compares the arguments with `want` by position and stops at the first mismatch. The calls
  // below test `d` first, so for "k" the arguments are not compared at all.
  auto defaults = [&](std::initializer_list<std::uint64_t> want) {
    std::size_t i = 0;
    for (std::uint64_t w : want)
      if (arg_usize(a, i++) != w) return false;
    return true;
  };
  if (name == "stochrsi") {
    auto [x] = fetch(frame, inputs, C);
    // The list reads as the two fastk arguments 14 and 5, then period 3 and type code 0 (the
    // simple average) for the smoothing. A call with 14, 5, 3, 1 asks for an exponential average
    // and so goes to the composition.
    if (d && defaults({14, 5, 3, 0}))
      if (auto v = ind::stochastic::stochrsi_d_default_sma(x)) return f64(std::move(*v));
    // Arguments 0 and 1 shape the raw line, which is already the answer for "k"; "d" is that line
    // averaged with period argument 2 and type code argument 3.
    Vec fastk = ind::stochastic::stochrsi_fastk(x, arg_usize(a, 0), arg_usize(a, 1));
    if (!d) return f64(std::move(fastk));
    return f64(ma_typed(fastk, arg_usize(a, 2), arg_usize(a, 3)));
  }
  // Fetched only after the stochrsi branch has returned, since that one works from the close
  // alone.
  auto [h, l, c] = fetch(frame, inputs, HLC);
  if (name == "stochf") {
    // Here the raw line takes one argument, so the smoothing period and type code sit at 1 and 2,
    // one place earlier than for stochrsi.
    if (d && defaults({5, 3, 0}))
      if (auto v = ind::stochastic::stochf_d_default_sma(h, l, c)) return f64(std::move(*v));
    Vec fastk = ind::stochastic::stoch_fastk(h, l, c, arg_usize(a, 0));
    if (!d) return f64(std::move(fastk));
    return f64(ma_typed(fastk, arg_usize(a, 1), arg_usize(a, 2)));
  }
  // Five arguments are compared: window 5, then period 3 with type code 0 for each of the two
  // smoothings.
  if (d && defaults({5, 3, 0, 3, 0}))
    if (auto v = ind::stochastic::stoch_d_default_sma(h, l, c)) return f64(std::move(*v));
  // Unlike stochf, "k" is already smoothed here and "d" is smoothed twice: fastk is averaged with
  // arguments 1 and 2 into slowk, and slowk with arguments 3 and 4 into the result.
  const Vec fastk = ind::stochastic::stoch_fastk(h, l, c, arg_usize(a, 0));
  Vec slowk = ma_typed(fastk, arg_usize(a, 1), arg_usize(a, 2));
  if (!d) return f64(std::move(slowk));
  return f64(ma_typed(slowk, arg_usize(a, 3), arg_usize(a, 4)));
}

}  // namespace

// Second link of a chain: the overlap stage hands over what it does not handle, and this one
// passes its own leftovers to the cycle stage with the arguments unchanged. Each case fetches just
// the price columns it needs and reads its arguments by position, so the indices must agree with
// the order in which the command declares them.
core::Column dispatch(const core::DataFrame& frame, std::string_view name, Sub sub, Args a, Inputs inputs) {
  const auto id = spec::command_index(name);
  // A name without an index cannot enter the switch, yet the next stage may still know it, so it
  // is passed on and not rejected.
  if (!id) return cycle::dispatch(frame, name, sub, a, inputs);
  switch (*id) {
    case command_id("tr"): {
      auto [h, l, c] = fetch(frame, inputs, HLC);
      return f64(ind::volatility::tr(h, l, c));
    }
    case command_id("atr"): {
      auto [h, l, c] = fetch(frame, inputs, HLC);
      return f64(ind::volatility::atr(h, l, c, arg_usize(a, 0)));
    }
    case command_id("hv"): {
      auto [x] = fetch(frame, inputs, C);
      const std::uint64_t period = arg_usize(a, 0);
      // The string argument is converted to minutes before the calculation; the numeric arguments
      // lie around it, at 0 and 2.
      const std::int64_t minutes = tf_to_minutes(arg_str(a));
      return f64(ind::bands::hv(x, period, minutes, arg_i64(a, 2)));
    }
    case command_id("bbw"): {
      auto [x] = fetch(frame, inputs, C);
      return f64(ind::bands::bbw(x, arg_usize(a, 0)));
    }
    case command_id("boll"): {
      auto [x] = fetch(frame, inputs, C);
      if (is(sub, "upper")) return f64(ind::bands::boll_upper(x, arg_usize(a, 0), arg_f64(a, 1)));
      if (is(sub, "lower")) return f64(ind::bands::boll_lower(x, arg_usize(a, 0), arg_f64(a, 1)));
      // The middle line is the same function that accbands uses. It needs only the period, so
      // argument 1 is read for the upper and lower bands alone.
      return f64(ind::bands::accbands_middle(x, arg_usize(a, 0)));
    }
    case command_id("accbands"): {
      // The middle line comes from the close, the two bands from high and low, so the fetch
      // depends on the sub-command. Whatever is not "upper" is treated as the lower band.
      if (!sub) {
        auto [x] = fetch(frame, inputs, C);
        return f64(ind::bands::accbands_middle(x, arg_usize(a, 0)));
      }
      auto [h, l] = fetch(frame, inputs, HL);
      if (*sub == "upper") return f64(ind::bands::accbands_upper(h, l, arg_usize(a, 0)));
      return f64(ind::bands::accbands_lower(h, l, arg_usize(a, 0)));
    }
    case command_id("donchian"): {
      // The upper and lower channels are the plain hhv and llv calculations, and each fetches one
      // column; only the form without either sub-command needs both high and low.
      if (is(sub, "upper")) {
        auto [h] = fetch(frame, inputs, H);
        return f64(ind::oscillators::hhv(h, arg_usize(a, 0)));
      }
      if (is(sub, "lower")) {
        auto [l] = fetch(frame, inputs, L);
        return f64(kern::rolling_min(std::span<const double>(l), arg_usize(a, 0)));
      }
      auto [h, l] = fetch(frame, inputs, HL);
      return f64(ind::oscillators::donchian(h, l, arg_usize(a, 0)));
    }
    case command_id("hhv"): {
      auto [h] = fetch(frame, inputs, H);
      return f64(ind::oscillators::hhv(h, arg_usize(a, 0)));
    }
    case command_id("llv"): {
      auto [l] = fetch(frame, inputs, L);
      return f64(kern::rolling_min(std::span<const double>(l), arg_usize(a, 0)));
    }
    case command_id("midpoint"): {
      auto [x] = fetch(frame, inputs, C);
      return f64(ind::oscillators::midpoint(x, arg_usize(a, 0)));
    }
    case command_id("midprice"): {
      auto [h, l] = fetch(frame, inputs, HL);
      return f64(ind::oscillators::midprice(h, l, arg_usize(a, 0)));
    }
    case command_id("bbi"): {
      auto [x] = fetch(frame, inputs, C);
      return f64(ind::ma::bbi(x, arg_usize(a, 0), arg_usize(a, 1), arg_usize(a, 2), arg_usize(a, 3)));
    }
    // The line itself depends on two periods only; argument 2, the signal period, is read just for
    // "signal" and "histogram".
    case command_id("macd"): {
      auto [x] = fetch(frame, inputs, C);
      if (is(sub, "signal")) return f64(ind::macd::macd_signal(x, arg_usize(a, 0), arg_usize(a, 1), arg_usize(a, 2)));
      if (is(sub, "histogram"))
        return f64(ind::macd::macd_histogram(x, arg_usize(a, 0), arg_usize(a, 1), arg_usize(a, 2)));
      return f64(ind::macd::macd(x, arg_usize(a, 0), arg_usize(a, 1)));
    }
    // The same calculations as macd with the first two periods held at 12 and 26, which moves the
    // signal period to argument 0: macdfix with 9 gives what macd gives with 12, 26, 9.
    case command_id("macdfix"): {
      auto [x] = fetch(frame, inputs, C);
      if (is(sub, "signal")) return f64(ind::macd::macd_signal(x, 12, 26, arg_usize(a, 0)));
      if (is(sub, "histogram")) return f64(ind::macd::macd_histogram(x, 12, 26, arg_usize(a, 0)));
      return f64(ind::macd::macd(x, 12, 26));
    }
    case command_id("rsi"): {
      auto [x] = fetch(frame, inputs, C);
      return f64(ind::oscillators::rsi(x, arg_usize(a, 0)));
    }
    case command_id("cmo"): {
      auto [x] = fetch(frame, inputs, C);
      return f64(ind::oscillators::cmo(x, arg_usize(a, 0)));
    }
    case command_id("rsv"): {
      auto [h, l, c] = fetch(frame, inputs, HLC);
      return f64(ind::oscillators::rsv(h, l, c, arg_usize(a, 0)));
    }
// Stamps out one case for a command that takes the close and a single period. The braces are part
// of the pattern: they keep each `x` in its own scope, without which the later case labels would
// jump past its initialisation and not compile.
#define PELMO_CLOSE_PERIOD(cmd, fn)     \
  case command_id(cmd): {               \
    auto [x] = fetch(frame, inputs, C); \
    return f64(fn(x, arg_usize(a, 0))); \
  }
      PELMO_CLOSE_PERIOD("mom", ind::momentum::mom)
      PELMO_CLOSE_PERIOD("roc", ind::momentum::roc)
      PELMO_CLOSE_PERIOD("rocp", ind::momentum::rocp)
      PELMO_CLOSE_PERIOD("rocr", ind::momentum::rocr)
      PELMO_CLOSE_PERIOD("rocr100", ind::momentum::rocr100)
#undef PELMO_CLOSE_PERIOD
    case command_id("willr"): {
      auto [h, l, c] = fetch(frame, inputs, HLC);
      return f64(ind::momentum::willr(h, l, c, arg_usize(a, 0)));
    }
    case command_id("mfi"): {
      auto [h, l, c, v] = fetch(frame, inputs, HLCV);
      return f64(ind::momentum::mfi(h, l, c, v, arg_usize(a, 0)));
    }
    case command_id("ultosc"): {
      auto [h, l, c] = fetch(frame, inputs, HLC);
      return f64(ind::momentum::ultosc(h, l, c, arg_usize(a, 0), arg_usize(a, 1), arg_usize(a, 2)));
    }
    case command_id("kdj"): {
      // There is no default line, so a missing or unknown sub-command leaves the switch before
      // anything is fetched and goes on to the cycle stage.
      if (!sub || (*sub != "k" && *sub != "d" && *sub != "j")) break;
      auto [h, l, c] = fetch(frame, inputs, HLC);
      // "k" takes two periods, so its starting value is argument 2; "d" and "j" take a third
      // period, which pushes theirs to argument 3.
      if (*sub == "k") return f64(ind::kdj::kdj_k(h, l, c, arg_f64(a, 2), arg_usize(a, 0), arg_usize(a, 1)));
      const double init = arg_f64(a, 3);
      if (*sub == "d") return f64(ind::kdj::kdj_d(h, l, c, init, arg_usize(a, 0), arg_usize(a, 1), arg_usize(a, 2)));
      return f64(ind::kdj::kdj_j(h, l, c, init, arg_usize(a, 0), arg_usize(a, 1), arg_usize(a, 2)));
    }
    case command_id("stoch"):
    case command_id("stochf"):
    case command_id("stochrsi"):
      // This test also guards the dereference of `sub` in the next line. The name is passed along
      // because stoch tells the three commands apart by it.
      if (!is(sub, "k") && !is(sub, "d")) break;
      return stoch(frame, name, *sub, a, inputs);
    case command_id("change"): {
      auto [x] = fetch(frame, inputs, C);
      return f64(ind::tools::change(x, arg_usize(a, 0)));
    }
    case command_id("increase"): {
      auto [x] = fetch(frame, inputs, C);
      return boolean(ind::tools::increase(x, arg_usize(a, 0), static_cast<std::int32_t>(arg_i64(a, 1))));
    }
    case command_id("repeat"):
      return repeat(frame, a, inputs);
    case command_id("style"):
      // The helper takes a plain string_view, so an absent sub-command has to be turned away
      // before it is dereferenced.
      if (!sub) break;
      return style(frame, *sub, a, inputs);
    default:
      break;
  }
  // Reached from the default label and also from the cases above that break on a sub-command they
  // do not accept.
  return cycle::dispatch(frame, name, sub, a, inputs);
}

}  // namespace pelmo::directive::exec::momentum
