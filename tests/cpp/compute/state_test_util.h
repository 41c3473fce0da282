#pragma once
// The check every state kept after any row must pass: from the state the
// batch holds after row k - 1 (for every k, 0 and the end included), the
// continuation over rows k.. and the one-row steps give the batch's bits and
// end at the batch's state after the last row.

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>
#include <type_traits>

#include "compute/kernels.h"
#include "indicator_test_util.h"

namespace pelmo::testutil {

// with_state(n): the batch and its state over the first n rows;
// resume(k, state): rows k.. from the state after row k - 1 (an optional
// ResumeResult); step(i, state): row i in place (an optional value), or
// nullptr for a state form without one.
template <class WithState, class Resume, class Step = std::nullptr_t>
void expect_state_after_any_row(std::size_t n, WithState with_state, Resume resume, Step step = nullptr) {
  const compute::BatchState whole = with_state(n);
  ASSERT_TRUE(whole.state.has_value());
  for (std::size_t k = 0; k <= n; ++k) {
    SCOPED_TRACE("from row " + std::to_string(k));
    const compute::BatchState head = with_state(k);
    ASSERT_TRUE(head.state.has_value());
    ASSERT_TRUE(same_bits(head.values, pelmo::core::RowVec<double>(whole.values.begin(),
                                                                    whole.values.begin() + static_cast<std::ptrdiff_t>(k))));
    const auto r = resume(k, *head.state);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(same_bits(r->values, tail(whole.values, k)));
    EXPECT_TRUE(same_bits(r->state, *whole.state));
    if constexpr (!std::is_null_pointer_v<Step>) {
      pelmo::core::RowVec<double> st = *head.state;
      for (std::size_t i = k; i < n; ++i) {
        const auto v = step(i, std::span<double>(st));
        ASSERT_TRUE(v.has_value()) << "row " << i;
        ASSERT_TRUE(same_bits(*v, whole.values[i])) << "row " << i;
      }
      EXPECT_TRUE(same_bits(st, *whole.state));
    }
  }
}

}  // namespace pelmo::testutil
