#pragma once
// FxHasher: the fast non-cryptographic hash behind every name lookup.
// Per 8-byte word h = (rotl(h, 5) ^ word) * K; tails of 4, 2 and 1 bytes are
// folded the same way, and strings end with one 0xff byte.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace pelmo::core {

class FxHasher {
 public:
  static constexpr std::uint64_t kSeed = 0x517cc1b727220a95ULL;

  void add(std::uint64_t word) noexcept { hash_ = (std::rotl(hash_, 5) ^ word) * kSeed; }

  void write(const void* data, std::size_t n) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    while (n >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      add(w);
      p += 8;
      n -= 8;
    }
    if (n >= 4) {
      std::uint32_t w;
      std::memcpy(&w, p, 4);
      add(w);
      p += 4;
      n -= 4;
    }
    if (n >= 2) {
      std::uint16_t w;
      std::memcpy(&w, p, 2);
      add(w);
      p += 2;
      n -= 2;
    }
    if (n >= 1) add(*p);
  }

  void write_str(std::string_view s) noexcept {
    write(s.data(), s.size());
    add(0xff);
  }
  void write_u64(std::uint64_t v) noexcept { add(v); }

  std::uint64_t finish() const noexcept { return hash_; }

 private:
  std::uint64_t hash_ = 0;
};

inline std::uint64_t fx_hash_str(std::string_view s) noexcept {
  FxHasher h;
  h.write_str(s);
  return h.finish();
}

// Hash functor for unordered containers keyed by names; transparent so that
// lookups by string_view allocate nothing.
struct FxStrHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return fx_hash_str(s); }
  std::size_t operator()(const std::string& s) const noexcept { return fx_hash_str(s); }
  std::size_t operator()(const char* s) const noexcept { return fx_hash_str(s); }
};

struct StrEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

}  // namespace pelmo::core
