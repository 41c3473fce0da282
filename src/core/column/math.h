#pragma once
// The math transforms: one function of the C library (or an exact IEEE
// operation) applied to every value of a numeric column's float view.

#include <cstdint>

#include "core/column.h"

namespace pelmo::core {

enum class MathFn : std::uint8_t {
  Ln,
  Log10,
  Exp,
  Sqrt,
  Sin,
  Cos,
  Tan,
  Asin,
  Acos,
  Atan,
  Sinh,
  Cosh,
  Tanh,
  Ceil,
  Floor,
};

// A float64 column without validity holding fn of each value of the float
// view (float32 widened, bool 1.0 / 0.0, integers converted, missing rows
// NaN). Values outside a function's domain give what the C library gives
// (NaN, infinities), never an error. str and datetime64[ns] columns are
// refused with a Type error, even when empty.
Column math_transform(const Column& column, MathFn fn);

// The instruction sets sqrt, ceil and floor run on, in rising order (x86-64:
// SSE2, SSE4.1, AVX2; elsewhere the portable loop alone). Every one gives the
// same bits.
enum class Simd : std::uint8_t { Base, Sse41, Avx2 };
// The best one this processor has, found once.
Simd best_simd();
// math_transform on at most `simd` (what the tests compare the copies with).
Column math_transform_on(const Column& column, MathFn fn, Simd simd);

}  // namespace pelmo::core
