// The resumable volume and flow composites: force index, price volume trend,
// volume indices, true strength index and mass index.
#include <algorithm>
#include <array>
#include <cmath>

#include "compute/indicators/detail.h"
#include "compute/indicators/group_a.h"
#include "compute/indicators/saved.h"
#include "compute/kernels.h"

namespace pelmo::compute::indicators::group_a {

namespace k = kernels;
using detail::fit;
using detail::kNaN;
using detail::nan_vec;

namespace {

// The one arithmetic of each recursion, shared by batch, final state and
// continuation.
inline double force(double close, double prev_close, double volume) { return (close - prev_close) * volume; }
inline double pvt_term(double close, double prev_close, double volume) {
  return (close - prev_close) / prev_close * volume;
}
inline bool volume_condition(double volume, double prev_volume, bool negative) {
  return negative ? prev_volume > volume : volume > prev_volume;
}
inline double index_factor(double close, double prev_close) { return (close - prev_close) / prev_close + 1.0; }

// The mass index's fixed smoothing: period 9, alpha 2 / (9 + 1) = 0.2.
constexpr std::size_t kMassEmaPeriod = 9;

// A seeded exponential average from its two saved floats: the values taken
// into its seed (p once seeded) and their sum, or the average.
k::SeededEmaStage stage_of(const double* saved, std::size_t p, double alpha) {
  k::SeededEmaStage s(p, alpha);
  const auto count = static_cast<std::size_t>(saved[0]);
  if (count == p) {
    s.seeded = true;
    s.seed.count = p;
    s.y = saved[1];
  } else {
    s.seed.count = count;
    s.seed.sum = saved[1];
  }
  return s;
}

void save_stage(const k::SeededEmaStage& s, double* out) {
  out[0] = static_cast<double>(s.seeded ? s.seed.period : s.seed.count);
  out[1] = s.seeded ? s.y : s.seed.sum;
}

// Whether two saved floats read back as a stage of period p.
bool stage_fits(const double* saved, std::size_t p) {
  std::size_t count = 0;
  return saved::read_count(saved[0], p, count);
}

// One step of the four TSI averages from the change c; returns the value.
struct TsiRun {
  double e1, e2, a1, a2;
  double step(double c, double ar, double as) {
    e1 = k::ema_step(e1, c, ar);
    e2 = k::ema_step(e2, e1, as);
    a1 = k::ema_step(a1, std::fabs(c), ar);
    a2 = k::ema_step(a2, a1, as);
    return (e2 * 100.0) / a2;
  }
};

}  // namespace

// ---- force index ------------------------------------------------------------

core::RowVec<double> efi_raw(Values close, Values volume) {
  const std::size_t n = close.size();
  core::RowVec<double> bv;
  const Values v = fit(volume, n, bv);
  core::RowVec<double> out(n);
  if (n == 0) return out;
  out[0] = kNaN;
  for (std::size_t i = 1; i < n; ++i) out[i] = force(close[i], close[i - 1], v[i]);
  return out;
}

namespace {

// Rows start.. of the force index into o[0 ..) from its state, updated in
// place: the raw forces seed the average, missing ones skipped, until n are
// taken; then every force is folded in. The first bar's force reads the
// missing close before it.
PELMO_FMA_CLONES
void efi_run(Values close, Values v, std::size_t n, std::size_t start, double* st, double* o) {
  const std::size_t len = close.size();
  auto count = static_cast<std::size_t>(st[0]);
  double acc = st[1], prev = st[2];
  std::size_t i = start;
  for (; i < len && count < n; ++i) {
    const double f = force(close[i], prev, v[i]);
    prev = close[i];
    o[i - start] = kNaN;
    if (std::isnan(f)) continue;
    acc += f;
    if (++count == n) o[i - start] = acc = acc / k::period_f64(n);
  }
  const double alpha = k::ema_alpha(n);
  for (; i < len; ++i) {
    o[i - start] = acc = k::ema_step(acc, force(close[i], prev, v[i]), alpha);
    prev = close[i];
  }
  st[0] = static_cast<double>(count);
  st[1] = acc;
  st[2] = prev;
}

bool efi_fits(std::span<const double> state, std::size_t n) {
  std::size_t count = 0;
  return state.size() == kEfiStateLen && saved::read_count(state[0], n, count);
}

// Rows start.. from a state that fits; a period of 0 gives no values.
ResumeResult efi_from(Values close, Values volume, std::size_t n, std::size_t start, std::span<const double> state) {
  const std::size_t len = close.size();
  State next(state.begin(), state.end());
  if (n == 0) return {nan_vec(len - start), std::move(next)};
  core::RowVec<double> bv;
  const Values v = fit(volume, len, bv);
  core::RowVec<double> out(len - start);
  efi_run(close, v, n, start, next.data(), out.data());
  return {std::move(out), std::move(next)};
}

}  // namespace

core::RowVec<double> efi(Values close, Values volume, std::size_t n) {
  return std::move(efi_with_state(close, volume, n).values);
}

BatchState efi_with_state(Values close, Values volume, std::size_t n) {
  const double initial[kEfiStateLen] = {0.0, 0.0, kNaN};
  return saved::as_batch(efi_from(close, volume, n, 0, initial));
}

std::optional<ResumeResult> efi_resume(Values close, Values volume, std::size_t n, std::size_t start,
                                       std::span<const double> state) {
  if (start > close.size() || !efi_fits(state, n)) return std::nullopt;
  return efi_from(close, volume, n, start, state);
}

std::optional<double> efi_step_in_place(Values close, Values volume, std::size_t n, std::size_t i,
                                        std::span<double> state) {
  if (i >= close.size() || i >= volume.size() || !efi_fits(state, n)) return std::nullopt;
  if (n == 0) return kNaN;
  double out = 0.0;
  efi_run(close.first(i + 1), volume, n, i, state.data(), &out);
  return out;
}

// ---- price volume trend -----------------------------------------------------

namespace {

// Rows start.. into o[0 ..) from the state, updated in place: 0 at the
// first bar, then the running total.
void pvt_run(Values close, Values v, std::size_t start, double* st, double* o) {
  const std::size_t len = close.size();
  double t = st[1], prev = st[2];
  std::size_t i = start;
  if (st[0] == 0.0 && i < len) {
    o[0] = t = 0.0;
    prev = close[i];
    st[0] = 1.0;
    ++i;
  }
  for (; i < len; ++i) {
    o[i - start] = t = t + pvt_term(close[i], prev, v[i]);
    prev = close[i];
  }
  st[1] = t;
  st[2] = prev;
}

bool pvt_fits(std::span<const double> state) {
  bool seen = false;
  return state.size() == kPvtStateLen && saved::read_flag(state[0], seen);
}

ResumeResult pvt_from(Values close, Values volume, std::size_t start, std::span<const double> state) {
  const std::size_t len = close.size();
  State next(state.begin(), state.end());
  core::RowVec<double> bv;
  const Values v = fit(volume, len, bv);
  core::RowVec<double> out(len - start);
  pvt_run(close, v, start, next.data(), out.data());
  return {std::move(out), std::move(next)};
}

}  // namespace

core::RowVec<double> pvt(Values close, Values volume) { return std::move(pvt_with_state(close, volume).values); }

BatchState pvt_with_state(Values close, Values volume) {
  const double initial[kPvtStateLen] = {0.0, 0.0, kNaN};
  return saved::as_batch(pvt_from(close, volume, 0, initial));
}

std::optional<ResumeResult> pvt_resume(Values close, Values volume, std::size_t start, std::span<const double> state) {
  if (start > close.size() || !pvt_fits(state)) return std::nullopt;
  return pvt_from(close, volume, start, state);
}

std::optional<double> pvt_step_in_place(Values close, Values volume, std::size_t i, std::span<double> state) {
  if (i >= close.size() || i >= volume.size() || !pvt_fits(state)) return std::nullopt;
  double out = 0.0;
  pvt_run(close.first(i + 1), volume, i, state.data(), &out);
  return out;
}

// ---- volume indices ---------------------------------------------------------

namespace {

// Rows start.. into o[0 ..) from the state, updated in place. The first bar
// compares its volume with the missing one before it: the index holds.
void volume_index_run(Values close, Values v, bool negative, std::size_t start, double* st, double* o) {
  const std::size_t len = close.size();
  double x = st[0], pc = st[1], pv = st[2];
  for (std::size_t i = start; i < len; ++i) {
    if (volume_condition(v[i], pv, negative)) x = x * index_factor(close[i], pc);
    o[i - start] = x;
    pc = close[i];
    pv = v[i];
  }
  st[0] = x;
  st[1] = pc;
  st[2] = pv;
}

ResumeResult volume_index_from(Values close, Values volume, bool negative, std::size_t start,
                               std::span<const double> state) {
  const std::size_t len = close.size();
  State next(state.begin(), state.end());
  core::RowVec<double> bv;
  const Values v = fit(volume, len, bv);
  core::RowVec<double> out(len - start);
  volume_index_run(close, v, negative, start, next.data(), out.data());
  return {std::move(out), std::move(next)};
}

}  // namespace

core::RowVec<double> volume_index(Values close, Values volume, bool negative) {
  return std::move(volume_index_with_state(close, volume, negative).values);
}

BatchState volume_index_with_state(Values close, Values volume, bool negative) {
  const double initial[kVolumeIndexStateLen] = {1000.0, kNaN, kNaN};
  return saved::as_batch(volume_index_from(close, volume, negative, 0, initial));
}

std::optional<ResumeResult> volume_index_resume(Values close, Values volume, std::size_t start,
                                                std::span<const double> state, bool negative) {
  if (start > close.size() || state.size() != kVolumeIndexStateLen) return std::nullopt;
  return volume_index_from(close, volume, negative, start, state);
}

std::optional<double> volume_index_step_in_place(Values close, Values volume, bool negative, std::size_t i,
                                                 std::span<double> state) {
  if (i >= close.size() || i >= volume.size() || state.size() != kVolumeIndexStateLen) return std::nullopt;
  double out = 0.0;
  volume_index_run(close.first(i + 1), volume, negative, i, state.data(), &out);
  return out;
}

// ---- true strength index ----------------------------------------------------

namespace {

// Rows start.. into o[0 ..) from the state, updated in place. Until both
// second averages are seeded each average seeds on its own (the first bar's
// change, from the missing close before it, is skipped like any missing
// one); afterwards the four step together without tests.
PELMO_FMA_CLONES
void tsi_run(Values close, std::size_t r, std::size_t s, std::size_t start, double* st, double* o) {
  const std::size_t len = close.size();
  const double ar = k::ema_alpha(r), as = k::ema_alpha(s);
  k::SeededEmaStage e1 = stage_of(st, r, ar), e2 = stage_of(st + 2, s, as), a1 = stage_of(st + 4, r, ar),
                    a2 = stage_of(st + 6, s, as);
  double prev = st[8];
  std::size_t i = start;
  if (!(e2.seeded && a2.seeded)) {
    for (; i < len; ++i) {
      const double c = close[i] - prev;
      prev = close[i];
      const double y2 = e2.feed(e1.feed(c));
      const double b2 = a2.feed(a1.feed(std::fabs(c)));
      if (e2.seeded && a2.seeded) {
        o[i - start] = (100.0 * y2) / b2;
        ++i;
        break;
      }
      o[i - start] = kNaN;
    }
  }
  if (e2.seeded && a2.seeded) {
    TsiRun run{e1.y, e2.y, a1.y, a2.y};
    for (; i < len; ++i) {
      o[i - start] = run.step(close[i] - prev, ar, as);
      prev = close[i];
    }
    e1.y = run.e1;
    e2.y = run.e2;
    a1.y = run.a1;
    a2.y = run.a2;
  }
  save_stage(e1, st);
  save_stage(e2, st + 2);
  save_stage(a1, st + 4);
  save_stage(a2, st + 6);
  st[8] = prev;
}

// Whether the four averages of a TSI state have seeded (a live bar's usual
// case; the state then fits r and s).
[[gnu::always_inline]] inline bool tsi_seeded(std::span<const double> st, std::size_t r, std::size_t s) {
  constexpr std::size_t kExact = std::size_t{1} << 53;
  if (st.size() != kTsiStateLen || r - 1 >= kExact || s - 1 >= kExact) return false;
  const double pr = static_cast<double>(static_cast<std::int64_t>(r));
  const double ps = static_cast<double>(static_cast<std::int64_t>(s));
  return st[0] == pr && st[2] == ps && st[4] == pr && st[6] == ps;
}

// One row from such a state: tsi_run's plain steps (inlined into the live
// step, compiled for FMA).
[[gnu::always_inline]] inline double tsi_seeded_row(double x, double ar, double as, double* st) {
  TsiRun run{st[1], st[3], st[5], st[7]};
  const double v = run.step(x - st[8], ar, as);
  st[1] = run.e1;
  st[3] = run.e2;
  st[5] = run.a1;
  st[7] = run.a2;
  st[8] = x;
  return v;
}

bool tsi_fits(std::span<const double> state, std::size_t r, std::size_t s) {
  return state.size() == kTsiStateLen && stage_fits(&state[0], r) && stage_fits(&state[2], s) &&
         stage_fits(&state[4], r) && stage_fits(&state[6], s);
}

ResumeResult tsi_from(Values close, std::size_t r, std::size_t s, std::size_t start, std::span<const double> state) {
  const std::size_t len = close.size();
  State next(state.begin(), state.end());
  if (r == 0 || s == 0) return {nan_vec(len - start), std::move(next)};
  core::RowVec<double> out(len - start);
  tsi_run(close, r, s, start, next.data(), out.data());
  return {std::move(out), std::move(next)};
}

}  // namespace

core::RowVec<double> tsi(Values close, std::size_t r, std::size_t s) {
  return std::move(tsi_with_state(close, r, s).values);
}

BatchState tsi_with_state(Values close, std::size_t r, std::size_t s) {
  const double initial[kTsiStateLen] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, kNaN};
  return saved::as_batch(tsi_from(close, r, s, 0, initial));
}

std::optional<ResumeResult> tsi_resume(Values close, std::size_t r, std::size_t s, std::size_t start,
                                       std::span<const double> state) {
  if (start > close.size() || !tsi_fits(state, r, s)) return std::nullopt;
  return tsi_from(close, r, s, start, state);
}

PELMO_FMA_CLONES
std::optional<double> tsi_step_in_place(Values close, std::size_t r, std::size_t s, double ar, double as,
                                        std::size_t i, std::span<double> state) {
  if (i < close.size() && tsi_seeded(state, r, s)) return tsi_seeded_row(close[i], ar, as, state.data());
  if (i >= close.size() || !tsi_fits(state, r, s)) return std::nullopt;
  if (r == 0 || s == 0) return kNaN;
  double out = 0.0;
  tsi_run(close.first(i + 1), r, s, i, state.data(), &out);
  return out;
}

std::optional<double> tsi_step_in_place(Values close, std::size_t r, std::size_t s, std::size_t i,
                                        std::span<double> state) {
  return tsi_step_in_place(close, r, s, k::ema_alpha(r), k::ema_alpha(s), i, state);
}

// ---- mass index -------------------------------------------------------------

namespace {

// The single and double average of the range, both seeded.
struct MassEma {
  k::SeededEmaStage s1, s2;

  static MassEma of(const double* saved) {
    const double alpha = k::ema_alpha(kMassEmaPeriod);
    return {stage_of(saved, kMassEmaPeriod, alpha), stage_of(saved + 2, kMassEmaPeriod, alpha)};
  }
  void save(double* out) const {
    save_stage(s1, out);
    save_stage(s2, out + 2);
  }
};

// The ratios of bars [from, to) into q[0 ..), the averages stepped over
// them: NaN until both are seeded, then the single average over the double.
PELMO_FMA_CLONES
void mass_ratios(MassEma& m, const double* high, const double* low, std::size_t from, std::size_t to, double* q) {
  std::size_t i = from;
  for (; i < to && !m.s2.seeded; ++i) {
    const double y2 = m.s2.feed(m.s1.feed(high[i] - low[i]));
    q[i - from] = m.s1.y / y2;
  }
  if (i == to) return;
  const double alpha = m.s1.alpha;
  double e1 = m.s1.y, e2 = m.s2.y;
  for (; i < to; ++i) {
    e1 = k::ema_step(e1, high[i] - low[i], alpha);
    e2 = k::ema_step(e2, e1, alpha);
    q[i - from] = e1 / e2;
  }
  m.s1.y = e1;
  m.s2.y = e2;
}

// The ratios of bars [from, to) into q, from the averages after bar
// from - 1 (`m`, which then holds those after bar to - 1), and the averages
// after bar `snap` (from - 1 <= snap < to) into `at_snap`.
void mass_ratios_with_snapshot(MassEma& m, const double* high, const double* low, std::size_t from, std::size_t to,
                               std::size_t snap, double* q, MassEma& at_snap) {
  mass_ratios(m, high, low, from, snap + 1, q);
  at_snap = m;
  mass_ratios(m, high, low, snap + 1, to, q + (snap + 1 - from));
}

// The state read back; false for one that does not fit. Where the state
// carries the ratios (periods up to kMassCarriedCap + 1): [averages after the
// last bar (4 floats), phase, bars seen up to n - 1, the ratios of the last
// window by block position: slot j the last bar's at position j of its block
// (NaN where no bar has stood yet)]; else [averages after bar next - n,
// phase, bars seen up to n - 1], the window's ratios formed again from those
// averages. A bar takes the slot of the one that leaves its window, so a
// step writes one slot.
struct MassState {
  MassEma averages;
  std::size_t phase = 0;
  std::size_t seen = 0;
  std::span<const double> ratios;  // the carried ratios (n slots)
};

// The slot of the bar `back` bars before the one at position `phase`
// (back < n).
inline std::size_t mass_slot(std::size_t phase, std::size_t back, std::size_t n) {
  return back <= phase ? phase - back : phase + n - back;
}

bool mass_carries(std::size_t n) { return n >= 1 && n - 1 <= kMassCarriedCap; }

bool mass_read(std::span<const double> state, std::size_t n, MassState& out) {
  if (n == 0 || state.size() != mass_index_state_len(n) || !stage_fits(&state[0], kMassEmaPeriod) ||
      !stage_fits(&state[2], kMassEmaPeriod) || !blocks::read_phase(state[4], n, out.phase) ||
      !saved::read_count(state[5], n - 1, out.seen))
    return false;
  // Blocks start at the first bar: until a window has filled, the phase is
  // the count.
  if (out.seen < n - 1 && out.phase != out.seen) return false;
  out.averages = MassEma::of(state.data());
  out.ratios = state.subspan(kMassIndexStateLen);
  return true;
}

// Whether `state` has its averages seeded and carries a full window of
// ratios (a live bar's usual case), its phase then in `phase`.
bool mass_seeded(std::span<const double> state, std::size_t n, std::size_t& phase) {
  constexpr double pe = static_cast<double>(kMassEmaPeriod);
  return mass_carries(n) && state.size() == kMassIndexStateLen + n && state[0] == pe && state[2] == pe &&
         state[5] == static_cast<double>(static_cast<std::int64_t>(n - 1)) && blocks::read_phase(state[4], n, phase);
}

// A bar over such a state: its ratio, the window over the carried ones and
// it, the state after it (inlined into the live step, compiled for FMA).
[[gnu::always_inline]] inline double mass_seeded_row(double high, double low, std::size_t n, std::size_t phase, double* state) {
  const double alpha = k::ema_alpha(kMassEmaPeriod);
  const double e1 = k::ema_step(state[1], high - low, alpha), e2 = k::ema_step(state[3], e1, alpha);
  const double q = e1 / e2;
  // The window's rows: the carried ratios by block position, then the
  // bar's; summed as window_sum sums them (the block before from its newest
  // row down, then the window's own block, this bar's ratio last). The bar
  // takes the slot of the one that leaves.
  double* slot = state + kMassIndexStateLen;
  double a = 0.0, c = 0.0;
  for (std::size_t m = n - 1; m > phase; --m) a = a + slot[m];
  for (std::size_t m = 0; m < phase; ++m) c = c + slot[m];
  c = c + q;
  slot[phase] = q;
  state[1] = e1;
  state[3] = e2;
  state[4] = static_cast<double>(phase + 1 == n ? 0 : phase + 1);
  const double nf = k::period_f64(n);
  return ((c + a) / nf) * nf;
}

void mass_head(const MassEma& averages, std::size_t phase, std::size_t seen, double* st) {
  averages.save(st);
  st[4] = static_cast<double>(phase);
  st[5] = static_cast<double>(seen);
}

// The window sums of the ratios q (the first m of them before start) as
// the batch forms them, times n.
core::RowVec<double> mass_windows(const core::RowVec<double>& q, std::size_t n, std::size_t m, std::size_t phase,
                                  std::size_t fresh) {
  core::RowVec<double> out;
  if (m < n - 1) {
    // The ratios from the first bar: the batch's windows over them.
    out = k::sma(q, n);
    if (m > 0) out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(m));
  } else {
    auto avg = k::sma_resume(q, n, m, static_cast<double>(phase));
    out = avg ? std::move(avg->values) : nan_vec(fresh);
  }
  const double nf = k::period_f64(n);
  for (double& v : out) v = v * nf;
  return out;
}

// Rows start.. of the mass index and the state after the last, the ratios
// carried: the ratios of the m bars before start (m = bars seen, up to
// n - 1) come from the state, those of the new bars from the averages.
ResumeResult mass_from_carried(Values high, Values low, std::size_t n, std::size_t start, const MassState& s) {
  const std::size_t len = high.size(), back = n - 1;
  const std::size_t fresh = len - start;
  const std::size_t seen = s.seen + std::min(fresh, back - s.seen);
  const std::size_t phase = static_cast<std::size_t>((s.phase + fresh % n) % n);
  core::RowVec<double> bl;
  const Values l = fit(low, len, bl);
  const std::size_t m = s.seen;
  core::RowVec<double> q(m + fresh);
  for (std::size_t j = 0; j < m; ++j) q[j] = s.ratios[mass_slot(s.phase, m - j, n)];
  MassEma run = s.averages;
  mass_ratios(run, high.data(), l.data(), start, len, q.data() + m);
  State st(mass_index_state_len(n), kNaN);
  mass_head(run, phase, seen, st.data());
  // The slots: the state's, each new bar's ratio in the slot of its
  // position (of the last n bars only).
  double* slot = st.data() + kMassIndexStateLen;
  std::copy(s.ratios.begin(), s.ratios.end(), slot);
  for (std::size_t b = fresh - std::min(fresh, n); b < fresh; ++b)
    slot[mass_slot(phase, fresh - b, n)] = q[m + b];
  // No window ends in these bars.
  if (s.seen + fresh < n) return {nan_vec(fresh), std::move(st)};
  return {mass_windows(q, n, m, s.phase, fresh), std::move(st)};
}

// The same over a period too long to carry its ratios: those of the m bars
// before start and of the new bars are formed from the averages after bar
// start - m - 1, the windows over them as the batch forms them.
ResumeResult mass_from_lagged(Values high, Values low, std::size_t n, std::size_t start, const MassState& s) {
  const std::size_t len = high.size();
  const std::size_t fresh = len - start;
  const std::size_t seen = s.seen + std::min(fresh, n - 1 - s.seen);
  const std::size_t phase = static_cast<std::size_t>((s.phase + fresh % n) % n);
  State st(kMassIndexStateLen);
  // No window ends in these bars: nothing of the ratios is needed.
  if (s.seen + fresh < n) {
    mass_head(s.averages, phase, seen, st.data());
    return {nan_vec(fresh), std::move(st)};
  }
  core::RowVec<double> bl;
  const Values l = fit(low, len, bl);
  const std::size_t m = s.seen, from = start - m;
  core::RowVec<double> q(m + fresh);
  MassEma run = s.averages, lagged = s.averages;
  // The averages after bar len - n, the lagged ones of the state after.
  if (len >= n && len - n + 1 > from)
    mass_ratios_with_snapshot(run, high.data(), l.data(), from, len, len - n, q.data(), lagged);
  else
    mass_ratios(run, high.data(), l.data(), from, len, q.data());
  mass_head(lagged, phase, seen, st.data());
  return {mass_windows(q, n, m, s.phase, fresh), std::move(st)};
}

ResumeResult mass_from(Values high, Values low, std::size_t n, std::size_t start, const MassState& s) {
  return mass_carries(n) ? mass_from_carried(high, low, n, start, s) : mass_from_lagged(high, low, n, start, s);
}

}  // namespace

std::size_t mass_index_state_len(std::size_t n) {
  return mass_carries(n) ? kMassIndexStateLen + n : kMassIndexStateLen;
}

core::RowVec<double> mass_index(Values high, Values low, std::size_t n) {
  return std::move(mass_index_with_state(high, low, n).values);
}

BatchState mass_index_with_state(Values high, Values low, std::size_t n) {
  const std::size_t len = high.size();
  const MassEma zero = MassEma::of(std::array<double, 4>{}.data());
  if (n == 0) {
    State st(kMassIndexStateLen);
    mass_head(zero, 0, 0, st.data());
    return {nan_vec(len), std::move(st)};
  }
  State initial(mass_index_state_len(n), kNaN);
  mass_head(zero, 0, 0, initial.data());
  MassState s;
  if (!mass_read(initial, n, s)) return {nan_vec(len), std::move(initial)};
  return saved::as_batch(mass_from(high, low, n, 0, s));
}

std::optional<ResumeResult> mass_index_resume(Values high, Values low, std::size_t n, std::size_t start,
                                              std::span<const double> state) {
  MassState s;
  if (start > high.size() || !mass_read(state, n, s) || start < s.seen) return std::nullopt;
  return mass_from(high, low, n, start, s);
}

namespace {

// A bar over any state that fits: while the averages seed or the window
// fills, and where the ratios are formed again.
__attribute__((noinline)) std::optional<double> mass_step_any(Values high, Values low, std::size_t n,
                                                              std::size_t i, std::span<double> state) {
  MassState s;
  if (!mass_read(state, n, s) || i < s.seen) return std::nullopt;
  const std::size_t phase = s.phase + 1 == n ? 0 : s.phase + 1;
  const double nf = k::period_f64(n);
  if (mass_carries(n)) {
    // The bar's ratio from the averages; the window over the carried ones.
    MassEma run = s.averages;
    double q = kNaN;
    mass_ratios(run, high.data(), low.data(), i, i + 1, &q);
    const std::span<double> slot = state.subspan(kMassIndexStateLen);
    double out = kNaN;
    if (s.seen == n - 1) {
      const double w = blocks::window_sum(
          [&](std::size_t r) { return r == i ? q : slot[mass_slot(s.phase, i - r, n)]; }, n, i, s.phase);
      out = (w / nf) * nf;
    }
    slot[s.phase] = q;
    mass_head(run, phase, std::min(s.seen + 1, n - 1), state.data());
    return out;
  }
  if (s.seen < n - 1) {
    // No window ends here.
    state[4] = static_cast<double>(phase);
    state[5] = static_cast<double>(s.seen + 1);
    return kNaN;
  }
  // The ratios of the window's bars, from the averages after the bar before
  // it; those after its first bar are the state's next lagged averages.
  thread_local core::RowVec<double> q;
  q.resize(n);
  const std::size_t from = i + 1 - n;
  MassEma run = s.averages, lagged;
  mass_ratios_with_snapshot(run, high.data(), low.data(), from, i + 1, from, q.data(), lagged);
  const double w = blocks::window_sum([&](std::size_t r) { return q[r - from]; }, n, i, s.phase);
  mass_head(lagged, phase, n - 1, state.data());
  return (w / nf) * nf;
}

}  // namespace

PELMO_FMA_CLONES
std::optional<double> mass_index_step_in_place(Values high, Values low, std::size_t n, std::size_t i,
                                               std::span<double> state) {
  if (i >= high.size() || i >= low.size()) return std::nullopt;
  std::size_t phase = 0;
  if (i + 1 >= n && mass_seeded(state, n, phase)) return mass_seeded_row(high[i], low[i], n, phase, state.data());
  return mass_step_any(high, low, n, i, state);
}

}  // namespace pelmo::compute::indicators::group_a
