#include "compute/window_blocks.h"

#include <cmath>
#include <cstdint>

namespace pelmo::compute::blocks {

// Independent rows: the compiler may run them several lanes wide, and on
// x86-64 an AVX2 copy is chosen at load time where the processor has it.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__gnu_linux__)
#define PELMO_ROWS_CLONES __attribute__((target_clones("avx2", "default"), optimize("O3")))
#else
#define PELMO_ROWS_CLONES
#endif

PELMO_ROWS_CLONES
std::size_t count_missing(const double* x, std::size_t n) {
  std::size_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m += x[i] != x[i] ? 1 : 0;
  return m;
}

PELMO_ROWS_CLONES
void divide(double* o, std::size_t n, double by) {
  for (std::size_t i = 0; i < n; ++i) o[i] = o[i] / by;
}

namespace {

// Whether a run of windows whose sums of squares s2[0 .. n) are about a
// shift k may hold a window to form again, while `finish(i)` finishes each
// row. About a shift at least 2^-300 from 0 every deviation that is not 0
// is at least 2^-353 (both values lie at least 2^-301 from 0, or they are
// at least 2^-301 apart), so a sum of their squares holds the spread
// wherever it is at most `most`: the one test per row is that, and it
// marks no window that a missing value reaches. (The flags are gathered in
// an integer: a bool gathered with |= keeps the compiler from running the
// rows in lanes.)
template <class Finish>
PELMO_ROW_INLINE bool finish_run(const double* s1, const double* s2, std::size_t n, double k, double most,
                                 Finish&& finish) {
  std::uint64_t again = 0;
  if (k >= 0x1p-300 || k <= -0x1p-300) {
    for (std::size_t i = 0; i < n; ++i) {
      again |= s2[i] > most ? 1 : 0;
      finish(i);
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      again |= scale_again(s1[i], s2[i], k, most) ? 1 : 0;
      finish(i);
    }
  }
  return again != 0;
}

}  // namespace

PELMO_ROWS_CLONES
bool variance(double* s1, const double* __restrict s2, std::size_t n, double shift, double pf, double most) {
  return finish_run(s1, s2, n, shift, most, [&](std::size_t i) __attribute__((always_inline)) {
    s1[i] = variance_of(s1[i], s2[i], pf);
  });
}

PELMO_ROWS_CLONES
bool deviation(double* s1, const double* __restrict s2, std::size_t n, double shift, double pf, double most,
               double multiplier) {
  // Two loops: within one the compiler would branch around the root where
  // the variance is clamped to 0, and no longer run the rows in lanes.
  const bool again = finish_run(s1, s2, n, shift, most, [&](std::size_t i) __attribute__((always_inline)) {
    s1[i] = variance_of(s1[i], s2[i], pf);
  });
  for (std::size_t i = 0; i < n; ++i) s1[i] = deviation_of(s1[i], multiplier);
  return again;
}

PELMO_ROWS_CLONES
bool mean_sd(double* s1, const double* __restrict s2, std::size_t n, double shift, double pf, double most,
             double* __restrict sd) {
  return finish_run(s1, s2, n, shift, most, [&](std::size_t i) __attribute__((always_inline)) {
    const double a = s1[i];
    s1[i] = mean_of(shift, a, pf);
    sd[i] = spread_of(a, s2[i], pf);
  });
}

}  // namespace pelmo::compute::blocks
