#include "directive/exec_resume/live_plan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <variant>

#include "compute/indicators/detail.h"
#include "compute/indicators/directional.h"
#include "compute/indicators/group_a.h"
#include "compute/indicators/group_b.h"
#include "compute/indicators/hilbert.h"
#include "compute/indicators/kdj.h"
#include "compute/indicators/oscillators.h"
#include "compute/indicators/regression.h"
#include "compute/indicators/stochastic.h"
#include "compute/indicators/trend.h"
#include "compute/indicators/volatility.h"
#include "compute/indicators/volume.h"
#include "compute/kernels.h"
#include "core/numeric.h"
#include "core/overloaded.h"
#include "directive/exec_resume/common.h"
#include "directive/exec_resume/forms.h"
#include "directive/exec_resume/forms_flows.h"
#include "directive/parser.h"

namespace pelmo::directive::live {

namespace ind = compute::indicators;
namespace kern = compute::kernels;
namespace blk = compute::blocks;

using exec_resume::kNaN;
using exec_resume::RowWise;
using exec_resume::u;
using Span = std::span<const double>;

enum class Plan::Kind : std::uint8_t {
  Column,
  Number,
  Neg,
  Not,
  Binary,
  Cross,  // a crossing: its operands at the row before in its state
  Ema,
  Smma,
  Ma,
  Band,  // boll.upper (sub 1), boll.lower (sub 2), bbw (sub 0)
  Atr,
  Natr,
  Obv,
  Rsi,
  Macd,
  MacdSignal,  // sub 1: the histogram
  Sar,
  Row,  // a row-wise command, `sub` its RowWise kind
  Dir,  // a directional member, `sub` its Directional kind
  Kdj,     // `sub` its KdjLine: [rows seen, K(, D)]
  Kcw,     // the Keltner channel's width: the channel's state
  FastK,   // the fast %K of the row, after [rows seen] (n1 the most counted)
  StochRsiK,  // [the RSI's state, its rows from its first value, the count kept, the next slot, the window's room]
  TypedOf,     // an average of type `sub` of the value on top: [its state(, the count kept, their room)]
  TypedCol,    // an average of type `sub` of the input column: its state
  Ratio,   // (a - b) / b * 100 of the two on top
  Dup,     // the value on top again
  EmaOf,   // the exponential average of the value on top: [taken, value]
  SmaOf,   // the simple average of the value on top: [its stand, the count kept, their room by block position]
  KeltnerBand,  // `sub` 1 for the upper band
  Cascade,      // dema, tema, t3: `sub` the number of stages
  Trix,
  Cmo,
  Stddev,
  Var,
  Kama,
  Supertrend,  // `sub` 1 for the direction
  Tsi,
  Efi,
  Pvt,
  VolumeIndex,  // `sub` 1 for the negative index
  Ad,
  Adosc,
  Asi,
  Wad,
  MassIndex,
  Sarext,        // its parameters at the plan's params_[n0 ..]
  ExtremeIndex,  // maxindex, minindex: `sub` 1 for the largest
  Cycle,         // mama and the Hilbert lines: `sub` the line, a and b MAMA's limits
  Mesa,          // the MESA average (ma of type 7)
  Crsi,          // Connors' RSI: n0, n1, n2 its three periods
  StochMomentum,  // the stochastic momentum line: [rows seen (n1 the most counted), its recursions]
  Mavp,           // mavp over two columns once every period has started: n0, n1 its range, sub its type
  Generic,
};

struct Plan::Step {
  Kind kind = Kind::Number;
  BinOp op = BinOp::Add;
  std::uint8_t sub = 0;
  std::array<std::uint8_t, 4> in{};  // indexes into the plan's input columns
  std::size_t slot = 0;              // the node's state: [slot, slot + len)
  std::size_t len = 0;
  std::size_t n0 = 0, n1 = 0, n2 = 0;
  double a = 0.0, b = 0.0;  // a number; a band's multiplier; sar's factors; an average's period and factor
  double c = 0.0;           // the Wilder average's other factor
};

Plan::Plan() = default;
Plan::~Plan() = default;

namespace {

constexpr std::size_t kMaxInputs = 8;
constexpr std::size_t kMaxStack = 32;

bool is_comparison(BinOp op) noexcept { return op <= BinOp::Gt; }
bool is_logical(BinOp op) noexcept { return op == BinOp::And || op == BinOp::Or || op == BinOp::Xor; }

using Directional = ind::directional::Line;

std::optional<Directional> directional(std::string_view name) noexcept {
  static constexpr std::string_view kNames[] = {"plus_dm", "minus_dm", "plus_di", "minus_di", "dx", "adx", "adxr"};
  for (std::size_t k = 0; k < std::size(kNames); ++k)
    if (name == kNames[k]) return static_cast<Directional>(k);
  return std::nullopt;
}

bool inputs_empty(const CommandView& v) noexcept {
  return std::all_of(v.inputs.begin(), v.inputs.end(), [](const Node& n) {
    const auto* name = std::get_if<Name>(&n);
    return name != nullptr && name->text.empty();
  });
}

}  // namespace

// Builds the steps in post-order and locates each node's state: the whole
// state for a tree that is one command, else the expression's layout (for
// each command with a state form, in pre-order, its length then its state).
struct Plan::Compiler {
  const core::DataFrame& frame;
  Plan& plan;
  Span state;
  bool expression = false;
  std::size_t at = 0;  // next unread float of an expression's state
  std::size_t within_input = 0;  // how deep in a command's @-input the steps are

  std::optional<std::uint8_t> input(std::string_view column) {
    const auto pos = frame.position_of(column);
    if (!pos || frame.is_computed(column) || !frame.column_at(*pos).get_if<core::F64Col>()) return std::nullopt;
    for (std::size_t i = 0; i < plan.inputs_.size(); ++i)
      if (plan.inputs_[i] == *pos) return static_cast<std::uint8_t>(i);
    if (plan.inputs_.size() == kMaxInputs) return std::nullopt;
    plan.inputs_.push_back(*pos);
    return static_cast<std::uint8_t>(plan.inputs_.size() - 1);
  }

  template <std::size_t N>
  bool inputs(Step& s, const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      const auto x = input(names[i]);
      if (!x) return false;
      s.in[i] = *x;
    }
    return true;
  }

  bool push(Step s) {
    if (s.kind == Kind::Ema || s.kind == Kind::EmaOf || s.kind == Kind::Smma) {
      // A seeded recursion's period and step factors, for its plain step.
      s.a = kern::period_f64(s.n0);
      if (s.kind == Kind::Smma) {
        const kern::WilderCoef w = kern::wilder_coef(s.n0);
        s.c = w.a;
        s.b = w.b;
      } else {
        s.b = kern::ema_alpha(s.n0);
      }
    }
    plan.steps_.push_back(s);
    return true;
  }

  // A simple or exponential average of the value on top, its state at
  // [slot, slot + len).
  bool average(bool simple, std::uint64_t period, std::size_t slot, std::size_t len) {
    Step s;
    s.kind = simple ? Kind::SmaOf : Kind::EmaOf;
    s.n0 = static_cast<std::size_t>(period);
    s.slot = slot;
    s.len = len;
    return push(s);
  }

  // The floats of an average of a type code carried over a series, its
  // state at [slot, end) of the state: its own, then the count and the room
  // of the inputs it keeps (none for a state it cannot read).
  std::optional<std::size_t> carried_part(std::uint64_t period, std::uint64_t code, std::size_t slot,
                                          std::size_t end) const {
    if (code > 8) return std::nullopt;
    const std::size_t own = exec::ma_typed_layout(period, code), keep = exec_resume::carried_keep(period, code);
    if (keep == 0) return own;
    if (slot + own >= end) return std::nullopt;
    const double count = state[slot + own];
    if (!(count >= 0.0) || count > static_cast<double>(keep) || count != std::floor(count)) return std::nullopt;
    return exec_resume::carried_len(period, code, static_cast<std::size_t>(count));
  }

  // The average of a type code of the value on top, over the inputs it
  // carries at [slot, slot + len).
  bool typed_average(std::uint64_t code, std::uint64_t period, std::size_t slot, std::size_t len) {
    if (period == 0 || code > 8) return false;
    if (code <= 1) return average(code == 0, period, slot, len);
    Step s;
    s.kind = Kind::TypedOf;
    s.n0 = static_cast<std::size_t>(period);
    s.sub = static_cast<std::uint8_t>(code);
    s.slot = slot;
    s.len = len;
    return push(s);
  }

  // The average of a type code of the close, its state at [slot, slot +
  // its layout): the simple and exponential ones stepped natively, any other
  // continued over the closes it reads back.
  bool column_average(std::uint64_t code, std::uint64_t period, std::size_t slot) {
    if (period == 0 || code > 8) return false;
    Step s;
    s.kind = code == 0 ? Kind::Ma : code == 1 ? Kind::Ema : Kind::TypedCol;
    s.n0 = static_cast<std::size_t>(period);
    s.sub = static_cast<std::uint8_t>(code);
    s.slot = slot;
    s.len = exec::ma_typed_layout(period, code);
    return inputs(s, exec_resume::C) && push(s);
  }

  // The node's own state: the next length-prefixed slice of an expression's
  // state, or the whole state of a one-command tree. `exact` is the length a
  // natively stepped command keeps (none: at least the layout's).
  bool own_state(Step& s, const CommandView& v, std::optional<std::size_t> exact) {
    const auto need = exec_resume::state_layout(v);
    return need && slice(s, exact, *need);
  }
  // Of a command whose state grows with the rows: of any length from `least`.
  bool own_state(Step& s, const CommandView& v, std::nullopt_t, std::size_t least) {
    return exec_resume::state_layout(v).has_value() && slice(s, std::nullopt, least);
  }

  // The node's slice of the state: of length `exact` when given, else of at
  // least `need`.
  bool slice(Step& s, std::optional<std::size_t> exact, std::size_t need) {
    std::size_t len = 0;
    if (expression) {
      if (at >= state.size()) return false;
      const double l = state[at];
      if (!(l >= 0.0) || l > static_cast<double>(state.size() - at - 1)) return false;
      len = static_cast<std::size_t>(l);
      s.slot = at + 1;
      at += 1 + len;
    } else {
      len = state.size();
      s.slot = 0;
    }
    s.len = len;
    return exact ? len == *exact : len >= need;
  }

  // mavp over two columns of the frame, once its state holds every period
  // of its range: each period stepped in place at a row.
  bool mavp_over_columns(const CommandView& v) {
    const auto steady = exec_resume::mavp_steady_len(u(v, 0), u(v, 1), u(v, 2));
    if (expression || !steady || state.size() != *steady || v.inputs.size() != 2) return false;
    const auto column = [&](std::size_t k) -> std::optional<std::uint8_t> {
      const auto* n = std::get_if<Name>(&v.inputs[k]);
      if (n == nullptr) return std::nullopt;
      if (n->text.empty()) return k == 0 ? input("close") : std::nullopt;
      return input(n->text);
    };
    Step s;
    s.kind = Kind::Mavp;
    const auto x = column(0), periods = column(1);
    if (!x || !periods) return false;
    s.in[0] = *x;
    s.in[1] = *periods;
    s.n0 = u(v, 0);
    s.n1 = u(v, 1);
    s.sub = static_cast<std::uint8_t>(u(v, 2));
    return slice(s, *steady, *steady) && push(s);
  }

  bool command(const CommandView& v) {
    if (v.name == "mavp" && mavp_over_columns(v)) return true;
    if (!inputs_empty(v)) {
      if (const auto ok = average_of_input(v)) return *ok;
      return over_plain_inputs(v) && generic(v);
    }
    Step s;
    if (const auto kind = exec_resume::row_wise(v.name)) {
      s.kind = Kind::Row;
      s.sub = static_cast<std::uint8_t>(*kind);
      switch (*kind) {
        case RowWise::Tr:
        case RowWise::Typprice:
        case RowWise::Wclprice:
          if (!inputs(s, exec_resume::HLC)) return false;
          break;
        case RowWise::Bop:
        case RowWise::Avgprice:
          if (!inputs(s, exec_resume::OHLC)) return false;
          break;
        case RowWise::Medprice:
          if (!inputs(s, exec_resume::HL)) return false;
          break;
        default:
          if (!inputs(s, exec_resume::C)) return false;
          s.n0 = u(v, 0);
          break;
      }
      // A one-command tree keeps the empty state; in an expression or an
      // input a row-wise command has no slice.
      return (expression || within_input > 0 || state.empty()) && push(s);
    }
    const std::string_view name = v.name;
    const auto& sub = v.sub;
    auto native = [&](Kind kind, std::size_t len, auto&& setup) {
      s.kind = kind;
      return setup() && own_state(s, v, len) && push(s);
    };
    if (name == "ema" || name == "smma" || (name == "keltner" && !sub))
      return native(name == "smma" ? Kind::Smma : Kind::Ema, kern::kSeededLen, [&] {
        s.n0 = u(v, 0);
        return inputs(s, exec_resume::C);
      });
    if ((name == "wma" || name == "trima" || (name == "ma" && (u(v, 1) == 2 || u(v, 1) == 5))) && u(v, 0) > 0) {
      // The weighted and triangular averages by their one-row steps.
      const std::uint64_t code = name == "wma" ? 2 : name == "trima" ? 5 : u(v, 1);
      Step whole;
      return own_state(whole, v, exec::ma_typed_layout(u(v, 0), code)) && column_average(code, u(v, 0), whole.slot);
    }
    if (name == "ma" && u(v, 1) == 0)
      return native(Kind::Ma, 1, [&] {
        s.n0 = u(v, 0);
        return inputs(s, exec_resume::C);
      });
    if (name == "macdext" && u(v, 0) > 0 && u(v, 2) > 0 && u(v, 1) <= 8 && u(v, 3) <= 8 &&
        (!sub || (u(v, 4) > 0 && u(v, 5) <= 8))) {
      // The line: two averages of the close, each in its part of the state;
      // the signal the average of the line (over the line values it
      // carries), the histogram the line less it.
      const bool histogram = exec_resume::is(sub, "histogram");
      if (sub && !histogram && !exec_resume::is(sub, "signal")) return false;
      const std::size_t fast_len = exec::ma_typed_layout(u(v, 0), u(v, 1));
      const std::size_t slow_len = exec::ma_typed_layout(u(v, 2), u(v, 3));
      Step whole;
      if (!sub && !own_state(whole, v, fast_len + slow_len)) return false;
      std::size_t signal_len = 0;
      if (sub) {
        if (!own_state(whole, v, std::nullopt, 0)) return false;
        const auto len = carried_part(u(v, 4), u(v, 5), whole.slot + fast_len + slow_len, whole.slot + whole.len);
        if (!len || fast_len + slow_len + *len != whole.len) return false;
        signal_len = *len;
      }
      if (!column_average(u(v, 1), u(v, 0), whole.slot) || !column_average(u(v, 3), u(v, 2), whole.slot + fast_len))
        return false;
      Step diff;
      diff.kind = Kind::Binary;
      diff.op = BinOp::Sub;
      if (!push(diff)) return false;
      if (!sub) return true;
      Step dup;
      dup.kind = Kind::Dup;
      if (histogram && !push(dup)) return false;
      if (!typed_average(u(v, 5), u(v, 4), whole.slot + fast_len + slow_len, signal_len)) return false;
      return !histogram || push(diff);
    }
    if ((name == "apo" || name == "ppo") && u(v, 0) > 0 && u(v, 1) > 0 && u(v, 2) <= 8) {
      // Two averages of the close of one type, each stepped in its part of
      // the state, then their difference.
      const std::size_t own = exec::ma_typed_layout(u(v, 0), u(v, 2));
      Step whole;
      if (!own_state(whole, v, 2 * own)) return false;
      if (!column_average(u(v, 2), u(v, 0), whole.slot) || !column_average(u(v, 2), u(v, 1), whole.slot + own))
        return false;
      Step d;
      d.kind = name == "apo" ? Kind::Binary : Kind::Ratio;
      d.op = BinOp::Sub;
      return push(d);
    }
    if (name == "kdj" && (exec_resume::is(sub, "k") || exec_resume::is(sub, "d") || exec_resume::is(sub, "j"))) {
      const bool k = exec_resume::is(sub, "k");
      return native(Kind::Kdj, k ? 2 : 3, [&] {
        s.n0 = u(v, 0);
        s.n1 = u(v, 1);
        s.n2 = k ? 3 : u(v, 2);
        s.sub = static_cast<std::uint8_t>(k ? ind::kdj::KdjLine::K
                                            : exec_resume::is(sub, "d") ? ind::kdj::KdjLine::D : ind::kdj::KdjLine::J);
        return s.n0 > 0 && inputs(s, exec_resume::HLC);
      });
    }
    if (((name == "stoch" && (exec_resume::is(sub, "k") || exec_resume::is(sub, "d"))) ||
         (name == "stochf" && exec_resume::is(sub, "d"))) &&
        u(v, 0) > 0 && u(v, 1) > 0 && u(v, 2) <= 8) {
      // The fast %K of the row, then the slow %K's average over the fast %K
      // values it carries and, for %D, %D's over the slow %K values it
      // carries. The state: [rows seen, the slow %K's (, %D's)].
      const bool d = name == "stoch" && exec_resume::is(sub, "d");
      if (d && (u(v, 3) == 0 || u(v, 4) > 8)) return generic(v);
      const std::uint64_t kp = u(v, 0), p = u(v, 1), code = u(v, 2);
      Step whole;
      if (!own_state(whole, v, std::nullopt, 2)) return false;
      const std::size_t end = whole.slot + whole.len;
      const auto klen = carried_part(p, code, whole.slot + 1, end);
      if (!klen) return false;
      const auto dlen = d ? carried_part(u(v, 3), u(v, 4), whole.slot + 1 + *klen, end) : std::optional<std::size_t>(0);
      if (!dlen || 1 + *klen + *dlen != whole.len) return false;
      Step k;
      k.kind = Kind::FastK;
      k.n0 = kp;
      k.n1 = kp - 1;
      k.slot = whole.slot;
      k.len = 1;
      if (!inputs(k, exec_resume::HLC) || !push(k)) return false;
      if (!typed_average(code, p, whole.slot + 1, *klen)) return false;
      return !d || typed_average(u(v, 4), u(v, 3), whole.slot + 1 + *klen, *dlen);
    }
    if (name == "stochrsi" && u(v, 1) > 0 &&
        (exec_resume::is(sub, "k") || (exec_resume::is(sub, "d") && u(v, 3) <= 8 && u(v, 2) > 0))) {
      // %K of the row's RSI within the RSI values the state carries; %D its
      // average over the %K values it carries.
      const bool d = exec_resume::is(sub, "d");
      const std::uint64_t kp = u(v, 1);
      Step whole;
      if (!own_state(whole, v, std::nullopt, 6)) return false;
      const std::size_t end = whole.slot + whole.len;
      const double count = state[whole.slot + 4];
      if (!(count >= 0.0) || count > static_cast<double>(kp - 1) || count != std::floor(count)) return false;
      const std::size_t klen = 6 + exec_resume::window_room(static_cast<std::size_t>(count), kp - 1);
      if (klen > whole.len) return false;
      const auto dlen = d ? carried_part(u(v, 2), u(v, 3), whole.slot + klen, end) : std::optional<std::size_t>(0);
      if (!dlen || klen + *dlen != whole.len) return false;
      Step k;
      k.kind = Kind::StochRsiK;
      k.n0 = u(v, 0);
      k.n1 = kp;
      k.slot = whole.slot;
      k.len = klen;
      if (!inputs(k, exec_resume::C) || !push(k)) return false;
      return !d || typed_average(u(v, 3), u(v, 2), whole.slot + klen, *dlen);
    }
    if (name == "bbw" || (name == "boll" && (exec_resume::is(sub, "upper") || exec_resume::is(sub, "lower"))))
      return native(Kind::Band, 1, [&] {
        s.n0 = u(v, 0);
        s.sub = name == "bbw" ? 0 : exec_resume::is(sub, "upper") ? 1 : 2;
        if (s.sub != 0) s.a = exec_resume::f(v, 1);
        return inputs(s, exec_resume::C);
      });
    if (name == "atr" || name == "natr")
      return native(name == "atr" ? Kind::Atr : Kind::Natr, 2, [&] {
        s.n0 = u(v, 0);
        return inputs(s, exec_resume::HLC);
      });
    if (name == "obv") return native(Kind::Obv, ind::volume::kObvStateLen, [&] { return inputs(s, exec_resume::CV); });
    if (name == "rsi")
      return native(Kind::Rsi, 3, [&] {
        s.n0 = u(v, 0);
        return inputs(s, exec_resume::C);
      });
    if (name == "macd" || name == "macdfix") {
      const bool fix = name == "macdfix";
      const bool line = !sub;
      if (!line && *sub != "signal" && *sub != "histogram") return generic(v);
      return native(line ? Kind::Macd : Kind::MacdSignal, line ? 2 * kern::kSeededLen : 3 * kern::kSeededLen, [&] {
        s.n0 = fix ? 12 : u(v, 0);
        s.n1 = fix ? 26 : u(v, 1);
        if (!line) {
          s.n2 = fix ? u(v, 0) : u(v, 2);
          s.sub = *sub == "histogram" ? 1 : 0;
        }
        return inputs(s, exec_resume::C);
      });
    }
    if (name == "sar")
      return native(Kind::Sar, 7, [&] {
        s.a = exec_resume::f(v, 0);
        s.b = exec_resume::f(v, 1);
        return inputs(s, exec_resume::HL);
      });
    if (const auto m = directional(name)) {
      const std::size_t n = u(v, 0);
      return native(Kind::Dir, ind::directional::full_state_len(*m), [&] {
        s.sub = static_cast<std::uint8_t>(*m);
        s.n0 = n;
        // The steps' factors, worked out once.
        const ind::directional::StepFactors f = ind::directional::step_factors(n);
        s.a = f.smooth;
        s.b = f.wilder_a;
        s.c = f.wilder_b;
        return *m <= Directional::MinusDm ? inputs(s, exec_resume::HL) : inputs(s, exec_resume::HLC);
      });
    }
    if (name == "dema" || name == "tema" || name == "t3")
      return native(Kind::Cascade, kern::kSeededLen * (name == "dema" ? 2 : name == "tema" ? 3 : 6), [&] {
        s.sub = name == "dema" ? 2 : name == "tema" ? 3 : 6;
        s.n0 = u(v, 0);
        if (name == "t3") s.a = exec_resume::f(v, 1);
        return inputs(s, exec_resume::C);
      });
    if (name == "trix" || name == "cmo")
      return native(name == "trix" ? Kind::Trix : Kind::Cmo, name == "trix" ? ind::momentum::kTrixStateLen : 3, [&] {
        s.n0 = u(v, 0);
        return inputs(s, exec_resume::C);
      });
    if (name == "kcw")
      return native(Kind::Kcw, ind::group_b::kKeltnerStateLen, [&] {
        s.n0 = u(v, 0);
        s.n1 = u(v, 1);
        s.a = exec_resume::f(v, 2);
        return inputs(s, exec_resume::HLC);
      });
    if (name == "keltner")
      return native(Kind::KeltnerBand, ind::group_b::kKeltnerStateLen, [&] {
        s.n0 = u(v, 0);
        s.n1 = u(v, 1);
        s.a = exec_resume::f(v, 2);
        s.sub = exec_resume::is(sub, "upper") ? 1 : 0;
        return inputs(s, exec_resume::HLC);
      });
    return flows(v);
  }

  // The running totals, flows and trends: one step each over the bar.
  bool flows(const CommandView& v) {
    Step s;
    const std::string_view name = v.name;
    const auto& sub = v.sub;
    auto native = [&](Kind kind, std::size_t len, auto&& setup) {
      s.kind = kind;
      return setup() && own_state(s, v, len) && push(s);
    };
    if (name == "stddev")
      return native(Kind::Stddev, 1, [&] {
        s.n0 = u(v, 0);
        s.a = exec_resume::f(v, 1);
        return inputs(s, exec_resume::C);
      });
    if (name == "var")
      return native(Kind::Var, 1, [&] {
        s.n0 = u(v, 0);
        return inputs(s, exec_resume::C);
      });
    if (name == "kama")
      return native(Kind::Kama, ind::kama::kStateLen, [&] {
        s.n0 = u(v, 0);
        return inputs(s, exec_resume::C);
      });
    if (name == "supertrend")
      return native(Kind::Supertrend, 6, [&] {
        s.n0 = u(v, 0);
        s.a = exec_resume::f(v, 1);
        s.sub = exec_resume::is(sub, "direction") ? 1 : 0;
        return inputs(s, exec_resume::HLC);
      });
    if (name == "tsi")
      return native(Kind::Tsi, ind::group_a::kTsiStateLen, [&] {
        s.n0 = u(v, 0);
        s.n1 = u(v, 1);
        // The averages' factors, worked out once.
        s.a = kern::ema_alpha(s.n0);
        s.b = kern::ema_alpha(s.n1);
        return inputs(s, exec_resume::C);
      });
    if (name == "efi")
      return native(Kind::Efi, ind::group_a::kEfiStateLen, [&] {
        s.n0 = u(v, 0);
        return inputs(s, exec_resume::CV);
      });
    if (name == "pvt")
      return native(Kind::Pvt, ind::group_a::kPvtStateLen, [&] { return inputs(s, exec_resume::CV); });
    if (name == "nvi" || name == "pvi")
      return native(Kind::VolumeIndex, ind::group_a::kVolumeIndexStateLen, [&] {
        s.sub = name == "nvi" ? 1 : 0;
        return inputs(s, exec_resume::CV);
      });
    if (name == "ad")
      return native(Kind::Ad, ind::volume::kAdStateLen, [&] { return inputs(s, exec_resume::HLCV); });
    if (name == "adosc")
      return native(Kind::Adosc, ind::volume::kAdoscStateLen, [&] {
        s.n0 = u(v, 0);
        s.n1 = u(v, 1);
        return inputs(s, exec_resume::HLCV);
      });
    if (name == "asi")
      return native(Kind::Asi, ind::group_b::kAsiStateLen, [&] {
        s.a = exec_resume::f(v, 0);
        return inputs(s, exec_resume::OHLC);
      });
    if (name == "wad")
      return native(Kind::Wad, ind::group_b::kWadStateLen, [&] { return inputs(s, exec_resume::HLC); });
    if (name == "mass_index")
      return native(Kind::MassIndex, ind::group_a::mass_index_state_len(static_cast<std::size_t>(u(v, 0))), [&] {
        s.n0 = u(v, 0);
        return inputs(s, exec_resume::HL);
      });
    if (name == "sarext")
      return native(Kind::Sarext, 8, [&] {
        s.n0 = plan.params_.size();
        for (std::size_t k = 0; k < 8; ++k) plan.params_.push_back(exec_resume::f(v, k));
        return inputs(s, exec_resume::HL);
      });
    if (name == "maxindex" || name == "minindex" ||
        (name == "minmaxindex" && (exec_resume::is(sub, "max") || exec_resume::is(sub, "min"))))
      return native(Kind::ExtremeIndex, ind::math_ops::kExtremeIndexStateLen, [&] {
        s.n0 = u(v, 0);
        s.sub = name == "maxindex" || exec_resume::is(sub, "max") ? 1 : 0;
        return inputs(s, exec_resume::C);
      });
    if (name == "crsi")
      return native(Kind::Crsi, ind::group_a::kCrsiStateLen, [&] {
        s.n0 = u(v, 0);
        s.n1 = u(v, 1);
        s.n2 = u(v, 2);
        return inputs(s, exec_resume::C);
      });
    if (name == "stoch_momentum" && u(v, 0) > 0 && u(v, 1) > 0 && (!sub || (exec_resume::is(sub, "signal") && u(v, 2) > 0))) {
      // The line from its recursions; the signal its exponential average
      // (which carries no inputs).
      constexpr std::size_t line = 1 + ind::group_b::kStochMomentumStateLen;
      Step whole;
      if (!own_state(whole, v, sub ? line + kern::kSeededLen : line)) return false;
      s.kind = Kind::StochMomentum;
      s.n0 = u(v, 0);
      s.n1 = u(v, 0) - 1;
      s.n2 = u(v, 1);
      s.slot = whole.slot;
      s.len = line;
      if (!inputs(s, exec_resume::HLC) || !push(s)) return false;
      if (!sub) return true;
      return average(false, u(v, 2), whole.slot + line, kern::kSeededLen);
    }
    if (name == "ma" && u(v, 1) == 7)
      return native(Kind::Mesa, exec::kMesaStateLen, [&] { return inputs(s, exec_resume::C); });
    if (exec_resume::is_cycle(name)) {
      const auto line = exec_resume::cycle_line(v);
      return native(Kind::Cycle, ind::hilbert::cycle_state_len(line), [&] {
        s.sub = static_cast<std::uint8_t>(line);
        if (name == "mama") {
          s.a = exec_resume::f(v, 0);
          s.b = exec_resume::f(v, 1);
        }
        return inputs(s, exec_resume::C);
      });
    }
    return generic(v);
  }

  // The exponential average of one @-input: the input stepped as it would
  // be on its own (from its own state where it keeps one), then the average
  // of the value on top, so a bar costs what the input's own bar costs.
  // Over a stateful input the tree's state is an expression's: the input's
  // parts, the input rows the average reads again (none), its own. None
  // for any other command over inputs.
  std::optional<bool> average_of_input(const CommandView& v) {
    if (v.name != "ema" || v.inputs.size() != 1 || u(v, 0) == 0) return std::nullopt;
    const Node& in = v.inputs[0];
    const exec_resume::Keeps kind = exec_resume::keeps(frame, in);
    if (kind == exec_resume::Keeps::Unbounded) return false;
    if (kind == exec_resume::Keeps::Nothing && !names_plain(in)) return std::nullopt;
    if (kind == exec_resume::Keeps::State && !expression) return false;
    ++within_input;
    const bool stepped = node(in);
    --within_input;
    if (!stepped) return false;
    Step again;
    if (kind == exec_resume::Keeps::State && !slice(again, 0, 0)) return false;
    Step own;
    return own_state(own, v, kern::kSeededLen) && average(false, u(v, 0), own.slot, own.len);
  }

  // A command whose inputs keep nothing (columns, numbers, row-wise commands
  // and operators over them), none of them named after a computed column:
  // its continuation reads them over the rows it needs, as over the plain
  // columns.
  bool over_plain_inputs(const CommandView& v) {
    return std::all_of(v.inputs.begin(), v.inputs.end(), [&](const Node& in) {
             if (const auto* n = std::get_if<Name>(&in); n != nullptr && n->text.empty()) return true;
             return exec_resume::keeps(frame, in) == exec_resume::Keeps::Nothing && names_plain(in);
           });
  }

  bool names_plain(const Node& n) {
    return std::visit(core::overloaded{
                          [&](const Number&) { return true; },
                          [&](const Unary& x) { return names_plain(*x.operand); },
                          [&](const Binary& x) { return names_plain(*x.left) && names_plain(*x.right); },
                          [&](const Name& x) { return !frame.is_computed(x.text); },
                          [&](const Command& x) {
                            return std::all_of(x.inputs.begin(), x.inputs.end(),
                                               [&](const Node& in) { return names_plain(in); });
                          },
                      },
                      static_cast<const Node::Base&>(n));
  }

  // Any other command with a state form: continued by its own continuation.
  bool generic(const CommandView& v) {
    Step s;
    s.kind = Kind::Generic;
    if (!own_state(s, v, std::nullopt)) return false;
    s.n0 = plan.generic_.size();
    plan.generic_.push_back(v);
    plan.generic_steps_.push_back(plan.steps_.size());
    return push(s);
  }

  bool node(const Node& n) {
    return std::visit(
        core::overloaded{
            [&](const Number& x) {
              Step s;
              s.kind = Kind::Number;
              s.a = x.value;
              return push(s);
            },
            [&](const Unary& x) {
              if (!node(*x.operand)) return false;
              Step s;
              s.kind = x.op == UnaryOp::Not ? Kind::Not : Kind::Neg;
              return push(s);
            },
            [&](const Binary& x) {
              if (!node(*x.left) || !node(*x.right)) return false;
              Step s;
              s.kind = is_crossing(x.op) ? Kind::Cross : Kind::Binary;
              s.op = x.op;
              // A crossing's slice follows its operands'.
              if (s.kind == Kind::Cross && !(expression && slice(s, 2, 2))) return false;
              return push(s);
            },
            [&](const auto&) {
              // A name the frame holds as a plain column is that column;
              // anything else is a command.
              if (const auto* name = std::get_if<Name>(&n)) {
                if (name->text.empty()) return false;
                if (frame.has_column(name->text) && !frame.is_computed(name->text)) {
                  Step s;
                  s.kind = Kind::Column;
                  const auto x = input(name->text);
                  if (!x) return false;
                  s.in[0] = *x;
                  return push(s);
                }
              }
              const auto v = as_command(n);
              return v && command(*v);
            },
        },
        static_cast<const Node::Base&>(n));
  }
};

namespace {

// The first largest (Largest) or smallest present value of a and b, a the
// earlier (NaN when neither is present): over a window in order, the
// extreme stoch_fastk_at takes.
template <bool Largest>
double first_extreme(double a, double b) {
  return (Largest ? b > a : b < a) || std::isnan(a) ? b : a;
}

// The largest and the smallest present value of a window of values `w`
// whose oldest sits at `at` (w[at ..], then w[.. at)), as present_max and
// present_min give them over the window in order: first in any order, in
// four lanes; values that compare equal are the same bits but for zeros of
// two signs, which the first of them decides, so a zero, or an extreme that
// only infinities or nothing present could give, is taken again in order.
std::pair<double, double> present_extremes(std::span<const double> w, std::size_t at) {
  namespace d = ind::detail;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Lane {
    double hi = -kInf, lo = kInf;
    void take(double v) {
      hi = v > hi ? v : hi;
      lo = v < lo ? v : lo;
    }
    void merge(const Lane& o) {
      hi = o.hi > hi ? o.hi : hi;
      lo = o.lo < lo ? o.lo : lo;
    }
  };
  Lane a, b, c, e;
  std::size_t i = 0;
  if (w.size() >= 8)
    for (; i + 4 <= w.size(); i += 4) {
      a.take(w[i]);
      b.take(w[i + 1]);
      c.take(w[i + 2]);
      e.take(w[i + 3]);
    }
  for (; i < w.size(); ++i) a.take(w[i]);
  a.merge(b);
  c.merge(e);
  a.merge(c);
  double most = a.hi, least = a.lo;
  const auto older = w.subspan(at), newer = w.first(at);
  if (most == 0.0 || most == -kInf) most = first_extreme<true>(d::present_max(older), d::present_max(newer));
  if (least == 0.0 || least == kInf) least = first_extreme<false>(d::present_min(older), d::present_min(newer));
  return {most, least};
}

// stochrsi's %K at row i from its state (stepped in place): the window's
// RSI values by position after [the RSI's state, its rows from its first
// value, the count kept, the next slot]; the row's takes the next slot
// while the window fills (in the room the state leaves), then, once the
// extremes are taken, the oldest's. None for a state it cannot read.
std::optional<double> stochrsi_k_step(Span x, std::size_t n, std::size_t kp, std::size_t i, std::span<double> own) {
  const std::size_t back = kp - 1;
  if (kp == 0 || own.size() < 6) return std::nullopt;
  std::uint64_t since = 0, count = 0, at = 0;
  if (!core::whole_u64(own[3], since) || since > kp || !core::whole_u64(own[4], count) || count > back ||
      !core::whole_u64(own[5], at))
    return std::nullopt;
  const std::span<double> slots = own.subspan(6);
  if (count < back ? at != count || exec_resume::window_room(count + 1, back) != slots.size()
                   : slots.size() != back || (back > 0 && at >= back))
    return std::nullopt;
  const auto r = ind::oscillators::rsi_step_full(x, n, i, own.first(3));
  if (!r) return std::nullopt;
  std::size_t rows = since;
  if (rows > 0 || !std::isnan(*r)) rows = std::min(kp, rows + 1);
  double v = kNaN;
  if (rows == kp) {
    // The extremes of the values present in the window before the row's
    // (kp values have been seen): slots[.. count), the oldest at `at` once
    // it has filled, else in order (at is the count).
    const auto [most, least] = present_extremes(slots.first(count), at);
    const double hh = first_extreme<true>(most, *r);
    const double ll = first_extreme<false>(least, *r);
    if (!std::isnan(hh)) v = ind::stochastic::rsi_fastk_value(hh, ll, *r);
  }
  own[3] = static_cast<double>(rows);
  if (back > 0) {
    slots[at] = *r;
    own[4] = static_cast<double>(std::min(count + 1, back));
    own[5] = static_cast<double>(at + 1 == back ? 0 : at + 1);
  }
  return v;
}

// Row i of an average of a type code over x from its state after row i - 1
// (the state left as after row i), by its one-row step; the simple and
// exponential ones are stepped natively and never come here.
std::optional<double> typed_step(Span x, std::uint64_t period, std::uint64_t code, std::size_t i,
                                 std::span<double> state) {
  namespace cc = ind::cascade;
  const auto p = static_cast<std::size_t>(period);
  switch (code) {
    case 2: return ind::ma::wma_step_in_place(x, p, i, state);
    case 3: return cc::dema_step_in_place(x, p, i, state);
    case 5: return cc::trima_step_in_place(x, p, i, state);
    case 4: return cc::tema_step_in_place(x, p, i, state);
    case 6: return ind::kama::kama_step_in_place(x, p, i, state);
    case 7: return exec::mesa_step_in_place(x, i, state);
    case 8: return cc::t3_step_in_place(x, p, 0.7, i, state);
    default: return std::nullopt;
  }
}

// Whether a count of rows seen, kept up to `most`, can stand before row i.
bool seen_fits(double seen, std::size_t most, std::size_t i) {
  return seen >= 0.0 && seen <= static_cast<double>(most) && seen == std::floor(seen) &&
         seen <= static_cast<double>(i);
}

// The deepest the value stack of the steps grows; the largest size for
// steps that do not leave exactly one value.
std::size_t stack_depth(std::span<const Plan::Step> steps) {
  constexpr std::size_t kBad = std::numeric_limits<std::size_t>::max();
  std::size_t sp = 0, deepest = 0;
  for (const Plan::Step& s : steps) {
    switch (s.kind) {
      case Plan::Kind::Neg:
      case Plan::Kind::Not:
      case Plan::Kind::EmaOf:
      case Plan::Kind::SmaOf:
      case Plan::Kind::TypedOf:
        if (sp < 1) return kBad;
        break;
      case Plan::Kind::Binary:
      case Plan::Kind::Cross:
      case Plan::Kind::Ratio:
        if (sp < 2) return kBad;
        --sp;
        break;
      case Plan::Kind::Dup:
        if (sp < 1) return kBad;
        ++sp;
        break;
      default: ++sp; break;
    }
    deepest = std::max(deepest, sp);
  }
  return sp == 1 ? deepest : kBad;
}

// Whether a step of this kind fails (or throws) only before it writes its
// state: each of these checks the state, and takes any buffer it needs,
// before its first write, and cannot fail after it.
bool leaves_state_when_failing(Plan::Kind k) noexcept {
  using K = Plan::Kind;
  switch (k) {
    case K::Ema:
    case K::Smma:
    case K::Ma:
    case K::Band:
    case K::Atr:
    case K::Natr:
    case K::Obv:
    case K::Rsi:
    case K::Macd:
    case K::MacdSignal:
    case K::Dir:
    case K::Tsi:
    case K::MassIndex:
    case K::Cycle:
    case K::Mesa:
    case K::Mavp: return true;
    default: return false;
  }
}

}  // namespace

std::shared_ptr<const Plan> Plan::compile(const core::DataFrame& frame, std::string_view name,
                                          const std::optional<core::RowVec<double>>& state) {
  auto plan = std::make_shared<Plan>();
  plan->names_ = frame.names_shared();
  plan->has_state_ = state.has_value();
  plan->state_size_ = state ? state->size() : 0;
  try {
    plan->tree_ = parser::parse(name);
    const auto pos = frame.position_of(name);
    if (!pos) return plan;
    plan->out_pos_ = *pos;
    const Node& tree = *plan->tree_;
    Compiler c{frame, *plan, state ? Span(*state) : Span()};
    const auto* binary = std::get_if<Binary>(&tree);
    const auto* unary = std::get_if<Unary>(&tree);
    // A command fed by a stateful input keeps an expression's state.
    c.expression = binary != nullptr || unary != nullptr || exec_resume::walks(frame, tree);
    if (!c.expression) {
      const auto v = as_command(tree);
      if (!v || !c.command(*v)) return plan;
    } else if (!c.node(tree) || c.at != c.state.size()) {
      return plan;
    }
    if (stack_depth(plan->steps_) > kMaxStack) return plan;
    // A tree that keeps state needs it saved; a row-wise one reads none.
    const bool stateful = std::any_of(plan->steps_.begin(), plan->steps_.end(), [](const Step& s) {
      switch (s.kind) {
        case Kind::Column:
        case Kind::Number:
        case Kind::Neg:
        case Kind::Not:
        case Kind::Binary:
        case Kind::Row:
        case Kind::Dup:
        case Kind::Ratio: return false;
        default: return true;
      }
    });
    if (stateful && !state) return plan;
    plan->out_bool_ = (binary && (is_comparison(binary->op) || is_crossing(binary->op) || is_logical(binary->op))) ||
                      (unary && unary->op == UnaryOp::Not);
    const core::DType d = frame.column_at(*pos).dtype();
    if (d != (plan->out_bool_ ? core::DType::Bool : core::DType::F64)) return plan;
    plan->usable_ = true;
    plan->one_whole_step_ = plan->steps_.size() == 1 && leaves_state_when_failing(plan->steps_[0].kind);
  } catch (const PelmoError&) {
    plan->usable_ = false;
  }
  return plan;
}

bool Plan::fits(const core::DataFrame& frame, const core::ComputedMeta& meta) const noexcept {
  if (names_.get() != &frame.names()) return false;
  if (meta.resume_state.has_value() != has_state_) return false;
  return !has_state_ || meta.resume_state->size() == state_size_;
}

bool Plan::inputs(const core::DataFrame& frame, const double** out) const {
  const std::size_t h = frame.height();
  for (std::size_t i = 0; i < inputs_.size(); ++i) {
    if (inputs_[i] >= frame.width()) return false;
    const auto* x = frame.column_at(inputs_[i]).get_if<core::F64Col>();
    if (x == nullptr || x->values.size() != h) return false;
    out[i] = x->values.view().data();
  }
  return true;
}

template <class X>
std::optional<double> Plan::flow_step(const Step& s, const X& x, std::size_t i, std::span<double> own) const {
  namespace ga = ind::group_a;
  namespace gb = ind::group_b;
  switch (s.kind) {
    case Kind::Stddev: return ind::statistic::stddev_step_in_place(x(0), s.n0, s.a, i, own);
    case Kind::Var: return ind::statistic::rolling_var_step_in_place(x(0), s.n0, i, own);
    case Kind::Kama: return ind::kama::kama_step_in_place(x(0), s.n0, i, own);
    case Kind::Supertrend: return gb::supertrend_step_full(x(0), x(1), x(2), s.a, s.n0, s.sub == 1, i, own);
    case Kind::Tsi: return ga::tsi_step_in_place(x(0), s.n0, s.n1, s.a, s.b, i, own);
    case Kind::Efi: return ga::efi_step_in_place(x(0), x(1), s.n0, i, own);
    case Kind::Pvt: return ga::pvt_step_in_place(x(0), x(1), i, own);
    case Kind::VolumeIndex: return ga::volume_index_step_in_place(x(0), x(1), s.sub == 1, i, own);
    case Kind::Ad: return ind::volume::ad_step_in_place(x(0), x(1), x(2), x(3), i, own);
    case Kind::Adosc: return ind::volume::adosc_step_in_place(x(0), x(1), x(2), x(3), s.n0, s.n1, i, own);
    case Kind::Asi: return gb::asi_step_in_place(x(0), x(1), x(2), x(3), s.a, i, own);
    case Kind::Wad: return gb::wad_step_in_place(x(0), x(1), x(2), i, own);
    case Kind::MassIndex: return ga::mass_index_step_in_place(x(0), x(1), s.n0, i, own);
    case Kind::Sarext: {
      const double* p = params_.data() + s.n0;
      const ind::sar::SarExtParams ext{p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]};
      return ind::sar::sarext_step_full(x(0), x(1), ext, i, own);
    }
    default: return std::nullopt;
  }
}

bool Plan::eval(const double* const* in, std::size_t len, std::size_t i, std::span<double> st,
                std::span<const std::span<const double>> generic_values, std::size_t first_row, std::size_t rows_cut,
                double& out) const {
  std::array<double, kMaxStack> stack;
  std::size_t sp = 0;
  for (const Step& s : steps_) {
    const auto x = [&](std::size_t k) { return Span(in[s.in[k]], len); };
    double v = 0.0;
    switch (s.kind) {
      case Kind::Column: v = x(0)[i]; break;
      case Kind::Number: v = s.a; break;
      case Kind::Neg: stack[sp - 1] = -stack[sp - 1]; continue;
      case Kind::Not: stack[sp - 1] = stack[sp - 1] == 0.0 ? 1.0 : 0.0; continue;
      case Kind::Binary: {
        const double r = stack[--sp];
        const double l = stack[sp - 1];
        double y = 0.0;
        switch (s.op) {
          case BinOp::Add: y = l + r; break;
          case BinOp::Sub: y = l - r; break;
          case BinOp::Mul: y = l * r; break;
          case BinOp::Div: y = l / r; break;
          case BinOp::Lt: y = l < r; break;
          case BinOp::Le: y = l <= r; break;
          case BinOp::Eq: y = l == r; break;
          case BinOp::Ne: y = l != r; break;
          case BinOp::Ge: y = l >= r; break;
          case BinOp::Gt: y = l > r; break;
          case BinOp::And: y = (l != 0.0) && (r != 0.0); break;
          case BinOp::Or: y = (l != 0.0) || (r != 0.0); break;
          case BinOp::Xor: y = (l != 0.0) != (r != 0.0); break;
          default: return false;
        }
        stack[sp - 1] = y;
        continue;
      }
      case Kind::Cross: {
        const double r = stack[--sp];
        const double l = stack[sp - 1];
        double& a0 = st[s.slot];
        double& b0 = st[s.slot + 1];
        stack[sp - 1] = exec::crosses_at(s.op, a0, b0, l, r) ? 1.0 : 0.0;
        a0 = l;
        b0 = r;
        continue;
      }
      case Kind::Ema:
      case Kind::Smma: {
        // The seeded recursion's step, as the kernel takes it.
        double& taken = st[s.slot];
        double& y = st[s.slot + 1];
        if (taken == s.a && s.n0 != 0) {
          // Seeded, a live bar's usual case: the plain step.
          const double xi = x(0)[i];
          v = y = s.kind == Kind::Ema ? kern::ema_step(y, xi, s.b) : kern::wilder_step(y, xi, {s.c, s.b});
          break;
        }
        const double pf = kern::period_f64(s.n0);
        if (s.n0 == 0 || !kern::seeded_state_ok(&taken, pf)) return false;
        v = s.kind == Kind::Ema ? kern::seeded_feed(taken, y, pf, x(0)[i], kern::EmaStep{kern::ema_alpha(s.n0)})
                                : kern::seeded_feed(taken, y, pf, x(0)[i], kern::WilderStep{kern::wilder_coef(s.n0)});
        break;
      }
      case Kind::Ma: {
        // The window's sums formed as the batch forms them, from its rows
        // and where the state says its blocks stand.
        const std::size_t p = s.n0;
        const auto at = blk::Stand::read(st[s.slot], p);
        if (!at || at->back(p) > i) return false;
        st[s.slot] = at->next(p).saved(p);
        const Span c = x(0);
        const auto row = [c](std::size_t r) { return c[r]; };
        v = at->lead(p) > 0 ? kNaN : blk::window_sum(row, p, i, at->phase) / kern::period_f64(p);
        break;
      }
      case Kind::Band: {
        // Likewise, the blocks' phase counted in their cycle.
        const std::size_t p = s.n0;
        const auto at = blk::SpreadStand::read(st[s.slot], p);
        if (!at || at->back(p) > i) return false;
        blk::SpreadStand next = at->next(p);
        st[s.slot] = next.saved(p);
        if (at->lead(p) > 0) {
          v = kNaN;  // the first window has not filled
          break;
        }
        const Span c = x(0);
        using Line = blk::Band::Line;
        const blk::Band band{s.sub == 0 ? Line::Width : s.sub == 1 ? Line::Upper : Line::Lower, s.a};
        const auto sp = blk::spread_at_rows(c.data(), p, i, at->phase, next.hint);
        st[s.slot] = next.saved(p);
        v = blk::band_of(band, sp.mean, blk::deviation_in_unit(sp, 1.0));
        break;
      }
      case Kind::Kdj: {
        // The RSV of the row and the recursions from the state, after the
        // rows seen (capped at the window's).
        const std::size_t reach = s.n0 - 1;
        const double seen = st[s.slot];
        if (!(seen >= 0.0) || seen > static_cast<double>(reach) || seen != std::floor(seen) ||
            seen > static_cast<double>(i))
          return false;
        const auto y = ind::kdj::kdj_step_in_place(x(0), x(1), x(2), s.n0, s.n1, s.n2,
                                                   static_cast<ind::kdj::KdjLine>(s.sub), i,
                                                   st.subspan(s.slot + 1, s.len - 1));
        if (!y) return false;
        st[s.slot] = std::min(seen + 1.0, static_cast<double>(reach));
        v = *y;
        break;
      }
      case Kind::Atr:
      case Kind::Natr: {
        const auto y =
            ind::volatility::atr_step_full(x(0), x(1), x(2), s.n0, s.kind == Kind::Natr, i, st.subspan(s.slot, 2));
        if (!y) return false;
        v = *y;
        break;
      }
      case Kind::Obv: {
        const auto y = ind::volume::obv_step_in_place(x(0), x(1), i, st.subspan(s.slot, s.len));
        if (!y) return false;
        v = *y;
        break;
      }
      case Kind::Rsi: {
        const auto y = ind::oscillators::rsi_step_full(x(0), s.n0, i, st.subspan(s.slot, 3));
        if (!y) return false;
        v = *y;
        break;
      }
      case Kind::Macd: {
        const auto y = ind::macd::macd_step_in_place(x(0), s.n0, s.n1, i, st.subspan(s.slot, s.len));
        if (!y) return false;
        v = *y;
        break;
      }
      case Kind::MacdSignal: {
        const auto y =
            ind::macd::macd_signal_step_in_place(x(0), s.n0, s.n1, s.n2, s.sub == 1, i, st.subspan(s.slot, s.len));
        if (!y) return false;
        v = *y;
        break;
      }
      case Kind::Sar: {
        const auto y = ind::sar::sar_step_full(x(0), x(1), s.a, s.b, i, st.subspan(s.slot, 7));
        if (!y) return false;
        v = *y;
        break;
      }
      case Kind::Row: {
        namespace tf = ind::transform;
        switch (static_cast<RowWise>(s.sub)) {
          case RowWise::Tr: v = i == 0 ? kNaN : ind::volatility::true_range_at(x(0)[i], x(1)[i], x(2)[i - 1]); break;
          case RowWise::Bop: v = ind::momentum::bop_at(x(0)[i], x(1)[i], x(2)[i], x(3)[i]); break;
          case RowWise::Avgprice: v = tf::avgprice_at(x(0)[i], x(1)[i], x(2)[i], x(3)[i]); break;
          case RowWise::Medprice: v = tf::medprice_at(x(0)[i], x(1)[i]); break;
          case RowWise::Typprice: v = tf::typprice_at(x(0)[i], x(1)[i], x(2)[i]); break;
          case RowWise::Wclprice: v = tf::wclprice_at(x(0)[i], x(1)[i], x(2)[i]); break;
          default:
            v = i < s.n0 ? kNaN : exec_resume::momentum_at(static_cast<RowWise>(s.sub), x(0)[i], x(0)[i - s.n0]);
            break;
        }
        break;
      }
      case Kind::Dup: v = stack[sp - 1]; break;
      case Kind::EmaOf: {
        double& taken = st[s.slot];
        double& y = st[s.slot + 1];
        if (taken == s.a && s.n0 != 0) {
          stack[sp - 1] = y = kern::ema_step(y, stack[sp - 1], s.b);
          continue;
        }
        const double pf = kern::period_f64(s.n0);
        if (s.n0 == 0 || !kern::seeded_state_ok(&taken, pf)) return false;
        stack[sp - 1] = kern::seeded_feed(taken, y, pf, stack[sp - 1], kern::EmaStep{kern::ema_alpha(s.n0)});
        continue;
      }
      case Kind::SmaOf: {
        // Its window carried by block position after [its stand, the count
        // kept]: the value on top takes the next slot while the window fills
        // (in the room the state leaves), then the slot of the one that
        // leaves; the window's sums are formed where its blocks stand.
        const std::size_t p = s.n0;
        const std::span<double> own = st.subspan(s.slot, s.len);
        if (p == 0 || own.size() < 2) return false;
        const auto at = blk::Stand::read(own[0], p);
        const double kept = own[1];
        const std::span<double> slots = own.subspan(2);
        if (!at || kept != static_cast<double>(at->seen)) return false;
        if (at->seen < p && exec_resume::window_room(at->seen + 1, p) != slots.size()) return false;
        if (at->seen == p && slots.size() != p) return false;
        slots[at->phase] = stack[sp - 1];
        own[0] = at->after(1, p).saved(p);
        own[1] = static_cast<double>(std::min(at->seen + 1, p));
        double out = kNaN;
        if (at->lead(p) == 0) {
          const auto load = [&](std::size_t r) { return r < p ? slots[r] : slots[r - p]; };
          out = blk::window_sum(load, p, p + at->phase, at->phase) / kern::period_f64(p);
        }
        stack[sp - 1] = out;
        continue;
      }
      case Kind::Ratio: {
        const double r = stack[--sp];
        const double l = stack[sp - 1];
        stack[sp - 1] = (l - r) / r * 100.0;
        continue;
      }
      case Kind::Dir: {
        const auto line = static_cast<Directional>(s.sub);
        const Span close = line <= Directional::MinusDm ? Span() : x(2);
        const auto y = ind::directional::step_full(line, x(0), x(1), close, s.n0, {s.a, s.b, s.c}, i,
                                                   st.subspan(s.slot, s.len));
        if (!y) return false;
        v = *y;
        break;
      }
      case Kind::FastK: {
        const double seen = st[s.slot];
        if (!seen_fits(seen, s.n1, i) || i < s.n1) return false;
        st[s.slot] = std::min(seen + 1.0, static_cast<double>(s.n1));
        v = ind::stochastic::stoch_fastk_at(x(0), x(1), x(2), s.n0, i);
        break;
      }
      case Kind::StochRsiK: {
        const auto y = stochrsi_k_step(x(0), s.n0, s.n1, i, st.subspan(s.slot, s.len));
        if (!y) return false;
        v = *y;
        break;
      }
      case Kind::Kcw: {
        const auto y = ind::group_b::kcw_step_in_place(x(2), x(0), x(1), s.a, s.n0, s.n1, i, st.subspan(s.slot, s.len));
        if (!y) return false;
        v = *y;
        break;
      }
      case Kind::KeltnerBand: {
        const auto y = ind::group_b::keltner_band_step_in_place(x(2), x(0), x(1), s.a, s.n0, s.n1, s.sub == 1, i,
                                                                st.subspan(s.slot, s.len));
        if (!y) return false;
        v = *y;
        break;
      }
      case Kind::Cascade: {
        namespace cc = ind::cascade;
        const std::span<double> own = st.subspan(s.slot, s.len);
        const auto y = s.sub == 2   ? cc::dema_step_in_place(x(0), s.n0, i, own)
                       : s.sub == 3 ? cc::tema_step_in_place(x(0), s.n0, i, own)
                                    : cc::t3_step_in_place(x(0), s.n0, s.a, i, own);
        if (!y) return false;
        v = *y;
        break;
      }
      case Kind::Trix:
      case Kind::Cmo: {
        const std::span<double> own = st.subspan(s.slot, s.len);
        const auto y = s.kind == Kind::Trix ? ind::momentum::trix_step_in_place(x(0), s.n0, i, own)
                                            : ind::oscillators::cmo_step_full(x(0), s.n0, i, own);
        if (!y) return false;
        v = *y;
        break;
      }
      case Kind::Stddev:
      case Kind::Var:
      case Kind::Kama:
      case Kind::Supertrend:
      case Kind::Tsi:
      case Kind::Efi:
      case Kind::Pvt:
      case Kind::VolumeIndex:
      case Kind::Ad:
      case Kind::Adosc:
      case Kind::Asi:
      case Kind::Wad:
      case Kind::MassIndex:
      case Kind::Sarext: {
        const auto y = flow_step(s, x, i, st.subspan(s.slot, s.len));
        if (!y) return false;
        v = *y;
        break;
      }
      case Kind::ExtremeIndex: {
        const std::span<double> own = st.subspan(s.slot, s.len);
        const auto y = s.sub == 1 ? ind::math_ops::maxindex_step_in_place(x(0), s.n0, i, rows_cut, own)
                                  : ind::math_ops::minindex_step_in_place(x(0), s.n0, i, rows_cut, own);
        if (!y) return false;
        v = *y;
        break;
      }
      case Kind::Cycle: {
        const auto y = ind::hilbert::cycle_step_in_place(x(0), static_cast<ind::hilbert::CycleLine>(s.sub), i,
                                                         st.subspan(s.slot, s.len), s.a, s.b);
        if (!y) return false;
        v = *y;
        break;
      }
      case Kind::Mesa: {
        const auto y = exec::mesa_step_in_place(x(0), i, st.subspan(s.slot, s.len));
        if (!y) return false;
        v = *y;
        break;
      }
      case Kind::TypedCol: {
        // Over the closes it reads back, as its state form continues it.
        const auto y = typed_step(x(0), s.n0, s.sub, i, st.subspan(s.slot, s.len));
        if (!y) return false;
        v = *y;
        break;
      }
      case Kind::TypedOf: {
        // Over the inputs it carries, oldest first after [its state, the
        // count kept], and the value on top: added in the room the state
        // leaves while it fills, then the oldest dropped.
        const std::size_t own = exec::ma_typed_layout(s.n0, s.sub);
        const std::size_t keep = exec_resume::carried_keep(s.n0, s.sub);
        if (keep == 0) {
          // A recursion reads the row alone.
          const double x0 = stack[sp - 1];
          const auto y = s.len == own ? typed_step(Span(&x0, 1), s.n0, s.sub, 0, st.subspan(s.slot, own)) : std::nullopt;
          if (!y) return false;
          stack[sp - 1] = *y;
          continue;
        }
        if (s.len < own + 1) return false;
        const std::span<double> part = st.subspan(s.slot, s.len);
        const double kept = part[own];
        const std::span<double> carried = part.subspan(own + 1);
        if (!(kept >= 0.0) || kept > static_cast<double>(keep) || kept != std::floor(kept)) return false;
        const auto count = static_cast<std::size_t>(kept);
        if (count < keep) {
          if (exec_resume::window_room(count + 1, keep) != carried.size()) return false;
          carried[count] = stack[sp - 1];
          const auto y = typed_step(carried.first(count + 1), s.n0, s.sub, count, part.first(own));
          if (!y) return false;
          part[own] = static_cast<double>(count + 1);
          stack[sp - 1] = *y;
          continue;
        }
        if (carried.size() != keep) return false;
        thread_local core::RowVec<double> buf;
        buf.resize(keep + 1);
        std::copy(carried.begin(), carried.end(), buf.begin());
        buf[keep] = stack[sp - 1];
        const auto y = typed_step(buf, s.n0, s.sub, keep, part.first(own));
        if (!y) return false;
        std::copy(buf.begin() + 1, buf.end(), carried.begin());
        stack[sp - 1] = *y;
        continue;
      }
      case Kind::Crsi: {
        const auto y = ind::group_a::crsi_step_in_place(x(0), s.n0, s.n1, s.n2, i, st.subspan(s.slot, s.len));
        if (!y) return false;
        v = *y;
        break;
      }
      case Kind::StochMomentum: {
        const double seen = st[s.slot];
        if (!seen_fits(seen, s.n1, i)) return false;
        const auto y = ind::group_b::stoch_momentum_step_in_place(x(0), x(1), x(2), s.n0, s.n2, i,
                                                                  st.subspan(s.slot + 1, s.len - 1));
        if (!y) return false;
        st[s.slot] = std::min(seen + 1.0, static_cast<double>(s.n1));
        v = *y;
        break;
      }
      case Kind::Mavp: {
        const auto y = exec_resume::mavp_step_in_place(x(0), x(1), s.n0, s.n1, s.sub, i, st.subspan(s.slot, s.len));
        if (!y) return false;
        v = *y;
        break;
      }
      case Kind::Generic: v = generic_values[s.n0][i - first_row]; break;
    }
    stack[sp++] = v;
  }
  out = stack[0];
  return sp == 1;
}

namespace {

// A state copy of n floats: on the stack when it is small, else in a
// per-thread buffer, so that a steady live loop allocates nothing.
constexpr std::size_t kSmallState = 64;

// The per-thread buffer of a large state copy.
core::RowVec<double>& spare_state() {
  thread_local core::RowVec<double> spare;
  return spare;
}

std::span<double> state_buffer(std::array<double, kSmallState>& small, std::size_t n) {
  if (n <= kSmallState) return std::span<double>(small.data(), n);
  core::RowVec<double>& big = spare_state();
  big.resize(n);
  return big;
}

// A large state stepped in the per-thread buffer takes the record's place;
// the old state is the next copy's buffer.
void swap_large(core::RowVec<double>& state) { std::swap(state, spare_state()); }

// What the steps of one row may change of a large state, saved before they
// run so that a step that fails leaves the state as it was: each step's
// slice but for a carried window's, where only its head and the one slot
// the step writes. Appends (index, value) pairs to `log`; false where the
// saved floats would be many (the state is then stepped over a copy).
bool undo_log(std::span<const Plan::Step> steps, std::span<const double> st,
              std::vector<std::pair<std::size_t, double>>& log) {
  constexpr std::size_t kMost = 4096;
  log.clear();
  const auto save = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < std::min(to, st.size()); ++k) log.emplace_back(k, st[k]);
    return log.size() <= kMost;
  };
  const auto slot_at = [&](double at) {
    return at >= 0.0 && at == std::floor(at) && at < static_cast<double>(st.size()) ? static_cast<std::size_t>(at)
                                                                                      : st.size();
  };
  for (const Plan::Step& s : steps) {
    const std::size_t from = s.slot, to = s.slot + s.len;
    if (s.len == 0) continue;
    switch (s.kind) {
      case Plan::Kind::SmaOf: {
        if (!save(from, from + 2)) return false;
        const auto at = s.n0 == 0 ? std::nullopt : blk::Stand::read(st[from], s.n0);
        if (at && from + 2 + at->phase < to && !save(from + 2 + at->phase, from + 3 + at->phase)) return false;
        break;
      }
      case Plan::Kind::StochRsiK: {
        if (!save(from, from + 6)) return false;
        if (s.len > 6) {
          const std::size_t k = from + 6 + std::min(slot_at(st[from + 5]), s.len);
          if (k < to && !save(k, k + 1)) return false;
        }
        break;
      }
      case Plan::Kind::MassIndex: {
        // The averages, the stand and the count, and the one slot of the
        // carried ratios the bar takes (see mass_index_state_len).
        constexpr std::size_t head = ind::group_a::kMassIndexStateLen;
        if (!save(from, from + head)) return false;
        std::size_t phase = 0;
        if (s.len > head && blk::read_phase(st[from + 4], s.len - head, phase) &&
            !save(from + head + phase, from + head + phase + 1))
          return false;
        break;
      }
      case Plan::Kind::TypedOf: {
        const std::size_t own = exec::ma_typed_layout(s.n0, s.sub);
        if (own < s.len && slot_at(st[from + own]) < exec_resume::carried_keep(s.n0, s.sub)) {
          if (!save(from, from + own + 1)) return false;
          const std::size_t k = from + own + 1 + slot_at(st[from + own]);
          if (k < to && !save(k, k + 1)) return false;
          break;
        }
        if (!save(from, to)) return false;
        break;
      }
      default:
        if (!save(from, to)) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<bool> Plan::run_in_place(const double* const* in, std::size_t h, std::size_t c,
                                       core::ComputedMeta& meta, double& value) const {
  // One step that leaves its state whole when it fails or throws: nothing
  // to put back.
  if (one_whole_step_) return eval(in, h, c, *meta.resume_state, {}, c, meta.rows_cut, value);
  thread_local std::vector<std::pair<std::size_t, double>> log;
  if (!undo_log(steps_, *meta.resume_state, log)) return std::nullopt;
  const std::span<double> st(*meta.resume_state);
  const auto undo = [&] {
    for (auto it = log.rbegin(); it != log.rend(); ++it) st[it->first] = it->second;
  };
  try {
    if (!eval(in, h, c, st, {}, c, meta.rows_cut, value)) {
      undo();
      return false;
    }
  } catch (...) {
    // A step that ran out of memory part way.
    undo();
    throw;
  }
  return true;
}

bool Plan::continue_generic(const core::DataFrame& frame, std::span<const double> state, std::span<double> st,
                            std::size_t start, std::size_t rows_cut, GenericRun& out) const {
  const std::size_t rows = frame.height() - start;
  out.runs.reserve(generic_.size());
  for (std::size_t g = 0; g < generic_.size(); ++g) {
    const Step& s = steps_[generic_steps_[g]];
    auto r = exec_resume::none_on_error([&] {
      return exec_resume::continue_command(frame, generic_[g], state.subspan(s.slot, s.len), start, rows_cut);
    });
    if (!r || r->state.size() != s.len) return false;
    const auto* values = r->values.get_if<core::F64Col>();
    if (values == nullptr || values->values.size() != rows) return false;
    std::copy(r->state.begin(), r->state.end(), st.begin() + static_cast<std::ptrdiff_t>(s.slot));
    out.runs.push_back(std::move(*r));
    out.values.push_back(out.runs.back().values.get_if<core::F64Col>()->values.view());
  }
  return true;
}

bool Plan::run(core::DataFrame& frame, core::ComputedMeta& meta) const {
  if (!usable_) return false;
  const std::size_t h = frame.height(), c = meta.goes_on_from();
  if (c == 0 || c >= h || out_pos_ >= frame.width()) return false;
  const double* in[kMaxInputs];
  if (!inputs(frame, in)) return false;
  if (has_state_ && (!meta.resume_state || meta.resume_state->size() != state_size_)) return false;
  // mavp over more than a few rows: its continuation moves the periods no
  // row picks by the count of rows once, where steps would move each at
  // every row.
  if (h - c > 4 && steps_.size() == 1 && steps_[0].kind == Kind::Mavp) return false;
  exec::count_rows(h - c);
  core::Column& out = frame.column_at_mut(out_pos_);
  if (out.len() != h || out.dtype() != (out_bool_ ? core::DType::Bool : core::DType::F64)) return false;
  const std::span<const double> saved = has_state_ ? std::span<const double>(*meta.resume_state) : std::span<const double>();
  const bool large = saved.size() > kSmallState;
  // The column's rows from c, the record's own before any state moves (a
  // column shared with a Series is copied here, which may throw): once the
  // rows are stepped, nothing is left that can fail.
  std::uint8_t* marks = nullptr;
  double* dst = nullptr;
  if (out_bool_)
    marks = std::get<core::BoolCol>(out.data_mut()).values.make_tail_mut(c).data();
  else
    dst = std::get<core::F64Col>(out.data_mut()).values.make_tail_mut(c).data();
  const auto write = [&](std::size_t i, double v) {
    if (marks != nullptr) marks[i] = v != 0.0 ? 1 : 0;
    else dst[i] = v;
  };
  // One row over a large state (a carried window): stepped in place, the
  // floats its steps may change saved first and put back if one fails, so
  // the bar costs what the steps read, not the state's length.
  if (large && h - c == 1 && generic_.empty()) {
    double v = 0.0;
    if (const auto r = run_in_place(in, h, c, meta, v)) {
      if (!*r) return false;
      write(c, v);
      meta.stepped_to(h);
      return true;
    }
  }
  // Otherwise a small state with no command continued as a whole is
  // stepped in place, a copy kept to put back if a row fails: its steps
  // write single floats, which a copy back into the record would read again
  // through wider loads that wait for them (several ns a column). One row
  // of a single step that leaves its state whole when it fails needs no
  // copy. The other states are stepped over a copy: the record keeps its
  // own until every row has been stepped; a large copy then takes the
  // record's place, and the old state is the next run's buffer.
  std::array<double, kSmallState> small;
  const bool in_place = !large && generic_.empty();
  const bool kept = in_place && !(one_whole_step_ && h - c == 1);
  const std::span<double> st =
      in_place ? (has_state_ ? std::span<double>(*meta.resume_state) : std::span<double>())
               : state_buffer(small, saved.size());
  if (!in_place)
    std::copy(saved.begin(), saved.end(), st.data());
  else if (kept)
    std::copy(saved.begin(), saved.end(), small.data());
  const auto fail = [&] {
    if (kept) std::copy(small.begin(), small.begin() + static_cast<std::ptrdiff_t>(st.size()), st.begin());
    return false;
  };
  // Commands continued as a whole: each once, over every new row.
  std::optional<GenericRun> generic;
  if (!generic_.empty() && !continue_generic(frame, saved, st, c, meta.rows_cut, generic.emplace())) return false;
  const std::span<const std::span<const double>> generic_values =
      generic ? std::span<const std::span<const double>>(generic->values) : std::span<const std::span<const double>>();
  double one = 0.0;
  core::RowVec<double> many;
  if (h - c > 1) many.resize(h - c);
  try {
    for (std::size_t i = c; i < h; ++i) {
      double v = 0.0;
      if (!eval(in, h, i, st, generic_values, c, meta.rows_cut, v)) return fail();
      (h - c > 1 ? many[i - c] : one) = v;
    }
  } catch (...) {
    // A step that ran out of memory part way.
    fail();
    throw;
  }
  // Every row stepped: the values go into the column, the state into the record.
  for (std::size_t i = c; i < h; ++i) write(i, h - c > 1 ? many[i - c] : one);
  if (has_state_ && large) swap_large(*meta.resume_state);
  else if (has_state_ && !in_place) std::copy(st.begin(), st.end(), meta.resume_state->begin());
  meta.stepped_to(h);
  return true;
}

bool Plan::step_last(const core::DataFrame& frame, std::span<const double> state, std::size_t row,
                     std::size_t rows_cut, std::span<double> st, double& value) const {
  if (!usable_ || row == 0 || row + 1 != frame.height() || st.size() != state.size()) return false;
  if (has_state_ ? state.size() != state_size_ : !state.empty()) return false;
  const double* in[kMaxInputs];
  if (!inputs(frame, in)) return false;
  exec::count_rows(1);
  std::copy(state.begin(), state.end(), st.begin());
  std::optional<GenericRun> generic;
  if (!generic_.empty() && !continue_generic(frame, state, st, row, rows_cut, generic.emplace())) return false;
  const std::span<const std::span<const double>> generic_values =
      generic ? std::span<const std::span<const double>>(generic->values) : std::span<const std::span<const double>>();
  return eval(in, frame.height(), row, st, generic_values, row, rows_cut, value);
}

std::optional<Plan::Advanced> Plan::advance(const core::DataFrame& frame, std::span<const double> state,
                                            std::size_t row, std::size_t rows_cut) const {
  Advanced r{0.0, core::RowVec<double>(state.size())};
  if (!step_last(frame, state, row, rows_cut, r.state, r.value)) return std::nullopt;
  return r;
}

std::optional<double> Plan::peek(const core::DataFrame& frame, const core::ComputedMeta& meta,
                                 std::size_t row) const {
  if (has_state_ && !meta.resume_state) return std::nullopt;
  const std::span<const double> state = has_state_ ? std::span<const double>(*meta.resume_state) : std::span<const double>();
  std::array<double, kSmallState> small;
  double v = 0.0;
  if (!step_last(frame, state, row, meta.rows_cut, state_buffer(small, state.size()), v)) return std::nullopt;
  return v;
}

bool Plan::form(core::DataFrame& frame, core::ComputedMeta& meta) const {
  const std::size_t h = frame.height(), c = meta.goes_on_from();
  if (c + 1 != h || out_pos_ >= frame.width()) return false;
  core::Column& out = frame.column_at_mut(out_pos_);
  if (out.len() != h || out.dtype() != (out_bool_ ? core::DType::Bool : core::DType::F64)) return false;
  const auto v = peek(frame, meta, c);
  if (!v) return false;
  if (out_bool_)
    std::get<core::BoolCol>(out.data_mut()).values.make_tail_mut(c)[c] = *v != 0.0 ? 1 : 0;
  else
    std::get<core::F64Col>(out.data_mut()).values.make_tail_mut(c)[c] = *v;
  meta.formed_to(h);
  return true;
}

}  // namespace pelmo::directive::live
