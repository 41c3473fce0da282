#pragma once
// Pairwise sums for the whole-column moments (mean, variance, covariance,
// correlation). A plain sum in row order loses about n ulps of its size in
// the worst case and drifts with sqrt(n) in practice: on 100,000 prices at a
// level of 1e12 the mean comes out thousands of ulps off, and a variance of
// squares about such a mean is off by the square of that error. A pairwise
// sum errs by about log2(n) roundings instead.
//
// The rows are cut into leaves of 128 rows counted from the first row; a
// leaf is added in eight lanes (row r to lane r mod 8, each lane in row
// order from -0.0) folded as a balanced tree, and the leaves are combined as
// a binary counter combines its carries: two partial sums of 2^k leaves each
// into one of 2^(k+1), the earlier on the left. The shape of the tree thus
// depends on the number of rows alone, and a row left out of a sum (a missing
// value, a row a pair does not take) adds a zero at its place: the same bits
// whichever caller forms a sum over the same rows, however it hands them over
// in blocks of whole leaves.
//
// A variance, covariance or correlation is then formed in two passes, as a
// corrected two-pass sum: the mean m first, then the sums of d = x - m and of
// the products of the d, and the product sum less its correction sum(dx) *
// sum(dy) / n, which takes out what an m a few ulps from the exact mean adds
// (Chan, Golub and LeVeque): a relative error of a few ulps at any level of
// the prices. A column whose present values are all equal takes that value
// as its mean, so its deviations are exact zeros.

#include <cstddef>
#include <cstdint>
#include <limits>

namespace pelmo::core::pairwise {

constexpr std::size_t kLeaf = 128;  // rows a leaf; blocks handed over are multiples of it but the last
constexpr std::size_t kLanes = 8;

// Eight lanes folded as a balanced tree.
[[gnu::always_inline]] inline double fold(const double* s) {
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// The steps of a sum of leaves over parts: part[k] holds 2^k leaves where
// bit k of the count of leaves added so far is set. A sum of at most L
// leaves uses the first std::bit_width(L) parts, so sums that take their
// leaves in step can share one count and keep only those parts each.
[[gnu::always_inline]] inline void carry_leaf(double* part, std::uint64_t leaves, double leaf) {
  int k = 0;
  for (std::uint64_t c = leaves; (c & 1) != 0; c >>= 1, ++k) leaf = part[k] + leaf;
  part[k] = leaf;
}
[[gnu::always_inline]] inline double parts_total(const double* part, std::uint64_t leaves) {
  double acc = -0.0;
  bool any = false;
  for (int k = 0; k < 64 && leaves >> k != 0; ++k)
    if (((leaves >> k) & 1) != 0) {
      acc = any ? part[k] + acc : part[k];
      any = true;
    }
  return acc;
}

// The sum of the leaves added so far.
struct Cascade {
  double part[64] = {};
  std::uint64_t leaves = 0;

  void add(double leaf) {
    carry_leaf(part, leaves, leaf);
    ++leaves;
  }
  double total() const { return parts_total(part, leaves); }
};

// The sum of the values of a leaf (m <= kLeaf), and of the products
// a[t] * b[t] (dot), in the lanes of the pairwise sum.
[[gnu::always_inline]] inline double leaf_sum(const double* x, std::size_t m) {
  double s[kLanes] = {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};
  std::size_t t = 0;
  for (; t + kLanes <= m; t += kLanes)
    for (std::size_t l = 0; l < kLanes; ++l) s[l] += x[t + l];
  for (std::size_t l = 0; t + l < m; ++l) s[l] += x[t + l];
  return fold(s);
}
[[gnu::always_inline]] inline double leaf_dot(const double* a, const double* b, std::size_t m) {
  double s[kLanes] = {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};
  std::size_t t = 0;
  for (; t + kLanes <= m; t += kLanes)
    for (std::size_t l = 0; l < kLanes; ++l) s[l] += a[t + l] * b[t + l];
  for (std::size_t l = 0; t + l < m; ++l) s[l] += a[t + l] * b[t + l];
  return fold(s);
}

// Pass one over rows whose missing values are NaN: the sum of the present
// values, their number and their extremes.
struct First {
  Cascade sum;
  std::size_t n = 0;
  double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();

  // The next m rows (a multiple of kLeaf unless they are the last).
  void block(const double* x, std::size_t m);

  // Whether every present value is the same finite number.
  bool flat() const { return n > 0 && lo == hi && lo - hi == 0.0; }
  // The mean: the common value of a flat column (its deviations are then
  // exact zeros; a zero keeps the sign its sum gives), else sum / n.
  double mean() const {
    return flat() && lo != 0.0 ? lo : sum.total() / static_cast<double>(n);
  }
};

// A sum of products of deviations less its correction: sxy - sx * sy / n
// (the same bits for the pair either way round); of squares (sx = sy), held
// at 0 or above (NaN passes).
inline double corrected(double sxy, double sx, double sy, std::size_t n) {
  return sxy - (sx * sy) / static_cast<double>(n);
}
inline double squares(double sxx, double sx, std::size_t n) {
  const double s = corrected(sxx, sx, sx, n);
  return s < 0.0 ? 0.0 : s;
}

// Pass two over the same rows: the sums of d = x - mean over the present
// rows and of d^2 (a missing row adds zeros).
struct Second {
  Cascade d, dd;
  void block(const double* x, std::size_t m, double mean);
  // The central sum of squares sum(d^2) - sum(d)^2 / n, at least 0.
  double m2(std::size_t n) const { return squares(dd.total(), d.total(), n); }
};

// Pass one over pairs (x[t], y[t]): each series' First over the rows where
// both are present, as First::block of each series with the rows the other
// leaves out made NaN.
void pair_first(First& fx, First& fy, const double* x, const double* y, std::size_t m);

// Pass two over such pairs: the sums of dx = x - mx and dy = y - my where
// both are present (zeros elsewhere), of dx dy, dx^2 and dy^2: the sums
// add_leaves and add_dot_leaves form over those deviations.
struct PairSecond {
  Cascade x, y, xy, xx, yy;
  void block(const double* x, const double* y, std::size_t m, double mx, double my);
};

// The deviations of a block of rows from `mean`, a missing row (NaN) 0:
// d[t] = x[t] - mean, or the scaled (x[t] - mean) * 2^-e where scaled.
void deviations(const double* x, std::size_t m, double mean, double* d);
void scaled_deviations(const double* x, std::size_t m, double mean, int e, double* d);

// The sums of the deviations d (kLeaf at a time) and of their squares.
void add_leaves(Cascade& sum, const double* d, std::size_t m);
void add_dot_leaves(Cascade& sum, const double* a, const double* b, std::size_t m);

// The products of the deviations a with each of `count` rows of deviations
// b, b + stride, b + 2 stride, ...: the leaves of a . b_t over the m rows
// (a multiple of kLeaf unless they are the last) carried into the parts at
// parts + t * nparts, sums whose leaves so far number `leaves`. The same
// bits as add_dot_leaves into a Cascade of each pair.
void add_dot_leaves_in_step(const double* a, const double* b, std::size_t count, std::size_t stride, std::size_t m,
                            std::uint64_t leaves, double* parts, std::size_t nparts);

}  // namespace pelmo::core::pairwise
