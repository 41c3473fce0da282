// Records of cached directive columns: lookups, staleness, tail and value
// updates, invalidation on write, and independence of copies.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "core/dataframe.h"

#include "test_util.h"

using namespace pelmo;
using namespace pelmo::core;

using namespace testutil;

namespace {

// A 10-row frame: close, a cached float64 "ma:3", a cached bool "up" and a
// plain float32 column.
class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    RowVec<double> close(10), ma(10);
    for (int i = 0; i < 10; ++i) {
      close[i] = i;
      ma[i] = 100 + i;
    }
    f = DataFrame({"close", "ma:3", "up", "f32"},
                  {Column::f64(close), Column::f64(ma),
                   Column::bool_with(RowVec<std::uint8_t>(10, 1), Validity::from_fn(10, [](auto r) { return r != 4; })),
                   Column::f32(RowVec<float>(10, 1.0f))});
    f.computed_mut()["ma:3"] = record(3, 10, 0, RowVec<double>{108.5});
    f.computed_mut()["up"] = record(1, 10, 2, std::nullopt);
  }
  RowVec<double> ma() const { return f.column("ma:3").to_f64_vec(); }
  DataFrame f;
};

}  // namespace

TEST(Computed, FrameWithoutRecords) {
  DataFrame g({"a"}, {Column::f64({1})});
  EXPECT_FALSE(g.is_computed("a"));
  EXPECT_FALSE(g.has_stale_computed());
  EXPECT_EQ(g.computed_resume_state("a"), std::nullopt);
  g.invalidate_computed_on_write("a");  // nothing to do
  EXPECT_TRUE(g.computed().empty());
}

TEST_F(Records, StaleAfterAppendFreshAfterTail) {
  EXPECT_TRUE(f.is_computed("ma:3"));
  EXPECT_FALSE(f.is_computed("close"));
  EXPECT_FALSE(f.has_stale_computed());

  f.append(DataFrame({"close", "f32"}, {Column::f64({10}), Column::f32({1})}));
  EXPECT_TRUE(f.has_stale_computed());
  f.update_computed_tail("ma:3", 10, Column::f64({110}));
  EXPECT_EQ(f.computed().at("ma:3").rows_covered, 11u);
  EXPECT_TRUE(f.has_stale_computed());  // "up" is still stale
  f.update_computed_tail("up", 10, Column::bool_({1}));
  EXPECT_FALSE(f.has_stale_computed());
  EXPECT_EQ(ma().back(), 110.0);
}

TEST_F(Records, LiveLoopRefreshLeavesEarlierReadsAlone) {
  // A reader holds the cached column between bars, as a Series would.
  for (int bar = 0; bar < 3; ++bar) {
    Column reader = f.column("ma:3");
    const std::size_t h = f.height();
    f.append(DataFrame({"close", "f32"}, {Column::f64({double(h)}), Column::f32({1})}));
    const double* grown = f.column("ma:3").get_if<F64Col>()->values.data();
    f.update_computed_tail("ma:3", h, Column::f64({1000.0 + bar}));
    f.update_computed_f64_value("ma:3", h, 2000.0 + bar);
    EXPECT_EQ(reader.len(), h);
    EXPECT_EQ(reader.get_f64(h - 1), ma()[h - 1]);
    // The new row was written in place, without a copy of the column.
    EXPECT_EQ(f.column("ma:3").get_if<F64Col>()->values.data(), grown);
    EXPECT_EQ(ma().back(), 2000.0 + bar);
  }
}

TEST_F(Records, ResumeStateView) {
  auto st = f.computed_resume_state("ma:3");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(RowVec<double>(st->first.begin(), st->first.end()), (RowVec<double>{108.5}));
  EXPECT_EQ(st->second, 0u);
  // The view reads the stored vector itself.
  EXPECT_EQ(st->first.data(), f.computed().at("ma:3").resume_state->data());

  EXPECT_EQ(f.computed_resume_state("up"), std::nullopt);     // record without state
  EXPECT_EQ(f.computed_resume_state("close"), std::nullopt);  // no record
  f.computed_mut()["up"].resume_state = RowVec<double>{};
  auto empty = f.computed_resume_state("up");
  ASSERT_TRUE(empty.has_value());  // an empty state is a state
  EXPECT_TRUE(empty->first.empty());
  EXPECT_EQ(empty->second, 2u);

  // Dropped by a reset and by a slice that cuts before the covered rows.
  EXPECT_EQ(f.slice(0, 5).computed_resume_state("ma:3"), std::nullopt);
  DataFrame g = f.clone();
  g.invalidate_computed_on_write("close");
  EXPECT_EQ(g.computed_resume_state("ma:3"), std::nullopt);
}

TEST_F(Records, TailUpdateWritesOnlyRowsInTheFrame) {
  const DataFrame before = f.clone();
  f.computed_mut()["ma:3"].rows_covered = 8;
  f.update_computed_tail("ma:3", 8, Column::f64({-1, -2, -3, -4, -5}));
  EXPECT_EQ(ma(), (RowVec<double>{100, 101, 102, 103, 104, 105, 106, 107, -1, -2}));
  EXPECT_EQ(f.computed().at("ma:3").rows_covered, 10u);
  EXPECT_EQ(f.computed().at("ma:3").resume_state, RowVec<double>{108.5});  // the caller replaces it
  // Copy-on-write: the earlier copy still reads the old values.
  EXPECT_EQ(before.column("ma:3").get_f64(9), 109.0);

  // Bool tails keep the column's validity and ignore the tail's.
  f.update_computed_tail("up", 3, Column::bool_with({0, 0, 0}, Validity::all_missing(3)));
  const auto& up = *f.column("up").get_if<BoolCol>();
  EXPECT_EQ(up.values[3], 0);
  EXPECT_EQ(up.values[5], 0);
  EXPECT_EQ(up.values[6], 1);
  EXPECT_TRUE(f.column("up").is_valid(3));
  EXPECT_FALSE(f.column("up").is_valid(4));

  // A column without a record: values written, no record made.
  f.update_computed_tail("close", 9, Column::f64({42}));
  EXPECT_EQ(f.column("close").get_f64(9), 42.0);
  EXPECT_FALSE(f.is_computed("close"));

  // The written column itself as the tail.
  f.update_computed_tail("close", 1, f.column("close"));
  EXPECT_EQ(f.column("close").to_f64_vec(), (RowVec<double>{0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(Records, UpdateRefusals) {
  const DataFrame before = f.clone();
  struct Case {
    const char* what;
    std::function<void()> call;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"tail into float32", [&] { f.update_computed_tail("f32", 0, Column::f64({1})); }, ErrorKind::Type,
       "computed tail dtype float64 does not match column \"f32\" dtype float32"},
      {"float tail into bool", [&] { f.update_computed_tail("up", 0, Column::f64({1})); }, ErrorKind::Type,
       "computed tail dtype float64 does not match column \"up\" dtype bool"},
      {"float32 into float32", [&] { f.update_computed_tail("f32", 0, Column::f32({1})); }, ErrorKind::Type,
       "computed tail dtype float32 does not match column \"f32\" dtype float32"},
      {"tail, no column", [&] { f.update_computed_tail("nope", 0, Column::f64({1})); }, ErrorKind::ColumnNotFound,
       "nope"},
      {"value into bool", [&] { f.update_computed_f64_value("up", 0, 1.0); }, ErrorKind::Type,
       "computed scalar dtype F64 does not match column \"up\" dtype bool"},
      {"value, no column", [&] { f.update_computed_f64_value("nope", 0, 1.0); }, ErrorKind::ColumnNotFound, "nope"},
  };
  for (const auto& c : cases) {
    Caught e = caught(c.call);
    EXPECT_EQ(e.kind, c.kind) << c.what;
    EXPECT_EQ(e.text, c.message) << c.what;
    EXPECT_TRUE(f.equals(before)) << c.what;
    EXPECT_EQ(f.computed(), before.computed()) << c.what;
  }
}

TEST_F(Records, CoverageGrowsOnlyByWrittenRows) {
  f.append(DataFrame({"close"}, {Column::f64({10, 11, 12})}));  // height 13, records cover 10
  struct Case {
    const char* what;
    std::function<void(DataFrame&)> write;
    std::size_t covered;
  };
  const Case cases[] = {
      {"tail to the end", [](DataFrame& g) { g.update_computed_tail("ma:3", 10, Column::f64({1, 2, 3})); }, 13},
      {"tail overlapping the covered rows", [](DataFrame& g) { g.update_computed_tail("ma:3", 4, Column::f64(RowVec<double>(9, 1))); }, 13},
      {"short tail", [](DataFrame& g) { g.update_computed_tail("ma:3", 10, Column::f64({1})); }, 11},
      {"empty tail", [](DataFrame& g) { g.update_computed_tail("ma:3", 10, Column::f64({})); }, 10},
      {"tail past the height", [](DataFrame& g) { g.update_computed_tail("ma:3", 13, Column::f64({1, 2})); }, 10},
      {"tail after a gap", [](DataFrame& g) { g.update_computed_tail("ma:3", 12, Column::f64({1})); }, 10},
      {"value at the first stale row", [](DataFrame& g) { g.update_computed_f64_value("ma:3", 10, 1.0); }, 11},
      {"value inside the covered rows", [](DataFrame& g) { g.update_computed_f64_value("ma:3", 3, 1.0); }, 10},
      {"value at the height", [](DataFrame& g) { g.update_computed_f64_value("ma:3", 13, 1.0); }, 10},
      {"value after a gap", [](DataFrame& g) { g.update_computed_f64_value("ma:3", 12, 1.0); }, 10},
  };
  for (const auto& c : cases) {
    DataFrame g = f.clone();
    c.write(g);
    EXPECT_EQ(g.computed().at("ma:3").rows_covered, c.covered) << c.what;
  }
  DataFrame g = f.clone();
  g.update_computed_f64_value("ma:3", 13, 7.0);
  EXPECT_TRUE(g.equals(f));  // nothing written
  g.update_computed_f64_value("ma:3", 11, 7.0);
  EXPECT_EQ(g.column("ma:3").get_f64(11), 7.0);
  EXPECT_TRUE(std::isnan(f.column("ma:3").get_f64(11)));
}

TEST_F(Records, InvalidateOnWrite) {
  DataFrame g = f.clone();
  g.invalidate_computed_on_write("close");
  EXPECT_EQ(g.computed().at("ma:3"), reset_record(3, 0));
  EXPECT_EQ(g.computed().at("up"), reset_record(1, 2));
  EXPECT_TRUE(g.has_stale_computed());
  // The write is what made them stale, in g and in a slice of it; rows
  // appended to f make its records stale, not written over. Forming a column again clears the mark.
  EXPECT_TRUE(g.has_stale_after_write());
  EXPECT_TRUE(g.slice(1, g.height()).has_stale_after_write());
  DataFrame appended = f.clone();
  appended.append(DataFrame({"close", "f32"}, {Column::f64({10}), Column::f32({1})}));
  EXPECT_TRUE(appended.has_stale_computed());
  EXPECT_FALSE(appended.has_stale_after_write());
  {
    DataFrame k = g.clone();
    for (auto& [name, meta] : k.computed_mut()) meta.formed_again(0, k.height(), std::nullopt, k.height(), 0);
    EXPECT_FALSE(k.has_stale_computed());
    k.computed_mut().at("up").rows_covered = 1;  // then rows appended
    EXPECT_TRUE(k.has_stale_computed());
    EXPECT_FALSE(k.has_stale_after_write());
  }

  DataFrame h = f.clone();
  h.invalidate_computed_on_write("ma:3");
  EXPECT_FALSE(h.is_computed("ma:3"));
  EXPECT_EQ(h.computed().at("up"), reset_record(1, 2));

  // The source of both copies kept its records.
  EXPECT_EQ(f.computed().at("ma:3"), record(3, 10, 0, RowVec<double>{108.5}));
}

TEST_F(Records, CopiesKeepTheirOwnRecords) {
  const DataFrame copy = f.clone();
  f.computed_mut()["ma:3"].resume_state->at(0) = -1;
  f.update_computed_tail("ma:3", 0, Column::f64({0}));
  f.invalidate_computed_on_write("up");
  EXPECT_EQ(copy.computed().at("ma:3"), record(3, 10, 0, RowVec<double>{108.5}));
  EXPECT_EQ(copy.computed().at("up"), record(1, 10, 2, std::nullopt));
  EXPECT_EQ(copy.column("ma:3").get_f64(0), 100.0);
}
