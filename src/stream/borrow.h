#pragma once
// The borrow state of one object of a native class (Series, DataFrame): any
// number of readers or one writer. It holds no Python state and never raises:
// a refused borrow is answered `false`, and the binding layer's guards turn
// that into the interpreter's RuntimeError.

#include <cstdint>

namespace pelmo::stream {

// A copy starts unborrowed: the borrows belong to the object, not to its value.
class BorrowState {
 public:
  BorrowState() = default;
  BorrowState(const BorrowState&) noexcept {}
  BorrowState& operator=(const BorrowState&) noexcept { return *this; }

  // False while a writer holds the object.
  [[nodiscard]] bool try_acquire_shared() noexcept {
    if (writing_) return false;
    ++readers_;
    return true;
  }
  void release_shared() noexcept { --readers_; }

  // False while anyone holds the object.
  [[nodiscard]] bool try_acquire_exclusive() noexcept {
    if (writing_ || readers_ != 0) return false;
    writing_ = true;
    return true;
  }
  void release_exclusive() noexcept { writing_ = false; }

 private:
  std::int32_t readers_ = 0;
  bool writing_ = false;
};

}  // namespace pelmo::stream
