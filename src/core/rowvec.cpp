#include "core/rowvec.h"

#include <sys/mman.h>
#include <unistd.h>

namespace pelmo::core::rowvec_detail {

void* allocate_bytes(std::size_t bytes) {
  void* p = ::operator new(bytes, std::align_val_t{kAlign});
  if (bytes >= kHugeMin) {
    // Only whole pages inside the block can be advised.
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto lo = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
    auto hi = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(page - 1);
    if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);  // advisory: failure is fine
  }
  return p;
}

void deallocate_bytes(void* p, std::size_t bytes) noexcept {
  ::operator delete(p, bytes, std::align_val_t{kAlign});
}

}  // namespace pelmo::core::rowvec_detail
