#pragma once
// A caller's hook into long reads and writes: called between blocks of about
// kInterruptBytes, it throws to stop the work (the Python binding raises a
// pending KeyboardInterrupt through it). Files are closed as the exception
// passes; nothing partial is returned.

#include <cstddef>
#include <functional>

namespace pelmo::io {

using Interrupt = std::function<void()>;

inline constexpr std::size_t kInterruptBytes = std::size_t{4} << 20;

// Calls `interrupt` (when set) each time `done` passes another
// kInterruptBytes.
class InterruptClock {
 public:
  explicit InterruptClock(const Interrupt& interrupt) : interrupt_(interrupt) {}
  void at(std::size_t done) {
    if (done < next_) return;
    next_ = done + kInterruptBytes;
    if (interrupt_) interrupt_();
  }

 private:
  const Interrupt& interrupt_;
  std::size_t next_ = kInterruptBytes;
};

}  // namespace pelmo::io
