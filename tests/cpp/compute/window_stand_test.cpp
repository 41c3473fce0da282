#include "compute/window_stand.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace {

namespace blk = pelmo::compute::blocks;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A stand walked one row at a time from the origin, saved and read back
// after every row, is the rows taken (up to p) and their count modulo p;
// once p rows are taken it saves the bare phase.
TEST(WindowStand, SavedAfterEveryRowAndReadBack) {
  for (const std::size_t p : {1u, 2u, 3u, 7u}) {
    blk::Stand at;
    for (std::size_t rows = 0; rows < 4 * p; ++rows) {
      SCOPED_TRACE("p " + std::to_string(p) + ", rows " + std::to_string(rows));
      EXPECT_EQ(at.seen, std::min(rows, p));
      EXPECT_EQ(at.phase, rows % p);
      const double saved = at.saved(p);
      EXPECT_EQ(saved, rows >= p ? static_cast<double>(rows % p) : -1.0 - static_cast<double>(rows));
      const auto back = blk::Stand::read(saved, p);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->seen, at.seen);
      EXPECT_EQ(back->phase, at.phase);
      // One row by next() lands where after(1, p) does; several rows at once
      // where one at a time does.
      EXPECT_EQ(at.next(p).seen, at.after(1, p).seen);
      EXPECT_EQ(at.next(p).phase, at.after(1, p).phase);
      const blk::Stand later = at.after(3, p);
      blk::Stand stepped = at;
      for (int k = 0; k < 3; ++k) stepped = stepped.after(1, p);
      EXPECT_EQ(later.seen, stepped.seen);
      EXPECT_EQ(later.phase, stepped.phase);
      at = at.after(1, p);
    }
  }
}

TEST(WindowStand, RefusesWhatNoStandSaves) {
  struct Case {
    double saved;
    std::size_t p;
  };
  const Case cases[] = {{kNaN, 5},  {5.0, 5},   {-6.0, 5},
                        {0.5, 5},   {-1.5, 5},  {std::numeric_limits<double>::infinity(), 5},
                        {0.0, 0},   {1e300, 3}, {-1e300, 3}};
  for (const Case& c : cases) EXPECT_FALSE(blk::Stand::read(c.saved, c.p).has_value()) << c.saved << " " << c.p;
  // The first-present series: before its first present row, ended, running.
  EXPECT_EQ(blk::Lead::read(-1.0, 4)->kind, blk::Lead::Kind::Before);
  EXPECT_EQ(blk::Lead::read(kNaN, 4)->kind, blk::Lead::Kind::Ended);
  EXPECT_EQ(blk::Lead::read(-3.0, 4)->at.seen, 2u);
  EXPECT_FALSE(blk::Lead::read(-5.0, 4).has_value());
}

// A stand over a cycle of three blocks counts its phase around the cycle,
// keeps its hint through every move and reads back as it was saved; what
// lies past the hint's range is refused.
TEST(WindowStand, CyclesOfBlocksAndTheirHint) {
  using Cycle = blk::BasicStand<3>;
  for (const std::size_t p : {1u, 2u, 7u}) {
    for (const bool hint : {false, true}) {
      Cycle at;
      for (std::size_t rows = 0; rows < 8 * p; ++rows) {
        SCOPED_TRACE("p " + std::to_string(p) + ", rows " + std::to_string(rows));
        EXPECT_EQ(at.phase, rows % (3 * p));
        const auto back = Cycle::read(at.saved(p), p);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->seen, at.seen);
        EXPECT_EQ(back->phase, at.phase);
        EXPECT_EQ(back->hint, at.seen == p && at.hint);
        EXPECT_EQ(at.after(5, p).phase, at.next(p).next(p).next(p).next(p).next(p).phase);
        EXPECT_EQ(at.after(4 * p + 1, p).hint, at.hint);
        at = at.next(p);
        at.hint = hint;
      }
    }
    EXPECT_FALSE(Cycle::read(static_cast<double>(6 * p), p).has_value());
    EXPECT_TRUE(Cycle::read(static_cast<double>(6 * p - 1), p)->hint);
    EXPECT_FALSE(blk::Stand::read(static_cast<double>(p), p).has_value());
  }
}

// A saved count or position is read back as a whole number in [0, 2^64)
// and nothing else, on both sides of 2^63 (where the read changes road).
TEST(WindowStand, WholeNumbersReadBack) {
  const double two63 = 9223372036854775808.0, inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    bool whole;
    std::uint64_t value;
  };
  const Case cases[] = {{0.0, true, 0},
                        {-0.0, true, 0},
                        {1.0, true, 1},
                        {9007199254740992.0, true, std::uint64_t{1} << 53},
                        {std::nextafter(two63, 0.0), true, (std::uint64_t{1} << 63) - 1024},
                        {two63, true, std::uint64_t{1} << 63},
                        {std::nextafter(2.0 * two63, 0.0), true, ~std::uint64_t{0} - 2047},
                        {2.0 * two63, false, 0},
                        {0.5, false, 0},
                        {4503599627370495.5, false, 0},
                        {-1.0, false, 0},
                        {-0.5, false, 0},
                        {kNaN, false, 0},
                        {inf, false, 0},
                        {-inf, false, 0}};
  for (const Case& c : cases) {
    std::uint64_t got = 12345;
    EXPECT_EQ(pelmo::core::whole_u64(c.x, got), c.whole) << c.x;
    if (c.whole) EXPECT_EQ(got, c.value) << c.x;
  }
  // A phase at the top of a huge period, and the first past it.
  const std::size_t p = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(blk::Stand::read(two63, p)->phase, std::size_t{1} << 63);
  EXPECT_FALSE(blk::Stand::read(2.0 * two63, p).has_value());
  EXPECT_EQ(blk::Stand::read(-two63, p)->seen, (std::size_t{1} << 63) - 1);
}

// Periods far beyond any frame: the stand counts rows without a window
// ever filling, and reads back.
TEST(WindowStand, HugePeriods) {
  const std::size_t p = std::size_t{1} << 40;
  const blk::Stand at = blk::Stand{}.after(1000, p);
  EXPECT_EQ(at.seen, 1000u);
  EXPECT_EQ(at.lead(p), p - 1001);
  EXPECT_EQ(at.back(p), 1000u);
  const auto back = blk::Stand::read(at.saved(p), p);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->seen, 1000u);
  const blk::Stand full{p, p - 1};
  EXPECT_EQ(full.after(std::numeric_limits<std::size_t>::max(), p).seen, p);
}

// The rows of a first-present series: NaN before the first present row and
// over the rest of its first window; a missing value after the first present
// row ends it, inside the first window too.
TEST(WindowStand, FirstPresentRows) {
  const std::vector<double> x{kNaN, kNaN, 1.0, 2.0, 3.0, 4.0, kNaN, 5.0};
  // The rows from `from` to `to` (the length of the input given): the
  // value itself, up to the first missing one.
  std::size_t to = x.size();
  const auto rows = [&](std::size_t from, std::size_t, double* o) {
    std::size_t k = from;
    for (; k < to && !std::isnan(x[k]); ++k) o[k - from] = x[k];
    return k;
  };
  std::vector<double> out(x.size());
  const blk::Lead end = blk::lead_rows(x, 3, 0, blk::Lead{}, out.data(), rows);
  EXPECT_EQ(end.kind, blk::Lead::Kind::Ended);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(std::isnan(out[i]), i < 4 || i >= 6) << i;
  // Split anywhere, the same rows and the same end.
  for (std::size_t s = 0; s <= x.size(); ++s) {
    std::vector<double> head(s), tail(x.size() - s);
    to = s;
    const blk::Lead mid = blk::lead_rows(std::span(x).first(s), 3, 0, blk::Lead{}, head.data(), rows);
    to = x.size();
    const blk::Lead last = blk::lead_rows(x, 3, s, mid, tail.data(), rows);
    EXPECT_EQ(last.kind, end.kind) << s;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double v = i < s ? head[i] : tail[i - s];
      EXPECT_TRUE(v == out[i] || (std::isnan(v) && std::isnan(out[i]))) << s << " " << i;
    }
  }
  const std::vector<double> early{1.0, kNaN, 2.0, 3.0, 4.0};
  std::vector<double> o(early.size());
  const auto none = [](std::size_t, std::size_t, double*) -> std::size_t {
    ADD_FAILURE() << "no window fills";
    return 0;
  };
  EXPECT_EQ(blk::lead_rows(early, 3, 0, blk::Lead{}, o.data(), none).kind, blk::Lead::Kind::Ended);
}

}  // namespace
