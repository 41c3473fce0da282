// The bar oscillators and the windows of prices and volumes: the first read
// of a cached column (values and the state form's state from one pass)
// beside the plain batch over 1e6 rows. (One appended bar and its read:
// bench/bench_live.py.)
#include <benchmark/benchmark.h>

#include <string>

#include "bench_frames.h"
#include "bench_util.h"
#include "core/dataframe.h"
#include "directive/exec.h"
#include "directive/parser.h"
#include "stream/refresh.h"

namespace {

using pelmo::core::DataFrame;

constexpr std::size_t kRows = 1'000'000;

const char* const kTexts[] = {
    "cci:20",         "imi:14",         "willr:14",       "ultosc",          "ultosc:6,10,15", "aroon.up:25",
    "aroon.down:25",  "aroonosc:25",    "psy:12",         "cmf:20",          "chop:14",        "emv:14",
    "vortex.plus:14", "vortex.minus:14", "brar.ar:26",    "brar.br:26",      "vr:26",          "relative_vigor:10",
    "relative_vigor.signal:10", "wvad:24", "iii",         "rsv:9",           "cog:10",         "change:2",
    "mfi:14"};

const DataFrame& big() {
  static const DataFrame f = pelmo_bench::random_bars(kRows, 11);
  return f;
}

template <class F>
void timed(benchmark::State& state, F&& f) {
  big();
  pelmo_bench::cold_loop(state, f);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRows));
}

void BM_forms_first_read(benchmark::State& state, const char* text) {
  timed(state, [&] {
    DataFrame f = big();
    return pelmo::stream::materialize_refresh(f, false, text).column;
  });
}

void BM_forms_plain(benchmark::State& state, const char* text) {
  const auto tree = pelmo::directive::parser::parse(text);
  timed(state, [&] { return pelmo::directive::exec::execute(big(), *tree); });
}

const int kRegistered = [] {
  for (const char* text : kTexts) {
    const std::string name(text);
    benchmark::RegisterBenchmark(("BM_forms_first_read/" + name).c_str(), BM_forms_first_read, text);
    benchmark::RegisterBenchmark(("BM_forms_plain/" + name).c_str(), BM_forms_plain, text);
  }
  return 0;
}();

}  // namespace
