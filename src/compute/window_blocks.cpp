#include "compute/window_blocks.h"

#include <cmath>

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

PELMO_ROWS_CLONES
void variance(double* s1, const double* __restrict s2, std::size_t n, double pf) {
  for (std::size_t i = 0; i < n; ++i) s1[i] = variance_of(s1[i], s2[i], pf);
}

PELMO_ROWS_CLONES
void deviation(double* s1, const double* __restrict s2, std::size_t n, double pf, double multiplier) {
  // Two loops: within one the compiler would branch around the root where
  // the variance is clamped to 0, and no longer run the rows in lanes.
  for (std::size_t i = 0; i < n; ++i) s1[i] = variance_of(s1[i], s2[i], pf);
  for (std::size_t i = 0; i < n; ++i) s1[i] = deviation_of(s1[i], multiplier);
}

PELMO_ROWS_CLONES
void mean_sd(double* s1, const double* __restrict s2, std::size_t n, double shift, double pf, double* __restrict sd) {
  for (std::size_t i = 0; i < n; ++i) {
    const double a = s1[i];
    s1[i] = mean_of(shift, a, pf);
    sd[i] = spread_of(a, s2[i], pf);
  }
}

}  // namespace pelmo::compute::blocks
