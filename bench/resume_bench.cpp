// Continuation of cached directive columns: continuing over 1 and 100
// appended rows after 1e3 and 1e5 rows of history (the cost must not grow
// with the history), one row continued from a state that stays (a forming
// row), and the initial state beside the batch kernel over 1e5 rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "compute/indicators/trend.h"
#include "compute/indicators/volatility.h"
#include "core/dataframe.h"
#include "directive/exec_resume/initial_state.h"
#include "directive/exec_resume/resume.h"
#include "directive/parser.h"

namespace {

using namespace pelmo;
using namespace pelmo::directive;

// Times how a directive is carried on from a saved state, against computing that state or the
// whole column from scratch. A seeded random walk supplies the bars, and setup splits them: the
// state comes from the history rows alone, and the resume loops then work on the rows after it.
// The frame, parsed node and state are prepared before timing and stay constant, so every
// iteration repeats the same continuation. The last benchmarks run over a full frame with no
// split.
core::DataFrame bars(std::size_t n) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  core::RowVec<double> o(n), h(n), l(n), c(n), v(n);
  double price = 100.0;
  for (std::size_t i = 0; i < n; ++i) {
    o[i] = price;
    price *= 1.0 + (u(rng) - 0.5) * 0.02;
    c[i] = price;
    h[i] = std::max(o[i], c[i]) * (1.0 + u(rng) * 0.01);
    l[i] = std::min(o[i], c[i]) * (1.0 - u(rng) * 0.01);
    v[i] = 1000.0 + std::floor(u(rng) * 9000.0);
  }
  std::vector<std::string> names{"open", "high", "low", "close", "volume"};
  std::vector<core::Column> cols{core::Column::f64(std::move(o)), core::Column::f64(std::move(h)),
                                 core::Column::f64(std::move(l)), core::Column::f64(std::move(c)),
                                 core::Column::f64(std::move(v))};
  return core::DataFrame(std::move(names), std::move(cols));
}

// A frame of history + appended rows, and the state after the history.
struct Setup {
  // The frame holds both history and appended rows, while the state knows only the history. The
  // boundary is not stored, so the caller must pass the same history count to execute_resume.
  core::DataFrame frame;
  NodePtr node;
  core::RowVec<double> state;
};

Setup setup(const char* text, std::size_t history, std::size_t appended) {
  Setup s{bars(history + appended), parser::parse(text), {}};
  // Only the history is sliced off, or the state would already include the rows to be continued.
  // With 1000 and 100 the frame has 1100 rows and the state covers rows 0 to 999. The result is
  // dereferenced, so the text must be one that has an initial state.
  s.state = *initial_state::initial_state(s.frame.slice_data(0, history), *s.node);
  return s;
}

void BM_resume(benchmark::State& state, const char* text) {
  const auto history = static_cast<std::size_t>(state.range(0));
  const auto appended = static_cast<std::size_t>(state.range(1));
  const Setup s = setup(text, history, appended);
  for (auto _ : state) {
    // Row number history is the first one after the state. Since s is const, the state is not used
    // up from one iteration to the next.
    auto r = resume::execute_resume(s.frame, *s.node, s.state, history, 0);
    benchmark::DoNotOptimize(r);
  }
}

// Each use registers four runs: both history lengths, each with 1 and 100 appended rows. Equal
// times across the two histories show that the cost depends on the appended rows alone.
#define PELMO_RESUME(tag, text) \
  BENCHMARK_CAPTURE(BM_resume, tag, text)->ArgsProduct({{1000, 100000}, {1, 100}})
PELMO_RESUME(ema_20, "ema:20");
PELMO_RESUME(atr_14, "atr:14");
PELMO_RESUME(macd_signal, "macd.signal");
PELMO_RESUME(obv, "obv");
PELMO_RESUME(maxindex_20, "maxindex:20");
PELMO_RESUME(rsi_14, "rsi:14");
PELMO_RESUME(adx_14, "adx:14");
PELMO_RESUME(ht_dcperiod, "ht_dcperiod");
PELMO_RESUME(tr, "tr");
#undef PELMO_RESUME

// The last row of the frame from the state before it, the state kept: as a
// forming row is read at every finer bar.
void BM_resume_one(benchmark::State& state, const char* text) {
  const auto history = static_cast<std::size_t>(state.range(0));
  // One appended row makes the frame's last index equal to history, the row that is continued.
  const Setup s = setup(text, history, 1);
  for (auto _ : state) {
    auto r = resume::execute_resume(s.frame, *s.node, s.state, history, 0);
    benchmark::DoNotOptimize(r);
  }
}

// The two arguments are history lengths only, as the appended count is fixed.
#define PELMO_ONE(tag, text) BENCHMARK_CAPTURE(BM_resume_one, tag, text)->Arg(1000)->Arg(100000)
PELMO_ONE(ema_20, "ema:20");
PELMO_ONE(atr_14, "atr:14");
PELMO_ONE(rsi_14, "rsi:14");
PELMO_ONE(cmo_14, "cmo:14");
PELMO_ONE(macd_signal, "macd.signal");
PELMO_ONE(obv, "obv");
PELMO_ONE(adx_14, "adx:14");
PELMO_ONE(tr, "tr");
PELMO_ONE(mom_10, "mom:10");
PELMO_ONE(mfi_14, "mfi:14");
#undef PELMO_ONE

constexpr std::size_t kRows = 100000;

void BM_initial_state(benchmark::State& state, const char* text) {
  // The frame is as long as the larger history above, so a time here is what a resume from that
  // history saves.
  const core::DataFrame f = bars(kRows);
  const NodePtr node = parser::parse(text);
  for (auto _ : state) {
    auto st = initial_state::initial_state(f, *node);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK_CAPTURE(BM_initial_state, ema_20, "ema:20");
BENCHMARK_CAPTURE(BM_initial_state, atr_14, "atr:14");
BENCHMARK_CAPTURE(BM_initial_state, macd_signal, "macd.signal");

// The span does not own its values, so the frame must outlive it. The column must be float64, as
// all five from bars are.
std::span<const double> col(const core::DataFrame& f, const char* name) {
  return f.column(name).get_if<core::F64Col>()->values.view();
}

void BM_batch_kernel_ema_20(benchmark::State& state) {
  const core::DataFrame f = bars(kRows);
  for (auto _ : state) {
    // The period matches the "ema:20" text of the initial state run, so the two times can be
    // compared directly. The column lookup is part of the measured time.
    auto v = compute::indicators::ma::ema(col(f, "close"), 20);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_batch_kernel_ema_20);

void BM_batch_kernel_atr_14(benchmark::State& state) {
  const core::DataFrame f = bars(kRows);
  for (auto _ : state) {
    auto v = compute::indicators::volatility::atr(col(f, "high"), col(f, "low"), col(f, "close"), 14);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_batch_kernel_atr_14);

void BM_batch_kernel_macd_signal(benchmark::State& state) {
  const core::DataFrame f = bars(kRows);
  for (auto _ : state) {
    // The kernel takes its three periods as arguments, whereas the directive text "macd.signal"
    // names none.
    auto v = compute::indicators::macd::macd_signal(col(f, "close"), 12, 26, 9);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_batch_kernel_macd_signal);

}  // namespace
