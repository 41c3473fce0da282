// Which trees a recompute over a tail of the frame may stand in for.

#include <algorithm>
#include <array>
#include <variant>

#include "core/overloaded.h"
#include "directive/exec_resume/common.h"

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
