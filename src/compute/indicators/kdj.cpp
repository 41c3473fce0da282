#include "compute/indicators/kdj.h"

#include <utility>

#include "compute/indicators/detail.h"
#include "compute/indicators/oscillators.h"
#include "compute/kernels.h"

namespace pelmo::compute::indicators::kdj {
namespace {

namespace k = pelmo::compute::kernels;
using detail::fit;

// Weights of one smoothing: the previous value's and the new value's.
struct Weights {
  double keep;
  double take;
  explicit Weights(std::size_t m) : keep(0.0), take(1.0 / k::period_f64(m)) { keep = 1.0 - take; }
};

inline double smooth(double prev, double x, Weights w) { return w.keep * prev + w.take * x; }

inline double j_value(double kv, double dv) { return kv * 3.0 - dv * 2.0; }

// RSV at the length of close from inputs fitted to it.
core::RowVec<double> rsv_of(Values high, Values low_in, Values close_in, std::size_t n) {
  core::RowVec<double> bl, bc;
  const std::size_t len = high.size();
  return oscillators::rsv(high, fit(low_in, len, bl), fit(close_in, len, bc), n);
}

// The K line in place of the RSV vector; returns the last K.
// Kept out of line: inlined beside the D and J loops, its recursion went
// through memory at every row.
[[gnu::noinline]] double k_in_place(core::RowVec<double>& v, double init, std::size_t m1) {
  const Weights w(m1);
  double kv = init;
  for (double& e : v) e = kv = smooth(kv, e, w);
  return kv;
}

// The D line in place of the K vector; returns the last D.
double d_in_place(core::RowVec<double>& v, double init, std::size_t m2) {
  const Weights w(m2);
  double dv = init;
  for (double& e : v) e = dv = smooth(dv, e, w);
  return dv;
}

// D (or J) in one pass over the RSV in place, each row's D smoothed from
// its K; returns the last K and D. Out of line, so that both recursions stay
// in registers.
template <bool D>
[[gnu::noinline]] std::pair<double, double> kd_in_place(core::RowVec<double>& v, double init, std::size_t m1,
                                                        std::size_t m2) {
  const Weights w1(m1), w2(m2);
  double kv = init, dv = init;
  for (double& e : v) {
    kv = smooth(kv, e, w1);
    dv = smooth(dv, kv, w2);
    e = D ? dv : j_value(kv, dv);
  }
  return {kv, dv};
}

}  // namespace

core::RowVec<double> kdj_rsv(Values high, Values low, Values close, std::size_t n) {
  return rsv_of(high, low, close, n);
}

core::RowVec<double> kdj_k(Values high, Values low, Values close, double init, std::size_t n, std::size_t m1) {
  core::RowVec<double> v = rsv_of(high, low, close, n);
  k_in_place(v, init, m1);
  return v;
}

core::RowVec<double> kdj_d(Values high, Values low, Values close, double init, std::size_t n, std::size_t m1,
                           std::size_t m2) {
  core::RowVec<double> v = kdj_k(high, low, close, init, n, m1);
  d_in_place(v, init, m2);
  return v;
}

core::RowVec<double> kdj_j(Values high, Values low, Values close, double init, std::size_t n, std::size_t m1,
                           std::size_t m2) {
  core::RowVec<double> v = rsv_of(high, low, close, n);
  const Weights w1(m1), w2(m2);
  double kv = init, dv = init;
  for (double& e : v) {
    kv = smooth(kv, e, w1);
    dv = smooth(dv, kv, w2);
    e = j_value(kv, dv);
  }
  return v;
}

BatchState kdj_with_state(Values high, Values low, Values close, double init, std::size_t n, std::size_t m1,
                          std::size_t m2, KdjLine line) {
  BatchState r;
  r.values = rsv_of(high, low, close, n);
  if (line == KdjLine::K) {
    r.state = State{k_in_place(r.values, init, m1)};
    return r;
  }
  const auto [kv, dv] = line == KdjLine::D ? kd_in_place<true>(r.values, init, m1, m2)
                                            : kd_in_place<false>(r.values, init, m1, m2);
  r.state = State{kv, dv};
  return r;
}

std::optional<ResumeResult> kdj_resume(Values high, Values low, Values close, std::size_t n, std::size_t m1,
                                       std::size_t m2, KdjLine line, std::size_t start, const State& state) {
  const std::size_t len = high.size();
  const bool with_d = line != KdjLine::K;
  if (n == 0 || start > len || state.size() < (with_d ? 2u : 1u) ||
      (line != KdjLine::K && line != KdjLine::D && line != KdjLine::J))
    return std::nullopt;
  // The RSV of every new bar over its window: start from the oldest bar of
  // the first new bar's window (the first bar, inside the first window) and
  // drop the bars before it.
  core::RowVec<double> bl, bc;
  const Values lo = fit(low, len, bl), cl = fit(close, len, bc);
  const std::size_t from = start - std::min(start, n - 1);
  const core::RowVec<double> r = oscillators::rsv(high.subspan(from), lo.subspan(from), cl.subspan(from), n);
  const Weights w1(m1), w2(m2);
  double kv = state[0], dv = with_d ? state[1] : 0.0;
  core::RowVec<double> out(len - start);
  for (std::size_t i = 0; i < out.size(); ++i) {
    kv = smooth(kv, r[i + (start - from)], w1);
    if (with_d) dv = smooth(dv, kv, w2);
    out[i] = line == KdjLine::K ? kv : line == KdjLine::D ? dv : j_value(kv, dv);
  }
  return ResumeResult{std::move(out), with_d ? State{kv, dv} : State{kv}};
}

std::optional<double> kdj_step_in_place(Values high, Values low, Values close, std::size_t n, std::size_t m1,
                                        std::size_t m2, KdjLine line, std::size_t i, std::span<double> state) {
  const bool with_d = line != KdjLine::K;
  if (n == 0 || i == 0 || i + 1 < n || i >= high.size() || i >= low.size() || i >= close.size() ||
      state.size() != (with_d ? 2u : 1u) || (line != KdjLine::K && line != KdjLine::D && line != KdjLine::J))
    return std::nullopt;
  const double kv = state[0] = smooth(state[0], oscillators::rsv_at(high, low, close, n, i), Weights(m1));
  if (!with_d) return kv;
  const double dv = state[1] = smooth(state[1], kv, Weights(m2));
  return line == KdjLine::D ? dv : j_value(kv, dv);
}

}  // namespace pelmo::compute::indicators::kdj
