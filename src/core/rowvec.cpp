#include "core/rowvec.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace pelmo::core::rowvec_detail {

namespace {

// Transparent huge pages are 2 MiB on x86-64 and most arm64 kernels.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t huge_span(std::size_t bytes) noexcept { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

// A fresh mapping of whole huge pages starting on a huge-page boundary, so
// that every 2 MiB of it can be backed by one huge page (one fault instead of
// 512). The kernel only aligns anonymous mappings whose length is a multiple
// of the huge page size, and malloc adds a header in front, so large blocks
// are mapped here directly.
void* map_huge(std::size_t bytes) {
  const std::size_t len = huge_span(bytes);
  if (len < bytes || len + kHugePage < len) throw std::bad_alloc();
  void* raw = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto base = reinterpret_cast<std::uintptr_t>(raw);
  const auto start = (base + kHugePage - 1) & ~(kHugePage - 1);
  // Give back the unaligned head and the tail beyond the block.
  if (start > base) ::munmap(raw, start - base);
  const std::size_t tail = (base + len + kHugePage) - (start + len);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(start + len), tail);
  ::madvise(reinterpret_cast<void*>(start), len, MADV_HUGEPAGE);  // advisory: failure is fine
  return reinterpret_cast<void*>(start);
}

// The last few large blocks released (up to sixteen, 64 MiB in all), kept
// mapped for the next request of the same size: a loop that computes, stores
// and drops columns of the same length (a refreshed directive, a temporary
// Series, the rows a mask keeps of every column of a frame and of its index)
// then reuses warm pages instead of faulting and clearing fresh ones.
// Bounded, so released memory beyond it goes straight back to the system.
class SpareBlocks {
 public:
  static constexpr std::size_t kMaxBlock = std::size_t{32} << 20;
  static constexpr std::size_t kMaxKept = std::size_t{64} << 20;  // in all

  void* take(std::size_t len) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& s : slots_) {
      if (s.p != nullptr && s.len == len) {
        void* p = s.p;
        s = {};
        return p;
      }
    }
    return nullptr;
  }
  // False when the block is not kept (the caller unmaps it).
  bool keep(void* p, std::size_t len) {
    if (len > kMaxBlock) return false;
    std::array<Slot, kSlots> evicted{};
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The oldest blocks make room: a free slot, and the bytes under the cap.
      std::size_t kept = len, used = 0;
      for (const auto& s : slots_) kept += s.len, used += s.p != nullptr;
      std::size_t e = 0;
      while (used == kSlots || kept > kMaxKept) {
        Slot* oldest = nullptr;
        for (auto& s : slots_)
          if (s.p != nullptr && (oldest == nullptr || s.age < oldest->age)) oldest = &s;
        evicted[e++] = *oldest;
        kept -= oldest->len;
        --used;
        *oldest = {};
      }
      for (auto& s : slots_)
        if (s.p == nullptr) {
          s = {p, len, ++clock_};
          break;
        }
    }
    for (const Slot& s : evicted)
      if (s.p != nullptr) ::munmap(s.p, s.len);
    return true;
  }

 private:
  struct Slot {
    void* p = nullptr;
    std::size_t len = 0;
    std::uint64_t age = 0;
  };
  std::mutex mu_;
  static constexpr std::size_t kSlots = 16;
  std::array<Slot, kSlots> slots_{};
  std::uint64_t clock_ = 0;
};

// A block under the huge-page size: one ordinary allocation with room to
// round its start up to kAlign, the raw pointer kept just before the aligned
// start. glibc serves aligned requests (memalign) outside its per-thread
// cache and may consolidate its free lists on each one; an ordinary request
// of a small block comes from that cache.
void* allocate_aligned(std::size_t bytes) {
  if (bytes > static_cast<std::size_t>(-1) - kAlign) throw std::bad_alloc();
  void* raw = ::operator new(bytes + kAlign);
  const auto base = reinterpret_cast<std::uintptr_t>(raw);
  // At least 16 bytes past raw: operator new aligns to 16.
  const auto start = (base + kAlign) & ~(std::uintptr_t{kAlign} - 1);
  static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= sizeof(void*));
  std::memcpy(reinterpret_cast<void*>(start - sizeof(void*)), &raw, sizeof(void*));
  return reinterpret_cast<void*>(start);
}

void deallocate_aligned(void* p) noexcept {
  void* raw;
  std::memcpy(&raw, static_cast<char*>(p) - sizeof(void*), sizeof(void*));
  ::operator delete(raw);
}

SpareBlocks& spares() {
  static SpareBlocks* s = new SpareBlocks();  // never destroyed: blocks may be released during exit
  return *s;
}

}  // namespace

void* allocate_bytes(std::size_t bytes) {
  void* p;
  if (bytes >= kHugeMin) {
    p = spares().take(huge_span(bytes));
    if (p == nullptr) p = map_huge(bytes);
  } else {
    p = allocate_aligned(bytes);
  }
#ifdef PELMO_POISON_FRESH_ROWS
  // Checking builds fill fresh blocks with a pattern that is neither zero nor
  // NaN, so a kernel that reads or returns a row it never wrote shows up as a
  // wrong value in the tests instead of passing on a lucky zero.
  std::memset(p, 0xA5, bytes);
#endif
  return p;
}

void deallocate_bytes(void* p, std::size_t bytes) noexcept {
  if (bytes >= kHugeMin) {
    if (!spares().keep(p, huge_span(bytes))) ::munmap(p, huge_span(bytes));
    return;
  }
  deallocate_aligned(p);
}

}  // namespace pelmo::core::rowvec_detail
