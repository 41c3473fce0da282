/*
 * Computes the value of a single row from the state after the row before it, and returns no new
 * state. execute_resume_value turns away what is not a plain command, then value picks the case by
 * command index, reads the input columns and calls the one-row updater. Most cases go through
 * guarded, which checks the row and the state length and hands over a copy. The few that step an
 * EMA inline make the same checks themselves. The caller's state is only read, so the same row can
 * be asked for again as its inputs change.
 */
#include "directive/exec_resume/scalar.h"

#include "compute/indicators/directional.h"
#include "compute/indicators/group_a.h"
#include "compute/indicators/group_b.h"
#include "compute/indicators/momentum.h"
#include "compute/indicators/trend.h"
#include "compute/indicators/volume.h"
#include "compute/kernels.h"
#include "directive/exec_resume/common.h"

namespace pelmo::directive::exec_resume {

namespace {

namespace ind = compute::indicators;
namespace kern = compute::kernels;
using Span = std::span<const double>;

// The guard in front of every updater: a row past the end and a state shorter
// than the layout give none. `call(state)` runs the updater.
template <class F>
std::optional<double> guarded(std::size_t len, std::size_t row, Span state, std::size_t need, F&& call) {
  // need is a minimum: a longer state passes and is copied whole, so the positions the updater
  // reads do not shift. Both tests run before the copy is made.
  if (row >= len || state.size() < need) return std::nullopt;
  return call(Vec(state.begin(), state.end()));
}

// The need given in each case has to agree with the number of state values its updater reads. The
// compiler cannot check this, so a change to a state layout must be carried over here by hand.
std::optional<double> value(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t row) {
  const auto id = spec::command_index(v.name);
  if (!id) return std::nullopt;
  const auto& sub = v.sub;
  switch (*id) {
    case command_id("ad"): {
      auto [h, l, c, vol] = read(frame, v, HLCV);
      return guarded(c.size(), row, state, 1,
                     [&](const Vec& s) { return ind::volume::ad_resume_one(h, l, c, vol, row, s); });
    }
    case command_id("obv"): {
      auto [c, vol] = read(frame, v, CV);
      return guarded(c.size(), row, state, 2,
                     [&](const Vec& s) { return ind::volume::obv_resume_one(c, vol, row, s); });
    }
    case command_id("t3"): {
      auto [x] = read(frame, v, C);
      return guarded(x.size(), row, state, 6,
                     [&](const Vec& s) { return ind::cascade::t3_resume_one(x, u(v, 0), f(v, 1), row, s); });
    }
    case command_id("tema"): {
      auto [x] = read(frame, v, C);
      return guarded(x.size(), row, state, 3,
                     [&](const Vec& s) { return ind::cascade::tema_resume_one(x, u(v, 0), row, s); });
    }
    case command_id("kama"): {
      auto [x] = read(frame, v, C);
      return guarded(x.size(), row, state, 2,
                     [&](const Vec& s) { return ind::kama::kama_resume_one(x, u(v, 0), row, s); });
    }
    case command_id("trix"): {
      auto [x] = read(frame, v, C);
      return guarded(x.size(), row, state, 3,
                     [&](const Vec& s) { return ind::momentum::trix_resume_one(x, u(v, 0), row, s); });
    }
    case command_id("macd"):
    case command_id("macdfix"): {
      const bool fix = *id == command_id("macdfix");
      // Past this line a present sub is either signal or histogram, so the single flag hist is
      // enough to tell them apart below.
      if (sub && *sub != "signal" && *sub != "histogram") return std::nullopt;
      auto [x] = read(frame, v, C);
      if (!sub && fix) {
        // Both EMA steps of the line inline.
        if (state.size() < 2 || row == 0 || row >= x.size()) return std::nullopt;
        // state[0] holds the fast average and state[1] the slow one; exchanging them would flip
        // the sign of the line. Row 0 is refused above because no earlier row exists to have left
        // a state.
        const double fast = kern::ema_step(state[0], x[row], kern::ema_alpha(12));
        const double slow = kern::ema_step(state[1], x[row], kern::ema_alpha(26));
        return fast - slow;
      }
      // The plain line needs just the two averages. The signal and histogram below need a third
      // state value.
      if (!sub)
        return guarded(x.size(), row, state, 2,
                       [&](const Vec& s) { return ind::macd::macd_resume_one(x, u(v, 0), u(v, 1), row, s); });
      const std::size_t fast = fix ? 12 : u(v, 0), slow = fix ? 26 : u(v, 1);
      // macdfix has its fast and slow periods fixed, so its first parameter is the signal period:
      // macdfix with 9 runs as 12, 26, 9. For macd the three periods are parameters 0, 1 and 2.
      const std::size_t signal = fix ? u(v, 0) : u(v, 2);
      const bool hist = *sub == "histogram";
      return guarded(x.size(), row, state, 3, [&](const Vec& s) {
        return ind::macd::macd_signal_resume_one(x, fast, slow, signal, hist, row, s);
      });
    }
    case command_id("sar"): {
      auto [h, l] = read(frame, v, HL);
      return guarded(h.size(), row, state, 6, [&](const Vec& s) { return ind::sar::sar_resume_one(h, l, row, s); });
    }
    case command_id("sarext"): {
      auto [h, l] = read(frame, v, HL);
      return guarded(h.size(), row, state, 7,
                     [&](const Vec& s) { return ind::sar::sarext_resume_one(h, l, row, s, f(v, 1)); });
    }
// cmd serves both as the command's text and as the prefix of its updater, so the two names must
// match. need is pasted in as an expression and may use v: adxr with period 14 asks for 3 + 14 =
// 17 values. It is added with sat_add because a sum that wrapped round would let a state that is
// too short through.
#define PELMO_DIRECTIONAL(cmd, need)                                                                    \
  case command_id(#cmd): {                                                                              \
    auto [h, l, c] = read(frame, v, HLC);                                                               \
    return guarded(c.size(), row, state, need,                                                          \
                   [&](const Vec& s) { return ind::directional::cmd##_resume_one(h, l, c, u(v, 0), row, s); }); \
  }
      PELMO_DIRECTIONAL(dx, 3)
      PELMO_DIRECTIONAL(adx, 4)
      PELMO_DIRECTIONAL(adxr, sat_add(3, u(v, 0)))
      PELMO_DIRECTIONAL(plus_di, 2)
      PELMO_DIRECTIONAL(minus_di, 2)
#undef PELMO_DIRECTIONAL
    case command_id("plus_dm"):
    // Both lines read high and low without the close and keep one state value, so they share a
    // case and differ in the updater called.
    case command_id("minus_dm"): {
      auto [h, l] = read(frame, v, HL);
      const bool plus = *id == command_id("plus_dm");
      return guarded(h.size(), row, state, 1, [&](const Vec& s) {
        return plus ? ind::directional::plus_dm_resume_one(h, l, u(v, 0), row, s)
                    : ind::directional::minus_dm_resume_one(h, l, u(v, 0), row, s);
      });
    }
    case command_id("pvt"): {
      auto [c, vol] = read(frame, v, CV);
      return guarded(c.size(), row, state, 2,
                     [&](const Vec& s) { return ind::group_a::pvt_resume_one(c, vol, row, s); });
    }
    case command_id("nvi"):
    case command_id("pvi"): {
      auto [c, vol] = read(frame, v, CV);
      const bool negative = *id == command_id("nvi");
      return guarded(c.size(), row, state, 3, [&](const Vec& s) {
        return negative ? ind::group_a::nvi_resume_one(c, vol, row, s) : ind::group_a::pvi_resume_one(c, vol, row, s);
      });
    }
    case command_id("efi"): {
      auto [c, vol] = read(frame, v, CV);
      return guarded(c.size(), row, state, 2,
                     [&](const Vec& s) { return ind::group_a::efi_resume_one(c, vol, u(v, 0), row, s); });
    }
    case command_id("tsi"): {
      auto [x] = read(frame, v, C);
      return guarded(x.size(), row, state, 5,
                     [&](const Vec& s) { return ind::group_a::tsi_resume_one(x, u(v, 0), u(v, 1), row, s); });
    }
    case command_id("mass_index"): {
      auto [h, l] = read(frame, v, HL);
      // The state grows with the period: a period of 25 needs 3 + 25 = 28 values. A state saved
      // under a shorter period is therefore refused here.
      return guarded(h.size(), row, state, sat_add(3, u(v, 0)),
                     [&](const Vec& s) { return ind::group_a::mass_index_resume_one(h, l, u(v, 0), row, s); });
    }
    case command_id("wad"): {
      auto [h, l, c] = read(frame, v, HLC);
      return guarded(c.size(), row, state, 2,
                     [&](const Vec& s) { return ind::group_b::wad_resume_one(h, l, c, row, s); });
    }
    case command_id("supertrend"): {
      auto [h, l, c] = read(frame, v, HLC);
      return guarded(c.size(), row, state, 5, [&](const Vec& s) {
        // Parameter 1 is passed ahead of parameter 0, the reverse of their order in the command.
        // Both are numbers, so exchanging them would still compile. A sub other than direction, or
        // none, passes false.
        return ind::group_b::supertrend_resume_one(h, l, c, f(v, 1), u(v, 0), is(sub, "direction"), row, s);
      });
    }
    case command_id("keltner"): {
      if (sub) {
        auto [h, l, c] = read(frame, v, HLC);
        return guarded(c.size(), row, state, 2, [&](const Vec& s) {
          // The updater takes the close first, then high and low, unlike the order in which they
          // were read. The columns are alike in type, so a mix-up would go unnoticed by the
          // compiler. Any sub other than upper passes false.
          return ind::group_b::keltner_band_resume_one(c, h, l, f(v, 2), u(v, 0), u(v, 1), *sub == "upper", row, s);
        });
      }
      // The middle line is the EMA of the close: the batch's fused step.
      auto [x] = read(frame, v, C);
      if (state.empty() || row >= x.size()) return std::nullopt;
      return kern::ema_step(state[0], x[row], kern::ema_alpha(u(v, 0)));
    }
    case command_id("dema"): {
      auto [x] = read(frame, v, C);
      if (state.size() < 2 || row >= x.size()) return std::nullopt;
      const double alpha = kern::ema_alpha(u(v, 0));
      // The second average is fed with the first one's new value, not with the price, so e1 has to
      // be stepped before e2.
      const double e1 = kern::ema_step(state[0], x[row], alpha);
      const double e2 = kern::ema_step(state[1], e1, alpha);
      // With e1 = 10.4 and e2 = 10.1 the result is 20.8 - 10.1 = 10.7.
      return 2.0 * e1 - e2;
    }
    // A known command without a case here gives none, just as an unknown name does, and the caller
    // has to get the value another way.
    default: return std::nullopt;
  }
}

}  // namespace

}  // namespace pelmo::directive::exec_resume

namespace pelmo::directive::scalar {

std::optional<double> execute_resume_value(const core::DataFrame& frame, const Node& node,
                                           std::span<const double> state, std::size_t row) {
  return exec_resume::none_on_error([&]() -> std::optional<double> {
    const auto v = as_command(node);
    // as_command must be tested first, since is_fed dereferences its result. Expressions stop here
    // too: this road steps one command and does not walk a tree.
    if (!v || exec_resume::is_fed(frame, *v)) return std::nullopt;
    return exec_resume::value(frame, *v, state, row);
  });
}

}  // namespace pelmo::directive::scalar
