// The frame-wide truth and extreme-label reductions over the visible rows,
// and the correlation matrix read from a frame against the pairwise kernels.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/dtype.h"
#include "core/error.h"
#include "core/stats.h"
#include "frame_test_util.h"
#include "stream/frame.h"

namespace pelmo::stream {
namespace {

using core::Column;
using core::DType;
using core::RowVec;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

core::Validity valid(RowVec<std::uint8_t> f) { return core::Validity::from_valid_iter(f.size(), f); }

std::vector<std::uint8_t> flags(const Column& c) {
  const auto v = c.as_bool_vec();
  return {v.begin(), v.end()};
}

// Every dtype, the last row of each holding its most telling value.
PyDataFrame every_dtype(std::optional<WindowPair> window = std::nullopt) {
  core::DataFrame f({"f", "b", "i", "s", "d", "g"},
                    {Column::f64({1.0, 0.0, kNaN}), Column::bool_with({1, 1, 0}, valid({1, 1, 0})),
                     Column::i64_with({0, 7, 7}, valid({1, 1, 1})),
                     Column::str_with({"", "x", "y"}, valid({1, 0, 1})), Column::datetime({5, 0, core::NaT}),
                     Column::f32({2.0f, 3.0f, 3.0f})},
                    core::Index::strs({"r0", "r1", "r2"}));
  return PyDataFrame{window, std::nullopt, std::move(f)};
}

TEST(FrameReduce, BoolReduceReadsEveryDtype) {
  const PyDataFrame p = every_dtype();
  const ColumnValues all = p.bool_reduce(true);
  EXPECT_EQ(all.names, (std::vector<std::string>{"f", "b", "i", "s", "d", "g"}));
  EXPECT_EQ(flags(all.values), (std::vector<std::uint8_t>{0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(all.values.null_count(), 0u);
  EXPECT_EQ(flags(p.bool_reduce(false).values), (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1}));
  // The visible rows only: the last one.
  const PyDataFrame w = every_dtype(WindowPair{1, 1});
  EXPECT_EQ(flags(w.bool_reduce(false).values), (std::vector<std::uint8_t>{0, 0, 1, 1, 0, 1}));
  EXPECT_EQ(flags(w.bool_reduce(true).values), (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1}));
}

TEST(FrameReduce, IdxExtremeTakesLabelsOrFailsWhole) {
  const PyDataFrame p = every_dtype();
  const ColumnValues mx = p.idx_extreme(true);
  ASSERT_EQ(mx.values.dtype(), DType::Str);
  const auto* s = mx.values.get_if<core::StrCol>();
  // f: 1.0 at r0; b: true first at r0; i: 7 first at r1; s: "y"; d: 5 at r0; g: 3 first at r1.
  const std::vector<std::string> want{"r0", "r0", "r1", "r2", "r0", "r1"};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(s->values.get(i), want[i]) << i;
  const ColumnValues mn = p.idx_extreme(false);
  EXPECT_EQ(mn.values.get_if<core::StrCol>()->values.get(0), "r1");
  // A column with no present visible row fails the whole call.
  const PyDataFrame w = every_dtype(WindowPair{1, 1});
  EXPECT_EQ(frame_test::error_text([&] { w.idx_extreme(true); }), "Encountered all NA values");
  // Range labels of a windowed frame keep their positions.
  const PyDataFrame r{WindowPair{2, 2}, std::nullopt, core::DataFrame({"x"}, {Column::f64({9, 1, 3, 2})})};
  const ColumnValues rl = r.idx_extreme(true);
  ASSERT_EQ(rl.values.dtype(), DType::I64);
  EXPECT_EQ(rl.values.get_i64(0), 2);
  // No columns: an empty result.
  const PyDataFrame none{std::nullopt, std::nullopt, core::DataFrame({}, {})};
  EXPECT_EQ(none.idx_extreme(false).values.len(), 0u);
}

TEST(FrameReduce, CorrCovMatchesThePairwiseKernels) {
  // Float64 read in place beside int64 and float32 through their float view,
  // columns missing the same and different rows.
  const std::size_t n = 300;
  RowVec<double> a(n), b(n), c(n);
  RowVec<std::int64_t> i(n);
  RowVec<float> g(n);
  for (std::size_t r = 0; r < n; ++r) {
    a[r] = r % 7 == 3 ? kNaN : std::sin(static_cast<double>(r));
    b[r] = r % 7 == 3 ? kNaN : std::cos(static_cast<double>(r) * 0.3);
    c[r] = r % 5 == 1 ? kNaN : static_cast<double>(r % 17);
    i[r] = static_cast<std::int64_t>(r * r % 101);
    g[r] = static_cast<float>(r % 9) * 0.25f;
  }
  const core::DataFrame f({"a", "b", "c", "i", "g"}, {Column::f64(a), Column::f64(b), Column::f64(c),
                                                      Column::i64(i), Column::f32(g)});
  const PyDataFrame p{std::nullopt, std::nullopt, f};
  for (const auto stat : {&core::stats::corr, &core::stats::cov}) {
    const PyDataFrame m = p.corr_cov(stat);
    for (std::size_t x = 0; x < 5; ++x)
      for (std::size_t y = 0; y < 5; ++y) {
        const double want = stat(f.column_at(y).to_f64_vec(), f.column_at(x).to_f64_vec());
        const double got = m.frame.column_at(x).get_f64(y);
        if (std::isnan(want))
          EXPECT_TRUE(std::isnan(got));
        else
          EXPECT_EQ(got, want) << x << "," << y;
      }
  }
}

}  // namespace
}  // namespace pelmo::stream
