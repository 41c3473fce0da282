// The recomputed volume and flow composites: Chaikin money flow, detrended
// price oscillator, ease of movement, Know Sure Thing, psychological line,
// choppiness index and Connors RSI.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "compute/indicators/detail.h"
#include "compute/indicators/group_a.h"
#include "compute/indicators/oscillators.h"
#include "compute/indicators/tools.h"
#include "compute/indicators/volatility.h"
#include "compute/indicators/window_resume.h"
#include "compute/kernels.h"
#include "compute/window_stand.h"

namespace pelmo::compute::indicators::group_a {

namespace k = kernels;
using detail::fit;
using detail::kNaN;
using detail::nan_vec;

namespace {

// The Chaikin money flow over the rows of its inputs, the first at position
// `lead` of its blocks; ended once a money flow or a volume is missing.
detail::WindowRun cmf_run(Values high, Values low, Values close, Values volume, std::size_t n, std::size_t lead) {
  const std::size_t len = close.size();
  core::RowVec<double> bh, bl, bv;
  const Values h = fit(high, len, bh), l = fit(low, len, bl), v = fit(volume, len, bv);
  // A bar without range moves no money, as in the accumulation/distribution
  // line; a missing price or volume still makes the sums missing for good.
  core::RowVec<double> mfv(len);
  for (std::size_t i = 0; i < len; ++i) {
    const double hl = h[i] - l[i];
    if (hl > 0)
      mfv[i] = ((close[i] - l[i]) - (h[i] - close[i])) / hl * v[i];
    else
      mfv[i] = std::isnan(hl) || std::isnan(close[i]) || std::isnan(v[i]) ? kNaN : 0.0;
  }
  std::size_t flow_missing = 0, volume_missing = 0;
  detail::WindowRun r{detail::sum_led(mfv, n, lead, flow_missing), false};
  const core::RowVec<double> vs = detail::sum_led(v, n, lead, volume_missing);
  r.ended = flow_missing < len || volume_missing < len;
  for (std::size_t i = 0; i < len; ++i) r.values[i] = r.values[i] / vs[i];
  return r;
}

// The ease of movement over the rows of its inputs (as long as high), the
// first at position `lead` of its blocks.
detail::WindowRun emv_run(Values high, Values low, Values volume, std::size_t n, std::size_t lead) {
  const std::size_t len = high.size();
  core::RowVec<double> bl, bv;
  const Values l = fit(low, len, bl), v = fit(volume, len, bv);
  if (n == 0 || n > len) return {nan_vec(len), false};
  core::RowVec<double> raw(len);
  raw[0] = kNaN;
  double pm = (high[0] + l[0]) * 0.5;
  for (std::size_t i = 1; i < len; ++i) {
    const double m = (high[i] + l[i]) * 0.5;
    raw[i] = (m - pm) / ((v[i] / 1e8) / (high[i] - l[i]));
    pm = m;
  }
  return {detail::sma_led(raw, n, lead), false};
}

// The psychological line over the closes, the first at position `lead` of
// its blocks.
detail::WindowRun psy_run(Values close, std::size_t n, std::size_t lead) {
  const std::size_t len = close.size();
  if (n == 0 || n > len) return {nan_vec(len), false};
  core::RowVec<double> up(len);
  up[0] = 0.0;
  for (std::size_t i = 1; i < len; ++i) up[i] = close[i - 1] < close[i] ? 1.0 : 0.0;
  core::RowVec<double> out = detail::sma_led(up, n, lead);
  for (double& x : out) x = 100.0 * x;
  return {std::move(out), false};
}

// The choppiness index over the rows of its inputs, the first at position
// `lead` of its blocks.
detail::WindowRun chop_run(Values high, Values low, Values close, std::size_t n, std::size_t lead) {
  const std::size_t len = close.size();
  if (n == 0 || n > len) return {nan_vec(len), false};
  core::RowVec<double> bh, bl;
  const Values h = fit(high, len, bh), l = fit(low, len, bl);
  core::RowVec<double> out = detail::sma_led(volatility::tr(h, l, close), n, lead);
  const core::RowVec<double> hh = oscillators::hhv(h, n);
  const core::RowVec<double> ll = k::rolling_min(l, n);
  const double nf = k::period_f64(n);
  const double log_n = std::log10(nf);
  for (std::size_t i = 0; i < len; ++i) out[i] = std::log10(out[i] * nf / (hh[i] - ll[i])) * 100.0 / log_n;
  return {std::move(out), false};
}

}  // namespace

core::RowVec<double> cmf(Values high, Values low, Values close, Values volume, std::size_t n) {
  return std::move(cmf_run(high, low, close, volume, n, 0).values);
}

core::RowVec<double> emv(Values high, Values low, Values volume, std::size_t n) {
  return std::move(emv_run(high, low, volume, n, 0).values);
}
core::RowVec<double> psy(Values close, std::size_t n) { return std::move(psy_run(close, n, 0).values); }
core::RowVec<double> chop(Values high, Values low, Values close, std::size_t n) {
  return std::move(chop_run(high, low, close, n, 0).values);
}

BatchState cmf_with_state(Values high, Values low, Values close, Values volume, std::size_t n) {
  const std::size_t p = std::max<std::size_t>(n, 1);
  return detail::window_with_state(close.size(), p, p - 1,
                                   [&](std::size_t, std::size_t) { return cmf_run(high, low, close, volume, n, 0); });
}

std::optional<ResumeResult> cmf_resume(Values high, Values low, Values close, Values volume, std::size_t n,
                                       std::size_t start, std::span<const double> state) {
  const std::size_t p = std::max<std::size_t>(n, 1);
  return detail::window_resume_over<4>(
      {high, low, close, volume}, close.size(), p, p - 1, start, state,
      [n](const auto& x, std::size_t lead) { return cmf_run(x[0], x[1], x[2], x[3], n, lead); });
}

BatchState emv_with_state(Values high, Values low, Values volume, std::size_t n) {
  const std::size_t p = std::max<std::size_t>(n, 1);
  return detail::window_with_state(high.size(), p, n,
                                   [&](std::size_t, std::size_t) { return emv_run(high, low, volume, n, 0); });
}

std::optional<ResumeResult> emv_resume(Values high, Values low, Values volume, std::size_t n, std::size_t start,
                                       std::span<const double> state) {
  return detail::window_resume_over<3>(
      {high, low, volume}, high.size(), std::max<std::size_t>(n, 1), n, start, state,
      [n](const auto& x, std::size_t lead) { return emv_run(x[0], x[1], x[2], n, lead); });
}

BatchState psy_with_state(Values close, std::size_t n) {
  const std::size_t p = std::max<std::size_t>(n, 1);
  return detail::window_with_state(close.size(), p, n, [&](std::size_t, std::size_t) { return psy_run(close, n, 0); });
}

std::optional<ResumeResult> psy_resume(Values close, std::size_t n, std::size_t start, std::span<const double> state) {
  const std::size_t len = close.size(), p = std::max<std::size_t>(n, 1);
  return detail::window_resume(len, p, n, start, state,
                               [&](std::size_t lo, std::size_t lead) { return psy_run(close.subspan(lo), n, lead); });
}

BatchState chop_with_state(Values high, Values low, Values close, std::size_t n) {
  const std::size_t p = std::max<std::size_t>(n, 1);
  return detail::window_with_state(close.size(), p, n,
                                   [&](std::size_t, std::size_t) { return chop_run(high, low, close, n, 0); });
}

std::optional<ResumeResult> chop_resume(Values high, Values low, Values close, std::size_t n, std::size_t start,
                                        std::span<const double> state) {
  return detail::window_resume_over<3>(
      {high, low, close}, close.size(), std::max<std::size_t>(n, 1), n, start, state,
      [n](const auto& x, std::size_t lead) { return chop_run(x[0], x[1], x[2], n, lead); });
}

namespace {

// The detrended oscillator of rows [start, len) from where its average stood
// before start; returns where it stands after the last row.
blocks::Stand dpo_run(Values close, std::size_t n, std::size_t start, blocks::Stand at, double* o) {
  const std::size_t len = close.size();
  const blocks::Stand after = k::sma_run(close, n, start, at, o);
  const std::size_t h = n / 2;  // no wrap: h + 1 <= n
  // The rows up to h have no close h + 1 rows back: the stand knows them
  // (a full stand is n > h rows on).
  const std::size_t head = at.seen < n ? std::min(h + 1 - std::min(at.seen, h + 1), len - start) : 0;
  std::fill(o, o + head, kNaN);
  for (std::size_t i = start + head; i < len; ++i) o[i - start] = close[i - h - 1] - o[i - start];
  return after;
}

}  // namespace

core::RowVec<double> dpo(Values close, std::size_t n) { return dpo_with_state(close, n).values; }

BatchState dpo_with_state(Values close, std::size_t n) {
  return k::stand_with_state<blocks::Stand>(close.size(), n, [&](std::size_t start, blocks::Stand at, double* o) {
    return dpo_run(close, n, start, at, o);
  });
}

std::optional<ResumeResult> dpo_continue(Values close, std::size_t n, std::size_t start, std::span<const double> state) {
  // The rows read back: the average's, and the close n/2 + 1 rows back.
  const auto reads = [n](const blocks::Stand& at) { return std::max(at.back(n), std::min(at.seen, n / 2 + 1)); };
  return k::stand_continue<blocks::Stand>(close.size(), n, start, state, reads,
                                          [&](std::size_t from, blocks::Stand at, double* o) {
                                            return dpo_run(close, n, from, at, o);
                                          });
}


namespace {

// Where the four averages of the Know Sure Thing stand: the rows taken, up
// to the 45 a first value needs (the rates are missing on their first
// rows), and the phases of the next row among the blocks of 10 and 15.
struct KstAt {
  static constexpr std::size_t kRows = 45;
  std::size_t seen = 0;
  std::size_t q10 = 0, q15 = 0;

  blocks::Stand over(std::size_t p) const { return blocks::Stand{std::min(seen, p), p == 10 ? q10 : q15}; }
};

// The rate of change over p rows of rows [from, len) of the close, the
// row `start` being `seen` rows on (a full stand: far enough on that every
// row has its base).
void kst_rate(Values close, std::size_t p, std::size_t from, std::size_t start, const KstAt& at, double* o) {
  for (std::size_t i = from; i < close.size(); ++i)
    o[i - from] = at.seen < KstAt::kRows && i + at.seen < start + p ? kNaN : (close[i] / close[i - p] - 1.0) * 100.0;
}

KstAt kst_run(Values close, std::size_t start, const KstAt& at, double* o) {
  const std::size_t len = close.size();
  const blocks::Stand s10 = at.over(10), s15 = at.over(15);
  const std::size_t a = start - s10.back(10), b = start - s15.back(15);
  core::RowVec<double> r(len - std::min(a, b));
  std::array<core::RowVec<double>, 3> m{core::RowVec<double>(len - start), core::RowVec<double>(len - start),
                                        core::RowVec<double>(len - start)};
  const std::array<std::size_t, 3> rates{15, 10, 20};
  for (std::size_t j = 0; j < 3; ++j) {
    kst_rate(close, rates[j], a, start, at, r.data());
    k::sma_run(std::span<const double>(r.data(), len - a), 10, start - a, s10, m[j].data());
  }
  kst_rate(close, 30, b, start, at, r.data());
  k::sma_run(std::span<const double>(r.data(), len - b), 15, start - b, s15, o);
  for (std::size_t i = 0; i < len - start; ++i) o[i] = ((2.0 * m[0][i] + m[1][i]) + 3.0 * m[2][i]) + 4.0 * o[i];
  const std::size_t rows = len - start;
  return KstAt{std::min(at.seen + std::min(rows, KstAt::kRows), KstAt::kRows), s10.after(rows, 10).phase,
               s15.after(rows, 15).phase};
}

State saved_kst(const KstAt& at) {
  return State{static_cast<double>(at.seen), static_cast<double>(at.q10), static_cast<double>(at.q15)};
}

}  // namespace

core::RowVec<double> kst(Values close) { return kst_with_state(close).values; }

BatchState kst_with_state(Values close) {
  BatchState r{core::RowVec<double>(close.size()), std::nullopt};
  r.state = saved_kst(kst_run(close, 0, KstAt{}, r.values.data()));
  return r;
}

std::optional<ResumeResult> kst_continue(Values close, std::size_t start, std::span<const double> state) {
  if (state.size() != 3 || start > close.size()) return std::nullopt;
  KstAt at;
  if (!(state[0] >= 0.0 && state[0] <= static_cast<double>(KstAt::kRows)) || state[0] != std::floor(state[0]) ||
      !blocks::read_phase(state[1], 10, at.q10) || !blocks::read_phase(state[2], 15, at.q15))
    return std::nullopt;
  at.seen = static_cast<std::size_t>(state[0]);
  // Before 45 rows the phases follow from the rows taken.
  if (at.seen < KstAt::kRows && (at.q10 != at.seen % 10 || at.q15 != at.seen % 15)) return std::nullopt;
  if (std::min(at.seen, KstAt::kRows - 1) > start) return std::nullopt;
  ResumeResult r{core::RowVec<double>(close.size() - start), {}};
  r.state = saved_kst(kst_run(close, start, at, r.values.data()));
  return r;
}



namespace {

// Bars j in [i - p, i) with g[j] < g[i] (a missing value compares false),
// four values per vector compare; the AVX2 copy does each in one instruction.
using Lanes = double __attribute__((vector_size(32)));
using Counts = long long __attribute__((vector_size(32)));

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__gnu_linux__) && !defined(__AVX2__)
#define PELMO_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define PELMO_AVX2_CLONES
#endif

PELMO_AVX2_CLONES
std::size_t count_below(const double* g, std::size_t i, std::size_t p) {
  const double x = g[i];
  const double* w = g + (i - p);
  const Lanes xs = {x, x, x, x};
  Counts c0 = {0, 0, 0, 0}, c1 = {0, 0, 0, 0};
  std::size_t j = 0;
  for (; j + 8 <= p; j += 8) {
    Lanes a, b;
    std::memcpy(&a, w + j, sizeof a);
    std::memcpy(&b, w + j + 4, sizeof b);
    c0 -= a < xs;  // true lanes are -1
    c1 -= b < xs;
  }
  const Counts c = c0 + c1;
  std::size_t n = static_cast<std::size_t>(c[0] + c[1] + c[2] + c[3]);
  for (; j < p; ++j) n += w[j] < x;
  return n;
}

// Bars j in [from, to) whose one-bar change in percent is below g (a missing
// change compares false), each change formed as change_pct forms it.
PELMO_AVX2_CLONES
std::size_t changes_below(const double* close, std::size_t from, std::size_t to, double g) {
  const Lanes gs = {g, g, g, g};
  const Lanes one = {1.0, 1.0, 1.0, 1.0}, hundred = {100.0, 100.0, 100.0, 100.0};
  Counts c0 = {0, 0, 0, 0};
  std::size_t j = from;
  for (; j + 4 <= to; j += 4) {
    Lanes now, before;
    std::memcpy(&now, close + j, sizeof now);
    std::memcpy(&before, close + j - 1, sizeof before);
    c0 -= (now / before - one) * hundred < gs;
  }
  std::size_t n = static_cast<std::size_t>(c0[0] + c0[1] + c0[2] + c0[3]);
  for (; j < to; ++j) n += (close[j] / close[j - 1] - 1.0) * 100.0 < g;
  return n;
}

}  // namespace

namespace {

// The up/down streak after a close of c following pc.
double streak_step(double st, double pc, double c) {
  if (pc < c) return st > 0.0 ? st + 1.0 : 1.0;
  if (pc > c) return st < 0.0 ? st - 1.0 : -1.0;
  return 0.0;
}

// The one-bar change in percent.
double change_pct(double pc, double c) { return (c / pc - 1.0) * 100.0; }

}  // namespace

core::RowVec<double> crsi(Values close, std::size_t p_rsi, std::size_t p_streak, std::size_t p_rank) {
  return std::move(crsi_with_full_state(close, p_rsi, p_streak, p_rank).values);
}

namespace {

constexpr std::size_t kRsiLen = 3;  // the RSI's full state

// Rows start.. of Connors' RSI into out[0 ..) from its full state st (left
// as the state after the last row; false, nothing written, for a state it
// cannot read): each RSI from its own state, the streak from the one
// before, the rank from the changes of the p_rank rows before (rows up to
// p_rank have none).
bool crsi_rows(Values close, std::size_t p_rsi, std::size_t p_streak, std::size_t p_rank, std::size_t start,
               std::span<double> st, double* out) {
  const std::size_t len = close.size();
  const double top = static_cast<double>(p_rank) + 1.0;
  if (st.size() != kCrsiStateLen || start > len || !(st[7] >= 0.0 && st[7] <= top && st[7] == std::floor(st[7])))
    return false;
  const auto seen = static_cast<std::size_t>(st[7]);
  if (seen > start) return false;  // no frame holds fewer rows before start than it reads
  const auto r1 = oscillators::rsi_resume_full(close, p_rsi, start, st.first(kRsiLen));
  // The streak of the row before (none before the first row) and the new ones.
  const std::size_t lead = seen > 0 ? 1 : 0;
  core::RowVec<double> streak(lead + (len - start));
  if (lead) streak[0] = st[6];
  for (std::size_t i = start; i < len; ++i) {
    const std::size_t j = lead + (i - start);
    streak[j] = j == 0 ? 0.0 : streak_step(streak[j - 1], close[i - 1], close[i]);
  }
  const auto r2 = oscillators::rsi_resume_full(streak, p_streak, lead, st.subspan(kRsiLen, kRsiLen),
                                               oscillators::RsiZero::Count);
  if (!r1 || !r2) return false;
  // The changes from the first row a new row's rank reads on.
  const std::size_t from = start - std::min(start, p_rank);
  core::RowVec<double> g(len - from);
  for (std::size_t j = from; j < len; ++j)
    g[j - from] = j == 0 ? kNaN : change_pct(close[j - 1], close[j]);
  const double pr = k::period_f64(p_rank);
  for (std::size_t i = start; i < len; ++i) {
    if (seen + (i - start) <= p_rank) {
      out[i - start] = kNaN;
      continue;
    }
    const double rank = static_cast<double>(count_below(g.data(), i - from, p_rank)) / pr * 100.0;
    out[i - start] = (r1->values[i - start] + r2->values[i - start] + rank) / 3.0;
  }
  std::copy(r1->state.begin(), r1->state.end(), st.begin());
  std::copy(r2->state.begin(), r2->state.end(), st.begin() + kRsiLen);
  if (!streak.empty()) st[6] = streak.back();
  st[7] = static_cast<double>(std::min(seen + (len - start), p_rank + 1));
  return true;
}

}  // namespace

std::optional<double> crsi_step_in_place(Values close, std::size_t p_rsi, std::size_t p_streak, std::size_t p_rank,
                                        std::size_t i, std::span<double> st) {
  const double top = static_cast<double>(p_rank) + 1.0;
  if (st.size() != kCrsiStateLen || i == 0 || i >= close.size() ||
      !(st[7] >= 1.0 && st[7] <= top && st[7] == std::floor(st[7])))
    return std::nullopt;
  const auto seen = static_cast<std::size_t>(st[7]);
  if (seen > i) return std::nullopt;
  const auto r1 = oscillators::rsi_step_full(close, p_rsi, i, st.first(kRsiLen));
  if (!r1) return std::nullopt;
  // The streak's RSI reads the streak of the row before and this row's.
  const std::array<double, 2> streak{st[6], streak_step(st[6], close[i - 1], close[i])};
  const auto r2 =
      oscillators::rsi_step_full(streak, p_streak, 1, st.subspan(kRsiLen, kRsiLen), oscillators::RsiZero::Count);
  if (!r2) return std::nullopt;
  st[6] = streak[1];
  st[7] = static_cast<double>(std::min(seen + 1, p_rank + 1));
  if (seen <= p_rank) return kNaN;
  // The rank among the changes of the p_rank rows before, as the batch
  // counts them (a missing change compares false).
  const double g = change_pct(close[i - 1], close[i]);
  const std::size_t below = changes_below(close.data(), i - p_rank, i, g);
  const double rank = static_cast<double>(below) / k::period_f64(p_rank) * 100.0;
  return (*r1 + *r2 + rank) / 3.0;
}

BatchState crsi_with_full_state(Values close, std::size_t p_rsi, std::size_t p_streak, std::size_t p_rank) {
  BatchState r{core::RowVec<double>(close.size()), State(kCrsiStateLen, 0.0)};
  const State rsi0 = *oscillators::rsi_with_full_state(Values(), 1).state;
  std::copy(rsi0.begin(), rsi0.end(), r.state->begin());
  std::copy(rsi0.begin(), rsi0.end(), r.state->begin() + kRsiLen);
  if (!crsi_rows(close, p_rsi, p_streak, p_rank, 0, *r.state, r.values.data()))
    std::fill(r.values.begin(), r.values.end(), kNaN);
  return r;
}

std::optional<ResumeResult> crsi_resume_full(Values close, std::size_t p_rsi, std::size_t p_streak,
                                             std::size_t p_rank, std::size_t start, std::span<const double> state) {
  if (start > close.size()) return std::nullopt;
  ResumeResult r{core::RowVec<double>(close.size() - start), State(state.begin(), state.end())};
  if (!crsi_rows(close, p_rsi, p_streak, p_rank, start, r.state, r.values.data())) return std::nullopt;
  return r;
}

}  // namespace pelmo::compute::indicators::group_a
