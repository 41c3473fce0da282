// Math transforms over 1e6 float64 rows against a plain loop over the same
// function on the same data (its own result vector per call, as the kernel
// allocates one).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "core/column/math.h"

#include "bench_util.h"

using namespace pelmo::core;

namespace {

constexpr std::size_t kRows = 1'000'000;

// Positive values over several magnitudes, so ln, sqrt and the others stay in
// their domains and the rounding functions meet fractions.
const Column& data() {
  static const Column c = [] {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.001, 50.0);
    RowVec<double> v(kRows);
    for (auto& x : v) x = u(rng);
    return Column::f64(std::move(v));
  }();
  return c;
}

template <double (*F)(double)>
RowVec<double> plain_loop(const Column& c) {
  const auto& src = c.get_if<F64Col>()->values;
  RowVec<double> out(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) out[i] = F(src[i]);
  return out;
}

double f_log(double x) { return std::log(x); }
double f_exp(double x) { return std::exp(x); }
double f_sin(double x) { return std::sin(x); }
double f_sqrt(double x) { return std::sqrt(x); }
double f_floor(double x) { return std::floor(x); }

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kRows * 8));
}

}  // namespace

static void BM_math_kernel(benchmark::State& state, MathFn fn) {
  const Column& c = data();
  pelmo_bench::warm_loop(state, [&] { return math_transform(c, fn); });
  set_bytes(state);
}
BENCHMARK_CAPTURE(BM_math_kernel, ln, MathFn::Ln);
BENCHMARK_CAPTURE(BM_math_kernel, exp, MathFn::Exp);
BENCHMARK_CAPTURE(BM_math_kernel, sin, MathFn::Sin);
BENCHMARK_CAPTURE(BM_math_kernel, sqrt, MathFn::Sqrt);
BENCHMARK_CAPTURE(BM_math_kernel, floor, MathFn::Floor);

template <double (*F)(double)>
static void BM_math_plain_loop(benchmark::State& state) {
  const Column& c = data();
  pelmo_bench::warm_loop(state, [&] { return plain_loop<F>(c); });
  set_bytes(state);
}
BENCHMARK_TEMPLATE(BM_math_plain_loop, f_log)->Name("BM_math_plain_loop/ln");
BENCHMARK_TEMPLATE(BM_math_plain_loop, f_exp)->Name("BM_math_plain_loop/exp");
BENCHMARK_TEMPLATE(BM_math_plain_loop, f_sin)->Name("BM_math_plain_loop/sin");
BENCHMARK_TEMPLATE(BM_math_plain_loop, f_sqrt)->Name("BM_math_plain_loop/sqrt");
BENCHMARK_TEMPLATE(BM_math_plain_loop, f_floor)->Name("BM_math_plain_loop/floor");
