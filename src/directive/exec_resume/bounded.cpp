// Which trees a recompute over a tail of the frame may stand in for.

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <variant>

#include "core/overloaded.h"
#include "directive/exec_resume/common.h"
#include "directive/lookback.h"

namespace pelmo::directive::resume {

namespace {

// Commands that read a bounded window of rows whatever their arguments.
// Commands that read a bounded window of rows whatever their arguments, with
// sums that round alike over any start. The moving moments (variance,
// deviation, the bands, regressions, correlation) are left out: their sums of
// squares cancel, so that a recompute over a tail can differ from the batch by
// more than the check allows.
constexpr std::string_view kWindowed[] = {
    "wma",       "trima",     "rsv",       "bbi",       "psy",       "dpo",       "cmf",
    "chop",      "kst",       "emv",       "bias",      "dma",       "vortex",    "brar",
    "vr",        "coppock",   "relative_vigor",        "dkx",       "wvad",      "cdp",
    "mike",      "pivot_points",          "ichimoku",  "tr",        "llv",       "hhv",
    "donchian",  "change",    "mom",       "roc",
    "rocp",      "rocr",      "rocr100",   "willr",     "imi",       "mfi",       "ultosc",
    "aroon",     "aroonosc",  "sum",       "minmax",    "bop",       "midpoint",  "midprice",
    "median",    "quantile",  "rank",      "vwma",      "alma",      "hma",       "swma",
    "cog",       "rci",       "iii",       "mode",      "pivothigh", "pivotlow",  "avgprice",
    "medprice",  "typprice",  "wclprice",  "accbands"};

// Commands that read a bounded window of rows too, with sums of squares or
// products that a recompute over a tail rounds differently.
constexpr std::string_view kMoments[] = {"linearreg", "linearreg_slope", "linearreg_intercept", "linearreg_angle",
                                         "tsf",       "var",             "stddev",              "correl",
                                         "beta",      "cci",             "skew",                "kurt",
                                         "sem",       "dev",             "hv",                  "boll",
                                         "bbw"};

// Commands whose window is bounded when each of their moving-average type
// codes (the arguments at these positions) is a windowed average: the simple
// (0), weighted (2) and triangular (5) ones. The other codes recurse.
struct Typed {
  std::string_view name;
  std::array<std::size_t, 3> codes;
  std::size_t count;
};
constexpr Typed kTyped[] = {
    {"ma", {1, 0, 0}, 1},     {"apo", {2, 0, 0}, 1},   {"ppo", {2, 0, 0}, 1},   {"macdext", {1, 3, 5}, 3},
    {"mavp", {2, 0, 0}, 1},   {"stoch", {2, 4, 0}, 2}, {"stochf", {2, 0, 0}, 1},
};

bool windowed_code(const ArgValue* a) {
  if (a == nullptr) return true;  // an absent argument takes the simple default
  const auto* code = std::get_if<std::uint64_t>(a);
  return code != nullptr && (*code == 0 || *code == 2 || *code == 5);
}

bool windowed_command(const CommandView& v, bool moments) {
  if (std::find(std::begin(kWindowed), std::end(kWindowed), v.name) != std::end(kWindowed)) return true;
  if (moments && std::find(std::begin(kMoments), std::end(kMoments), v.name) != std::end(kMoments)) return true;
  // The fast %K reads its window's extremes whatever the %D average.
  if (v.name == "stochf" && v.sub && *v.sub == "k") return true;
  for (const Typed& t : kTyped) {
    if (t.name != v.name) continue;
    for (std::size_t i = 0; i < t.count; ++i)
      if (!windowed_code(t.codes[i] < v.args.size() ? &v.args[t.codes[i]] : nullptr)) return false;
    return true;
  }
  return false;
}

bool arithmetic(BinOp op) noexcept {
  return op == BinOp::Add || op == BinOp::Sub || op == BinOp::Mul || op == BinOp::Div;
}

bool bounded(const core::DataFrame& frame, const Node& node, bool moments) {
  return std::visit(core::overloaded{
                        [&](const Number&) { return true; },
                        // A comparison, a crossing, a logical operator or a
                        // negation reads its operands' exact bits: a tail
                        // rounding them differently can flip it.
                        [&](const Unary& u) { return u.op == UnaryOp::Neg && bounded(frame, *u.operand, moments); },
                        [&](const Binary& b) {
                          return arithmetic(b.op) && bounded(frame, *b.left, moments) &&
                                 bounded(frame, *b.right, moments);
                        },
                        [&](const Name& n) {
                          if (frame.has_column(n.text)) return true;
                          const auto v = as_command(node);
                          return v && windowed_command(*v, moments);
                        },
                        [&](const Command& c) {
                          const auto v = as_command(node);
                          if (!v || !windowed_command(*v, moments)) return false;
                          return std::all_of(c.inputs.begin(), c.inputs.end(), [&](const Node& in) {
                            const auto* name = std::get_if<Name>(&in);
                            return (name != nullptr && name->text.empty()) || bounded(frame, in, moments);
                          });
                        },
                    },
                    static_cast<const Node::Base&>(node));
}

}  // namespace

bool window_bounded(const core::DataFrame& frame, const Node& tree) { return bounded(frame, tree, false); }

bool window_reach_bounded(const core::DataFrame& frame, const Node& tree) { return bounded(frame, tree, true); }

}  // namespace pelmo::directive::resume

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
