// The CSV reader over an OHLCV file held in memory (200,000 rows with an ISO
// time column): bytes per second through records and column typing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "io/csv_read.h"

using namespace pelmo;

namespace {

std::string ohlcv_text(std::size_t rows) {
  std::string text = "time,open,high,low,close,volume\n";
  char line[160];
  for (std::size_t i = 0; i < rows; ++i) {
    const double p = 100.0 + static_cast<double>(i % 997) * 0.01;
    const int n = std::snprintf(line, sizeof line, "2020-01-%02zu %02zu:%02zu:00,%.2f,%.2f,%.2f,%.2f,%zu\n",
                                1 + i / 1440 % 28, i / 60 % 24, i % 60, p, p + 0.5, p - 0.5, p + 0.1, i * 7 % 100000);
    text.append(line, static_cast<std::size_t>(n));
  }
  return text;
}

void BM_read_csv_ohlcv(benchmark::State& state) {
  const std::string text = ohlcv_text(200'000);
  for (auto _ : state) {
    io::MemorySource source(text, io::kCsvBlock);
    benchmark::DoNotOptimize(io::read_csv(source, io::ReadCsvOptions{}));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_read_csv_ohlcv)->Unit(benchmark::kMillisecond);

}  // namespace
