#include "compute/kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pelmo::compute::kernels {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

core::RowVec<double> nan_vec(std::size_t n) { return core::RowVec<double>(n, kNaN); }

// The simple average, its blocks starting at the first row whatever it
// holds: a missing value reaches the windows that hold it (leading missing
// rows the first windows), and the blocks of a series do not move with where
// its values start. Rows [start, n) from where the windows stood before
// start; the rows before the first full window are NaN.
template <class V>
blocks::Stand sma_rows(const V& x, std::size_t p, std::size_t start, blocks::Stand at, double* out) {
  const double pf = period_f64(p);
  return blocks::stand_rows(p, start, x.size(), at, out, [&](std::size_t from, std::size_t phase, double* o) {
    blocks::PlainScratch sc(p);
    blocks::walk_plain([&x](std::size_t r) { return x[r]; }, p, from, x.size(), phase, false, o, sc,
                       [pf](std::size_t, std::size_t count, double* r) { blocks::divide(r, count, pf); });
  });
}

template <class V>
core::RowVec<double> sma_impl(const V& x, std::size_t p) {
  const std::size_t n = x.size();
  if (p == 0) return nan_vec(n);
  core::RowVec<double> out(n);
  sma_rows(x, p, 0, blocks::Stand{}, out.data());
  return out;
}

template <class V>
MeanStd mean_std_impl(const V& x, std::size_t p) {
  const std::size_t n = x.size();
  if (p == 0 || p > n) return MeanStd{nan_vec(n), nan_vec(n)};
  MeanStd r{core::RowVec<double>(n), core::RowVec<double>(n)};
  std::fill_n(r.mean.data(), p - 1, kNaN);
  std::fill_n(r.stddev.data(), p - 1, kNaN);
  const blocks::SpreadBounds b(p);
  blocks::SpreadScratch sc(p);
  const auto load = [&x](std::size_t i) -> decltype(auto) { return x[i]; };
  blocks::walk_spread(load, p, p - 1, n, p - 1, sc, [&](const blocks::SpreadRun& run) {
    double* mean = r.mean.data() + run.row;
    double* sd = r.stddev.data() + run.row;
    blocks::finish_spreads(
        load, p, run, b, sc,
        [&](const blocks::SpreadRun& x) {
          return blocks::mean_sd(x, b, r.mean.data() + x.row, r.stddev.data() + x.row);
        },
        [&](std::size_t t, const blocks::Spread& s) {
          mean[t] = s.mean;
          sd[t] = blocks::deviation_in_unit(s, 1.0);
        });
  });
  return r;
}

// The band of rows [start, n) of x (the period - 1 rows before start read
// too), the rows cut into blocks from start - phase.
void band_rows(std::span<const double> x, std::size_t p, std::size_t start, std::size_t phase, double* out,
               const blocks::Band& band) {
  const blocks::SpreadBounds b(p);
  const auto load = [x](std::size_t r) -> decltype(auto) { return x[r]; };
  blocks::SpreadScratch sc(p);
  blocks::walk_spread(load, p, start, x.size(), phase, sc, [&](const blocks::SpreadRun& run) {
    double* o = out + (run.row - start);
    blocks::finish_spreads(
        load, p, run, b, sc, [&](const blocks::SpreadRun& x) { return blocks::band(x, b, band, out + (x.row - start)); },
        [&](std::size_t t, const blocks::Spread& s) {
          o[t] = blocks::band_of(band, s.mean, blocks::deviation_in_unit(s, 1.0));
        });
  });
}

// The band of rows [start, n) of x from where its windows stood before
// start (blocks from row 0), to out[0 ..); returns the stand after the last
// row. Rows from start - at.back(p) on are read.
blocks::SpreadStand band_run(std::span<const double> x, std::size_t p, std::size_t start, blocks::SpreadStand at,
                             double* out,
                       const blocks::Band& band) {
  return blocks::stand_rows(p, start, x.size(), at, out, [&](std::size_t from, std::size_t phase, double* o) {
    band_rows(x, p, from, phase, o, band);
  });
}

// sma_seeded's rows [from, to) into o from its state st, the rule chosen
// once (each loop is then one fused step per row).
template <class V>
PELMO_FMA_CLONES void sma_seeded_impl(const V& x, std::size_t p, SeededStep step, std::size_t from, std::size_t to,
                                      double* st, double* o) {
  if (p == 0) {
    std::fill(o, o + (to - from), kNaN);
    return;
  }
  const double pf = period_f64(p);
  if (step.rule == SeededStep::Rule::Ema)
    seeded_rows(x, from, to, pf, EmaStep{step.c0}, st, o);
  else
    seeded_rows(x, from, to, pf, WilderStep{WilderCoef{step.c0, step.c1}}, st, o);
}

template <class V>
core::RowVec<double> sma_seeded_batch(const V& x, std::size_t p, SeededStep step) {
  core::RowVec<double> out(x.size());
  double st[kSeededLen] = {0.0, 0.0};
  sma_seeded_impl(x, p, step, 0, x.size(), st, out.data());
  return out;
}

// Comparison policy of the extremes. Among equal values the latest row wins
// (this decides between -0.0 and +0.0), the same in both methods. The picks
// are written as `a > b ? a : b` so that they compile to one max instruction.
struct MaxCmp {
  static constexpr double kStart = -kInf;
  // `later` comes from a later row than `earlier`.
  static bool later_wins(double later, double earlier) { return later >= earlier; }
  static double pick(double later, double earlier) { return earlier > later ? earlier : later; }
  // Scanning backwards: the earlier value replaces the held one only when strictly beyond it.
  static double pick_back(double earlier, double held) { return earlier > held ? earlier : held; }
};
struct MinCmp {
  static constexpr double kStart = kInf;
  static bool later_wins(double later, double earlier) { return later <= earlier; }
  static double pick(double later, double earlier) { return earlier < later ? earlier : later; }
  static double pick_back(double earlier, double held) { return earlier < held ? earlier : held; }
};

// Block method: blocks of p rows; a window ending in block b starts in block
// b-1, so its extreme combines the suffix extreme of block b-1 with the prefix
// extreme of block b. The prefix of a block and its suffix (kept for the next
// block) are computed in one loop, one chain forwards and one backwards, so
// the two dependency chains overlap.
// Sets `saw_missing` when the input holds a missing value; the result is then
// meaningless and the caller switches to the queue method.
template <class Cmp>
core::RowVec<double> rolling_block(std::span<const double> x, std::size_t p, bool& saw_missing) {
  const std::size_t n = x.size();
  saw_missing = false;
  if (p == 0 || p > n) return nan_vec(n);
  core::RowVec<double> out(n);  // the blocks write every row from p - 1 on
  std::fill_n(out.data(), p - 1, kNaN);
  bool nan_seen = false;
  core::RowVec<double> bufs(2 * p);
  double* prev = bufs.data();     // prev[j]: suffix extreme of the previous block from its row j
  double* cur = bufs.data() + p;  // the same for the current block
  const double* d = x.data();
  for (std::size_t bs = 0; bs < n; bs += p) {
    const std::size_t len = std::min(p, n - bs);
    const double* blk = d + bs;
    double* o = out.data() + bs;
    double pm = Cmp::kStart, sm = Cmp::kStart;
    if (bs == 0) {
      for (std::size_t j = 0; j < len; ++j) {
        nan_seen |= blk[j] != blk[j];
        pm = Cmp::pick(blk[j], pm);
        sm = Cmp::pick_back(blk[len - 1 - j], sm);
        cur[len - 1 - j] = sm;
      }
      o[len - 1] = pm;  // len == p here, as p <= n
    } else {
      for (std::size_t j = 0; j < len; ++j) {
        nan_seen |= blk[j] != blk[j];
        pm = Cmp::pick(blk[j], pm);
        // The window ending at the block's last row is the block itself.
        o[j] = j + 1 < p ? Cmp::pick(pm, prev[j + 1]) : pm;
        sm = Cmp::pick_back(blk[len - 1 - j], sm);
        cur[len - 1 - j] = sm;
      }
    }
    std::swap(prev, cur);
  }
  saw_missing = nan_seen;
  return out;
}

// Queue method: a ring of row indices whose values strictly decrease (max)
// from front to back; missing rows are never inserted.
template <class Cmp, class V>
core::RowVec<double> rolling_queue(const V& x, std::size_t p) {
  const std::size_t n = x.size();
  if (p == 0 || p > n) return nan_vec(n);
  core::RowVec<double> out(n);
  std::fill_n(out.data(), p - 1, kNaN);
  std::vector<std::size_t> ring(p);
  std::size_t head = 0, count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    while (count != 0 && ring[head] + p <= i) {
      head = head + 1 == p ? 0 : head + 1;
      --count;
    }
    const double v = x[i];
    if (!std::isnan(v)) {
      while (count != 0) {
        std::size_t back = head + count - 1;
        if (back >= p) back -= p;
        if (!Cmp::later_wins(v, x[ring[back]])) break;
        --count;
      }
      std::size_t tail = head + count;
      if (tail >= p) tail -= p;
      ring[tail] = i;
      ++count;
    }
    if (i + 1 >= p) out[i] = count != 0 ? x[ring[head]] : kNaN;
  }
  return out;
}

template <class Cmp>
core::RowVec<double> rolling_extreme(std::span<const double> x, std::size_t p) {
  if (p == 0 || p > x.size()) return nan_vec(x.size());
  // The block method notices a missing value on its way; the queue method
  // then starts over.
  bool saw_missing = false;
  core::RowVec<double> out = rolling_block<Cmp>(x, p, saw_missing);
  if (!saw_missing) return out;
  return rolling_queue<Cmp>(x, p);
}

template <class Cmp>
core::RowVec<double> rolling_extreme(StridedView x, std::size_t p) {
  if (x.contiguous()) return rolling_extreme<Cmp>(x.as_span(), p);
  return rolling_queue<Cmp>(x, p);
}

}  // namespace

// ---- sma --------------------------------------------------------------------

core::RowVec<double> sma(std::span<const double> x, std::size_t p) { return sma_impl(x, p); }
core::RowVec<double> sma(StridedView x, std::size_t p) {
  if (x.contiguous()) return sma_impl(x.as_span(), p);
  return sma_impl(x, p);
}

blocks::Stand sma_run(std::span<const double> x, std::size_t p, std::size_t start, blocks::Stand at, double* out) {
  return sma_rows(x, p, start, at, out);
}

BatchState sma_with_state(std::span<const double> x, std::size_t p) {
  return stand_with_state<blocks::Stand>(x.size(), p, [&](std::size_t start, blocks::Stand at, double* o) {
    return sma_rows(x, p, start, at, o);
  });
}

std::optional<ResumeResult> sma_continue(std::span<const double> x, std::size_t p, std::size_t start,
                                         std::span<const double> state) {
  return stand_continue<blocks::Stand>(x.size(), p, start, state, [&](std::size_t from, blocks::Stand at, double* o) {
    return sma_rows(x, p, from, at, o);
  });
}

std::optional<ResumeResult> sma_resume(std::span<const double> x, std::size_t p, std::size_t start, double saved) {
  std::size_t phase = 0;
  if (p == 0 || start + 1 < p || !blocks::read_phase(saved, p, phase)) return std::nullopt;
  return sma_continue(x, p, start, std::span<const double>(&saved, 1));
}

// ---- seeded recursions ------------------------------------------------------

core::RowVec<double> sma_seeded(std::span<const double> x, std::size_t p, SeededStep step) {
  return sma_seeded_batch(x, p, step);
}
core::RowVec<double> sma_seeded(StridedView x, std::size_t p, SeededStep step) {
  if (x.contiguous()) return sma_seeded_batch(x.as_span(), p, step);
  return sma_seeded_batch(x, p, step);
}

bool sma_seeded_rows(std::span<const double> x, std::size_t p, SeededStep step, std::size_t start,
                     std::span<double> state, double* out) {
  if (start > x.size() || state.size() != kSeededLen || !seeded_state_ok(state.data(), period_f64(p))) return false;
  sma_seeded_impl(x, p, step, start, x.size(), state.data(), out);
  return true;
}

core::RowVec<double> ema_seeded(std::span<const double> x, std::size_t p, double alpha) {
  return sma_seeded(x, p, SeededStep::ema(alpha));
}
core::RowVec<double> ema_seeded(StridedView x, std::size_t p, double alpha) {
  return sma_seeded(x, p, SeededStep::ema(alpha));
}
core::RowVec<double> wilder(std::span<const double> x, std::size_t p) {
  return sma_seeded(x, p, SeededStep::wilder(p));
}
core::RowVec<double> wilder(StridedView x, std::size_t p) { return sma_seeded(x, p, SeededStep::wilder(p)); }

// ---- rolling extremes -------------------------------------------------------

core::RowVec<double> rolling_max(std::span<const double> x, std::size_t p) { return rolling_extreme<MaxCmp>(x, p); }
core::RowVec<double> rolling_max(StridedView x, std::size_t p) { return rolling_extreme<MaxCmp>(x, p); }
core::RowVec<double> rolling_min(std::span<const double> x, std::size_t p) { return rolling_extreme<MinCmp>(x, p); }
core::RowVec<double> rolling_min(StridedView x, std::size_t p) { return rolling_extreme<MinCmp>(x, p); }

core::RowVec<double> rolling_max_block(std::span<const double> x, std::size_t p) {
  bool saw_missing = false;
  return rolling_block<MaxCmp>(x, p, saw_missing);
}
core::RowVec<double> rolling_min_block(std::span<const double> x, std::size_t p) {
  bool saw_missing = false;
  return rolling_block<MinCmp>(x, p, saw_missing);
}
core::RowVec<double> rolling_max_queue(StridedView x, std::size_t p) { return rolling_queue<MaxCmp>(x, p); }
core::RowVec<double> rolling_min_queue(StridedView x, std::size_t p) { return rolling_queue<MinCmp>(x, p); }

// ---- rolling mean and standard deviation -----------------------------------

MeanStd rolling_mean_std(std::span<const double> x, std::size_t p) { return mean_std_impl(x, p); }

core::RowVec<double> rolling_band(std::span<const double> x, std::size_t p, const blocks::Band& band) {
  core::RowVec<double> out(x.size());
  if (p == 0) {
    std::fill(out.begin(), out.end(), kNaN);
    return out;
  }
  band_run(x, p, 0, blocks::SpreadStand{}, out.data(), band);
  return out;
}

BatchState band_with_state(std::span<const double> x, std::size_t p, const blocks::Band& band) {
  return stand_with_state<blocks::SpreadStand>(x.size(), p, [&](std::size_t start, blocks::SpreadStand at, double* o) {
    return band_run(x, p, start, at, o, band);
  });
}

std::optional<ResumeResult> band_continue(std::span<const double> x, std::size_t p, std::size_t start,
                                          std::span<const double> state, const blocks::Band& band) {
  return stand_continue<blocks::SpreadStand>(x.size(), p, start, state,
                                             [&](std::size_t from, blocks::SpreadStand at, double* o) {
                                               return band_run(x, p, from, at, o, band);
  });
}
MeanStd rolling_mean_std(StridedView x, std::size_t p) {
  if (x.contiguous()) return mean_std_impl(x.as_span(), p);
  return mean_std_impl(x, p);
}

}  // namespace pelmo::compute::kernels
