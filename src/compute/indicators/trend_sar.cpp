// Parabolic stop-and-reverse, plain and extended.
#include <algorithm>
#include <cmath>

#include "compute/indicators/trend.h"
#include "compute/indicators/detail.h"
#include "compute/indicators/seed_state.h"

namespace pelmo::compute::indicators::sar {

using detail::nan_vec;

namespace {

// Larger / smaller of two values with a missing operand ignored.
inline double larger(double a, double b) { return (b > a || std::isnan(a)) ? b : a; }
// A NaN b fails the comparison and leaves a, and a NaN a is caught by the second test, so NaN
// comes out only when both are NaN.
inline double smaller(double a, double b) { return (b < a || std::isnan(a)) ? b : a; }

// ---- sar ----------------------------------------------------------------------

struct SarState {
  // The member order is also the saved order: load fills the members by position, and save and
  // store list them the same way. A new or moved member must change all three, and kFields,
  // together.
  bool is_long = true;
  // ep is the extreme price of the present trend, af the factor that pulls sar towards it, and sar
  // the level already worked out for the coming bar.
  double af = 0.0, ep = 0.0, sar = 0.0, prev_high = 0.0, prev_low = 0.0;

  static constexpr std::size_t kFields = 6;
  State save() const { return {is_long ? 1.0 : 0.0, af, ep, sar, prev_high, prev_low}; }
  // Any nonzero first value loads as long; save writes exactly 1 or 0.
  static SarState load(std::span<const double> s) { return {s[0] != 0.0, s[1], s[2], s[3], s[4], s[5]}; }
  // Writes into the caller's buffer instead of building a new State; the span must hold at least
  // kFields values.
  void store(std::span<double> s) const {
    const double v[] = {is_long ? 1.0 : 0.0, af, ep, sar, prev_high, prev_low};
    std::copy(std::begin(v), std::end(v), s.begin());
  }
};

// One bar of the recursion; returns the bar's output. `a` is the reduced
// acceleration.
inline double sar_step(SarState& st, double h, double l, double a, double maximum) {
  double out;
  if (st.is_long) {
    // The stop was fixed on the bar before, and touching it is enough to reverse. A NaN low fails
    // the test, so the trend goes on.
    if (st.sar >= l) {
      // The reversing bar reports the extreme of the trend that just ended, not the stop that was
      // hit.
      out = larger(larger(st.ep, st.prev_high), h);
      // The new stop moves from that extreme towards the low, but not below the last two highs.
      // With ep 12, prev_high 11.5, h 11, l 9 and a 0.02, out is 12 and the stop 12 + 0.02 * (9 -
      // 12) = 11.94.
      st.sar = larger(larger(out + a * (l - out), st.prev_high), h);
      st.is_long = false;
      st.af = a;
      st.ep = l;
    } else {
      // The output is taken before the update, since the level computed below belongs to the next
      // bar.
      out = st.sar;
      // The factor grows only on a bar that sets a new extreme, and stops growing at the maximum.
      if (h > st.ep) {
        st.ep = h;
        st.af = smaller(st.af + a, maximum);
      }
      // With sar 10, af 0.02, a 0.02, ep 12 and h 13, ep becomes 13, af 0.04 and the next stop 10
      // + 0.04 * 3 = 10.12.
      st.sar = st.sar + st.af * (st.ep - st.sar);
      // A long stop may not lie above the low of this bar or the one before, or the next bar could
      // reverse without any fall in price.
      st.sar = smaller(smaller(st.sar, st.prev_low), l);
    }
  } else {
    // The short side mirrors the long one, with highs and lows exchanged and larger and smaller
    // swapped.
    if (st.sar <= h) {
      out = smaller(smaller(st.ep, st.prev_low), l);
      st.sar = smaller(smaller(out + a * (h - out), st.prev_low), l);
      st.is_long = true;
      st.af = a;
      st.ep = h;
    } else {
      out = st.sar;
      if (l < st.ep) {
        st.ep = l;
        st.af = smaller(st.af + a, maximum);
      }
      st.sar = st.sar + st.af * (st.ep - st.sar);
      st.sar = larger(larger(st.sar, st.prev_high), h);
    }
  }
  // These change last because the limits above need the previous bar's values.
  st.prev_high = h;
  st.prev_low = l;
  return out;
}

// Direction, SAR and EP chosen from bars 0 and 1.
inline void auto_start(double h0, double l0, double h1, double l1, bool& is_long, double& sar, double& ep) {
  const double up = h1 - h0;
  const double down = l0 - l1;
  // Short needs a fall in the low that is positive and larger than the rise in the high; ties and
  // NaN differences give long. Highs 10 then 10.5 and lows 8 then 7 give up 0.5 and down 1, so
  // short with sar 10 and ep 7.
  is_long = !(down > up && down > 0.0);
  sar = is_long ? l0 : h0;
  ep = is_long ? h1 : l1;
}

// The rows of a SAR or an extended SAR its full state tells apart: -1
// before the first, 0 after it (the state then holds its high and low as
// the previous ones), 1 once the recursion runs.
constexpr std::uint64_t kRunning = 1;

// Rows start..n - 1 of a SAR recursion into out[0 ..) from its state `st`
// (SarState or ExtState) after row start - 1; returns the state after row
// n - 1. begin(st, h, l) starts the recursion at bar 1 from the first bar's
// high and low, kept as the previous ones; step(st, h, l) is one bar.
template <class St, class Begin, class Step>
St run_rows(Values high, Values low, std::size_t n, std::size_t start, St st, seed::Count& count, double* out,
            Begin&& begin, Step&& step) {
  // Input is indexed by i and output by i - start. Rows before start are not read, as the state
  // carries the previous high and low.
  std::size_t i = start;
  // The first row only supplies the previous high and low. The state may end here, which is why a
  // later call can still find the recursion not yet begun.
  if (!count.started && i < n) {
    out[0] = detail::kNaN;
    st.prev_high = high[i];
    st.prev_low = low[i];
    count.started = true;
    ++i;
  }
  if (count.taken < kRunning && i < n) {
    begin(st, high[i], low[i]);
    count.taken = kRunning;
    // The bar that begins the recursion is also stepped, so it has a value and can reverse at
    // once.
    out[i - start] = step(st, high[i], low[i]);
    ++i;
  }
  for (; i < n; ++i) out[i - start] = step(st, high[i], low[i]);
  return st;
}

// A full state: the count, then the recursion's own.
template <class St>
State save_rows(const St& st, const seed::Count& count) {
  State out{count.saved()};
  const State fields = st.save();
  out.insert(out.end(), fields.begin(), fields.end());
  return out;
}

template <class St>
std::optional<St> load_rows(std::span<const double> state, seed::Count& count) {
  // The count comes before the recursion's own fields, so a SAR state has 7 values and an extended
  // one 8. The size must be checked before state[0] is read.
  if (state.size() != St::kFields + 1 || !seed::read_count(state[0], kRunning, count)) return std::nullopt;
  return St::load(state.subspan(1));
}

// The SAR's bars start.. from its full state: their values and the state
// after the last.
SarState sar_rows(Values high, Values low, std::size_t n, std::size_t start, SarState st, seed::Count& count,
                  double acceleration, double maximum, double* out) {
  // Both the starting factor and its increment are held to the maximum: 0.3 with a maximum of 0.2
  // runs as 0.2.
  const double a = smaller(acceleration, maximum);
  return run_rows(
      high, low, n, start, st, count, out,
      [a](SarState& s, double h, double l) {
        // Must run before prev_high and prev_low are replaced, because they still hold bar 0 here.
        auto_start(s.prev_high, s.prev_low, h, l, s.is_long, s.sar, s.ep);
        s.af = a;
        // The step that follows on this same bar then limits the stop by bar 1 alone, not by bar
        // 0.
        s.prev_high = h;
        s.prev_low = l;
      },
      [a, maximum](SarState& s, double h, double l) { return sar_step(s, h, l, a, maximum); });
}

// ---- sarext -------------------------------------------------------------------

struct ExtState {
  bool is_long = true;
  // Each side keeps its own factor. The one not in use goes stale and is set back to its initial
  // value when a reversal turns to that side.
  double long_af = 0.0, short_af = 0.0, ep = 0.0, sar = 0.0, prev_high = 0.0, prev_low = 0.0;

  static constexpr std::size_t kFields = 7;
  State save() const { return {is_long ? 1.0 : 0.0, long_af, short_af, ep, sar, prev_high, prev_low}; }
  static ExtState load(std::span<const double> s) { return {s[0] != 0.0, s[1], s[2], s[3], s[4], s[5], s[6]}; }
  void store(std::span<double> s) const {
    const double v[] = {is_long ? 1.0 : 0.0, long_af, short_af, ep, sar, prev_high, prev_low};
    std::copy(std::begin(v), std::end(v), s.begin());
  }
};

// Each initial factor and step reduced to the maximum of its side.
struct ExtCoef {
  double offset, long_init, long_step, long_max, short_init, short_step, short_max;
  explicit ExtCoef(const SarExtParams& p)
      : offset(p.offset_on_reverse),
        long_init(smaller(p.long_init, p.long_max)),
        long_step(smaller(p.long_step, p.long_max)),
        long_max(p.long_max),
        short_init(smaller(p.short_init, p.short_max)),
        short_step(smaller(p.short_step, p.short_max)),
        short_max(p.short_max) {}
};

// Same recursion as sar_step, with separate factors per side and the direction shown by the sign
// of the output: negative for short. The stored sar itself is kept without that sign.
inline double ext_step(ExtState& st, double h, double l, const ExtCoef& c) {
  double out;
  if (st.is_long) {
    if (st.sar >= l) {
      double v = larger(larger(st.ep, st.prev_high), h);
      // The offset widens the new stop away from price as a fraction: an extreme of 12 with offset
      // 0.1 gives 13.2, reported as -13.2.
      if (c.offset != 0.0) v = v + v * c.offset;
      out = -v;
      st.sar = larger(larger(v + (l - v) * c.short_init, st.prev_high), h);
      st.is_long = false;
      st.short_af = c.short_init;
      st.ep = l;
    } else {
      out = st.sar;
      if (st.ep < h) {
        st.long_af = smaller(st.long_af + c.long_step, c.long_max);
        st.ep = h;
      }
      st.sar = st.sar + st.long_af * (st.ep - st.sar);
      st.sar = smaller(smaller(st.sar, st.prev_low), l);
    }
  } else {
    if (st.sar <= h) {
      double v = smaller(smaller(st.ep, st.prev_low), l);
      // For a turn to long the offset lowers the level: 10 with offset 0.1 gives 9.
      if (c.offset != 0.0) v = v - v * c.offset;
      out = v;
      st.sar = smaller(smaller(v + (h - v) * c.long_init, st.prev_low), l);
      st.is_long = true;
      st.long_af = c.long_init;
      st.ep = h;
    } else {
      out = -st.sar;
      if (l < st.ep) {
        st.short_af = smaller(st.short_af + c.short_step, c.short_max);
        st.ep = l;
      }
      st.sar = st.sar + st.short_af * (st.ep - st.sar);
      st.sar = larger(larger(st.sar, st.prev_high), h);
    }
  }
  st.prev_high = h;
  st.prev_low = l;
  return out;
}

// The extended SAR's bars start.. from its full state, as sar_rows. The
// start value, when not 0, sets the first direction and SAR.
ExtState ext_rows(Values high, Values low, std::size_t n, std::size_t start, ExtState st, seed::Count& count,
                  const SarExtParams& p, double* out) {
  const ExtCoef c(p);
  const double start_value = p.start_value;
  return run_rows(
      high, low, n, start, st, count, out,
      [&c, start_value](ExtState& s, double h, double l) {
        // A given start value replaces only the direction and first stop; the extreme still comes
        // from bar 1. A NaN value fails both tests and falls through to auto_start.
        if (start_value > 0.0) {
          s.is_long = true;
          s.sar = start_value;
          s.ep = h;
        } else if (start_value < 0.0) {
          s.is_long = false;
          s.sar = std::fabs(start_value);
          s.ep = l;
        } else {
          auto_start(s.prev_high, s.prev_low, h, l, s.is_long, s.sar, s.ep);
        }
        // Both factors are set whatever the direction, so the saved state is fully defined from
        // the first running bar.
        s.long_af = c.long_init;
        s.short_af = c.short_init;
        s.prev_high = h;
        s.prev_low = l;
      },
      [&c](ExtState& s, double h, double l) { return ext_step(s, h, l, c); });
}

inline std::size_t common_len(Values a, Values b) { return std::min(a.size(), b.size()); }

// The batch over every bar with its full state (bars past the shorter input
// are missing), or a continuation from `start` with a full state.
template <class St, class Rows>
BatchState first_rows(Values high, Values low, Rows&& rows) {
  const std::size_t n = common_len(high, low);
  // The result is as long as high, even when low is shorter; the state stands after row n - 1, not
  // after the NaN tail.
  core::RowVec<double> out(high.size());
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), detail::kNaN);
  seed::Count count;
  const St st = rows(n, 0, St{}, count, out.data());
  return {std::move(out), save_rows(st, count)};
}

template <class St, class Rows>
std::optional<ResumeResult> next_rows(Values high, Values low, std::size_t start, std::span<const double> state,
                                      Rows&& rows) {
  const std::size_t n = common_len(high, low);
  seed::Count count;
  const auto st = load_rows<St>(state, count);
  // A start equal to n is accepted and gives no values and an unchanged state; a larger one would
  // wrap the unsigned n - start below.
  if (!st || start > n) return std::nullopt;
  core::RowVec<double> values(n - start);
  const St next = rows(n, start, *st, count, values.data());
  return ResumeResult{std::move(values), save_rows(next, count)};
}

// One row in place; `step(st, h, l)` is one bar of the running recursion
// (the step of a live bar).
template <class St, class Rows, class Step>
std::optional<double> step_rows(Values high, Values low, std::size_t index, std::span<double> state, Rows&& rows,
                                Step&& step) {
  seed::Count count;
  auto st = load_rows<St>(state, count);
  if (!st || index >= common_len(high, low)) return std::nullopt;
  // Once running, one step is enough, and state[0] stays as it is because the count no longer
  // changes.
  if (count.taken == kRunning) {
    const double v = step(*st, high[index], low[index]);
    st->store(state.subspan(1));
    return v;
  }
  double v = detail::kNaN;
  // The first two rows go through the general path as a run of one row, with v as its whole output
  // buffer.
  const St next = rows(index + 1, index, *st, count, &v);
  state[0] = count.saved();
  next.store(state.subspan(1));
  return v;
}

}  // namespace

BatchState sar_with_full_state(Values high, Values low, double acceleration, double maximum) {
  return first_rows<SarState>(high, low, [&](std::size_t n, std::size_t start, SarState st, seed::Count& count,
                                             double* out) {
    return sar_rows(high, low, n, start, st, count, acceleration, maximum, out);
  });
}

std::optional<ResumeResult> sar_resume_full(Values high, Values low, double acceleration, double maximum,
                                            std::size_t start, std::span<const double> state) {
  return next_rows<SarState>(high, low, start, state,
                             [&](std::size_t n, std::size_t from, SarState st, seed::Count& count, double* out) {
                               return sar_rows(high, low, n, from, st, count, acceleration, maximum, out);
                             });
}

std::optional<double> sar_step_full(Values high, Values low, double acceleration, double maximum, std::size_t index,
                                    std::span<double> state) {
  // The direct step bypasses sar_rows, so the same reduction is repeated here to keep live values
  // equal to the batch.
  const double a = smaller(acceleration, maximum);
  return step_rows<SarState>(
      high, low, index, state,
      [&](std::size_t n, std::size_t from, SarState st, seed::Count& count, double* out) {
        return sar_rows(high, low, n, from, st, count, acceleration, maximum, out);
      },
      [a, maximum](SarState& st, double h, double l) { return sar_step(st, h, l, a, maximum); });
}

core::RowVec<double> sar(Values high, Values low, double acceleration, double maximum) {
  return sar_with_full_state(high, low, acceleration, maximum).values;
}

BatchState sarext_with_full_state(Values high, Values low, const SarExtParams& params) {
  return first_rows<ExtState>(high, low, [&](std::size_t n, std::size_t start, ExtState st, seed::Count& count,
                                             double* out) {
    return ext_rows(high, low, n, start, st, count, params, out);
  });
}

std::optional<ResumeResult> sarext_resume_full(Values high, Values low, const SarExtParams& params,
                                               std::size_t start, std::span<const double> state) {
  return next_rows<ExtState>(high, low, start, state,
                             [&](std::size_t n, std::size_t from, ExtState st, seed::Count& count, double* out) {
                               return ext_rows(high, low, n, from, st, count, params, out);
                             });
}

std::optional<double> sarext_step_full(Values high, Values low, const SarExtParams& params, std::size_t index,
                                       std::span<double> state) {
  // Serves the direct step only; ext_rows builds its own coefficients from params.
  const ExtCoef c(params);
  return step_rows<ExtState>(
      high, low, index, state,
      [&](std::size_t n, std::size_t from, ExtState st, seed::Count& count, double* out) {
        return ext_rows(high, low, n, from, st, count, params, out);
      },
      [&c](ExtState& st, double h, double l) { return ext_step(st, h, l, c); });
}

core::RowVec<double> sarext(Values high, Values low, const SarExtParams& params) {
  return sarext_with_full_state(high, low, params).values;
}

}  // namespace pelmo::compute::indicators::sar
