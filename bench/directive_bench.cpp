// Directive front end: parse-cache hits on a short and a long key, a miss
// (parse and bind), canonical text of a bound tree and its warm-up.
#include <benchmark/benchmark.h>

#include <string>

#include "directive/bind.h"
#include "directive/lookback.h"
#include "directive/parser.h"
#include "directive/stringify.h"

namespace {

using namespace pelmo::directive;

void cache_hit(benchmark::State& state, const std::string& key) {
  parser::parse(key);
  for (auto _ : state) {
    NodePtr t = parser::parse(key);
    benchmark::DoNotOptimize(t.get());
  }
  state.counters["key_bytes"] = static_cast<double>(key.size());
}

void BM_directive_cache_hit_25(benchmark::State& state) {
  cache_hit(state, "macd.signal:12,26,9@close");
}
BENCHMARK(BM_directive_cache_hit_25);

std::string long_key() {
  std::string s = "close";
  while (s.size() + 12 <= 200) s += "+ema:10@high";
  s.resize(200, ' ');
  return s;
}

void BM_directive_cache_hit_200(benchmark::State& state) { cache_hit(state, long_key()); }
BENCHMARK(BM_directive_cache_hit_200);

const char* const kDirective = "macd.signal:12,26,9@(high+low)";

void BM_directive_miss_parse_bind(benchmark::State& state) {
  for (auto _ : state) {
    Node t = bind::bind_node(parser::parse_cst(kDirective));
    benchmark::DoNotOptimize(&t);
  }
}
BENCHMARK(BM_directive_miss_parse_bind);

void BM_directive_parse_cst(benchmark::State& state) {
  for (auto _ : state) {
    SyntaxNode t = parser::parse_cst(kDirective);
    benchmark::DoNotOptimize(&t);
  }
}
BENCHMARK(BM_directive_parse_cst);

void BM_directive_stringify(benchmark::State& state) {
  NodePtr t = parser::parse(kDirective);
  for (auto _ : state) {
    std::string s = stringify::stringify(*t);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_directive_stringify);

void BM_directive_lookback(benchmark::State& state) {
  NodePtr t = parser::parse(kDirective);
  for (auto _ : state) benchmark::DoNotOptimize(lookback::lookback(*t));
}
BENCHMARK(BM_directive_lookback);

}  // namespace
