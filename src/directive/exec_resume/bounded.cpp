// How far back the commands that read a window and keep no state read.

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <variant>

#include "core/overloaded.h"
#include "directive/exec_resume/common.h"
#include "directive/lookback.h"

namespace pelmo::directive::exec_resume {

namespace {

// The least common multiple of a and b; none past kMaxAlign.
constexpr std::size_t kMaxAlign = std::size_t{1} << 12;

std::optional<std::size_t> lcm(std::size_t a, std::size_t b) {
  if (a == 0 || b == 0 || a > kMaxAlign || b > kMaxAlign) return std::nullopt;
  const std::size_t m = a / std::gcd(a, b) * b;
  if (m > kMaxAlign) return std::nullopt;
  return m;
}

}  // namespace

std::optional<std::size_t> align_lcm(std::size_t a, std::size_t b) { return lcm(a, b); }

std::optional<Reach> window_reach(const CommandView& v) {
  std::uint64_t rows = lookback::own_lookback(v.name, v.sub, v.args);
  // Each row of their windows compares the close with the one before.
  if (v.name == "psy" || v.name == "increase") rows += 1;
  if (rows > kMaxAlign * 16) return std::nullopt;
  const auto reach = [&](std::optional<std::size_t> align) -> std::optional<Reach> {
    if (!align) return std::nullopt;
    return Reach{static_cast<std::size_t>(rows), *align};
  };
  if (is_row_wise(v.name)) return reach(1);
  if (state_layout(v)) return std::nullopt;
  const auto id = spec::command_index(v.name);
  if (!id) return std::nullopt;
  const auto a = [&](std::size_t i) { return static_cast<std::size_t>(u(v, i)); };
  switch (*id) {
    // Extremes, order statistics, ranks, fixed weights, the moments of each
    // window formed from its rows, counts and the patterns of a few bars:
    // every start gives the batch's bits.
    case command_id("rsv"):
    case command_id("cdp"):
    case command_id("mike"):
    case command_id("pivot_points"):
    case command_id("ichimoku"):
    case command_id("llv"):
    case command_id("hhv"):
    case command_id("donchian"):
    case command_id("increase"):
    case command_id("repeat"):
    case command_id("change"):
    case command_id("willr"):
    case command_id("aroon"):
    case command_id("aroonosc"):
    case command_id("minmax"):
    case command_id("midpoint"):
    case command_id("midprice"):
    case command_id("median"):
    case command_id("quantile"):
    case command_id("rank"):
    case command_id("skew"):
    case command_id("kurt"):
    case command_id("sem"):
    case command_id("dev"):
    case command_id("mode"):
    case command_id("rci"):
    case command_id("alma"):
    case command_id("swma"):
    case command_id("iii"):
    case command_id("pivothigh"):
    case command_id("pivotlow"):
      return reach(1);
    // Window sums of one period formed block by block.
    case command_id("accbands"):
    case command_id("boll"):
    case command_id("psy"):
    case command_id("dpo"):
    case command_id("cmf"):
    case command_id("chop"):
    case command_id("emv"):
    case command_id("bias"):
    case command_id("vortex"):
    case command_id("brar"):
    case command_id("vr"):
    case command_id("relative_vigor"):
    case command_id("wvad"):
    case command_id("hv"):
    case command_id("sum"):
    case command_id("var"):
      return reach(lcm(a(0), 1));
    case command_id("bbi"): {
      auto m = lcm(a(0), a(1));
      if (m) m = lcm(*m, a(2));
      if (m) m = lcm(*m, a(3));
      return reach(m);
    }
    case command_id("kst"): return reach(30);
    // Weighted windows, each formed from its own rows about a value of its
    // block: the centre of gravity's blocks start at the first row; the
    // weighted averages' at the first present row of the series they
    // average (their recompute lays that row out a multiple of the period
    // away).
    case command_id("cog"): return reach(lcm(a(0), 1));
    case command_id("coppock"): return reach(lcm(a(0), 1));
    case command_id("dkx"): return reach(is(v.sub, "ma") ? lcm(20, a(0)) : 20);
    case command_id("hma"): {
      // The averages of half the period, of the period and of its square
      // root (halves rounded away from zero) over their difference.
      const std::size_t p = a(0);
      if (p <= 1) return reach(1);
      const auto s = static_cast<std::size_t>(std::round(std::sqrt(static_cast<double>(p))));
      auto m = lcm(p / 2, p);
      if (m) m = lcm(*m, s);
      return reach(m);
    }
    case command_id("dma"): {
      auto m = lcm(a(0), a(1));
      if (m && is(v.sub, "ama")) m = lcm(*m, a(2));
      return reach(m);
    }
    // The squeeze and its momentum (a regression line over the series from
    // its first value on).
    case command_id("ttm_squeeze"): return reach(lcm(a(0), 1));
    // The candle measures' totals of 10 and 5 bars, each window's by one
    // fixed tree of its own ranges wherever the pass began.
    case command_id("style"): return reach(1);
    // Window sums of one period formed block by block: from the first row,
    // or from the row after it (the flows and the pressures read the bar
    // before), which a start a multiple of the period on keeps in step.
    case command_id("cci"):
    case command_id("imi"):
    case command_id("mfi"):
      return reach(lcm(a(0), 1));
    case command_id("ultosc"): {
      auto m = lcm(a(0), a(1));
      if (m) m = lcm(*m, a(2));
      return reach(m);
    }
    default: return std::nullopt;
  }
}

}  // namespace pelmo::directive::exec_resume
