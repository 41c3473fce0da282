// Calls that must not allocate: a parse-cache hit and the warm-up of a bound
// tree. This test executable counts allocations through its own global
// operator new.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "directive/lookback.h"
#include "directive/parser.h"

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

}  // namespace
