// The math transforms over one template: the column's float view is read in
// place (float64) or widened block by block into the result itself (other
// dtypes), and one block function maps it, so every call makes one pass and
// one allocation and decides the dtype and the function once.
//
// The transcendental functions are the C library's, called once per value:
// a vectorised substitute would differ from it in the last bits. The square
// root, ceil and floor are exact IEEE operations, so they run on vector
// instructions, picked once per call from what the processor has; every copy
// gives the same bits.

#include "core/column/math.h"

#include <cmath>
#include <cstddef>
#include <type_traits>

#include "core/numeric.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define PELMO_X86_SIMD 1
#endif

namespace pelmo::core {

namespace {

// Rows widened at a time into the result before the function runs over
// them, so the block is still in the first-level cache.
constexpr std::size_t kBlock = 512;

// Writes the float view of rows [start, start + n) of a non-float64 column.
template <class C>
void widen_block(const C& c, std::size_t start, std::size_t n, double* out) {
  using T = std::decay_t<C>;
  const auto* v = c.values.data() + start;
  if constexpr (std::is_same_v<T, F32Col>) {
    // Any float32 NaN reads as the missing value.
    for (std::size_t i = 0; i < n; ++i) out[i] = std::isnan(v[i]) ? kNaN64 : static_cast<double>(v[i]);
  } else {
    if (c.validity.is_absent()) {
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(v[i]);
    } else {
      const Bitmap& b = *c.validity.bitmap();
      for (std::size_t i = 0; i < n; ++i) out[i] = b.get(start + i) ? static_cast<double>(v[i]) : kNaN64;
    }
  }
}

// The template: `apply(in, out, n)` maps n values; `in` may be `out`.
template <class Apply>
Column map_float_view(const Column& column, Apply apply) {
  const DType d = column.dtype();
  if (d == DType::Str || d == DType::Datetime)
    throw PelmoError::type("a numeric operation is not supported on a " + dtype_str(d) + " column");
  const std::size_t n = column.len();
  RowVec<double> out(n);
  column.visit([&](const auto& c) {
    using T = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<T, F64Col>) {
      apply(c.values.data(), out.data(), n);
    } else if constexpr (std::is_same_v<T, F32Col> || std::is_same_v<T, BoolCol> || std::is_same_v<T, I64Col> ||
                         std::is_same_v<T, I32Col>) {
      for (std::size_t i = 0; i < n; i += kBlock) {
        const std::size_t k = n - i < kBlock ? n - i : kBlock;
        widen_block(c, i, k, out.data() + i);
        apply(out.data() + i, out.data() + i, k);
      }
    }
  });
  return Column::f64(std::move(out));
}

// ---- the C library's functions ---------------------------------------------

template <double (*F)(double)>
void libm_block(const double* in, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = F(in[i]);
}

double c_log(double x) { return std::log(x); }
double c_log10(double x) { return std::log10(x); }
double c_exp(double x) { return std::exp(x); }
double c_sin(double x) { return std::sin(x); }
double c_cos(double x) { return std::cos(x); }
double c_tan(double x) { return std::tan(x); }
double c_asin(double x) { return std::asin(x); }
double c_acos(double x) { return std::acos(x); }
double c_atan(double x) { return std::atan(x); }
double c_sinh(double x) { return std::sinh(x); }
double c_cosh(double x) { return std::cosh(x); }
double c_tanh(double x) { return std::tanh(x); }

// ---- exact operations on vector instructions --------------------------------

enum class Exact : std::uint8_t { Sqrt, Ceil, Floor };

double exact_scalar(Exact op, double x) {
  switch (op) {
    case Exact::Sqrt:
      return std::sqrt(x);
    case Exact::Ceil:
      return std::ceil(x);
    case Exact::Floor:
      break;
  }
  return std::floor(x);
}

#ifdef PELMO_X86_SIMD

// SSE2 (the x86-64 baseline) has the square root but no rounding instruction.
void sqrt_sse2(const double* in, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) _mm_storeu_pd(out + i, _mm_sqrt_pd(_mm_loadu_pd(in + i)));
  for (; i < n; ++i) out[i] = std::sqrt(in[i]);
}

template <int Mode>
__attribute__((target("sse4.1"))) void round_sse41(const double* in, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) _mm_storeu_pd(out + i, _mm_round_pd(_mm_loadu_pd(in + i), Mode | _MM_FROUND_NO_EXC));
  for (; i < n; ++i) _mm_store_sd(out + i, _mm_round_sd(_mm_setzero_pd(), _mm_load_sd(in + i), Mode | _MM_FROUND_NO_EXC));
}

__attribute__((target("avx2"))) void sqrt_avx2(const double* in, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256d a = _mm256_loadu_pd(in + i), b = _mm256_loadu_pd(in + i + 4);
    _mm256_storeu_pd(out + i, _mm256_sqrt_pd(a));
    _mm256_storeu_pd(out + i + 4, _mm256_sqrt_pd(b));
  }
  for (; i < n; ++i) _mm_store_sd(out + i, _mm_sqrt_sd(_mm_setzero_pd(), _mm_load_sd(in + i)));
}

template <int Mode>
__attribute__((target("avx2"))) void round_avx2(const double* in, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256d a = _mm256_loadu_pd(in + i), b = _mm256_loadu_pd(in + i + 4);
    _mm256_storeu_pd(out + i, _mm256_round_pd(a, Mode | _MM_FROUND_NO_EXC));
    _mm256_storeu_pd(out + i + 4, _mm256_round_pd(b, Mode | _MM_FROUND_NO_EXC));
  }
  for (; i < n; ++i) _mm_store_sd(out + i, _mm_round_sd(_mm_setzero_pd(), _mm_load_sd(in + i), Mode | _MM_FROUND_NO_EXC));
}

#endif  // PELMO_X86_SIMD

using BlockFn = void (*)(const double*, double*, std::size_t);

template <Exact Op>
void exact_portable(const double* in, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = exact_scalar(Op, in[i]);
}

// The block function of an exact operation on an instruction set.
BlockFn exact_block(Exact op, Simd simd) {
#ifdef PELMO_X86_SIMD
  constexpr int kCeil = _MM_FROUND_TO_POS_INF, kFloor = _MM_FROUND_TO_NEG_INF;
  switch (op) {
    case Exact::Sqrt:
      return simd == Simd::Avx2 ? sqrt_avx2 : sqrt_sse2;
    case Exact::Ceil:
      return simd == Simd::Avx2    ? round_avx2<kCeil>
             : simd == Simd::Sse41 ? round_sse41<kCeil>
                                   : exact_portable<Exact::Ceil>;
    case Exact::Floor:
      break;
  }
  return simd == Simd::Avx2    ? round_avx2<kFloor>
         : simd == Simd::Sse41 ? round_sse41<kFloor>
                               : exact_portable<Exact::Floor>;
#else
  (void)simd;
  switch (op) {
    case Exact::Sqrt:
      return exact_portable<Exact::Sqrt>;
    case Exact::Ceil:
      return exact_portable<Exact::Ceil>;
    case Exact::Floor:
      break;
  }
  return exact_portable<Exact::Floor>;
#endif
}

}  // namespace

Simd best_simd() {
#ifdef PELMO_X86_SIMD
  static const Simd best = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return Simd::Avx2;
    if (__builtin_cpu_supports("sse4.1")) return Simd::Sse41;
    return Simd::Base;
  }();
  return best;
#else
  return Simd::Base;
#endif
}

Column math_transform_on(const Column& column, MathFn fn, Simd simd) {
  if (simd > best_simd()) simd = best_simd();
  switch (fn) {
    case MathFn::Ln: return map_float_view(column, libm_block<c_log>);
    case MathFn::Log10: return map_float_view(column, libm_block<c_log10>);
    case MathFn::Exp: return map_float_view(column, libm_block<c_exp>);
    case MathFn::Sqrt: return map_float_view(column, exact_block(Exact::Sqrt, simd));
    case MathFn::Sin: return map_float_view(column, libm_block<c_sin>);
    case MathFn::Cos: return map_float_view(column, libm_block<c_cos>);
    case MathFn::Tan: return map_float_view(column, libm_block<c_tan>);
    case MathFn::Asin: return map_float_view(column, libm_block<c_asin>);
    case MathFn::Acos: return map_float_view(column, libm_block<c_acos>);
    case MathFn::Atan: return map_float_view(column, libm_block<c_atan>);
    case MathFn::Sinh: return map_float_view(column, libm_block<c_sinh>);
    case MathFn::Cosh: return map_float_view(column, libm_block<c_cosh>);
    case MathFn::Tanh: return map_float_view(column, libm_block<c_tanh>);
    case MathFn::Ceil: return map_float_view(column, exact_block(Exact::Ceil, simd));
    case MathFn::Floor: break;
  }
  return map_float_view(column, exact_block(Exact::Floor, simd));
}

Column math_transform(const Column& column, MathFn fn) { return math_transform_on(column, fn, best_simd()); }

}  // namespace pelmo::core
