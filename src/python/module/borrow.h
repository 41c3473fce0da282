#pragma once
// The borrow state of one Python object of a native class (Series,
// DataFrame): any number of readers or one writer. It holds no Python state,
// so native records can carry it; only acquiring raises (RuntimeError, from
// the binding layer).

#include <cstdint>

namespace pelmo::python {

// A copy starts unborrowed: the borrows belong to the object, not to its value.
class BorrowState {
 public:
  BorrowState() = default;
  BorrowState(const BorrowState&) noexcept {}
  BorrowState& operator=(const BorrowState&) noexcept { return *this; }

  // Raise RuntimeError on a conflict.
  void acquire_shared();
  void release_shared() noexcept { --readers_; }
  void acquire_exclusive();
  void release_exclusive() noexcept { writing_ = false; }

 private:
  std::int32_t readers_ = 0;
  bool writing_ = false;
};

// A shared borrow for the length of a call.
class SharedGuard {
 public:
  explicit SharedGuard(BorrowState& state) : state_(state) { state_.acquire_shared(); }
  ~SharedGuard() { state_.release_shared(); }
  SharedGuard(const SharedGuard&) = delete;
  SharedGuard& operator=(const SharedGuard&) = delete;

 private:
  BorrowState& state_;
};

// The exclusive borrow of a call that changes the object.
class ExclusiveGuard {
 public:
  explicit ExclusiveGuard(BorrowState& state) : state_(state) { state_.acquire_exclusive(); }
  ~ExclusiveGuard() { state_.release_exclusive(); }
  ExclusiveGuard(const ExclusiveGuard&) = delete;
  ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;

 private:
  BorrowState& state_;
};

}  // namespace pelmo::python
