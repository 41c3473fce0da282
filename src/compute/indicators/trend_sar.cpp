// Parabolic stop-and-reverse, plain and extended.
#include <algorithm>
#include <cmath>

#include "compute/indicators/trend.h"
#include "compute/indicators/detail.h"

namespace pelmo::compute::indicators::sar {

using detail::nan_vec;

namespace {

// Larger / smaller of two values with a missing operand ignored.
inline double larger(double a, double b) { return (b > a || std::isnan(a)) ? b : a; }
inline double smaller(double a, double b) { return (b < a || std::isnan(a)) ? b : a; }

// ---- sar ----------------------------------------------------------------------

struct SarState {
  bool is_long = true;
  double af = 0.0, ep = 0.0, sar = 0.0, prev_high = 0.0, prev_low = 0.0;

  State save() const { return {is_long ? 1.0 : 0.0, af, ep, sar, prev_high, prev_low}; }
  static SarState load(const State& s) { return {s[0] != 0.0, s[1], s[2], s[3], s[4], s[5]}; }
};

// One bar of the recursion; returns the bar's output. `a` is the reduced
// acceleration.
inline double sar_step(SarState& st, double h, double l, double a, double maximum) {
  double out;
  if (st.is_long) {
    if (st.sar >= l) {
      out = larger(larger(st.ep, st.prev_high), h);
      st.sar = larger(larger(out + a * (l - out), st.prev_high), h);
      st.is_long = false;
      st.af = a;
      st.ep = l;
    } else {
      out = st.sar;
      if (h > st.ep) {
        st.ep = h;
        st.af = smaller(st.af + a, maximum);
      }
      st.sar = st.sar + st.af * (st.ep - st.sar);
      st.sar = smaller(smaller(st.sar, st.prev_low), l);
    }
  } else {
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
  st.prev_high = h;
  st.prev_low = l;
  return out;
}

// Direction, SAR and EP chosen from bars 0 and 1.
inline void auto_start(Values high, Values low, bool& is_long, double& sar, double& ep) {
  const double up = high[1] - high[0];
  const double down = low[0] - low[1];
  is_long = !(down > up && down > 0.0);
  sar = is_long ? low[0] : high[0];
  ep = is_long ? high[1] : low[1];
}

// Runs the batch over every bar; `out` may be null (final state only).
SarState sar_run(Values high, Values low, std::size_t n, double acceleration, double maximum, double* out) {
  const double a = smaller(acceleration, maximum);
  SarState st;
  auto_start(high, low, st.is_long, st.sar, st.ep);
  st.af = a;
  st.prev_high = high[1];
  st.prev_low = low[1];
  for (std::size_t i = 1; i < n; ++i) {
    const double v = sar_step(st, high[i], low[i], a, maximum);
    if (out) out[i] = v;
  }
  return st;
}

// ---- sarext -------------------------------------------------------------------

struct ExtState {
  bool is_long = true;
  double long_af = 0.0, short_af = 0.0, ep = 0.0, sar = 0.0, prev_high = 0.0, prev_low = 0.0;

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

inline double ext_step(ExtState& st, double h, double l, const ExtCoef& c) {
  double out;
  if (st.is_long) {
    if (st.sar >= l) {
      double v = larger(larger(st.ep, st.prev_high), h);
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

ExtState ext_run(Values high, Values low, std::size_t n, const SarExtParams& p, double* out) {
  const ExtCoef c(p);
  ExtState st;
  if (p.start_value > 0.0) {
    st.is_long = true;
    st.sar = p.start_value;
    st.ep = high[1];
  } else if (p.start_value < 0.0) {
    st.is_long = false;
    st.sar = std::fabs(p.start_value);
    st.ep = low[1];
  } else {
    auto_start(high, low, st.is_long, st.sar, st.ep);
  }
  st.long_af = c.long_init;
  st.short_af = c.short_init;
  st.prev_high = high[1];
  st.prev_low = low[1];
  for (std::size_t i = 1; i < n; ++i) {
    const double v = ext_step(st, high[i], low[i], c);
    if (out) out[i] = v;
  }
  return st;
}

inline std::size_t common_len(Values a, Values b) { return std::min(a.size(), b.size()); }

}  // namespace

core::RowVec<double> sar(Values high, Values low, double acceleration, double maximum) {
  const std::size_t n = common_len(high, low);
  if (n < 2) return nan_vec(high.size());
  // The run writes bars 1 .. n-1; bar 0 and bars past the shorter input are missing.
  core::RowVec<double> out(high.size());
  out[0] = detail::kNaN;
  sar_run(high, low, n, acceleration, maximum, out.data());
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), detail::kNaN);
  return out;
}

std::optional<State> sar_final_state(Values high, Values low, double acceleration, double maximum) {
  const std::size_t n = common_len(high, low);
  if (n < 2) return std::nullopt;
  return sar_run(high, low, n, acceleration, maximum, nullptr).save();
}

BatchState sar_with_state(Values high, Values low, double acceleration, double maximum) {
  const std::size_t n = common_len(high, low);
  if (n < 2) return {nan_vec(high.size()), std::nullopt};
  core::RowVec<double> out(high.size());
  out[0] = detail::kNaN;
  const SarState st = sar_run(high, low, n, acceleration, maximum, out.data());
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), detail::kNaN);
  return {std::move(out), st.save()};
}

std::optional<ResumeResult> sar_resume(Values high, Values low, std::size_t start, double acceleration,
                                       double maximum, const State& state) {
  if (start < 2 || state.size() < 6) return std::nullopt;
  const std::size_t n = common_len(high, low);
  if (start >= n) return ResumeResult{{}, state};
  const double a = smaller(acceleration, maximum);
  SarState st = SarState::load(state);
  core::RowVec<double> values(n - start);
  for (std::size_t i = start; i < n; ++i) values[i - start] = sar_step(st, high[i], low[i], a, maximum);
  return ResumeResult{std::move(values), st.save()};
}

std::optional<double> sar_step_in_place(Values high, Values low, std::size_t index, double acceleration,
                                        double maximum, std::span<double> state) {
  if (index < 2 || index >= common_len(high, low) || state.size() < 6) return std::nullopt;
  SarState st{state[0] != 0.0, state[1], state[2], state[3], state[4], state[5]};
  const double out = sar_step(st, high[index], low[index], smaller(acceleration, maximum), maximum);
  state[0] = st.is_long ? 1.0 : 0.0;
  state[1] = st.af;
  state[2] = st.ep;
  state[3] = st.sar;
  state[4] = st.prev_high;
  state[5] = st.prev_low;
  return out;
}

std::optional<double> sar_resume_one(Values high, Values low, std::size_t index, const State& state) {
  if (index < 2 || index >= common_len(high, low) || state.size() < 6) return std::nullopt;
  // The output of a bar needs neither factor: step a copy with placeholders.
  SarState st = SarState::load(state);
  return sar_step(st, high[index], low[index], 0.0, 0.0);
}

core::RowVec<double> sarext(Values high, Values low, const SarExtParams& params) {
  const std::size_t n = common_len(high, low);
  if (n < 2) return nan_vec(high.size());
  // The run writes bars 1 .. n-1; bar 0 and bars past the shorter input are missing.
  core::RowVec<double> out(high.size());
  out[0] = detail::kNaN;
  ext_run(high, low, n, params, out.data());
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), detail::kNaN);
  return out;
}

BatchState sarext_with_state(Values high, Values low, const SarExtParams& params) {
  const std::size_t n = common_len(high, low);
  if (n < 2) return {nan_vec(high.size()), std::nullopt};
  core::RowVec<double> out(high.size());
  out[0] = detail::kNaN;
  const State st = ext_run(high, low, n, params, out.data()).save();
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), detail::kNaN);
  return {std::move(out), st};
}

std::optional<State> sarext_final_state(Values high, Values low, const SarExtParams& params) {
  const std::size_t n = common_len(high, low);
  if (n < 2) return std::nullopt;
  return ext_run(high, low, n, params, nullptr).save();
}

std::optional<ResumeResult> sarext_resume(Values high, Values low, std::size_t start, const SarExtParams& params,
                                          const State& state) {
  if (start < 2 || state.size() < 7) return std::nullopt;
  const std::size_t n = common_len(high, low);
  if (start >= n) return ResumeResult{{}, state};
  const ExtCoef c(params);
  ExtState st = ExtState::load(state);
  core::RowVec<double> values(n - start);
  for (std::size_t i = start; i < n; ++i) values[i - start] = ext_step(st, high[i], low[i], c);
  return ResumeResult{std::move(values), st.save()};
}

std::optional<double> sarext_step_in_place(Values high, Values low, std::size_t index, const SarExtParams& params,
                                           std::span<double> state) {
  if (index < 2 || index >= common_len(high, low) || state.size() != 7) return std::nullopt;
  ExtState st = ExtState::load(state);
  const double out = ext_step(st, high[index], low[index], ExtCoef(params));
  st.store(state);
  return out;
}

std::optional<double> sarext_resume_one(Values high, Values low, std::size_t index, const State& state,
                                        double offset_on_reverse) {
  if (index < 2 || index >= common_len(high, low) || state.size() < 7) return std::nullopt;
  SarExtParams p;
  p.offset_on_reverse = offset_on_reverse;
  ExtState st = ExtState::load(state);
  return ext_step(st, high[index], low[index], ExtCoef(p));
}

}  // namespace pelmo::compute::indicators::sar
