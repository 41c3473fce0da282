#include "compute/indicators/directional.h"

#include <cmath>
#include <type_traits>
#include <utility>

#include "compute/indicators/detail.h"
#include "compute/indicators/seed_state.h"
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

struct Move {
  double plus, minus, tr;
};

// Whether a smoothed true range holds no range: at most 1e-19 of the bar's
// high or low in magnitude (of the one present when the other is missing;
// with both missing, the true range is missing too). It falls that far below
// the prices only by decaying over a long flat stretch, or is 0 on a flat
// series, and the test follows the unit of the prices. A missing true range
// fails it.
[[gnu::always_inline]] inline bool no_range(double tr, double high, double low) {
  const double r = std::fabs(tr) * 1e19;
  return (r <= std::fabs(high)) | (r <= std::fabs(low));
}

// High, low and close read where every input holds the rows read: the live
// step checks the lengths, and Bars fits the inputs first.
struct BarsView {
  const double* h;
  const double* l;
  const double* c;

  // Bar t >= 1. A comparison with a missing move fails, so a missing high or
  // low gives no movement.
  template <bool Tr>
  [[gnu::always_inline]] Move move(std::size_t t) const {
    const double up = h[t] - h[t - 1];
    const double down = l[t - 1] - l[t];
    Move mv;
    mv.plus = (up > down && up > 0.0) ? up : 0.0;
    mv.minus = (down > up && down > 0.0) ? down : 0.0;
    mv.tr = Tr ? volatility::true_range_at(h[t], l[t], c[t - 1]) : 0.0;
    return mv;
  }

  // Whether the smoothed true range tr holds no range at bar t (no_range).
  [[gnu::always_inline]] bool flat(double tr, std::size_t t) const { return no_range(tr, h[t], l[t]); }
};

// High, low and (for the members that need the true range) close at the
// length of high.
class Bars {
 public:
  [[gnu::always_inline]] Bars(Values high, Values low, Values close, bool with_close)
      : h_(high),
        l_(fit(low, high.size(), bl_)),
        c_(with_close ? fit(close, high.size(), bc_) : Values{}),
        v_{h_.data(), l_.data(), c_.data()} {}
  Bars(const Bars&) = delete;  // the views may point into the member buffers
  Bars& operator=(const Bars&) = delete;

  std::size_t size() const { return h_.size(); }

  template <bool Tr>
  [[gnu::always_inline]] Move move(std::size_t t) const {
    return v_.move<Tr>(t);
  }
  [[gnu::always_inline]] bool flat(double tr, std::size_t t) const { return v_.flat(tr, t); }

 private:
  core::RowVec<double> bl_, bc_;
  Values h_, l_, c_;
  BarsView v_;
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
[[gnu::always_inline]] inline double di_value(double dm, double tr, bool flat) {
  if (!std::isfinite(tr)) return kNaN;
  return flat ? 0.0 : (dm * 100.0) / tr;
}

[[gnu::always_inline]] inline double dx_value(const Sums& s, bool flat) {
  if (!std::isfinite(s.tr)) return kNaN;
  if (flat) return 0.0;
  const double p = (s.plus * 100.0) / s.tr;
  const double m = (s.minus * 100.0) / s.tr;
  const double sum = p + m;
  if (std::fabs(sum) < 1e-14) return 0.0;
  return std::fabs(m - p) * 100.0 / sum;
}

// The sums into the first slots of a state.
template <Member M>
[[gnu::always_inline]] inline void store(const Sums& s, std::span<double> st) {
  switch (M) {
    case Member::PlusDm: st[0] = s.plus; break;
    case Member::MinusDm: st[0] = s.minus; break;
    case Member::PlusDi: st[0] = s.plus, st[1] = s.tr; break;
    case Member::MinusDi: st[0] = s.minus, st[1] = s.tr; break;
    default: st[0] = s.plus, st[1] = s.minus, st[2] = s.tr; break;
  }
}

template <Member M>
[[gnu::always_inline]] inline Sums unpack(std::span<const double> st) {
  switch (M) {
    case Member::PlusDm: return {st[0], 0.0, 0.0};
    case Member::MinusDm: return {0.0, st[0], 0.0};
    case Member::PlusDi: return {st[0], 0.0, st[1]};
    case Member::MinusDi: return {0.0, st[0], st[1]};
    default: return {st[0], st[1], st[2]};
  }
}

// ---- the run of a member, through its seeds ----------------------------------

constexpr bool is_adx(Member m) { return m == Member::Adx || m == Member::Adxr; }

// Where a member stands after a row: whether a row has been seen and the
// last row seen (capped where the rules stop telling rows apart), the sums
// (plain while the first n - 1 moves come in, Wilder's after), and the DX
// sum while the ADX seeds, the ADX from then on.
struct DirState {
  seed::Count count;
  Sums s;
  double adx = 0.0;
};

// The constants of a member's run.
struct DirCoef {
  std::uint64_t n;
  std::uint64_t seed_end;  // the row of the first ADX, 2n - 1
  std::uint64_t cap;       // the last row the rules tell apart
  double c;                // the sums' Wilder factor
  k::WilderCoef wc;        // the ADX's
  double nf;
  [[gnu::always_inline]] DirCoef(Member m, std::size_t p) : DirCoef(m, p, step_factors(p)) {}
  // With the factors worked out before (step_factors(p)).
  [[gnu::always_inline]] DirCoef(Member m, std::size_t p, const StepFactors& f)
      : n(p),
        seed_end(seed::sat_add(p, p - 1)),
        cap(is_adx(m) ? seed_end : p - 1),
        c(f.smooth),
        wc(is_adx(m) ? k::WilderCoef{f.wilder_a, f.wilder_b} : k::WilderCoef{}),
        nf(k::period_f64(p)) {}
};

// The member's value at row t >= n from the sums after it; for ADX and ADXR
// the ADX, its state stepped (the DX summed while it seeds, at row r).
template <Member M, class B>
[[gnu::always_inline]] inline double dir_value(const B& b, std::size_t t, std::uint64_t r, const Sums& s,
                                               double& adx, const DirCoef& k) {
  if constexpr (M == Member::PlusDm) return s.plus;
  else if constexpr (M == Member::MinusDm) return s.minus;
  else if constexpr (M == Member::PlusDi) return di_value(s.plus, s.tr, b.flat(s.tr, t));
  else if constexpr (M == Member::MinusDi) return di_value(s.minus, s.tr, b.flat(s.tr, t));
  else if constexpr (M == Member::Dx) return dx_value(s, b.flat(s.tr, t));
  else {
    const double d = dx_value(s, b.flat(s.tr, t));
    if (r > k.seed_end) return adx = std::fma(k.wc.a, adx, k.wc.b * d);
    adx += d;
    if (r < k.seed_end) return kNaN;
    return adx = adx / k.nf;
  }
}

// One row t of a member from its state after the row before (the ADX for
// ADXR), the state then after row t.
template <Member M>
[[gnu::always_inline]] inline double dir_step(const Bars& b, std::size_t t, DirState& st, const DirCoef& k) {
  constexpr bool kTr = uses_tr(M);
  if (!st.count.started) {
    // The first row has no move; a period of 1 reads its movement sum, 0.
    st.count.started = true;
    if constexpr (M == Member::PlusDm || M == Member::MinusDm) {
      return k.n == 1 ? dir_value<M>(b, t, 0, st.s, st.adx, k) : kNaN;
    } else {
      return kNaN;
    }
  }
  const std::uint64_t r = st.count.taken + 1;  // this row, or any row past the cap
  if (st.count.taken < k.cap) st.count.taken = r;
  const Move mv = b.move<kTr>(t);
  if (r < k.n) {
    st.s.plus += mv.plus;
    st.s.minus += mv.minus;
    if (kTr) st.s.tr += mv.tr;
  } else {
    smooth<kTr>(st.s, mv, k.c);
  }
  if constexpr (M == Member::PlusDm || M == Member::MinusDm) {
    if (r + 1 < k.n) return kNaN;
  } else {
    if (r < k.n) return kNaN;
  }
  return dir_value<M>(b, t, r, st.s, st.adx, k);
}

// Rows start..end - 1 of a member (ADX for ADXR) into out[0 ..) from its
// state after row start - 1; returns the state after row end - 1. Past the
// cap every row takes the same steps, in a loop of their own.
template <Member M>
PELMO_FMA_CLONES DirState dir_run(const Bars& b, std::size_t n, std::size_t start, std::size_t end, DirState st,
                                  double* out) {
  constexpr Member kM = M == Member::Adxr ? Member::Adx : M;
  constexpr bool kTr = uses_tr(kM);
  const DirCoef k(kM, n);
  std::size_t t = start;
  for (; t < end && !(st.count.started && st.count.taken == k.cap); ++t) out[t - start] = dir_step<kM>(b, t, st, k);
  const std::uint64_t r = k.cap + 1;
  Sums s = st.s;
  double adx = st.adx;
  for (; t < end; ++t) {
    smooth<kTr>(s, b.move<kTr>(t), k.c);
    out[t - start] = dir_value<kM>(b, t, r, s, adx, k);
  }
  st.s = s;
  st.adx = adx;
  return st;
}

// The rows seen by a state (capped as its count).
inline std::uint64_t seen(const DirState& st) { return st.count.started ? st.count.taken + 1 : 0; }

// The ADXR: the ADX, and the ADX n - 1 rows back, which a second run of the
// ADX (`lag`) steps again over the rows it stands behind.
struct AdxrState {
  DirState main, lag;
};

// One ADXR row t from the state after the row before.
[[gnu::always_inline]] inline double adxr_step(const Bars& b, std::size_t t, AdxrState& st, const DirCoef& k) {
  // The run behind starts once this one has seen n - 1 rows.
  const double older = seen(st.main) + 1 >= k.n ? dir_step<Member::Adx>(b, t - (k.n - 1), st.lag, k) : kNaN;
  return (dir_step<Member::Adx>(b, t, st.main, k) + older) * 0.5;
}

// ADXR rows start..end - 1 into out[0 ..) from the state after row start - 1.
PELMO_FMA_CLONES
AdxrState adxr_run(const Bars& b, std::size_t n, std::size_t start, std::size_t end, AdxrState st, double* out) {
  const DirCoef k(Member::Adx, n);
  for (std::size_t t = start; t < end; ++t) out[t - start] = adxr_step(b, t, st, k);
  return st;
}

// The floats of a member's full state.
template <Member M>
constexpr std::size_t full_len() {
  switch (M) {
    case Member::PlusDm:
    case Member::MinusDm: return 2;
    case Member::PlusDi:
    case Member::MinusDi: return 3;
    case Member::Dx: return 4;
    case Member::Adx: return 5;
    case Member::Adxr: return 10;
  }
  return 0;
}

// A member's state into its floats: the count, the sums it reads, the ADX.
template <Member M>
void save_one(const DirState& st, double* o) {
  o[0] = st.count.saved();
  store<M>(st.s, std::span<double>(o + 1, full_len<M>() - 1));
  if constexpr (M == Member::Adx) o[4] = st.adx;
}

template <Member M>
bool load_one(const double* o, std::size_t n, DirState& st) {
  if (!seed::read_count(o[0], DirCoef(M, n).cap, st.count)) return false;
  st.s = unpack<M>(std::span<const double>(o + 1, full_len<M>() - 1));
  if constexpr (M == Member::Adx) st.adx = o[4];
  return true;
}

// The full state of a member after its run.
template <Member M>
State save_full(const AdxrState& st) {
  State out(full_len<M>());
  if constexpr (M == Member::Adxr) {
    save_one<Member::Adx>(st.main, out.data());
    save_one<Member::Adx>(st.lag, out.data() + 5);
  } else {
    save_one<M>(st.main, out.data());
  }
  return out;
}

// The full state a member continues from at row `start`; none for one it
// cannot read or whose rows before `start` the frame cannot hold.
template <Member M>
std::optional<AdxrState> load_full(std::span<const double> state, std::size_t n, std::size_t start) {
  AdxrState st;
  if (n == 0 || state.size() != full_len<M>()) return std::nullopt;
  if constexpr (M == Member::Adxr) {
    if (!load_one<Member::Adx>(state.data(), n, st.main) || !load_one<Member::Adx>(state.data() + 5, n, st.lag))
      return std::nullopt;
    // The run behind steps row start - (n - 1) next, and reads the row
    // before it once it has started.
    if (seen(st.main) + 1 >= n && (start + 1 < n || (st.lag.count.started && start < n))) return std::nullopt;
  } else {
    if (!load_one<M>(state.data(), n, st.main)) return std::nullopt;
  }
  if (st.main.count.started != (start > 0)) return std::nullopt;
  return st;
}

template <Member M>
PELMO_FMA_CLONES AdxrState full_run(const Bars& b, std::size_t n, std::size_t start, AdxrState st, double* out) {
  if constexpr (M == Member::Adxr) return adxr_run(b, n, start, b.size(), st, out);
  st.main = dir_run<M>(b, n, start, b.size(), st.main, out);
  return st;
}

// The member over every row and its full state. The ADXR forms the ADX in
// one run, keeps the state it had n - 1 rows before the last, and pairs each
// ADX with the one n - 1 rows back in place.
template <Member M>
BatchState full_batch(Values high, Values low, Values close, std::size_t n) {
  const Bars b(high, low, close, uses_tr(M));
  const std::size_t len = b.size();
  BatchState r{core::RowVec<double>(len), std::nullopt};
  AdxrState st;
  if (n == 0) {
    std::fill(r.values.begin(), r.values.end(), kNaN);
  } else if constexpr (M == Member::Adxr) {
    double* o = r.values.data();
    const std::size_t behind = len < n ? 0 : len - n + 1;
    st.main = dir_run<Member::Adxr>(b, n, 0, behind, st.main, o);
    st.lag = st.main;
    st.main = dir_run<Member::Adxr>(b, n, behind, len, st.main, o + behind);
    // In place, newest first: bar t reads the older ADX at t - n + 1.
    for (std::size_t t = len; t-- > n - 1;) o[t] = (o[t] + o[t - (n - 1)]) * 0.5;
    std::fill_n(o, std::min(len, n - 1), kNaN);
  } else {
    st = full_run<M>(b, n, 0, st, r.values.data());
  }
  r.state = save_full<M>(st);
  return r;
}

template <Member M>
std::optional<ResumeResult> full_resume(Values high, Values low, Values close, std::size_t n, std::size_t start,
                                        std::span<const double> state) {
  const Bars b(high, low, close, uses_tr(M));
  const auto st = load_full<M>(state, n, start);
  if (!st || start > b.size()) return std::nullopt;
  core::RowVec<double> out(b.size() - start);
  State next = save_full<M>(full_run<M>(b, n, start, *st, out.data()));
  return ResumeResult{std::move(out), std::move(next)};
}

// Past the caps, the step of a live bar: the steady rows of dir_run, on
// the member's floats (for the ADXR, its ADX's and the one's behind it);
// none where the state has not come that far (or does not fit).
template <Member M>
[[gnu::always_inline]] inline std::optional<double> steady_step(Values high, Values low, Values close,
                                                                std::size_t n, const StepFactors& f,
                                                                std::size_t index, std::span<double> state) {
  constexpr bool tr = uses_tr(M);
  constexpr Member kM = M == Member::Adxr ? Member::Adx : M;
  constexpr std::size_t kLen = full_len<kM>();
  if (n == 0 || index == 0 || index >= high.size() || index >= low.size() || (tr && index >= close.size()) ||
      state.size() != full_len<M>() || (M == Member::Adxr && index < n))
    return std::nullopt;
  const DirCoef k(kM, n, f);
  const double cap = static_cast<double>(k.cap);
  if (state[0] != cap || (M == Member::Adxr && state[kLen] != cap)) return std::nullopt;
  const BarsView b{high.data(), low.data(), tr ? close.data() : nullptr};
  const auto steady = [&](std::span<double> own, std::size_t t) __attribute__((always_inline)) {
    Sums s = unpack<kM>(own.subspan(1));
    double adx = kM == Member::Adx ? own[kLen - 1] : 0.0;
    smooth<uses_tr(kM)>(s, b.move<uses_tr(kM)>(t), k.c);
    const double v = dir_value<kM>(b, t, k.cap + 1, s, adx, k);
    store<kM>(s, own.subspan(1));
    if constexpr (kM == Member::Adx) own[kLen - 1] = adx;
    return v;
  };
  if constexpr (M != Member::Adxr) {
    return steady(state, index);
  } else {
    const double older = steady(state.subspan(kLen), index - (n - 1));
    return (steady(state.first(kLen), index) + older) * 0.5;
  }
}

// One row in place from any state that fits: while the member seeds.
template <Member M>
__attribute__((noinline)) std::optional<double> full_step(Values high, Values low, Values close, std::size_t n,
                                                          std::size_t index, std::span<double> state) {
  const bool tr = uses_tr(M);
  if (n == 0 || index >= high.size() || index >= low.size() || (tr && index >= close.size())) return std::nullopt;
  const Bars b(high.first(index + 1), low.first(index + 1), tr ? close.first(index + 1) : Values{}, tr);
  constexpr Member kM = M == Member::Adxr ? Member::Adx : M;
  const DirCoef k(kM, n);
  auto next = load_full<M>(state, n, index);
  if (!next) return std::nullopt;
  double v = kNaN;
  if constexpr (M == Member::Adxr) v = adxr_step(b, index, *next, k);
  else v = dir_step<M>(b, index, next->main, k);
  if constexpr (M == Member::Adxr) {
    save_one<Member::Adx>(next->main, state.data());
    save_one<Member::Adx>(next->lag, state.data() + 5);
  } else {
    save_one<M>(next->main, state.data());
  }
  return v;
}

// The step of a live bar: the steady one, compiled for FMA, else the
// general one.
template <Member M>
[[gnu::always_inline]] inline std::optional<double> live_step(Values high, Values low, Values close, std::size_t n,
                                                              const StepFactors& f, std::size_t index,
                                                              std::span<double> state) {
  if (const auto v = steady_step<M>(high, low, close, n, f, index, state)) return v;
  return full_step<M>(high, low, close, n, index, state);
}

template <Member M>
core::RowVec<double> batch(Values high, Values low, Values close, std::size_t n) {
  return full_batch<M>(high, low, close, n).values;
}

}  // namespace

core::RowVec<double> plus_dm(Values high, Values low, std::size_t n) {
  return batch<Member::PlusDm>(high, low, {}, n);
}
core::RowVec<double> minus_dm(Values high, Values low, std::size_t n) {
  return batch<Member::MinusDm>(high, low, {}, n);
}
core::RowVec<double> plus_di(Values high, Values low, Values close, std::size_t n) {
  return batch<Member::PlusDi>(high, low, close, n);
}
core::RowVec<double> minus_di(Values high, Values low, Values close, std::size_t n) {
  return batch<Member::MinusDi>(high, low, close, n);
}
core::RowVec<double> dx(Values high, Values low, Values close, std::size_t n) {
  return batch<Member::Dx>(high, low, close, n);
}
core::RowVec<double> adx(Values high, Values low, Values close, std::size_t n) {
  return batch<Member::Adx>(high, low, close, n);
}
core::RowVec<double> adxr(Values high, Values low, Values close, std::size_t n) {
  return batch<Member::Adxr>(high, low, close, n);
}

namespace {

// Calls f with the member of a line as a template argument.
template <class F>
decltype(auto) with_member(Line line, F&& f) {
  switch (line) {
    case Line::PlusDm: return f(std::integral_constant<Member, Member::PlusDm>{});
    case Line::MinusDm: return f(std::integral_constant<Member, Member::MinusDm>{});
    case Line::PlusDi: return f(std::integral_constant<Member, Member::PlusDi>{});
    case Line::MinusDi: return f(std::integral_constant<Member, Member::MinusDi>{});
    case Line::Dx: return f(std::integral_constant<Member, Member::Dx>{});
    case Line::Adx: return f(std::integral_constant<Member, Member::Adx>{});
    default: return f(std::integral_constant<Member, Member::Adxr>{});
  }
}

}  // namespace

std::size_t full_state_len(Line line) {
  return with_member(line, [](auto m) { return full_len<decltype(m)::value>(); });
}

std::size_t full_reach(Line line, std::size_t n) { return line == Line::Adxr ? n : 1; }

BatchState with_full_state(Line line, Values high, Values low, Values close, std::size_t n) {
  return with_member(line, [&](auto m) { return full_batch<decltype(m)::value>(high, low, close, n); });
}

std::optional<ResumeResult> resume_full(Line line, Values high, Values low, Values close, std::size_t n,
                                        std::size_t start, std::span<const double> state) {
  return with_member(line,
                     [&](auto m) { return full_resume<decltype(m)::value>(high, low, close, n, start, state); });
}

PELMO_FMA_CLONES
std::optional<double> step_full(Line line, Values high, Values low, Values close, std::size_t n,
                                const StepFactors& f, std::size_t index, std::span<double> state) {
  switch (line) {
    case Line::PlusDm: return live_step<Member::PlusDm>(high, low, close, n, f, index, state);
    case Line::MinusDm: return live_step<Member::MinusDm>(high, low, close, n, f, index, state);
    case Line::PlusDi: return live_step<Member::PlusDi>(high, low, close, n, f, index, state);
    case Line::MinusDi: return live_step<Member::MinusDi>(high, low, close, n, f, index, state);
    case Line::Dx: return live_step<Member::Dx>(high, low, close, n, f, index, state);
    case Line::Adx: return live_step<Member::Adx>(high, low, close, n, f, index, state);
    default: return live_step<Member::Adxr>(high, low, close, n, f, index, state);
  }
}

StepFactors step_factors(std::size_t n) {
  const k::WilderCoef w = k::wilder_coef(n);
  return {smooth_coef(n), w.a, w.b};
}

std::optional<double> step_full(Line line, Values high, Values low, Values close, std::size_t n, std::size_t index,
                                std::span<double> state) {
  return step_full(line, high, low, close, n, step_factors(n), index, state);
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
