#include "core/rowvec.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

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

}  // namespace

void* allocate_bytes(std::size_t bytes) {
  void* p = bytes >= kHugeMin ? map_huge(bytes) : ::operator new(bytes, std::align_val_t{kAlign});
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
    ::munmap(p, huge_span(bytes));
    return;
  }
  ::operator delete(p, bytes, std::align_val_t{kAlign});
}

}  // namespace pelmo::core::rowvec_detail
