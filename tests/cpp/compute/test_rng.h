#pragma once
// A small deterministic generator for test data (splitmix64).
#include <cmath>
#include <cstdint>

namespace test_rng {

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Uniform in (0, 1): safe under a logarithm.
  double open_unit() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }
  // Standard normal (Box-Muller).
  double normal() { return std::sqrt(-2.0 * std::log(open_unit())) * std::cos(6.283185307179586 * open_unit()); }
};

}  // namespace test_rng
