#pragma once
// The three forms of a kernel whose state exists after any number of rows:
// the batch with its state over the first k rows, the continuation from
// that state over the rest, and the one-row step in place (what the
// compiled refresh runs on every live bar), checked against one another bit
// for bit.

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "indicator_test_util.h"

namespace state_form {

using Vec = pelmo::core::RowVec<double>;
using pelmo::testutil::same_bits;

// first(k): the batch with its state over the first k of n rows; next(k,
// state): the rows k.. of all n from that state (an optional result);
// step(i, state): row i from the state after row i - 1, which it updates.
template <class First, class Next, class Step>
void expect_forms_agree(std::size_t n, First&& first, Next&& next, Step&& step) {
  const auto whole = first(n);
  ASSERT_TRUE(whole.state.has_value());
  for (std::size_t k = 0; k <= n; ++k) {
    SCOPED_TRACE("from row " + std::to_string(k));
    const auto head = first(k);
    ASSERT_TRUE(head.state.has_value());
    ASSERT_EQ(head.state->size(), whole.state->size());
    ASSERT_TRUE(same_bits(head.values, Vec(whole.values.begin(), whole.values.begin() + static_cast<std::ptrdiff_t>(k))));
    const auto r = next(k, std::span<const double>(*head.state));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(same_bits(r->values, pelmo::testutil::tail(whole.values, k)));
    EXPECT_TRUE(same_bits(r->state, *whole.state));
  }
  Vec st = *first(0).state;
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = step(i, std::span<double>(st));
    ASSERT_TRUE(v.has_value()) << "row " << i;
    ASSERT_TRUE(same_bits(*v, whole.values[i])) << "row " << i;
  }
  EXPECT_TRUE(same_bits(st, *whole.state));
}

}  // namespace state_form
