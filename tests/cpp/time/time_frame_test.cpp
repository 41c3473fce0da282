#include "time/time_frame.h"

#include <gtest/gtest.h>

using pelmo::time::TimeFrame;

TEST(TimeFrame, LabelsInOrdinalOrder) {
  const char* expected[] = {"1s", "1m", "3m", "5m", "15m", "30m", "1h", "2h", "4h",
                            "6h", "8h", "12h", "1d", "3d", "1w", "1M", "1y"};
  for (std::uint8_t i = 0; i < TimeFrame::kCount; ++i) {
    auto tf = TimeFrame::from_ordinal(i);
    ASSERT_TRUE(tf.has_value());
    EXPECT_EQ(tf->ordinal(), i);
    EXPECT_EQ(tf->label(), expected[i]);
  }
}

TEST(TimeFrame, OrdinalBeyondTheTableIsNone) {
  EXPECT_FALSE(TimeFrame::from_ordinal(17).has_value());
  EXPECT_FALSE(TimeFrame::from_ordinal(255).has_value());
}

TEST(TimeFrame, EqualityByOrdinal) {
  EXPECT_EQ(*TimeFrame::from_ordinal(12), *TimeFrame::from_ordinal(12));
  EXPECT_NE(*TimeFrame::from_ordinal(12), *TimeFrame::from_ordinal(13));
}
