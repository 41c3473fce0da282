// Datetime text: reading a column of ISO-8601 texts and writing instants.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/column.h"
#include "core/column/to_datetime.h"
#include "core/datetime.h"
#include "core/tz.h"

namespace {

using namespace pelmo::core;

// Measures both directions between instants and text, in UTC and in named zones. One generated
// list of instants feeds everything: it is formatted into a text column for the parsing runs, and
// written straight to a buffer or string for the formatting runs. Inputs are static because the
// library may call a benchmark function several times while it settles the iteration count.
constexpr std::size_t kRows = 1'000'000;

// One instant per row, about 37 minutes apart, with millisecond fractions.
std::vector<std::int64_t> instants() {
  std::vector<std::int64_t> v(kRows);
  const std::int64_t start = 1'577'836'800'000'000'000;  // 2020-01-01
  // Row 1 lies 2,222.123 s plus 1 ms after the start, at 00:37:02.124. The last row falls about 70
  // years later, still well inside 64-bit nanoseconds, so a named zone is read across many clock
  // changes.
  for (std::size_t i = 0; i < kRows; ++i)
    v[i] = start + static_cast<std::int64_t>(i) * 2'222'123'000'000 + static_cast<std::int64_t>(i % 1000) * 1'000'000;
  return v;
}

// ISO-8601 texts of the instants: with "Z", or as wall readings of a zone
// (readings that the zone skips or repeats are left out).
Column iso_texts(bool with_offset, const Tz& zone = Tz::utc()) {
  std::vector<std::string> texts;
  texts.reserve(kRows);
  for (std::int64_t ns : instants()) {
    std::string t = datetime::format_ns_tz(ns, zone);
    // Index 10 is the separator right after the ten characters of the date.
    t[10] = 'T';
    if (with_offset) t += "Z";
    if (!datetime::parse_ns_in_tz(t, zone)) continue;
    texts.push_back(std::move(t));
  }
  while (texts.size() < kRows) texts.push_back(texts.back());
  // Left-out texts have been made up with copies of the last one, so the column has the kRows rows
  // that run_parse reports.
  return Column::str_with(std::move(texts), Validity());
}

void run_parse(benchmark::State& state, const Column& col, const Tz& tz) {
  for (auto _ : state) {
    Column out = to_datetime_tz(col, tz);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kRows));
}

void BM_parse_iso_rfc3339_utc(benchmark::State& state) {
  static const Column col = iso_texts(true);
  run_parse(state, col, Tz::utc());
}
void BM_parse_iso_wall_utc(benchmark::State& state) {
  static const Column col = iso_texts(false);
  run_parse(state, col, Tz::utc());
}
void BM_parse_iso_wall_named(benchmark::State& state) {
  const Tz ny = Tz::parse("America/New_York");
  // The texts are wall readings of the same zone they are later parsed in, so ny must exist before
  // the column is built.
  static const Column col = iso_texts(false, ny);
  run_parse(state, col, ny);
}

void run_format(benchmark::State& state, const Tz& tz) {
  static const std::vector<std::int64_t> v = instants();
  // Room for the longest text in every row, since the writer gets only a pointer. Texts are packed
  // end to end, as p moves by the length written.
  std::vector<char> out(kRows * datetime::kMaxNsTextLen);
  for (auto _ : state) {
    // A new cache per iteration keeps one pass from gaining by what the previous one left.
    TzCache cache(tz);
    char* p = out.data();
    for (std::int64_t ns : v) p += datetime::write_ns_tz(p, ns, cache);
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the buffer as read, so the writes are not removed.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kRows));
}

void BM_format_ns_utc(benchmark::State& state) { run_format(state, Tz::utc()); }
void BM_format_ns_named(benchmark::State& state) { run_format(state, Tz::parse("America/New_York")); }

void BM_strftime_named(benchmark::State& state) {
  static const std::vector<std::int64_t> v = instants();
  const Tz tz = Tz::parse("Europe/London");
  const auto pattern = *datetime::compile_strftime("%a %d %b %Y %H:%M:%S");
  std::string out;
  // A row such as "Wed 01 Jan 2020 00:00:00" takes 24 characters, so 32 per row avoids growth
  // while timing, and clear keeps the capacity.
  out.reserve(kRows * 32);
  for (auto _ : state) {
    out.clear();
    TzCache cache(tz);
    for (std::int64_t ns : v) datetime::append_strftime(out, pattern, ns, cache);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kRows));
}

}  // namespace

BENCHMARK(BM_parse_iso_rfc3339_utc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parse_iso_wall_utc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parse_iso_wall_named)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_format_ns_utc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_format_ns_named)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_strftime_named)->Unit(benchmark::kMillisecond);
