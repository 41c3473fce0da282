#pragma once
// Borrows of a native object for the length of a call. A conflict raises
// RuntimeError through the interpreter; the state itself is Python-free.

#include "stream/borrow.h"
#include "python/frame/record.h"

namespace pelmo::python {

using stream::BorrowState;

// Raise RuntimeError on a conflict.
void acquire_shared(BorrowState& state);
void acquire_exclusive(BorrowState& state);

// A shared borrow for the length of a call.
class SharedGuard {
 public:
  explicit SharedGuard(BorrowState& state) : state_(state) { acquire_shared(state_); }
  ~SharedGuard() { state_.release_shared(); }
  SharedGuard(const SharedGuard&) = delete;
  SharedGuard& operator=(const SharedGuard&) = delete;

 private:
  BorrowState& state_;
};

// The exclusive borrow of a call that changes the object.
class ExclusiveGuard {
 public:
  explicit ExclusiveGuard(BorrowState& state) : state_(state) { acquire_exclusive(state_); }
  ~ExclusiveGuard() { state_.release_exclusive(); }
  ExclusiveGuard(const ExclusiveGuard&) = delete;
  ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;

 private:
  BorrowState& state_;
};

}  // namespace pelmo::python
