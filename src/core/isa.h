#pragma once
// The vector instruction sets that hand-written kernels choose from, and the
// best one this processor has (found once). Kernels take the set as an
// argument defaulting to the best, so tests run every copy; each copy gives
// the same result.

#include <cstdint>

namespace pelmo::core {

enum class Isa : std::uint8_t { Base = 0, Avx2 = 1, Avx512 = 2 };

inline Isa best_isa() {
#if defined(__GNUC__) && defined(__x86_64__)
  static const Isa best = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return Isa::Avx512;
    if (__builtin_cpu_supports("avx2")) return Isa::Avx2;
    return Isa::Base;
  }();
  return best;
#else
  return Isa::Base;
#endif
}

}  // namespace pelmo::core
