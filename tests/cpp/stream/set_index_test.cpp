// A frame's row index made from one of its columns: the stale guard first,
// the visible rows only, and a plain result (no window, no records).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "stream/set_index.h"

namespace pelmo::stream {
namespace {

// Columns "t" (datetime 10, 20, ...), "close" (0.5, 1.5, ...), "f" (floats).
core::DataFrame frame_of_rows(std::size_t rows) {
  core::RowVec<std::int64_t> t(rows);
  core::RowVec<double> close(rows), f(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    t[i] = static_cast<std::int64_t>(10 * (i + 1));
    close[i] = static_cast<double>(i) + 0.5;
    f[i] = 1.0;
  }
  return core::DataFrame({"t", "close", "f"}, {core::Column::datetime(std::move(t)),
                                               core::Column::f64(std::move(close)), core::Column::f64(std::move(f))});
}

// A cached column "ema:3" whose record covers `covered` rows.
void add_cached(core::DataFrame& frame, std::size_t covered) {
  frame.set_column("ema:3", frame.column("close"));
  core::ComputedMeta meta;
  meta.resume_state = core::RowVec<double>{1.0};
  meta.lookback = 2;
  meta.rows_covered = covered;
  frame.computed_mut().emplace("ema:3", meta);
}

template <class Fn>
std::optional<PelmoError> error_of(Fn&& fn) {
  try {
    fn();
  } catch (const PelmoError& e) {
    return e;
  }
  return std::nullopt;
}

TEST(FrameSetIndex, ColumnBecomesTheIndexOfAPlainFrame) {
  PyDataFrame frame{WindowPair{3, 5}, std::nullopt, frame_of_rows(5)};
  add_cached(frame.frame, 5);
  const PyDataFrame out = set_index(frame, "t");
  EXPECT_FALSE(out.window.has_value());
  EXPECT_FALSE(out.tf.has_value());
  EXPECT_TRUE(out.frame.computed().empty());
  EXPECT_EQ(out.frame.names(), (std::vector<std::string>{"close", "f", "ema:3"}));
  // Only the visible rows: the last three of five.
  ASSERT_EQ(out.frame.height(), 3u);
  EXPECT_EQ(out.frame.index().name(), std::optional<std::string>("t"));
  EXPECT_TRUE(out.frame.index().kind().is_datetime());
  EXPECT_EQ(out.frame.index().kind().to_i64_labels()[0], 30);
  EXPECT_EQ(out.frame.column("close").get_f64(0), 2.5);
  // The receiver is unchanged.
  EXPECT_EQ(frame.frame.names().size(), 4u);
  EXPECT_TRUE(frame.frame.index().kind().is_range());

  const PyDataFrame whole = set_index(PyDataFrame{std::nullopt, std::nullopt, frame_of_rows(4)}, "t");
  EXPECT_EQ(whole.frame.height(), 4u);
}

TEST(FrameSetIndex, Refusals) {
  PyDataFrame stale{std::nullopt, std::nullopt, frame_of_rows(4)};
  add_cached(stale.frame, 3);
  struct Case {
    const PyDataFrame* frame;
    const char* key;
    ErrorKind kind;
  };
  const PyDataFrame fresh{std::nullopt, std::nullopt, frame_of_rows(4)};
  const Case cases[] = {
      {&stale, "t", ErrorKind::Value},         // stale before anything else
      {&stale, "missing", ErrorKind::Value},
      {&fresh, "missing", ErrorKind::ColumnNotFound},
      {&fresh, "close", ErrorKind::Type},      // floats cannot label rows
  };
  for (const Case& c : cases) {
    auto error = error_of([&] { set_index(*c.frame, c.key); });
    ASSERT_TRUE(error.has_value()) << c.key;
    EXPECT_EQ(error->kind(), c.kind) << c.key;
    if (c.frame == &stale) {
      EXPECT_EQ(error->message(), kStaleMessage);
    }
  }
  // Repeated labels are refused by the core's index rules.
  core::DataFrame dup({"k"}, {core::Column::i64(core::RowVec<std::int64_t>{1, 1})});
  EXPECT_TRUE(error_of([&] { set_index(PyDataFrame{std::nullopt, std::nullopt, dup}, "k"); }).has_value());
}

}  // namespace
}  // namespace pelmo::stream
