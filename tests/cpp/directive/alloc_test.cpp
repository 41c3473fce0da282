// Calls that must not allocate: a parse-cache hit and the warm-up of a bound
// tree. This test executable counts allocations through its own global
// operator new.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "directive/exec.h"
#include "directive/exec_resume/initial_state.h"
#include "directive/exec_resume/live_plan.h"
#include "directive/lookback.h"
#include "directive/parser.h"
#include "resume_test_util.h"

namespace {
thread_local std::size_t t_allocations = 0;
thread_local std::size_t t_bytes = 0;
}

// Bytes requested so far on this thread, for tests in other files of this
// executable.
namespace alloc_probe {
std::size_t bytes() { return t_bytes; }
}  // namespace alloc_probe

void* operator new(std::size_t n) {
  ++t_allocations;
  t_bytes += n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t al) {
  ++t_allocations;
  t_bytes += n;
  const std::size_t a = static_cast<std::size_t>(al);
  if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a + (n == 0 ? a : 0))) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++t_allocations;
  t_bytes += n;
  return std::malloc(n ? n : 1);
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace pelmo::directive;

TEST(Allocation, CacheHitAndLookbackAllocateNothing) {
  const std::string long_key = "close" + std::string(300, ' ');
  const char* keys[] = {"macd.signal:12,26,9@close", "ma:18446744073709551615,8@(rsi:14 > 70 & obv)",
                        long_key.c_str()};
  for (const char* key : keys) {
    NodePtr first = parser::parse(key);
    std::size_t before = t_allocations;
    NodePtr hit = parser::parse(key);
    std::uint64_t w = lookback::lookback(*hit);
    EXPECT_EQ(t_allocations, before) << key;
    EXPECT_EQ(hit.get(), first.get());
    (void)w;
  }
}

// A live frame's ten usual columns, brought up to date bar after bar through
// their compiled plans: no allocation once the plans are made, and the
// values of the batch.
TEST(Allocation, CompiledRefreshStepsAllocateNothing) {
  using pelmo::core::ComputedMeta;
  using pelmo::core::DataFrame;
  const char* texts[] = {"ema:20", "ma:20", "macd.signal", "atr:14", "boll.upper",
                         "obv",    "sar",   "tr",          "rsi:14", "close > ema:50"};
  const DataFrame all = rtest::frame_of(rtest::bars(260, 5, rtest::Gaps::None));
  DataFrame f = all.slice_data(0, 200);
  for (const char* text : texts) {
    const NodePtr tree = parser::parse(text);
    pelmo::core::Column c = exec::execute(f, *tree);
    auto st = initial_state::initial_state(f, *tree);
    f.set_column(text, std::move(c));
    f.computed_mut()[text] = ComputedMeta::first_read(std::move(st), 0, 200, 200, 0);
  }
  for (std::size_t k = 200; k < 230; ++k) {
    f.append(all.slice_data(k, k + 1));
    for (const char* text : texts) {
      ComputedMeta& m = f.computed_mut().at(text);
      if (!m.live_step) m.live_step = live::Plan::compile(f, text, m.resume_state);
    }
    const std::size_t before = t_allocations;
    for (const char* text : texts) {
      ComputedMeta& m = f.computed_mut().at(text);
      ASSERT_TRUE(static_cast<const live::Plan&>(*m.live_step).run(f, m)) << text;
    }
    if (k > 200) {
      EXPECT_EQ(t_allocations, before) << "bar " << k;
    }
  }
  const DataFrame fresh = all.slice_data(0, 230);
  for (const char* text : texts) {
    const auto want = exec::execute(fresh, *parser::parse(text));
    rtest::Vec a(230), b(230);
    for (std::size_t i = 0; i < 230; ++i) a[i] = f.column(text).get_f64(i), b[i] = want.get_f64(i);
    EXPECT_TRUE(rtest::same(a, b)) << text;
  }
}

}  // namespace
