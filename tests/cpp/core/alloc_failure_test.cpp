// Growth that runs out of memory part way: the frame must come back whole.
//
// This executable's global operator new can be told to fail from the n-th
// allocation on (failing_allocations.h).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "core/dataframe.h"

#include "../failing_allocations.h"
#include "test_util.h"

using namespace pelmo::core;

// Every allocation of the append, in turn, is the first to fail: the frame
// keeps its height and its values, every column as tall as the frame.
TEST(AllocationFailure, AppendComesBackWhole) {
  const auto make = [] {
    DataFrame f({"a", "b", "c", "m"},
                {Column::f64({1, 2, 3}), Column::i64_with({4, 0, 6}, Validity::from_valid_iter(3, std::vector<std::uint8_t>{1, 0, 1})),
                 Column::str_with({"x", "y", "z"}, Validity()), Column::f64({7, 8, 9})});
    f.computed_mut()["m"] = testutil::record(0, 3, 0, std::nullopt);
    return f;
  };
  const DataFrame want = make();
  // The rows bring a missing int and text cell, and lack the cached column.
  const DataFrame rows({"a", "b", "c"}, {Column::f64(RowVec<double>(100, 0.5)),
                                         Column::i64_with(RowVec<std::int64_t>(100, 1), Validity::all_missing(100)),
                                         Column::str_with(std::vector<std::string>(100, "text"), Validity::all_missing(100))});
  bool succeeded = false;
  for (long n = 0; n < 200 && !succeeded; ++n) {
    DataFrame f = make();
    try {
      failing_after(n, [&] { f.append(rows); });
      succeeded = true;
    } catch (const std::bad_alloc&) {
    }
    if (succeeded) {
      EXPECT_EQ(f.height(), 103u);
      for (const auto& col : f.columns()) EXPECT_EQ(col.len(), 103u);
      break;
    }
    ASSERT_EQ(f.height(), 3u) << "failing from allocation " << n;
    for (const auto& col : f.columns()) ASSERT_EQ(col.len(), 3u) << "failing from allocation " << n;
    ASSERT_TRUE(f.equals(want)) << "failing from allocation " << n;
    ASSERT_EQ(f.column("b").null_count(), 1u);
    ASSERT_EQ(f.column("c").null_count(), 0u) << "a truncated validity is normalised";
    // It still grows normally afterwards.
    f.append(rows);
    ASSERT_EQ(f.height(), 103u);
    ASSERT_EQ(f.column("c").null_count(), 100u);
  }
  EXPECT_TRUE(succeeded);
}
