#include "compute/indicators/directional.h"

#include <cmath>
#include <utility>

#include "compute/indicators/detail.h"
#include "compute/indicators/volatility.h"
#include "compute/kernels.h"

namespace pelmo::compute::indicators::directional {
namespace {

namespace k = pelmo::compute::kernels;
using detail::fit;
using detail::kNaN;
using detail::nan_vec;

enum class Member { PlusDm, MinusDm, PlusDi, MinusDi, Dx, Adx, Adxr };

constexpr bool uses_tr(Member m) { return m != Member::PlusDm && m != Member::MinusDm; }

// Length of the member's state, without wrapping for the ADXR's n + 3.
constexpr std::size_t fixed_state_len(Member m) {
  switch (m) {
    case Member::PlusDm:
    case Member::MinusDm: return 1;
    case Member::PlusDi:
    case Member::MinusDi: return 2;
    case Member::Dx: return 3;
    case Member::Adx: return 4;
    case Member::Adxr: return 3;  // plus n ADX values
  }
  return 0;
}
bool state_fits(Member m, std::size_t n, std::size_t size) {
  const std::size_t base = fixed_state_len(m);
  if (size < base) return false;
  return m != Member::Adxr || size - base >= n;
}

struct Move {
  double plus, minus, tr;
};

// Whether a smoothed true range holds no range: at most 1e-19 of the bar's
// high or low in magnitude (of the one present when the other is missing;
// with both missing, the true range is missing too). It falls that far below
// the prices only by decaying over a long flat stretch, or is 0 on a flat
// series, and the test follows the unit of the prices. A missing true range
// fails it.
inline bool no_range(double tr, double high, double low) {
  const double r = std::fabs(tr) * 1e19;
  return (r <= std::fabs(high)) | (r <= std::fabs(low));
}

// High, low and (for the members that need the true range) close at the
// length of high.
class Bars {
 public:
  Bars(Values high, Values low, Values close, bool with_close)
      : h_(high), l_(fit(low, high.size(), bl_)), c_(with_close ? fit(close, high.size(), bc_) : Values{}) {}
  Bars(const Bars&) = delete;  // the views may point into the member buffers
  Bars& operator=(const Bars&) = delete;

  std::size_t size() const { return h_.size(); }

  // Bar t >= 1. A comparison with a missing move fails, so a missing high or
  // low gives no movement.
  template <bool Tr>
  [[gnu::always_inline]] Move move(std::size_t t) const {
    const double up = h_[t] - h_[t - 1];
    const double down = l_[t - 1] - l_[t];
    Move mv;
    mv.plus = (up > down && up > 0.0) ? up : 0.0;
    mv.minus = (down > up && down > 0.0) ? down : 0.0;
    mv.tr = Tr ? volatility::true_range_at(h_[t], l_[t], c_[t - 1]) : 0.0;
    return mv;
  }

  // Whether the smoothed true range tr holds no range at bar t (no_range).
  bool flat(double tr, std::size_t t) const { return no_range(tr, h_[t], l_[t]); }

 private:
  core::RowVec<double> bl_, bc_;
  Values h_, l_, c_;
};

struct Sums {
  double plus = 0.0, minus = 0.0, tr = 0.0;
};

inline double smooth_coef(std::size_t n) { return 1.0 - 1.0 / k::period_f64(n); }

template <bool Tr>
[[gnu::always_inline]] inline void smooth(Sums& s, const Move& mv, double c) {
  s.plus = std::fma(c, s.plus, mv.plus);
  s.minus = std::fma(c, s.minus, mv.minus);
  if (Tr) s.tr = std::fma(c, s.tr, mv.tr);
}

// The DI of the sums dm and tr, and the DX of the sums s, where `flat` tells
// whether tr holds no range (no_range). The sum of the two DI is in percent,
// free of the prices' unit. An infinite true-range sum (an infinite price
// has entered it) says nothing of the range: missing, as after a missing
// price, never a reading of no trend.
inline double di_value(double dm, double tr, bool flat) {
  if (!std::isfinite(tr)) return kNaN;
  return flat ? 0.0 : (dm * 100.0) / tr;
}

inline double dx_value(const Sums& s, bool flat) {
  if (!std::isfinite(s.tr)) return kNaN;
  if (flat) return 0.0;
  const double p = (s.plus * 100.0) / s.tr;
  const double m = (s.minus * 100.0) / s.tr;
  const double sum = p + m;
  if (std::fabs(sum) < 1e-14) return 0.0;
  return std::fabs(m - p) * 100.0 / sum;
}

// The Wilder sums over every bar (0 < n < length), calling at(t, sums) for
// each bar t >= n - 1.
template <bool Tr, class At>
[[gnu::always_inline]] inline Sums run_sums(const Bars& b, std::size_t n, At&& at) {
  Sums s;
  for (std::size_t t = 1; t < n; ++t) {
    const Move mv = b.move<Tr>(t);
    s.plus += mv.plus;
    s.minus += mv.minus;
    if (Tr) s.tr += mv.tr;
  }
  at(n - 1, s);
  const double c = smooth_coef(n);
  const std::size_t len = b.size();
  for (std::size_t t = n; t < len; ++t) {
    smooth<Tr>(s, b.move<Tr>(t), c);
    at(t, s);
  }
  return s;
}

// Too few bars for a member of the smoothed sums. The movements have their
// first value at bar n - 1, which n bars hold; the members that divide by
// the true range start at bar n. (A value must not wait for later bars: a
// frame read at n bars and then grown keeps what it read.)
bool dm_tr_short(Member m, std::size_t n, std::size_t len) {
  if (m == Member::PlusDm || m == Member::MinusDm) return n == 0 || n > len;
  return n == 0 || n >= len;
}

// 2n - 1 >= length, and 3n - 2 >= length, without wrapping.
bool adx_short(std::size_t n, std::size_t len) { return n == 0 || n >= len || n - 1 >= len - n; }
bool adxr_short(std::size_t n, std::size_t len) { return adx_short(n, len) || n - 1 >= len - (n + (n - 1)); }

// ADX over the bars; writes bars 2n-1.. to out (when given), returns the
// sums and the ADX after the last bar. Needs !adx_short(n, length).
struct AdxEnd {
  Sums sums;
  double adx;
};
PELMO_FMA_CLONES
AdxEnd run_adx(const Bars& b, std::size_t n, double* out) {
  const k::WilderCoef wc = k::wilder_coef(n);
  const std::size_t seed_end = n + (n - 1);
  double sum = 0.0, adx = kNaN;
  const Sums s = run_sums<true>(b, n, [&](std::size_t t, const Sums& sm) {
    if (t < n) return;
    const double d = dx_value(sm, b.flat(sm.tr, t));
    if (t < seed_end) {
      sum += d;
    } else {
      if (t == seed_end) {
        sum += d;
        adx = sum / k::period_f64(n);
      } else {
        adx = std::fma(wc.a, adx, wc.b * d);
      }
      if (out) out[t] = adx;
    }
  });
  return {s, adx};
}

template <Member M>
State pack(const Sums& s) {
  switch (M) {
    case Member::PlusDm: return State{s.plus};
    case Member::MinusDm: return State{s.minus};
    case Member::PlusDi: return State{s.plus, s.tr};
    case Member::MinusDi: return State{s.minus, s.tr};
    default: return State{s.plus, s.minus, s.tr};
  }
}

// The sums into the first slots of a state.
template <Member M>
void store(const Sums& s, std::span<double> st) {
  switch (M) {
    case Member::PlusDm: st[0] = s.plus; break;
    case Member::MinusDm: st[0] = s.minus; break;
    case Member::PlusDi: st[0] = s.plus, st[1] = s.tr; break;
    case Member::MinusDi: st[0] = s.minus, st[1] = s.tr; break;
    default: st[0] = s.plus, st[1] = s.minus, st[2] = s.tr; break;
  }
}

template <Member M>
Sums unpack(std::span<const double> st) {
  switch (M) {
    case Member::PlusDm: return {st[0], 0.0, 0.0};
    case Member::MinusDm: return {0.0, st[0], 0.0};
    case Member::PlusDi: return {st[0], 0.0, st[1]};
    case Member::MinusDi: return {0.0, st[0], st[1]};
    default: return {st[0], st[1], st[2]};
  }
}

// The series, and with `final` the state after the last row (what
// final_state gives) from the same pass.
template <Member M>
PELMO_FMA_CLONES core::RowVec<double> batch(Values high, Values low, Values close, std::size_t n,
                                            std::optional<State>* final = nullptr) {
  const Bars b(high, low, close, uses_tr(M));
  const std::size_t len = b.size();
  core::RowVec<double> out = nan_vec(len);
  if (final) final->reset();
  if constexpr (M == Member::Adx || M == Member::Adxr) {
    if (M == Member::Adx ? adx_short(n, len) : adxr_short(n, len)) return out;
    const AdxEnd e = run_adx(b, n, out.data());
    if constexpr (M == Member::Adx) {
      if (final) *final = State{e.sums.plus, e.sums.minus, e.sums.tr, e.adx};
    }
    if constexpr (M == Member::Adxr) {
      if (final) {
        State st(3 + n);
        st[0] = e.sums.plus, st[1] = e.sums.minus, st[2] = e.sums.tr;
        for (std::size_t j = 0; j < n; ++j) st[3 + j] = out[len - n + j];
        *final = std::move(st);
      }
      // In place, newest first: bar t reads the older ADX at t - n + 1.
      const std::size_t first = n + (n - 1) + (n - 1);
      for (std::size_t t = len; t-- > first;) out[t] = (out[t] + out[t - (n - 1)]) * 0.5;
      for (std::size_t t = n + (n - 1); t < first; ++t) out[t] = kNaN;
    }
  } else {
    if (dm_tr_short(M, n, len)) return out;
    double* o = out.data();
    const Sums last = run_sums<uses_tr(M)>(b, n, [&](std::size_t t, const Sums& s) {
      if constexpr (M == Member::PlusDm) {
        o[t] = s.plus;
      } else if constexpr (M == Member::MinusDm) {
        o[t] = s.minus;
      } else {
        if (t < n) return;
        if constexpr (M == Member::PlusDi) o[t] = di_value(s.plus, s.tr, b.flat(s.tr, t));
        else if constexpr (M == Member::MinusDi) o[t] = di_value(s.minus, s.tr, b.flat(s.tr, t));
        else o[t] = dx_value(s, b.flat(s.tr, t));
      }
    });
    if (final) *final = pack<M>(last);
  }
  return out;
}

template <Member M>
BatchState with_state(Values high, Values low, Values close, std::size_t n) {
  BatchState r;
  r.values = batch<M>(high, low, close, n, &r.state);
  return r;
}

template <Member M>
PELMO_FMA_CLONES std::optional<State> final_state(Values high, Values low, Values close, std::size_t n) {
  const Bars b(high, low, close, uses_tr(M));
  const std::size_t len = b.size();
  if constexpr (M == Member::Adx) {
    if (adx_short(n, len)) return std::nullopt;
    const AdxEnd e = run_adx(b, n, nullptr);
    return State{e.sums.plus, e.sums.minus, e.sums.tr, e.adx};
  } else if constexpr (M == Member::Adxr) {
    if (adxr_short(n, len)) return std::nullopt;
    core::RowVec<double> a(len);
    const AdxEnd e = run_adx(b, n, a.data());
    State st(3 + n);
    st[0] = e.sums.plus, st[1] = e.sums.minus, st[2] = e.sums.tr;
    for (std::size_t j = 0; j < n; ++j) st[3 + j] = a[len - n + j];
    return st;
  } else {
    if (dm_tr_short(M, n, len)) return std::nullopt;
    return pack<M>(run_sums<uses_tr(M)>(b, n, [](std::size_t, const Sums&) {}));
  }
}

// The member's value at bar t from the smoothed sums and, for ADX and ADXR,
// the ADX after the bar (adx) and the older ADX it is paired with (older).
template <Member M>
inline double value(const Bars& b, std::size_t t, const Sums& s, double adx, double older) {
  if constexpr (M == Member::PlusDm) return s.plus;
  else if constexpr (M == Member::MinusDm) return s.minus;
  else if constexpr (M == Member::PlusDi) return di_value(s.plus, s.tr, b.flat(s.tr, t));
  else if constexpr (M == Member::MinusDi) return di_value(s.minus, s.tr, b.flat(s.tr, t));
  else if constexpr (M == Member::Dx) return dx_value(s, b.flat(s.tr, t));
  else if constexpr (M == Member::Adx) return adx;
  else return (adx + older) * 0.5;
}

template <Member M>
PELMO_FMA_CLONES std::optional<ResumeResult> resume(Values high, Values low, Values close, std::size_t n,
                                                    std::size_t start, const State& state) {
  if (start == 0 || n == 0 || !state_fits(M, n, state.size())) return std::nullopt;
  const Bars b(high, low, close, uses_tr(M));
  const std::size_t len = b.size();
  if (start >= len) return ResumeResult{core::RowVec<double>{}, state};
  constexpr bool kTr = uses_tr(M);
  constexpr bool kAdx = M == Member::Adx || M == Member::Adxr;
  const double c = smooth_coef(n);
  const k::WilderCoef wc = k::wilder_coef(n);
  Sums s = unpack<M>(state);
  // ADXR: the last n ADX values in a ring, `oldest` at the oldest.
  core::RowVec<double> ring;
  std::size_t oldest = 0;
  double adx = 0.0;
  if constexpr (M == Member::Adx) adx = state[3];
  if constexpr (M == Member::Adxr) {
    ring.assign(state.begin() + 3, state.begin() + 3 + static_cast<std::ptrdiff_t>(n));
    adx = ring[n - 1];
  }
  core::RowVec<double> out(len - start);
  for (std::size_t t = start; t < len; ++t) {
    smooth<kTr>(s, b.move<kTr>(t), c);
    double older = 0.0;
    if constexpr (kAdx) adx = std::fma(wc.a, adx, wc.b * dx_value(s, b.flat(s.tr, t)));
    if constexpr (M == Member::Adxr) {
      ring[oldest] = adx;
      oldest = oldest + 1 == n ? 0 : oldest + 1;
      older = ring[oldest];
    }
    out[t - start] = value<M>(b, t, s, adx, older);
  }
  State st = pack<M>(s);
  if constexpr (M == Member::Adx) st.push_back(adx);
  if constexpr (M == Member::Adxr) {
    st.reserve(3 + n);
    for (std::size_t j = 0; j < n; ++j) st.push_back(ring[(oldest + j) % n]);
  }
  return ResumeResult{std::move(out), std::move(st)};
}

// One bar from the state after the bar before, the state stepped in place:
// the sums, the ADX, and for the ADXR the last n ADX values (oldest first)
// moved on by one.
template <Member M>
PELMO_FMA_CLONES std::optional<double> step_in_place(Values high, Values low, Values close, std::size_t n,
                                                     std::size_t index, std::span<double> state) {
  if (index == 0 || index >= high.size() || n == 0 || !state_fits(M, n, state.size())) return std::nullopt;
  const Bars b(high, low, close, uses_tr(M));
  constexpr bool kTr = uses_tr(M);
  Sums s = unpack<M>(state);
  smooth<kTr>(s, b.move<kTr>(index), smooth_coef(n));
  store<M>(s, state);
  double adx = 0.0, older = 0.0;
  if constexpr (M == Member::Adx || M == Member::Adxr) {
    const k::WilderCoef wc = k::wilder_coef(n);
    const double prev = M == Member::Adx ? state[3] : state[3 + n - 1];
    adx = std::fma(wc.a, prev, wc.b * dx_value(s, b.flat(s.tr, index)));
  }
  if constexpr (M == Member::Adx) state[3] = adx;
  if constexpr (M == Member::Adxr) {
    std::copy(state.begin() + 4, state.begin() + 3 + static_cast<std::ptrdiff_t>(n), state.begin() + 3);
    state[3 + n - 1] = adx;
    older = state[3];
  }
  return value<M>(b, index, s, adx, older);
}

template <Member M>
std::optional<double> resume_one(Values high, Values low, Values close, std::size_t n, std::size_t index,
                                 const State& state) {
  State copy = state;
  return step_in_place<M>(high, low, close, n, index, copy);
}

}  // namespace

#define PELMO_DIRECTIONAL_HLC(name, member)                                                                     \
  core::RowVec<double> name(Values high, Values low, Values close, std::size_t n) {                           \
    return batch<member>(high, low, close, n);                                                                 \
  }                                                                                                            \
  std::optional<State> name##_final_state(Values high, Values low, Values close, std::size_t n) {             \
    return final_state<member>(high, low, close, n);                                                           \
  }                                                                                                            \
  BatchState name##_with_state(Values high, Values low, Values close, std::size_t n) {                        \
    return with_state<member>(high, low, close, n);                                                            \
  }                                                                                                            \
  std::optional<ResumeResult> name##_resume(Values high, Values low, Values close, std::size_t n,             \
                                            std::size_t start, const State& state) {                          \
    return resume<member>(high, low, close, n, start, state);                                                  \
  }                                                                                                            \
  std::optional<double> name##_resume_one(Values high, Values low, Values close, std::size_t n,               \
                                          std::size_t index, const State& state) {                            \
    return resume_one<member>(high, low, close, n, index, state);                                              \
  }                                                                                                            \
  std::optional<double> name##_step_in_place(Values high, Values low, Values close, std::size_t n,             \
                                             std::size_t index, std::span<double> state) {                    \
    return step_in_place<member>(high, low, close, n, index, state);                                           \
  }

#define PELMO_DIRECTIONAL_HL(name, member)                                                                      \
  core::RowVec<double> name(Values high, Values low, std::size_t n) { return batch<member>(high, low, {}, n); } \
  std::optional<State> name##_final_state(Values high, Values low, std::size_t n) {                           \
    return final_state<member>(high, low, {}, n);                                                              \
  }                                                                                                            \
  BatchState name##_with_state(Values high, Values low, std::size_t n) {                                      \
    return with_state<member>(high, low, {}, n);                                                               \
  }                                                                                                            \
  std::optional<ResumeResult> name##_resume(Values high, Values low, std::size_t n, std::size_t start,        \
                                            const State& state) {                                              \
    return resume<member>(high, low, {}, n, start, state);                                                     \
  }                                                                                                            \
  std::optional<double> name##_resume_one(Values high, Values low, std::size_t n, std::size_t index,          \
                                          const State& state) {                                                \
    return resume_one<member>(high, low, {}, n, index, state);                                                 \
  }                                                                                                            \
  std::optional<double> name##_step_in_place(Values high, Values low, std::size_t n, std::size_t index,        \
                                             std::span<double> state) {                                        \
    return step_in_place<member>(high, low, {}, n, index, state);                                              \
  }

PELMO_DIRECTIONAL_HL(plus_dm, Member::PlusDm)
PELMO_DIRECTIONAL_HL(minus_dm, Member::MinusDm)
PELMO_DIRECTIONAL_HLC(plus_di, Member::PlusDi)
PELMO_DIRECTIONAL_HLC(minus_di, Member::MinusDi)
PELMO_DIRECTIONAL_HLC(dx, Member::Dx)
PELMO_DIRECTIONAL_HLC(adx, Member::Adx)
PELMO_DIRECTIONAL_HLC(adxr, Member::Adxr)

#undef PELMO_DIRECTIONAL_HL
#undef PELMO_DIRECTIONAL_HLC

std::optional<State> dm_tr_sums_final(Values high, Values low, Values close, std::size_t n) {
  return final_state<Member::Dx>(high, low, close, n);
}

core::RowVec<double> di(Values dm, Values tr_in, Values high_in, Values low_in, std::size_t start) {
  const std::size_t n = dm.size();
  core::RowVec<double> btr, bh, bl;
  const Values tr = fit(tr_in, n, btr), high = fit(high_in, n, bh), low = fit(low_in, n, bl);
  core::RowVec<double> out = nan_vec(n);
  for (std::size_t t = start; t < n; ++t)
    out[t] = di_value(dm[t], tr[t], no_range(tr[t], high[t], low[t]));
  return out;
}

}  // namespace pelmo::compute::indicators::directional
