#include "compute/kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pelmo::compute::kernels {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

core::RowVec<double> nan_vec(std::size_t n) { return core::RowVec<double>(n, kNaN); }

// Counts of the non-finite rows inside a full window. Infinite values are
// kept out of the running sums so that, once they have left the window, the
// sums describe the window again instead of staying NaN for good; on finite
// input the sums see exactly the same additions as a plain running sum.
struct WindowCounts {
  std::size_t missing = 0;
  std::size_t pos_inf = 0;
  std::size_t neg_inf = 0;

  // Returns true when v is finite (and so belongs in the sums).
  bool enter(double v) {
    if (std::isnan(v)) return ++missing, false;
    if (std::isinf(v)) return (v > 0 ? ++pos_inf : ++neg_inf), false;
    return true;
  }
  bool leave(double v) {
    if (std::isnan(v)) return --missing, false;
    if (std::isinf(v)) return (v > 0 ? --pos_inf : --neg_inf), false;
    return true;
  }
  bool has_inf() const { return pos_inf != 0 || neg_inf != 0; }
  // The sum of a window holding infinities: +inf, -inf, or NaN for both.
  double inf_sum() const { return pos_inf != 0 ? (neg_inf != 0 ? kNaN : kInf) : -kInf; }
};

// Missing-counting pass of the simple average; also the path of strided input.
template <class V>
void sma_counting(const V& x, std::size_t p, core::RowVec<double>& out) {
  const std::size_t n = x.size();
  const double pf = period_f64(p);
  WindowCounts c;
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = x[i];
    if (c.enter(v)) s = s + v;
    if (i >= p) {
      const double u = x[i - p];
      if (c.leave(u)) s = s - u;
    }
    if (i + 1 >= p) out[i] = c.missing != 0 ? kNaN : (c.has_inf() ? c.inf_sum() / pf : s / pf);
  }
}

template <class V>
void mean_std_counting(const V& x, std::size_t p, MeanStd& r) {
  const std::size_t n = x.size();
  const double pf = period_f64(p);
  WindowCounts c;
  double s = 0.0, q = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = x[i];
    if (c.enter(v)) {
      s = s + v;
      q = q + v * v;
    }
    if (i >= p) {
      const double u = x[i - p];
      if (c.leave(u)) {
        s = s - u;
        q = q - u * u;
      }
    }
    if (i + 1 < p || c.missing != 0) continue;
    if (c.has_inf()) {
      // The spread of a window holding an infinity is undefined.
      r.mean[i] = c.inf_sum() / pf;
      r.stddev[i] = kNaN;
      continue;
    }
    r.mean[i] = s / pf;
    const double var = (q - (s * s) / pf) / pf;
    r.stddev[i] = var > 0.0 ? std::sqrt(var) : 0.0;
  }
}

template <class V>
PELMO_FMA_CLONES
core::RowVec<double> sma_seeded_impl(const V& x, std::size_t p, SeededStep step) {
  const std::size_t n = x.size();
  if (p == 0) return nan_vec(n);
  SmaSeed seed{p, 0, 0.0};
  std::size_t j = 0;
  for (; j < n; ++j)
    if (seed.feed(x[j])) break;
  if (j == n) return nan_vec(n);
  core::RowVec<double> out(n);
  std::fill_n(out.data(), j, kNaN);
  double y = seed.value();
  out[j] = y;
  // The rule is chosen once; each loop is one fused step per row.
  if (step.rule == SeededStep::Rule::Ema) {
    const double alpha = step.c0;
    for (std::size_t k = j + 1; k < n; ++k) out[k] = y = ema_step(y, x[k], alpha);
  } else {
    const WilderCoef wc{step.c0, step.c1};
    for (std::size_t k = j + 1; k < n; ++k) out[k] = y = wilder_step(y, x[k], wc);
  }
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

core::RowVec<double> sma(std::span<const double> x, std::size_t p) { return sma_with_sum(x, p, nullptr); }

core::RowVec<double> sma_with_sum(std::span<const double> x, std::size_t p, std::optional<double>* final_sum) {
  if (final_sum) final_sum->reset();
  const std::size_t n = x.size();
  if (p == 0 || p > n) return nan_vec(n);
  std::size_t f = 0;
  while (f < n && std::isnan(x[f])) ++f;
  if (f == n || p > n - f) return nan_vec(n);
  // Plain pass from the first present row, without missing-value tests; each
  // row is written once.
  const double pf = period_f64(p);
  const double* d = x.data();
  double s = 0.0;
  const std::size_t first = f + p - 1;
  core::RowVec<double> out(n);
  std::fill_n(out.data(), first, kNaN);
  for (std::size_t i = f; i < first; ++i) s = s + d[i];
  s = s + d[first];
  out[first] = s / pf;
  for (std::size_t i = first + 1; i < n; ++i) {
    s = s + d[i];
    s = s - d[i - p];
    out[i] = s / pf;
  }
  if (std::isfinite(s)) {
    if (final_sum) *final_sum = s;
    return out;
  }
  // A missing or infinite value after the first present row: redo with counts.
  std::fill(out.begin(), out.end(), kNaN);
  sma_counting(x, p, out);
  return out;
}

std::optional<double> sma_final_sum(std::span<const double> x, std::size_t p) {
  const std::size_t n = x.size();
  if (p == 0 || p > n) return std::nullopt;
  std::size_t f = 0;
  while (f < n && std::isnan(x[f])) ++f;
  if (f == n || p > n - f) return std::nullopt;
  const std::size_t first = f + p - 1;
  double s = 0.0;
  for (std::size_t i = f; i < first; ++i) s = s + x[i];
  s = s + x[first];
  for (std::size_t i = first + 1; i < n; ++i) {
    s = s + x[i];
    s = s - x[i - p];
  }
  if (!std::isfinite(s)) return std::nullopt;
  return s;
}

std::optional<ResumeResult> sma_resume(std::span<const double> x, std::size_t p, std::size_t start, double sum) {
  const std::size_t n = x.size();
  if (p == 0 || start < p || start > n || !std::isfinite(sum)) return std::nullopt;
  const double pf = period_f64(p);
  core::RowVec<double> out(n - start);
  double s = sum;
  for (std::size_t i = start; i < n; ++i) {
    s = s + x[i];
    s = s - x[i - p];
    out[i - start] = s / pf;
  }
  if (!std::isfinite(s)) return std::nullopt;
  return ResumeResult{std::move(out), core::RowVec<double>(1, s)};
}

core::RowVec<double> sma(StridedView x, std::size_t p) {
  if (x.contiguous()) return sma(x.as_span(), p);
  core::RowVec<double> out = nan_vec(x.size());
  if (p == 0 || p > x.size()) return out;
  sma_counting(x, p, out);
  return out;
}

// ---- seeded recursions ------------------------------------------------------

core::RowVec<double> sma_seeded(std::span<const double> x, std::size_t p, SeededStep step) {
  return sma_seeded_impl(x, p, step);
}
core::RowVec<double> sma_seeded(StridedView x, std::size_t p, SeededStep step) {
  if (x.contiguous()) return sma_seeded_impl(x.as_span(), p, step);
  return sma_seeded_impl(x, p, step);
}

PELMO_FMA_CLONES
std::optional<double> sma_seeded_final(std::span<const double> x, std::size_t p, SeededStep step) {
  const std::size_t n = x.size();
  if (p == 0) return std::nullopt;
  SmaSeed seed{p, 0, 0.0};
  std::size_t j = 0;
  for (; j < n; ++j)
    if (seed.feed(x[j])) break;
  if (j == n) return std::nullopt;
  double y = seed.value();
  if (step.rule == SeededStep::Rule::Ema) {
    for (std::size_t k = j + 1; k < n; ++k) y = ema_step(y, x[k], step.c0);
  } else {
    const WilderCoef wc{step.c0, step.c1};
    for (std::size_t k = j + 1; k < n; ++k) y = wilder_step(y, x[k], wc);
  }
  return y;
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

MeanStd rolling_mean_std(std::span<const double> x, std::size_t p) {
  const std::size_t n = x.size();
  if (p == 0 || p > n) return MeanStd{nan_vec(n), nan_vec(n)};
  // The pass below writes every row from p - 1 on.
  MeanStd r{core::RowVec<double>(n), core::RowVec<double>(n)};
  std::fill_n(r.mean.data(), p - 1, kNaN);
  std::fill_n(r.stddev.data(), p - 1, kNaN);
  const double pf = period_f64(p);
  const double* d = x.data();
  double s = 0.0, q = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    s = s + d[i];
    q = q + d[i] * d[i];
    if (i >= p) {
      s = s - d[i - p];
      q = q - d[i - p] * d[i - p];
    }
    if (i + 1 >= p) {
      r.mean[i] = s / pf;
      const double var = (q - (s * s) / pf) / pf;
      // A negative rounding residue (or NaN) gives a spread of 0.
      r.stddev[i] = var > 0.0 ? std::sqrt(var) : 0.0;
    }
  }
  if (std::isfinite(s) && std::isfinite(q)) return r;
  std::fill(r.mean.begin(), r.mean.end(), kNaN);
  std::fill(r.stddev.begin(), r.stddev.end(), kNaN);
  mean_std_counting(x, p, r);
  return r;
}

std::optional<core::RowVec<double>> mean_std_final_sums(std::span<const double> x, std::size_t p) {
  const std::size_t n = x.size();
  if (p == 0 || p > n) return std::nullopt;
  double s = 0.0, q = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    s = s + x[i];
    q = q + x[i] * x[i];
    if (i >= p) {
      s = s - x[i - p];
      q = q - x[i - p] * x[i - p];
    }
  }
  if (!std::isfinite(s) || !std::isfinite(q)) return std::nullopt;
  return core::RowVec<double>{s, q};
}

MeanStd rolling_mean_std(StridedView x, std::size_t p) {
  if (x.contiguous()) return rolling_mean_std(x.as_span(), p);
  MeanStd r{nan_vec(x.size()), nan_vec(x.size())};
  if (p == 0 || p > x.size()) return r;
  mean_std_counting(x, p, r);
  return r;
}

// ---- cascade ----------------------------------------------------------------

PELMO_FMA_CLONES
std::optional<core::RowVec<double>> ema_cascade_final(std::span<const double> x, std::size_t p) {
  if (p == 0) return std::nullopt;
  const double alpha = ema_alpha(p);
  SeededEmaStage s1(p, alpha), s2(p, alpha), s3(p, alpha);
  std::size_t k = 0;
  const std::size_t n = x.size();
  for (; k < n && !s3.seeded; ++k) s3.feed(s2.feed(s1.feed(x[k])));
  if (!s3.seeded) return std::nullopt;
  double y1 = s1.y, y2 = s2.y, y3 = s3.y;
  for (; k < n; ++k) {
    y1 = ema_step(y1, x[k], alpha);
    y2 = ema_step(y2, y1, alpha);
    y3 = ema_step(y3, y2, alpha);
  }
  return core::RowVec<double>{y1, y2, y3};
}

}  // namespace pelmo::compute::kernels
