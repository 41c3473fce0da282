// Sampled-bracket selection. A bracket that misses a wanted rank (a sample
// unlike the values) costs a fallback to a plain selection, never a wrong
// value.

#include "core/column/selection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/rowmask.h"
#include "core/rowvec.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define PELMO_X86_SIMD 1
#endif

namespace pelmo::core::selection {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Up to this many values a plain selection is quicker than another bracket.
constexpr std::size_t kDirect = 4096;
// The sample of a bracket within a buffer.
constexpr std::size_t kInnerChunks = 64;

PassCounts pass_portable(const double* x, std::size_t n, double lo, double hi, double* out) noexcept {
  std::size_t k = 0, b = 0, p = 0;
  for (std::size_t i = 0; i < n; ++i) {
    out[k] = x[i];
    k += (x[i] >= lo) & (x[i] <= hi);
    b += x[i] < lo;
    p += x[i] == x[i];
  }
  return {k, b, p};
}

#ifdef PELMO_X86_SIMD

__attribute__((target("avx512f,popcnt"))) PassCounts pass_avx512(const double* x, std::size_t n, double lo,
                                                                  double hi, double* out) noexcept {
  const __m512d l = _mm512_set1_pd(lo), h = _mm512_set1_pd(hi);
  std::size_t k = 0, b = 0, p = 0, i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512d v = _mm512_loadu_pd(x + i);
    const __mmask8 in = _mm512_cmp_pd_mask(v, l, _CMP_GE_OQ) & _mm512_cmp_pd_mask(v, h, _CMP_LE_OQ);
    // A compress into a register and a whole store: the compressing store
    // is slow on some processors.
    _mm512_storeu_pd(out + k, _mm512_maskz_compress_pd(in, v));
    k += static_cast<std::size_t>(__builtin_popcount(in));
    b += static_cast<std::size_t>(__builtin_popcount(_mm512_cmp_pd_mask(v, l, _CMP_LT_OQ)));
    p += static_cast<std::size_t>(__builtin_popcount(_mm512_cmp_pd_mask(v, v, _CMP_ORD_Q)));
  }
  const PassCounts t = pass_portable(x + i, n - i, lo, hi, out + k);
  return {k + t.kept, b + t.below, p + t.present};
}

__attribute__((target("avx2,popcnt"))) PassCounts pass_avx2(const double* x, std::size_t n, double lo, double hi,
                                                             double* out) noexcept {
  const __m256d l = _mm256_set1_pd(lo), h = _mm256_set1_pd(hi);
  std::size_t k = 0, b = 0, p = 0, i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d v = _mm256_loadu_pd(x + i);
    const int in = _mm256_movemask_pd(_mm256_and_pd(_mm256_cmp_pd(v, l, _CMP_GE_OQ), _mm256_cmp_pd(v, h, _CMP_LE_OQ)));
    const __m256i lanes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kPackLanes[in].data()));
    _mm256_storeu_ps(reinterpret_cast<float*>(out + k), _mm256_permutevar8x32_ps(_mm256_castpd_ps(v), lanes));
    k += static_cast<std::size_t>(__builtin_popcount(in));
    b += static_cast<std::size_t>(__builtin_popcount(_mm256_movemask_pd(_mm256_cmp_pd(v, l, _CMP_LT_OQ))));
    p += static_cast<std::size_t>(__builtin_popcount(_mm256_movemask_pd(_mm256_cmp_pd(v, v, _CMP_ORD_Q))));
  }
  const PassCounts t = pass_portable(x + i, n - i, lo, hi, out + k);
  return {k + t.kept, b + t.below, p + t.present};
}

#endif  // PELMO_X86_SIMD

// Plain selection: each rank's place in turn, the values above the last one
// left for the next.
void select_direct(double* v, std::size_t n, std::span<const std::size_t> ranks, double* out) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    std::nth_element(v + from, v + ranks[i], v + n);
    out[i] = v[ranks[i]];
    from = ranks[i];
  }
}

}  // namespace

PassCounts bracket_pass(const double* x, std::size_t n, double lo, double hi, double* out, Isa isa) noexcept {
#ifdef PELMO_X86_SIMD
  if (isa == Isa::Avx512) return pass_avx512(x, n, lo, hi, out);
  if (isa == Isa::Avx2) return pass_avx2(x, n, lo, hi, out);
#else
  (void)isa;
#endif
  return pass_portable(x, n, lo, hi, out);
}

Bounds bracket_bounds(std::span<const double> sorted_sample, double f_lo, double f_hi) noexcept {
  const double m = static_cast<double>(sorted_sample.size());
  // Four standard deviations of the sample's rank of a wanted value, and a
  // few places for small samples.
  auto spread = [m](double f) { return 4.0 * std::sqrt(m * f * (1.0 - f)) + 8.0; };
  const double at_lo = f_lo * m - spread(f_lo), at_hi = f_hi * m + spread(f_hi);
  return {at_lo >= 0.0 ? sorted_sample[static_cast<std::size_t>(at_lo)] : -kInf,
          at_hi < m ? sorted_sample[static_cast<std::size_t>(at_hi)] : kInf};
}

void select_ranks(double* v, std::size_t n, std::span<const std::size_t> ranks, double* out) {
  if (ranks.empty()) return;
  if (n <= kDirect) return select_direct(v, n, ranks, out);
  std::vector<double> sample;
  sample.reserve(kInnerChunks * kChunkRows);
  const std::size_t stride = n / kInnerChunks;
  for (std::size_t c = 0; c < kInnerChunks; ++c)
    for (std::size_t j = 0; j < kChunkRows && c * stride + j < n; ++j) sample.push_back(v[c * stride + j]);
  std::sort(sample.begin(), sample.end());
  const double dn = static_cast<double>(n);
  const Bounds b = bracket_bounds(sample, static_cast<double>(ranks.front()) / dn, static_cast<double>(ranks.back()) / dn);
  RowVec<double> kept(n + 8);
  const PassCounts c = bracket_pass(v, n, b.lo, b.hi, kept.data());
  // A bracket that misses a rank cannot answer; one that keeps most values
  // gains nothing, unless they are all one value.
  if (ranks.front() < c.below || ranks.back() - c.below >= c.kept) return select_direct(v, n, ranks, out);
  if (b.lo == b.hi) return std::fill(out, out + ranks.size(), b.lo);
  if (c.kept > n / 2) return select_direct(v, n, ranks, out);
  std::vector<std::size_t> inner(ranks.begin(), ranks.end());
  for (auto& r : inner) r -= c.below;
  select_ranks(kept.data(), c.kept, inner, out);
}

}  // namespace pelmo::core::selection
