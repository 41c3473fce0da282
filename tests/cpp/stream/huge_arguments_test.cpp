// Every output of the command table with each integer argument at a huge
// value, on a 40-row frame: the first read equals the evaluation, and the
// column continues over an appended row, over rows appended after the frame
// was cut to its last rows and over a forming last row. Under the sanitizers
// this is where an argument's size reaching a buffer, an index or an
// integer conversion shows.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "../directive/exec_test_util.h"
#include "core/error.h"
#include "directive/lookback.h"
#include "directive/parser.h"
#include "directive/spec.h"
#include "stream/refresh.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

using pelmo::PelmoError;
using pelmo::core::Column;
using pelmo::core::DataFrame;
using pelmo::directive::ArgBound;
using pelmo::directive::ArgDefault;
namespace spec = pelmo::directive::spec;
namespace stream = pelmo::stream;

constexpr std::size_t kRows = 40;
constexpr std::size_t kFed = 6;

// Inputs that no default supplies.
std::string inputs_of(std::string_view name) {
  if (name == "mavp") return "@close,(volume/500)";
  if (name == "repeat") return "@close>open";
  if (name == "correl" || name == "beta") return "@high,low";
  return "";
}

bool is_integer(const ArgBound& b) {
  using K = ArgBound::Kind;
  return b.kind == K::UsizeMin || b.kind == K::UsizeRange || b.kind == K::I64OneOf || b.kind == K::I64Min;
}

// Every output with each integer argument alone and all of them at once at
// each value, the other arguments at their defaults (a required one at 5).
std::vector<std::string> texts(std::initializer_list<std::uint64_t> values) {
  std::vector<std::string> out;
  for (const auto& command : spec::catalogue()) {
    for (const auto& output : command.outputs) {
      std::string head(command.name);
      if (output.sub) head += "." + std::string(*output.sub);
      const auto& args = output.spec.args;
      std::vector<std::string> base;
      std::vector<std::size_t> slots;
      for (std::size_t i = 0; i < args.size(); ++i) {
        base.push_back(args[i].default_.kind == ArgDefault::Kind::Required ? "5" : "");
        if (is_integer(args[i].bound)) slots.push_back(i);
      }
      auto text = [&](std::vector<std::string> v) {
        while (!v.empty() && v.back().empty()) v.pop_back();
        std::string t = head;
        for (std::size_t i = 0; i < v.size(); ++i) t += (i ? "," : ":") + v[i];
        return t + inputs_of(command.name);
      };
      for (std::uint64_t value : values) {
        std::vector<std::string> every = base;
        for (std::size_t i : slots) {
          std::vector<std::string> one = base;
          one[i] = every[i] = std::to_string(value);
          out.push_back(text(one));
        }
        if (slots.size() > 1) out.push_back(text(every));
      }
    }
  }
  return out;
}

std::vector<double> values(const Column& c) {
  std::vector<double> out(c.len());
  for (std::size_t i = 0; i < c.len(); ++i) out[i] = c.is_valid(i) ? c.get_f64(i) : NAN;
  return out;
}

std::vector<double> stored(const DataFrame& f, const std::string& name) { return values(f.column(name)); }

std::vector<double> fresh(const DataFrame& all, std::size_t lo, std::size_t hi, const std::string& text) {
  return values(etest::run(all.slice_data(lo, hi), text));
}

std::vector<double> tail(std::vector<double> v, std::size_t n) { return {v.end() - n, v.end()}; }

// The case of one text; empty when it holds, else what went wrong first.
std::string run_case(const DataFrame& all, const std::string& text) {
  try {
    pelmo::directive::parser::parse(text);
  } catch (const PelmoError&) {
    return {};  // refused by the binder
  }
  std::string where = "first read";
  try {
    DataFrame f = all.slice_data(0, kRows);
    const std::string name = stream::materialize_refresh(f, false, text).name;
    if (!etest::same_bits(stored(f, name), fresh(all, 0, kRows, text))) return where + ": differs from exec";

    where = "one appended row";
    f.append(all.slice_data(kRows, kRows + 1));
    stream::refresh_computed(f, false);
    if (!etest::same_bits(stored(f, name), fresh(all, 0, kRows + 1, text))) return where + ": differs";

    // Cut to its last 8 rows, then fed; a column whose warm-up those rows
    // cover reads as over the whole history.
    where = "rows appended after a cut";
    DataFrame w = f.slice(f.height() - 8, f.height());
    for (std::size_t i = kRows + 1; i < kRows + kFed; ++i) {
      w.append(all.slice_data(i, i + 1));
      stream::refresh_computed(w, false);
    }
    if (pelmo::directive::lookback::lookback(*pelmo::directive::parser::parse(text)) <= 8 &&
        !etest::same_bits(stored(w, name), tail(fresh(all, 0, kRows + kFed, text), w.height())))
      return where + ": differs";

    // A forming last row: its value from the state, the state kept.
    where = "a forming row";
    f.append(all.slice_data(kRows + 1, kRows + 2));
    stream::refresh_computed(f, true);
    if (!etest::same_bits(stored(f, name), fresh(all, 0, kRows + 2, text))) return where + ": differs";
  } catch (const std::exception& e) {
    return where + ": " + e.what();
  }
  return {};
}

// The text a sweep is running, named by a sanitizer's report of a fault.
const std::string* g_current = nullptr;

void name_current_text() {
  if (g_current) std::fprintf(stderr, "while running %s\n", g_current->c_str());
}

// Caps the process's address space at what it holds now and `extra` bytes:
// a buffer sized by an argument fails to allocate instead of taking the
// machine's memory.
void cap_address_space(std::size_t extra) {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  if (pages == 0) return;
  const rlim_t size = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + extra;
  const rlimit limit{size, size};
  setrlimit(RLIMIT_AS, &limit);
}

// The sweep, in a child process: each failing text on a line of its own,
// exit code 0 when none failed.
[[noreturn]] void sweep() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(&name_current_text);
#endif
  const DataFrame all = etest::ohlcv(kRows + kFed);
  const auto cases = texts({10'000'000, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()),
                            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())});
  if (cases.size() < 500) {
    std::fprintf(stderr, "only %zu texts\n", cases.size());
    std::_Exit(1);
  }
  cap_address_space(std::size_t{512} << 20);
  int failed = 0;
  for (const std::string& text : cases) {
    g_current = &text;
    const std::string fault = run_case(all, text);
    if (!fault.empty()) {
      std::fprintf(stderr, "%s: %s\n", text.c_str(), fault.c_str());
      ++failed;
    }
  }
  g_current = nullptr;
  std::fflush(stderr);
  std::_Exit(failed == 0 ? 0 : 1);
}

TEST(HugeArguments, EveryOutputRunsOverTheRowsItReads) {
  // The exit code says whether every text held; on failure the child's
  // output lists the texts.
  EXPECT_EXIT(sweep(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
