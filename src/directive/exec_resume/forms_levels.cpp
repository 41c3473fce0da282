// State forms of the window statistics, the channels and levels, and the candle patterns.
//
// All but the rolling sum read their own window and nothing older: a row's
// value is a function of the rows its window holds, missing values included
// (order statistics and moments formed from each window's own values,
// extremes, the bar before, each candle average summed from its own bars by
// one fixed tree of additions). Their state is empty: the new rows are the
// batch kernel's run over the rows from `reach` before the first new one,
// the same operations over the same rows, so the same bits. The rolling sum
// keeps the phase of its blocks and whether a missing value has ended it.

#include <variant>

#include "compute/indicators/candles.h"
#include "compute/indicators/group_b.h"
#include "compute/indicators/oscillators.h"
#include "compute/indicators/tools.h"
#include "compute/kernels.h"
#include "compute/window.h"
#include "core/overloaded.h"
#include "directive/exec_resume/common.h"
#include "directive/exec_resume/forms.h"

namespace pelmo::directive::exec_resume {

namespace {

namespace ind = compute::indicators;
namespace osc = compute::indicators::oscillators;
namespace win = compute::window;
using Span = std::span<const double>;

inline constexpr std::array<std::string_view, 1> H{"high"};
inline constexpr std::array<std::string_view, 1> L{"low"};

// Rows from.. of a series.
Span from_row(const exec::Series& s, std::size_t from) { return s.span().subspan(std::min(from, s.size())); }

// The level a sub-command selects: its place among `names` ("" for none).
int selector(const std::optional<std::string_view>& sub, std::initializer_list<std::string_view> names) {
  int i = 0;
  for (const std::string_view s : names) {
    if (sub ? *sub == s : s.empty()) return i;
    ++i;
  }
  return -1;
}
int cdp_level(const CommandView& v) { return selector(v.sub, {"", "ah", "nh", "nl", "al"}); }
int mike_level(const CommandView& v) { return selector(v.sub, {"weakr", "midr", "strongr", "weaks", "mids", "strongs"}); }
int pivot_level(const CommandView& v) { return selector(v.sub, {"", "r1", "s1", "r2", "s2", "r3", "s3"}); }
int ichimoku_line(const CommandView& v) {
  return selector(v.sub, {"tenkan", "kijun", "senkou_a", "senkou_b", "chikou"});
}

// A candle pattern (a sub-command of `style` other than the bar directions,
// whose columns are bool).
std::optional<ind::candles::CandlePatternDef> pattern(const CommandView& v) {
  if (!v.sub || *v.sub == "bullish" || *v.sub == "bearish") return std::nullopt;
  return ind::candles::candle_pattern(*v.sub);
}

// The rows before a row that its value reads, for the commands that read
// their own window alone; none for any other command.
std::optional<std::size_t> rows_back(const CommandView& v) {
  const auto id = spec::command_index(v.name);
  if (!id) return std::nullopt;
  const auto p = [&](std::size_t i) { return static_cast<std::size_t>(u(v, i)); };
  // The window of a period: its other p - 1 rows (a period of 0 reads none).
  const auto window = [&](std::size_t i) { return p(i) == 0 ? std::size_t{0} : p(i) - 1; };
  switch (*id) {
    case command_id("median"):
    case command_id("quantile"):
    case command_id("rank"):
    case command_id("skew"):
    case command_id("kurt"):
    case command_id("sem"):
    case command_id("dev"):
    case command_id("mode"):
    case command_id("rci"):
    case command_id("midpoint"):
    case command_id("midprice"):
    case command_id("minmax"):
    case command_id("llv"):
    case command_id("hhv"):
    case command_id("donchian"):
    case command_id("mike"):
      return window(0);
    case command_id("pivothigh"):
    case command_id("pivotlow"):
      return sat_add(p(0), p(1));
    case command_id("cdp"):
    case command_id("pivot_points"):
      return 1;
    case command_id("ichimoku"): {
      // The senkou spans show the lines of `kijun` bars before; the lagging
      // line is the close itself.
      const std::size_t kijun = p(1);
      switch (ichimoku_line(v)) {
        case 0: return window(0);
        case 1: return window(1);
        case 2: return sat_add(kijun, std::max(window(0), window(1)));
        case 3: return sat_add(kijun, window(2));
        case 4: return 0;
        default: return std::nullopt;
      }
    }
    case command_id("style"): {
      const auto def = pattern(v);
      if (!def) return std::nullopt;
      return def->lookback;
    }
    default: return std::nullopt;
  }
}

// The batch values of such a command over rows from.. of its inputs.
Vec window_values(const core::DataFrame& frame, const CommandView& v, std::size_t from) {
  const auto id = spec::command_index(v.name);
  // The period, for the commands that take one.
  const auto w = [&] { return u(v, 0); };
  const auto close = [&] {
    auto [x] = read(frame, v, C);
    return x;
  };
  switch (*id) {
    case command_id("median"): return win::median(from_row(close(), from), w(), w());
    case command_id("quantile"): return win::quantile(from_row(close(), from), w(), w(), "linear", f(v, 1));
    case command_id("rank"): return win::rank(from_row(close(), from), w(), w(), "average", true, true);
    case command_id("skew"): return win::skew(from_row(close(), from), w(), w());
    case command_id("kurt"): return win::kurt(from_row(close(), from), w(), w());
    case command_id("sem"): return win::sem(from_row(close(), from), w(), w(), 1);
    case command_id("dev"): return win::dev(from_row(close(), from), w(), w());
    case command_id("mode"): return win::mode(from_row(close(), from), w(), w());
    case command_id("rci"): return osc::rci(from_row(close(), from), w());
    case command_id("midpoint"): return osc::midpoint(from_row(close(), from), w());
    case command_id("minmax"):
      if (is(v.sub, "min")) return compute::kernels::rolling_min(from_row(close(), from), w());
      return osc::hhv(from_row(close(), from), w());
    case command_id("hhv"): {
      auto [h] = read(frame, v, H);
      return osc::hhv(from_row(h, from), w());
    }
    case command_id("llv"): {
      auto [l] = read(frame, v, L);
      return compute::kernels::rolling_min(from_row(l, from), w());
    }
    case command_id("midprice"): {
      auto [h, l] = read(frame, v, HL);
      return osc::midprice(from_row(h, from), from_row(l, from), w());
    }
    case command_id("donchian"): {
      if (is(v.sub, "upper")) {
        auto [h] = read(frame, v, H);
        return osc::hhv(from_row(h, from), w());
      }
      if (is(v.sub, "lower")) {
        auto [l] = read(frame, v, L);
        return compute::kernels::rolling_min(from_row(l, from), w());
      }
      auto [h, l] = read(frame, v, HL);
      return osc::donchian(from_row(h, from), from_row(l, from), w());
    }
    case command_id("pivothigh"): {
      auto [h] = read(frame, v, H);
      return osc::pivot(from_row(h, from), w(), u(v, 1), true);
    }
    case command_id("pivotlow"): {
      auto [l] = read(frame, v, L);
      return osc::pivot(from_row(l, from), w(), u(v, 1), false);
    }
    case command_id("cdp"): {
      auto [h, l, c] = read(frame, v, HLC);
      return ind::group_b::cdp(from_row(h, from), from_row(l, from), from_row(c, from), cdp_level(v));
    }
    case command_id("pivot_points"): {
      auto [h, l, c] = read(frame, v, HLC);
      return ind::group_b::pivot_points(from_row(h, from), from_row(l, from), from_row(c, from), pivot_level(v));
    }
    case command_id("mike"): {
      auto [h, l, c] = read(frame, v, HLC);
      return ind::group_b::mike(from_row(h, from), from_row(l, from), from_row(c, from), w(), mike_level(v));
    }
    case command_id("ichimoku"): {
      auto [h, l, c] = read(frame, v, HLC);
      return ind::group_b::ichimoku(from_row(h, from), from_row(l, from), from_row(c, from), w(), u(v, 1), u(v, 2),
                                    ichimoku_line(v));
    }
    default: {
      // A candle pattern (rows_back admits no other command).
      auto [o, h, l, c] = read(frame, v, OHLC);
      const Span so = from_row(o, from), sh = from_row(h, from), sl = from_row(l, from), sc = from_row(c, from);
      return std::visit(core::overloaded{
                            [&](const ind::candles::Plain& p) { return p.fn(so, sh, sl, sc); },
                            [&](const ind::candles::WithPenetration& p) { return p.fn(so, sh, sl, sc, f(v, 0)); },
                        },
                        pattern(v)->kind);
    }
  }
}

compute::BatchState window_first(const core::DataFrame& frame, const CommandView& v) {
  return {window_values(frame, v, 0), Vec{}};
}

// The new rows from the rows their windows read.
std::optional<compute::ResumeResult> window_next(const core::DataFrame& frame, const CommandView& v, Span state,
                                                 std::size_t start, std::size_t) {
  const std::size_t h = frame.height();
  if (!state.empty() || start > h) return std::nullopt;
  if (start == h) return compute::ResumeResult{Vec{}, Vec{}};
  const std::size_t back = *rows_back(v);
  // No row before `back` has a value: a window longer than the frame so far
  // costs nothing per bar.
  if (h <= back) return compute::ResumeResult{Vec(h - start, kNaN), Vec{}};
  const std::size_t from = start - std::min(start, back);
  Vec all = window_values(frame, v, from);
  if (all.size() != h - from) return std::nullopt;
  return compute::ResumeResult{Vec(all.begin() + static_cast<std::ptrdiff_t>(start - from), all.end()), Vec{}};
}

// The bar's direction: a mark of the bar alone.
Vec direction(const core::DataFrame& frame, const CommandView& v) {
  auto [o, c] = read(frame, v, std::array<std::string_view, 2>{"open", "close"});
  const auto marks = ind::tools::style(is(v.sub, "bearish"), o, c);
  return Vec(marks.begin(), marks.end());
}

compute::BatchState direction_first(const core::DataFrame& frame, const CommandView& v) {
  return {direction(frame, v), Vec{}};
}

std::optional<compute::ResumeResult> direction_next(const core::DataFrame& frame, const CommandView& v, Span state,
                                                    std::size_t start, std::size_t) {
  return local_rows(frame, state, 0, start, [&](const core::DataFrame& rows) { return direction(rows, v); });
}

compute::BatchState sum_first(const core::DataFrame& frame, const CommandView& v) {
  auto [x] = read(frame, v, C);
  return ind::math_ops::sum_with_state(x, u(v, 0));
}

std::optional<compute::ResumeResult> sum_next(const core::DataFrame& frame, const CommandView& v, Span state,
                                              std::size_t start, std::size_t) {
  auto [x] = read(frame, v, C);
  return ind::math_ops::sum_resume(x, u(v, 0), start, state);
}

}  // namespace

std::optional<Form> levels_form(const CommandView& v) {
  if (v.name == "sum") {
    const auto p = static_cast<std::size_t>(u(v, 0));
    return Form{2, p == 0 ? 0 : p - 1, &sum_first, &sum_next};
  }
  if (const auto back = rows_back(v)) return Form{0, *back, &window_first, &window_next};
  if (v.name == "style" && (is(v.sub, "bullish") || is(v.sub, "bearish")))
    return Form{0, 0, &direction_first, &direction_next, true};
  return std::nullopt;
}

}  // namespace pelmo::directive::exec_resume
