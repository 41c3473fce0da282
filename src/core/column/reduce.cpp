// Whole-column reductions. The dtype is dispatched once per call; the loops
// read the column's own buffer. A skipped row adds -0.0 (multiplies by 1.0),
// which leaves every running value unchanged to the bit, so the loops need no
// branch and still equal a loop over the present values alone.

#include "core/column/reduce.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <type_traits>

#include "core/dtype.h"
#include "core/error.h"
#include "core/numeric.h"
#include "core/stats.h"

namespace pelmo::core::reduce {

namespace {

// Calls f(x) for every row of the float view, in row order, a missing row as
// NaN; a str column has no numbers and calls nothing.
template <class F>
void each_view(const Column& column, F&& f) {
  column.visit([&](const auto& c) {
    using T = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<T, StrCol>) {
      return;
    } else if constexpr (std::is_same_v<T, F64Col>) {
      for (const double x : c.values.view()) f(x);
    } else if constexpr (std::is_same_v<T, F32Col>) {
      for (const float x : c.values.view()) f(static_cast<double>(x));
    } else if constexpr (std::is_same_v<T, DatetimeCol>) {
      for (const std::int64_t x : c.values.view()) f(x == NaT ? kNaN64 : static_cast<double>(x));
    } else {
      const auto v = c.values.view();
      if (c.validity.is_absent()) {
        for (const auto x : v) f(static_cast<double>(x));
      } else {
        const Bitmap& bm = *c.validity.bitmap();
        for (std::size_t i = 0; i < v.size(); ++i) f(bm.get(i) ? static_cast<double>(v[i]) : kNaN64);
      }
    }
  });
}

// Calls f(x) for every present value of the float view, in row order.
template <class F>
void each_present(const Column& column, F&& f) {
  each_view(column, [&](double x) {
    if (!std::isnan(x)) f(x);
  });
}

[[noreturn]] void refuse_non_numeric(DType d) {
  throw PelmoError::type("a numeric operation is not supported on a " + dtype_str(d) + " column");
}

// Integer columns (bool, int32, int64) as wrapping int64 over present rows.
template <class Step>
std::int64_t int_fold(const Column& column, std::int64_t start, Step&& step) {
  return column.visit([&](const auto& c) -> std::int64_t {
    using T = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<T, BoolCol> || std::is_same_v<T, I64Col> || std::is_same_v<T, I32Col>) {
      std::int64_t acc = start;
      const auto v = c.values.view();
      for (std::size_t i = 0; i < v.size(); ++i)
        if (c.validity.is_valid(i)) acc = step(acc, static_cast<std::int64_t>(v[i]));
      return acc;
    } else {
      return start;
    }
  });
}

template <bool Product>
ScalarValue typed_fold(const Column& column) {
  const DType d = column.dtype();
  if (d == DType::Str || d == DType::Datetime) refuse_non_numeric(d);
  if (const auto* c = column.get_if<F64Col>()) {
    double acc = Product ? 1.0 : 0.0;
    for (const double x : c->values.view()) {
      if constexpr (Product)
        acc *= std::isnan(x) ? 1.0 : x;
      else
        acc += std::isnan(x) ? -0.0 : x;
    }
    return acc;
  }
  if (const auto* c = column.get_if<F32Col>()) {
    float acc = Product ? 1.0f : 0.0f;
    for (const float x : c->values.view()) {
      if constexpr (Product)
        acc *= std::isnan(x) ? 1.0f : x;
      else
        acc += std::isnan(x) ? -0.0f : x;
    }
    return acc;
  }
  if constexpr (Product)
    return int_fold(column, 1, [](std::int64_t a, std::int64_t b) { return column::wrapping_mul(a, b); });
  else
    return int_fold(column, 0, [](std::int64_t a, std::int64_t b) { return column::wrapping_add(a, b); });
}

}  // namespace

ScalarValue typed_sum(const Column& column) { return typed_fold<false>(column); }
ScalarValue typed_prod(const Column& column) { return typed_fold<true>(column); }

double view_sum(const Column& column) {
  double acc = -0.0;
  each_view(column, [&](double x) { acc += std::isnan(x) ? -0.0 : x; });
  return acc;
}

double view_prod(const Column& column) {
  double acc = 1.0;
  each_view(column, [&](double x) { acc *= std::isnan(x) ? 1.0 : x; });
  return acc;
}

double view_extreme(const Column& column, bool maximum) {
  // NaN until the first present value; after it, a NaN compares false.
  double best = kNaN64;
  if (maximum)
    each_view(column, [&](double x) { best = (x > best || std::isnan(best)) ? x : best; });
  else
    each_view(column, [&](double x) { best = (x < best || std::isnan(best)) ? x : best; });
  return best;
}

Moments moments(const Column& column) {
  Moments m;
  double sum = -0.0;
  std::size_t n = 0;
  each_view(column, [&](double x) {
    const bool skip = std::isnan(x);
    sum += skip ? -0.0 : x;
    n += skip ? 0 : 1;
  });
  m.n = n;
  if (n == 0) return m;
  m.mean = sum / static_cast<double>(n);
  double m2 = -0.0;
  const double mean = m.mean;
  each_view(column, [&](double x) {
    const double d = x - mean;
    m2 += std::isnan(x) ? -0.0 : d * d;
  });
  m.m2 = m2;
  return m;
}

double var(const Moments& m) { return m.n < 2 ? kNaN64 : m.m2 / (static_cast<double>(m.n) - 1.0); }
double std_dev(const Moments& m) { return std::sqrt(var(m)); }
double sem(const Moments& m) {
  return m.n < 2 ? kNaN64 : std::sqrt(m.m2 / (static_cast<double>(m.n) - 1.0) / static_cast<double>(m.n));
}

namespace {

// Mean, second and a higher central moment (third or fourth) in the order
// and form stats::skew and stats::kurt use.
struct Higher {
  std::size_t n = 0;
  double m2 = -0.0, mk = -0.0;
};

template <int K>
Higher higher(const Column& column, std::size_t min_n) {
  Higher h;
  double sum = -0.0;
  each_present(column, [&](double x) {
    sum += x;
    ++h.n;
  });
  if (h.n < min_n) return h;
  const double mean = sum / static_cast<double>(h.n);
  each_present(column, [&](double x) {
    const double d = x - mean;
    if constexpr (K == 3) {
      h.m2 += d * d;
      h.mk += d * (d * d);
    } else {
      const double d2 = d * d;
      h.m2 += d2;
      h.mk += d2 * d2;
    }
  });
  return h;
}

}  // namespace

double skew(const Column& column) {
  const Higher h = higher<3>(column, 3);
  if (h.n < 3) return kNaN64;
  if (h.m2 == 0.0) return 0.0;
  const double n = static_cast<double>(h.n);
  return (std::sqrt(n - 1.0) * n / (n - 2.0)) * (h.mk / std::pow(h.m2, 1.5));
}

double kurt(const Column& column) {
  const Higher h = higher<4>(column, 4);
  if (h.n < 4) return kNaN64;
  if (h.m2 == 0.0) return 0.0;
  const double n = static_cast<double>(h.n);
  const double D = (n - 2.0) * (n - 3.0);
  return ((n - 1.0) * ((n + 1.0) * n) * h.mk) / (h.m2 * (D * h.m2)) - ((n - 1.0) * (n - 1.0) * 3.0) / D;
}

bool truth(const Column& column, bool all) {
  return column.visit([&](const auto& c) -> bool {
    using T = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<T, StrCol>) {
      return all ? true : c.validity.null_count() < c.values.size();
    } else if constexpr (std::is_same_v<T, BoolCol>) {
      const auto v = c.values.view();
      for (std::size_t i = 0; i < v.size(); ++i)
        if (c.validity.is_valid(i) && (v[i] != 0) != all) return !all;
      return all;
    } else {
      // Numbers and instants: true unless 0; missing rows skipped.
      bool found = false;
      each_view(column, [&](double x) {
        if (all)
          found |= x == 0.0;
        else
          found |= x != 0.0 && !std::isnan(x);
      });
      return all ? !found : found;
    }
  });
}

// ---------------------------------------------------------------------------
// Order statistics by radix selection over order-preserving keys.

namespace {

constexpr std::uint64_t kSign = std::uint64_t{1} << 63;

// A float64 as an unsigned key of the same order; -0.0 keys as 0.0 so that
// the two zeros tie, as they do under `<`.
inline std::uint64_t key_of(double x) noexcept {
  const std::uint64_t b = x == 0.0 ? 0 : std::bit_cast<std::uint64_t>(x);
  return (b & kSign) ? ~b : (b | kSign);
}
inline double value_of(std::uint64_t k) noexcept {
  return std::bit_cast<double>((k & kSign) ? (k ^ kSign) : ~k);
}
const std::uint64_t kZeroKey = key_of(0.0);

constexpr unsigned kDigitBits = 11;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
// Below this many keys a sort is quicker than another radix level.
constexpr std::size_t kSortBelow = 512;

// One selection level over keys lo <= k <= hi (lo < hi): a histogram of the
// digit below their common leading bits, then the keys of the buckets that
// hold a wanted rank gathered for the next level.
class Level {
 public:
  Level(std::uint64_t lo, std::uint64_t hi) {
    const unsigned top = 63u - static_cast<unsigned>(std::countl_zero(lo ^ hi));
    shift_ = top + 1 > kDigitBits ? top + 1 - kDigitBits : 0;
    hist_.assign(kBuckets, 0);
  }
  std::size_t digit(std::uint64_t k) const noexcept { return static_cast<std::size_t>(k >> shift_) & (kBuckets - 1); }
  void count(std::uint64_t k) noexcept { ++hist_[digit(k)]; }

  // After the counting pass: which buckets hold the wanted ranks (ascending).
  void plan(std::span<const std::size_t> ranks) {
    slot_.assign(kBuckets, -1);
    std::size_t below = 0;
    std::size_t r = 0;
    for (std::size_t b = 0; b < kBuckets && r < ranks.size(); ++b) {
      const std::size_t end = below + hist_[b];
      for (; r < ranks.size() && ranks[r] < end; ++r) {
        if (slot_[b] < 0) {
          slot_[b] = static_cast<int>(groups_.size());
          groups_.push_back(Group{b, {}, ~std::uint64_t{0}, 0, {}});
          groups_.back().keys.reserve(hist_[b]);
        }
        const auto g = static_cast<std::size_t>(slot_[b]);
        groups_[g].ranks.push_back(ranks[r] - below);
        wanted_group_.push_back(g);
      }
      below = end;
    }
  }
  void gather(std::uint64_t k) {
    const int s = slot_[digit(k)];
    if (s < 0) return;
    Group& g = groups_[static_cast<std::size_t>(s)];
    g.keys.push_back(k);
    g.lo = std::min(g.lo, k);
    g.hi = std::max(g.hi, k);
  }
  // The keys at the wanted ranks, in their order.
  void finish(std::uint64_t* out);

 private:
  struct Group {
    std::size_t bucket;
    RowVec<std::uint64_t> keys;
    std::uint64_t lo, hi;
    std::vector<std::size_t> ranks;  // within the bucket
  };
  unsigned shift_ = 0;
  std::vector<std::size_t> hist_;
  std::vector<int> slot_;
  std::vector<Group> groups_;
  std::vector<std::size_t> wanted_group_;  // the group of each wanted rank, in rank order
};

// Selection within a gathered bucket.
void select_keys(RowVec<std::uint64_t>& keys, std::uint64_t lo, std::uint64_t hi, std::span<const std::size_t> ranks,
                 std::uint64_t* out) {
  if (lo == hi) {
    for (std::size_t i = 0; i < ranks.size(); ++i) out[i] = lo;
    return;
  }
  if (keys.size() < kSortBelow) {
    std::sort(keys.begin(), keys.end());
    for (std::size_t i = 0; i < ranks.size(); ++i) out[i] = keys[ranks[i]];
    return;
  }
  Level level(lo, hi);
  for (const auto k : keys) level.count(k);
  level.plan(ranks);
  for (const auto k : keys) level.gather(k);
  keys = RowVec<std::uint64_t>();
  level.finish(out);
}

void Level::finish(std::uint64_t* out) {
  std::vector<std::vector<std::uint64_t>> found(groups_.size());
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    Group& grp = groups_[g];
    found[g].resize(grp.ranks.size());
    select_keys(grp.keys, grp.lo, grp.hi, grp.ranks, found[g].data());
  }
  std::vector<std::size_t> next(groups_.size(), 0);
  for (std::size_t i = 0; i < wanted_group_.size(); ++i) {
    const std::size_t g = wanted_group_[i];
    out[i] = found[g][next[g]++];
  }
}

// The sign of tied zeros: the place of rank r among the zeros is its order
// in the rows, so the zero at that place gives the sign.
double zero_at_rank(const Column& column, std::size_t rank) {
  std::size_t below = 0;
  each_present(column, [&](double x) { below += x < 0.0 ? 1 : 0; });
  std::size_t seen = 0;
  double found = 0.0;
  bool done = false;
  each_present(column, [&](double x) {
    if (done || x != 0.0) return;
    if (below + seen == rank) {
      found = x;
      done = true;
    }
    ++seen;
  });
  return found;
}

// Selection over the present values, whose smallest and largest keys are
// known; `extra` runs beside the counting pass with every present value.
template <class Extra>
RowVec<double> select_present(const Column& column, std::uint64_t lo, std::uint64_t hi,
                              std::span<const std::size_t> ranks, Extra&& extra) {
  std::vector<std::uint64_t> keys(ranks.size(), lo);
  if (lo == hi) {
    each_present(column, extra);
  } else {
    Level level(lo, hi);
    each_present(column, [&](double x) {
      extra(x);
      level.count(key_of(x));
    });
    level.plan(ranks);
    each_present(column, [&](double x) { level.gather(key_of(x)); });
    level.finish(keys.data());
  }
  RowVec<double> out(ranks.size());
  for (std::size_t i = 0; i < ranks.size(); ++i)
    out[i] = keys[i] == kZeroKey ? zero_at_rank(column, ranks[i]) : value_of(keys[i]);
  return out;
}

double interpolate(std::size_t n, double q, auto&& at) {
  const double pos = static_cast<double>(n - 1) * q;
  const double lo = std::floor(pos);
  const double hi = std::ceil(pos);
  const auto [a, b] = at(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi));
  // Equal neighbours (a whole pos among them) are the answer itself:
  // inf - inf would otherwise turn it into NaN.
  if (a == b) return a;
  return a + (pos - lo) * (b - a);
}

}  // namespace

std::size_t present_count(const Column& column) { return column.dtype() == DType::Str ? 0 : column.count(); }

RowVec<double> order_stats(const Column& column, std::span<const std::size_t> ranks) {
  if (ranks.empty()) return {};
  std::uint64_t lo = ~std::uint64_t{0}, hi = 0;
  each_present(column, [&](double x) {
    const std::uint64_t k = key_of(x);
    lo = std::min(lo, k);
    hi = std::max(hi, k);
  });
  return select_present(column, lo, hi, ranks, [](double) {});
}

double quantile(const Column& column, double q) {
  if (!(q >= 0.0 && q <= 1.0)) throw PelmoError::value("quantile: q must be in [0, 1]");
  const std::size_t n = present_count(column);
  if (n == 0) return kNaN64;
  return interpolate(n, q, [&](std::size_t lo, std::size_t hi) {
    const std::size_t r[2] = {lo, hi};
    const RowVec<double> v = order_stats(column, std::span<const std::size_t>(r, lo == hi ? 1 : 2));
    return std::pair<double, double>{v[0], v[lo == hi ? 0 : 1]};
  });
}

double median(const Column& column) {
  const std::size_t n = present_count(column);
  if (n == 0) return kNaN64;
  if (n % 2 == 1) {
    const std::size_t r = (n - 1) / 2;
    return order_stats(column, std::span<const std::size_t>(&r, 1))[0];
  }
  const std::size_t r[2] = {n / 2 - 1, n / 2};
  const RowVec<double> v = order_stats(column, r);
  return (v[0] + v[1]) * 0.5;
}

std::array<double, 8> describe(const Column& column) {
  // Pass one: count, sum and the extremes (first of equals).
  double sum = -0.0;
  std::size_t n = 0;
  double mn = kNaN64, mx = kNaN64;
  each_present(column, [&](double x) {
    sum += x;
    ++n;
    mn = (x < mn || std::isnan(mn)) ? x : mn;
    mx = (x > mx || std::isnan(mx)) ? x : mx;
  });
  std::array<double, 8> out{static_cast<double>(n), kNaN64, kNaN64, kNaN64, kNaN64, kNaN64, kNaN64, kNaN64};
  if (n == 0) return out;
  const double mean = sum / static_cast<double>(n);
  // Pass two: squared deviations beside the selection's counting pass; the
  // quartiles' neighbouring ranks are selected together.
  const double qs[3] = {0.25, 0.5, 0.75};
  std::vector<std::size_t> ranks;
  for (const double q : qs) {
    const double pos = static_cast<double>(n - 1) * q;
    ranks.push_back(static_cast<std::size_t>(std::floor(pos)));
    ranks.push_back(static_cast<std::size_t>(std::ceil(pos)));
  }
  std::vector<std::size_t> wanted = ranks;
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  double m2 = -0.0;
  const RowVec<double> v = select_present(column, key_of(mn), key_of(mx), wanted, [&](double x) {
    const double d = x - mean;
    m2 += d * d;
  });
  auto at = [&](std::size_t r) {
    return v[static_cast<std::size_t>(std::lower_bound(wanted.begin(), wanted.end(), r) - wanted.begin())];
  };
  out[1] = mean;
  out[2] = n < 2 ? kNaN64 : std::sqrt(m2 / (static_cast<double>(n) - 1.0));
  out[3] = mn;
  for (int i = 0; i < 3; ++i)
    out[4 + i] = interpolate(n, qs[i], [&](std::size_t lo, std::size_t hi) { return std::pair{at(lo), at(hi)}; });
  out[7] = mx;
  return out;
}

// ---------------------------------------------------------------------------
// Correlation and covariance matrices.

namespace {

using Slices = std::span<const std::span<const double>>;

// Sums and counts over the rows where both a and b are present (a == b: the
// rows of a), one accumulator per task, all tasks in one pass over the rows.
struct SumTask {
  std::size_t a, b;
  double sum = -0.0;
  std::size_t n = 0;
};
// A deviation x_c - mean, computed once per row for every task that uses it.
struct Slot {
  std::size_t column;
  double mean;
};
// Sum of d_a * d_b (two slots) over the rows where both mask columns are
// present; a square task has a == b.
struct DevTask {
  std::size_t a, b;            // slots
  std::size_t mask_a, mask_b;  // columns: the rows taken are those both hold
  double sum = -0.0;
};

void run_sums(Slices cols, std::size_t rows, std::vector<SumTask>& tasks) {
  const std::size_t k = cols.size();
  std::vector<double> x(k);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < k; ++c) x[c] = cols[c][r];
    for (auto& t : tasks) {
      const bool skip = std::isnan(x[t.a]) || std::isnan(x[t.b]);
      t.sum += skip ? -0.0 : x[t.a];
      t.n += skip ? 0 : 1;
    }
  }
}

void run_devs(Slices cols, std::size_t rows, std::span<const Slot> slots, std::vector<DevTask>& tasks) {
  const std::size_t k = cols.size();
  std::vector<std::uint8_t> nan(k);
  std::vector<double> d(slots.size());
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < k; ++c) nan[c] = std::isnan(cols[c][r]) ? 1 : 0;
    for (std::size_t s = 0; s < slots.size(); ++s) d[s] = cols[slots[s].column][r] - slots[s].mean;
    for (auto& t : tasks) {
      const double p = d[t.a] * d[t.b];
      t.sum += (nan[t.mask_a] | nan[t.mask_b]) != 0 ? -0.0 : p;
    }
  }
}

double finish_pair(PairStat stat, std::size_t n, double sxy, double sxx, double syy) {
  if (n < 2) return kNaN64;
  if (stat == PairStat::Cov) return sxy / (static_cast<double>(n) - 1.0);
  if (sxx == 0.0 || syy == 0.0) return kNaN64;
  double r = sxy / std::sqrt(sxx * syy);
  if (r < -1.0) r = -1.0;
  if (r > 1.0) r = 1.0;
  return r;
}

}  // namespace

RowVec<double> pair_matrix(Slices cols, PairStat stat) {
  const std::size_t k = cols.size();
  RowVec<double> out(k * k);
  if (k == 0) return out;
  const std::size_t rows = cols[0].size();
  bool same_len = true;
  for (const auto& c : cols) same_len &= c.size() == rows;
  if (!same_len) {
    // Unequal lengths pair over the shorter one: pair by pair.
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t i = j; i < k; ++i) {
        const double s = stat == PairStat::Corr ? stats::corr(cols[j], cols[i]) : stats::cov(cols[j], cols[i]);
        out[j * k + i] = s;
        out[i * k + j] = s;
      }
    return out;
  }

  // Pass one: each column's own sum and count, and its missing rows as bits.
  const std::size_t words = (rows + 63) / 64;
  std::vector<RowVec<std::uint64_t>> missing(k, RowVec<std::uint64_t>(words, 0));
  std::vector<SumTask> own(k);
  for (std::size_t c = 0; c < k; ++c) own[c].a = own[c].b = c;
  for (std::size_t w = 0; w < words; ++w) {
    const std::size_t end = std::min(rows, (w + 1) * 64);
    for (std::size_t c = 0; c < k; ++c) {
      const double* x = cols[c].data();
      SumTask& t = own[c];
      std::uint64_t bits = 0;
      for (std::size_t r = w * 64; r < end; ++r) {
        const bool skip = std::isnan(x[r]);
        t.sum += skip ? -0.0 : x[r];
        t.n += skip ? 0 : 1;
        bits |= static_cast<std::uint64_t>(skip) << (r & 63);
      }
      missing[c][w] = bits;
    }
  }
  // Columns missing the same rows form a group: their pairs take the rows of
  // either, so each column's own sums serve every pair within the group.
  std::vector<std::size_t> group(k);
  std::vector<std::size_t> reps;
  for (std::size_t c = 0; c < k; ++c) {
    std::size_t g = 0;
    while (g < reps.size() && !std::equal(missing[c].begin(), missing[c].end(), missing[reps[g]].begin())) ++g;
    if (g == reps.size()) reps.push_back(c);
    group[c] = g;
  }
  missing.clear();

  // Pass one for pairs across groups: the sums over the rows both hold, per
  // column and partner group (the partner group's first column as the mask).
  const std::size_t ng = reps.size();
  std::vector<std::size_t> cross_task(k * ng, SIZE_MAX);  // [c * ng + partner group]
  std::vector<SumTask> cross;
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t g = 0; g < ng; ++g)
      if (g != group[c]) {
        cross_task[c * ng + g] = cross.size();
        cross.push_back(SumTask{c, reps[g]});
      }
  if (!cross.empty()) run_sums(cols, rows, cross);

  auto pair_sum = [&](std::size_t c, std::size_t partner) -> const SumTask& {
    return group[c] == group[partner] ? own[c] : cross[cross_task[c * ng + group[partner]]];
  };
  auto mean_of = [](const SumTask& t) { return t.sum / static_cast<double>(t.n); };

  // Pass two: squared deviations (per column and partner group) and the
  // products of every pair, all in one pass.
  std::vector<Slot> slots;
  std::vector<DevTask> devs;
  std::vector<std::size_t> slot_of(k * ng, SIZE_MAX);  // [c * ng + partner group]
  std::vector<std::size_t> square(k * ng, SIZE_MAX);
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t g = 0; g < ng; ++g) {
      const SumTask& t = pair_sum(c, reps[g]);
      if (t.n < 2) continue;
      slot_of[c * ng + g] = slots.size();
      slots.push_back(Slot{c, mean_of(t)});
      square[c * ng + g] = devs.size();
      devs.push_back(DevTask{slots.size() - 1, slots.size() - 1, c, reps[g]});
    }
  std::vector<std::size_t> product(k * k, SIZE_MAX);
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t i = j + 1; i < k; ++i) {
      if (pair_sum(j, i).n < 2) continue;
      product[j * k + i] = devs.size();
      devs.push_back(DevTask{slot_of[j * ng + group[i]], slot_of[i * ng + group[j]], j, i});
    }
  run_devs(cols, rows, slots, devs);

  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t i = j; i < k; ++i) {
      const std::size_t n = pair_sum(j, i).n;
      double s = kNaN64;
      if (n >= 2) {
        const double sxx = devs[square[j * ng + group[i]]].sum;
        const double syy = devs[square[i * ng + group[j]]].sum;
        const double sxy = i == j ? sxx : devs[product[j * k + i]].sum;
        s = finish_pair(stat, n, sxy, sxx, syy);
      }
      out[j * k + i] = s;
      out[i * k + j] = s;
    }
  return out;
}

}  // namespace pelmo::core::reduce
