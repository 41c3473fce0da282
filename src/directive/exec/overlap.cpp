// The overlap stage: moving averages and their compositions, the parabolic
// SARs, and the composite trend and channel indicators.

#include <algorithm>
#include <cmath>
#include <limits>

#include "compute/indicators/group_b.h"
#include "compute/indicators/trend.h"
#include "compute/kernels.h"
#include "directive/exec/stage.h"
#include "directive/lookback.h"

namespace pelmo::directive::exec {

namespace stage {

// The result has the length of `a`, and `b` must be at least as long. A NaN on either side carries
// through, so a row is defined only once both lines are past their warm-up.
Vec difference(std::span<const double> a, std::span<const double> b) {
  Vec out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] - b[i];
  return out;
}

// The gap is measured relative to `b`, so the order of the arguments matters: 110 against 100
// gives 10, while 100 against 110 gives about -9.09.
Vec percent_difference(std::span<const double> a, std::span<const double> b) {
  Vec out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = (a[i] - b[i]) / b[i] * 100.0;
  return out;
}

// Each distinct period's average is computed once; the bars asking for it are
// collected first, so only one average is alive at a time.
Vec mavp(std::span<const double> x, std::span<const double> periods, std::uint64_t lo, std::uint64_t hi,
         std::uint64_t type) {
  const std::size_t n = x.size();
  Vec out(n, std::numeric_limits<double>::quiet_NaN());
  // The lookback of the largest period sets the first row for all bars, so rows before it stay NaN
  // even where a shorter period could already give a value.
  const std::uint64_t start = lookback::ma_lookback(hi, type);
  // Besides saving work, this keeps the unsigned n - start in the reserve below from wrapping
  // round.
  if (start >= n) return out;
  struct Bar {
    std::uint64_t period;
    std::size_t row;
  };
  std::vector<Bar> bars;
  bars.reserve(n - start);
  // Each bar's period is settled here from its own entry in `periods` together with lo and hi, so
  // `periods` must reach as far as `x`.
  for (std::size_t i = start; i < n; ++i) bars.push_back({bar_period(periods[i], lo, hi), i});
  // Sorting by period puts equal periods side by side, which is what lets the loop below handle
  // them as one group. The row as second key makes the order fully determined and has each average
  // read from front to back.
  std::sort(bars.begin(), bars.end(),
            [](const Bar& a, const Bar& b) { return a.period != b.period ? a.period < b.period : a.row < b.row; });
  // The header has no increment because the inner loop moves g past the whole group. It advances
  // at least once, since the bar at g always matches its own period.
  for (std::size_t g = 0; g < bars.size();) {
    const std::uint64_t period = bars[g].period;
    // Each average is started just late enough for its first value to fall on `start`. With a
    // lookback of 29 for hi and 9 for this period, the offset is 20, and index 9 of the shortened
    // series is row 29. The min holds the offset at 0 when this period's lookback is the longer
    // one, where the unsigned subtraction would wrap.
    const std::size_t offset = start - std::min<std::uint64_t>(start, lookback::ma_lookback(period, type));
    // Kaufman's periods place their blocks of changes alike, from row 0.
    const Vec avg = type == 6 ? compute::indicators::kama::kama_placed(x.subspan(offset), period, offset).values
                              : ma_typed(x.subspan(offset), period, type);
    // The average is indexed from `offset`, so rows are shifted back by it; row >= start >= offset
    // keeps the difference from going below zero.
    for (; g < bars.size() && bars[g].period == period; ++g) out[bars[g].row] = avg[bars[g].row - offset];
  }
  return out;
}

}  // namespace stage

namespace overlap {

using namespace stage;

namespace {

// The arguments come in pairs of period and type code: 0 and 1 for the fast average, 2 and 3 for
// the slow one, 4 and 5 for the signal.
Vec macdext(std::span<const double> x, Sub sub, Args a) {
  const Vec fast = ma_typed(x, arg_usize(a, 0), arg_usize(a, 1));
  const Vec slow = ma_typed(x, arg_usize(a, 2), arg_usize(a, 3));
  Vec line = difference(fast, slow);
  // Returning here leaves the signal pair unread when only the line is wanted.
  if (!sub) return line;
  Vec signal = ma_typed(line, arg_usize(a, 4), arg_usize(a, 5));
  if (*sub == "signal") return signal;
  // Any sub-command other than "signal" ends up here and gets the histogram, the line minus its
  // own average.
  return difference(line, signal);
}

// Turns a sub-command into its position in `names`; an absent one matches the empty name, if the
// list has one. With mike's list "weakr" is 0 and "weaks" is 3. The callee receives only this
// number, so reordering a list at a call would silently select a different line.
int selector(Sub sub, std::initializer_list<std::string_view> names, const char* command) {
  int i = 0;
  for (std::string_view s : names) {
    if (sub ? *sub == s : s.empty()) return i;
    ++i;
  }
  // Sub-commands are expected to be checked earlier, so running off the list is an internal error.
  // That includes an absent sub-command where the list has no empty name, as with mike and
  // ichimoku.
  unreachable(std::string("sub-command of ") + command + " validated by command_spec");
}

}  // namespace

// The first of the chained stages: what it does not handle goes to momentum::dispatch, which in
// turn passes its leftovers to the cycle stage. The cases fetch their columns and read arguments
// by position, at times handing them to the calculation in another order than they are declared.
core::Column dispatch(const core::DataFrame& frame, std::string_view name, Sub sub, Args a, Inputs inputs) {
  const auto id = spec::command_index(name);
  if (!id) return momentum::dispatch(frame, name, sub, a, inputs);
  switch (*id) {
    case command_id("ma"): {
      auto [x] = fetch(frame, inputs, C);
      return f64(ma_typed(x, arg_usize(a, 0), arg_usize(a, 1)));
    }
    case command_id("ema"): {
      auto [x] = fetch(frame, inputs, C);
      return f64(ind::ma::ema(x, arg_usize(a, 0)));
    }
    case command_id("smma"): {
      auto [x] = fetch(frame, inputs, C);
      return f64(ind::ma::smma(x, arg_usize(a, 0)));
    }
    case command_id("wma"): {
      auto [x] = fetch(frame, inputs, C);
      return f64(ind::ma::wma(x, arg_usize(a, 0)));
    }
    case command_id("dema"): {
      auto [x] = fetch(frame, inputs, C);
      return f64(ind::cascade::dema(x, arg_usize(a, 0)));
    }
    case command_id("tema"): {
      auto [x] = fetch(frame, inputs, C);
      return f64(ind::cascade::tema(x, arg_usize(a, 0)));
    }
    case command_id("trima"): {
      auto [x] = fetch(frame, inputs, C);
      return f64(ind::cascade::trima(x, arg_usize(a, 0)));
    }
    case command_id("t3"): {
      auto [x] = fetch(frame, inputs, C);
      return f64(ind::cascade::t3(x, arg_usize(a, 0), arg_f64(a, 1)));
    }
    case command_id("kama"): {
      auto [x] = fetch(frame, inputs, C);
      return f64(ind::kama::kama(x, arg_usize(a, 0)));
    }
    case command_id("hma"): {
      auto [x] = fetch(frame, inputs, C);
      return f64(ind::ma::hma(x, arg_usize(a, 0)));
    }
    case command_id("alma"): {
      auto [x] = fetch(frame, inputs, C);
      return f64(ind::ma::alma(x, arg_usize(a, 0), arg_f64(a, 1), arg_f64(a, 2)));
    }
    case command_id("swma"): {
      auto [x] = fetch(frame, inputs, C);
      return f64(ind::ma::swma(x));
    }
    case command_id("vwma"): {
      auto [c, v] = fetch(frame, inputs, CV);
      return f64(ind::ma::vwma(c, v, arg_usize(a, 0)));
    }
    // Two series are read one by one here instead of through fetch: the price, with "close" as its
    // column name, and the periods for each bar, for which no column name is supplied.
    case command_id("mavp"): {
      const Series x = series_f64(frame, inputs, 0, "close");
      const Series p = series_f64_required(frame, inputs);
      return f64(mavp(x, p, arg_usize(a, 0), arg_usize(a, 1), arg_usize(a, 2)));
    }
    // Both averages share the type code in argument 2; the periods are arguments 0 and 1. The
    // commands differ only in the last step, where ppo divides the gap by the slow average.
    case command_id("apo"):
    case command_id("ppo"): {
      auto [x] = fetch(frame, inputs, C);
      const Vec fast = ma_typed(x, arg_usize(a, 0), arg_usize(a, 2));
      const Vec slow = ma_typed(x, arg_usize(a, 1), arg_usize(a, 2));
      return f64(*id == command_id("apo") ? difference(fast, slow) : percent_difference(fast, slow));
    }
    case command_id("macdext"): {
      auto [x] = fetch(frame, inputs, C);
      return f64(macdext(x, sub, a));
    }
    case command_id("bias"): {
      auto [x] = fetch(frame, inputs, C);
      // An average over one row stands for the close itself, so the result is the close's distance
      // from its mean in percent: 105 against a mean of 100 gives 5.
      const Vec p = kern::sma(x, 1);
      const Vec m = kern::sma(x, arg_usize(a, 0));
      return f64(percent_difference(p, m));
    }
    case command_id("dma"): {
      auto [x] = fetch(frame, inputs, C);
      // The line is the gap between two simple averages; "ama" averages that gap once more, and
      // only then is argument 2 read.
      Vec d = difference(kern::sma(x, arg_usize(a, 0)), kern::sma(x, arg_usize(a, 1)));
      if (is(sub, "ama")) return f64(kern::sma(d, arg_usize(a, 2)));
      return f64(std::move(d));
    }
    case command_id("sar"): {
      auto [h, l] = fetch(frame, inputs, HL);
      return f64(ind::sar::sar(h, l, arg_f64(a, 0), arg_f64(a, 1)));
    }
    case command_id("sarext"): {
      auto [h, l] = fetch(frame, inputs, HL);
      // The eight arguments fill the struct by position, so their order has to follow the order of
      // its members.
      const ind::sar::SarExtParams p{arg_f64(a, 0), arg_f64(a, 1), arg_f64(a, 2), arg_f64(a, 3),
                                     arg_f64(a, 4), arg_f64(a, 5), arg_f64(a, 6), arg_f64(a, 7)};
      return f64(ind::sar::sarext(h, l, p));
    }
    case command_id("vr"): {
      auto [c, v] = fetch(frame, inputs, CV);
      return f64(ind::group_b::vr(c, v, arg_usize(a, 0)));
    }
    case command_id("coppock"): {
      auto [x] = fetch(frame, inputs, C);
      return f64(ind::group_b::coppock(x, arg_usize(a, 0), arg_usize(a, 1), arg_usize(a, 2)));
    }
    case command_id("relative_vigor"): {
      auto [o, h, l, c] = fetch(frame, inputs, OHLC);
      if (is(sub, "signal")) return f64(ind::group_b::relative_vigor_signal(o, h, l, c, arg_usize(a, 0)));
      return f64(ind::group_b::relative_vigor(o, h, l, c, arg_usize(a, 0)));
    }
    case command_id("dkx"): {
      auto [o, h, l, c] = fetch(frame, inputs, OHLC);
      if (is(sub, "ma")) return f64(ind::group_b::dkx_ma(o, h, l, c, arg_usize(a, 0)));
      return f64(ind::group_b::dkx(o, h, l, c));
    }
    case command_id("wvad"): {
      auto [o, h, l, c, v] = fetch(frame, inputs, OHLCV);
      return f64(ind::group_b::wvad(o, h, l, c, v, arg_usize(a, 0)));
    }
    case command_id("cdp"): {
      auto [h, l, c] = fetch(frame, inputs, HLC);
      return f64(ind::group_b::cdp(h, l, c, selector(sub, {"", "ah", "nh", "nl", "al"}, "cdp")));
    }
    case command_id("mike"): {
      auto [h, l, c] = fetch(frame, inputs, HLC);
      const int s = selector(sub, {"weakr", "midr", "strongr", "weaks", "mids", "strongs"}, "mike");
      return f64(ind::group_b::mike(h, l, c, arg_usize(a, 0), s));
    }
    case command_id("keltner"): {
      // Without a sub-command the centre line is wanted, an exponential average of the close that
      // needs neither high nor low nor the other two arguments.
      if (!sub) {
        auto [x] = fetch(frame, inputs, C);
        return f64(ind::ma::ema(x, arg_usize(a, 0)));
      }
      auto [h, l, c] = fetch(frame, inputs, HLC);
      // The close goes first here, unlike in the fetch order, and argument 2 goes ahead of the two
      // periods. The final flag picks the upper band; any other sub-command gives the lower one.
      return f64(ind::group_b::keltner_band(c, h, l, arg_f64(a, 2), arg_usize(a, 0), arg_usize(a, 1),
                                            *sub == "upper"));
    }
    case command_id("stoch_momentum"): {
      auto [h, l, c] = fetch(frame, inputs, HLC);
      if (is(sub, "signal"))
        return f64(ind::group_b::stoch_momentum_signal(h, l, c, arg_usize(a, 0), arg_usize(a, 1), arg_usize(a, 2)));
      return f64(ind::group_b::stoch_momentum(h, l, c, arg_usize(a, 0), arg_usize(a, 1)));
    }
    case command_id("ttm_squeeze"): {
      auto [h, l, c] = fetch(frame, inputs, HLC);
      // The "on" line is returned as a float column like the momentum line, not as a boolean one.
      // Arguments 1 and 2 matter only here and are passed ahead of the period.
      if (is(sub, "on")) return f64(ind::group_b::ttm_squeeze_on(h, l, c, arg_f64(a, 1), arg_f64(a, 2), arg_usize(a, 0)));
      return f64(ind::group_b::ttm_squeeze_momentum(h, l, c, arg_usize(a, 0)));
    }
    case command_id("pivot_points"): {
      auto [h, l, c] = fetch(frame, inputs, HLC);
      const int s = selector(sub, {"", "r1", "s1", "r2", "s2", "r3", "s3"}, "pivot_points");
      return f64(ind::group_b::pivot_points(h, l, c, s));
    }
    case command_id("ichimoku"): {
      auto [h, l, c] = fetch(frame, inputs, HLC);
      const int s = selector(sub, {"tenkan", "kijun", "senkou_a", "senkou_b", "chikou"}, "ichimoku");
      return f64(ind::group_b::ichimoku(h, l, c, arg_usize(a, 0), arg_usize(a, 1), arg_usize(a, 2), s));
    }
    case command_id("wad"): {
      auto [h, l, c] = fetch(frame, inputs, HLC);
      return f64(ind::group_b::wad(h, l, c));
    }
    case command_id("asi"): {
      auto [o, h, l, c] = fetch(frame, inputs, OHLC);
      return f64(ind::group_b::asi(o, h, l, c, arg_f64(a, 0)));
    }
    case command_id("supertrend"): {
      auto [h, l, c] = fetch(frame, inputs, HLC);
      // One calculation serves both outputs, and the flag asks for the direction in place of the
      // line. Argument 1 is passed before argument 0.
      return f64(ind::group_b::supertrend(h, l, c, arg_f64(a, 1), arg_usize(a, 0), is(sub, "direction")));
    }
    case command_id("vortex"): {
      auto [h, l, c] = fetch(frame, inputs, HLC);
      return f64(ind::group_b::vortex(h, l, c, arg_usize(a, 0), is(sub, "plus")));
    }
    case command_id("brar"): {
      // The two ratios need different prices, open, high and low for "ar" but high, low and close
      // otherwise, so each branch does its own fetch.
      if (is(sub, "ar")) {
        auto [o, h, l] = fetch(frame, inputs, OHL);
        return f64(ind::group_b::brar_ar(o, h, l, arg_usize(a, 0)));
      }
      auto [h, l, c] = fetch(frame, inputs, HLC);
      return f64(ind::group_b::brar_br(h, l, c, arg_usize(a, 0)));
    }
    default:
      // A command that has an index but no case above belongs to a later stage, so it is forwarded
      // exactly as it came.
      return momentum::dispatch(frame, name, sub, a, inputs);
  }
}

}  // namespace overlap
}  // namespace pelmo::directive::exec
