// Row masks and compaction against the position list they stand for: every
// dtype, validities, index kinds and frames, over mask densities, lengths
// around word boundaries and row offsets.
#include "core/rowmask.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/column/missing.h"
#include "core/dataframe.h"
#include "core/index.h"
#include "test_util.h"

using namespace testutil;

namespace {

// Bit-exact equality of two columns' values (NaN payloads and -0.0
// included) and validities.
void expect_same(const Column& got, const Column& want, const std::string& what) {
  // Dtype and length are asserted first: std::get below throws on another column type, and memcmp
  // would read past the end of a shorter column.
  ASSERT_EQ(got.dtype(), want.dtype()) << what;
  ASSERT_EQ(got.len(), want.len()) << what;
  EXPECT_TRUE(got.equals(want)) << what;
  got.visit([&](const auto& c) {
    using T = std::decay_t<decltype(c)>;
    // String columns do not go through the raw byte comparison and rest on equals alone.
    if constexpr (!std::is_same_v<T, StrCol>) {
      const auto& w = std::get<T>(want.data());
      // An empty column may have a null data pointer, which memcmp must not be given even for zero
      // bytes.
      if (c.values.size() != 0) {
        // Compares the whole value array, so what is stored beneath missing rows has to match as
        // well.
        EXPECT_EQ(std::memcmp(c.values.data(), w.values.data(), c.values.size() * sizeof(c.values[0])), 0) << what;
      }
    }
  });
}

// The reference list of kept rows, ascending and shifted by the offset: flags {0, 1, 1} with
// offset 5 give 6 and 7.
std::vector<std::size_t> positions_of(const std::vector<std::uint8_t>& flags, std::size_t offset) {
  std::vector<std::size_t> p;
  for (std::size_t i = 0; i < flags.size(); ++i)
    if (flags[i] != 0) p.push_back(offset + i);
  return p;
}

}  // namespace

TEST(RowMask, FlagsPackToBitsAndPositions) {
  std::mt19937_64 rng(3);
  for (const std::size_t n : {0u, 1u, 7u, 8u, 63u, 64u, 65u, 100u, 1000u}) {
    std::vector<std::uint8_t> flags(n);
    // About a third of the flags are zero, the others range over 1 to 255, so a test of the lowest
    // bit alone would lose rows.
    for (auto& f : flags) f = rng() % 3 == 0 ? 0 : static_cast<std::uint8_t>(1 + rng() % 255);  // any nonzero keeps
    const RowMask m = RowMask::from_flags(flags);
    const auto want = positions_of(flags, 0);
    EXPECT_EQ(m.len, n);
    EXPECT_EQ(m.count, want.size());
    // The offset is added to the reported positions only; get still counts from the start of the
    // mask.
    const auto got = m.positions(5);
    EXPECT_EQ(std::vector<std::size_t>(got.begin(), got.end()), positions_of(flags, 5)) << n;
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(m.get(i), flags[i] != 0) << i;
  }
}

TEST(RowMask, FilterEqualsTakeOfTheKeptRows) {
  std::mt19937_64 rng(9);
  for (const std::size_t n : {1u, 63u, 64u, 130u, 1000u, 5000u}) {
    // The mask covers n rows of a longer column, and the largest offset is 64, so offset + n stays
    // within it.
    const std::size_t total = n + 200;  // room for the offsets
    RowVec<double> f(total);
    RowVec<float> g(total);
    RowVec<std::int64_t> i64(total), dt(total);
    RowVec<std::int32_t> i32(total);
    RowVec<std::uint8_t> b(total), ok(total);
    std::vector<std::string> s(total);
    for (std::size_t r = 0; r < total; ++r) {
      const auto u = rng();
      // A NaN with a payload shows whether filter moves the bits untouched, since expect_same
      // compares bytes.
      f[r] = u % 7 == 0 ? std::bit_cast<double>(0x7ff8000000000123ULL) : u % 11 == 0 ? -0.0 : static_cast<double>(u % 1000) / 7;
      g[r] = static_cast<float>(f[r]);
      i64[r] = static_cast<std::int64_t>(u);
      dt[r] = u % 5 == 0 ? NaT : static_cast<std::int64_t>(u >> 4);
      i32[r] = static_cast<std::int32_t>(u);
      b[r] = static_cast<std::uint8_t>(u & 1);
      ok[r] = u % 3 != 0;
      s[r] = "v" + std::to_string(u % 97);
    }
    const std::vector<Column> cols = {Column::f64(f),          Column::f32(g),  Column::i64(i64),
                                      Column::i64_with(i64, valid(ok)), Column::i32_with(i32, valid(ok)),
                                      Column::bool_with(b, valid(ok)),  Column::datetime(dt), Column::str_with(s, valid(ok))};
    std::vector<std::string> names;
    for (std::size_t c = 0; c < cols.size(); ++c) names.push_back("c" + std::to_string(c));
    const std::vector<Index> indexes = {Index::range(total), Index::ints(RowVec<std::int64_t>(i64)),
                                        Index::datetime(RowVec<std::int64_t>(dt), Tz()),
                                        Index::strs(std::vector<std::string>(s))};
    for (const double density : {0.0, 0.02, 0.5, 0.98, 1.0})
      for (const std::size_t offset : {0u, 64u, 3u}) {
        std::vector<std::uint8_t> flags(n);
        // The draw lies in [0, 1), so density 0.0 keeps no row and 1.0 keeps each of them.
        for (auto& fl : flags) fl = std::uniform_real_distribution<double>(0, 1)(rng) < density ? 1 : 0;
        const RowMask m = RowMask::from_flags(flags);
        // These are rows of the full column, offset included, as take expects them.
        const auto at = positions_of(flags, offset);
        const std::string what = "n " + std::to_string(n) + " density " + std::to_string(density) + " offset " +
                                 std::to_string(offset);
        // filter reads mask bit i as row offset + i. Offsets 0 and 64 fall on word boundaries,
        // offset 3 makes the mask straddle them.
        for (const Column& c : cols) expect_same(c.filter(m, offset), c.take(at), what + " " + dtype_str(c.dtype()));
        for (const Index& ix : indexes) EXPECT_TRUE(ix.filter(m, offset) == ix.take(at)) << what;
        // The frame check does not depend on the offset, so one round per density is enough.
        if (offset == 0) {
          const DataFrame frame(names, std::vector<Column>(cols.begin(), cols.end()), Index::range(total));
          // Has one flag per row of the frame, total and not n, because the frame's filter is
          // called without an offset.
          const RowMask whole = RowMask::from_flags(std::vector<std::uint8_t>(total, 1));
          EXPECT_TRUE(frame.filter(whole).equals(frame.take(positions_of(std::vector<std::uint8_t>(total, 1), 0))));
        }
      }
  }
}

TEST(RowMask, KernelsEqualOnEveryInstructionSet) {
  // Each copy this processor can run against the plain loops: packing, the
  // NaN test, compaction of 1-, 4- and 8-byte elements and kept positions;
  // over rows kept at random and over runs of kept and dropped rows (whole
  // words of either, and words that end one run and begin the next).
  std::mt19937_64 rng(17);
  for (const bool runs : {false, true}) {
    for (const std::size_t n : {0u, 5u, 64u, 100u, 777u, 4096u, 20000u}) {
      std::vector<std::uint8_t> flags(n);
      RowVec<double> v(n);
      RowVec<std::uint32_t> w4(n);
      RowVec<std::uint8_t> w1(n);
      std::uint8_t run_flag = 1;
      // Starting at zero makes the first row open a new run, which flips the flag to 0, so the
      // data begins with dropped rows.
      std::size_t run_left = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const auto u = rng();
        if (runs) {
          if (run_left == 0) {
            run_flag = static_cast<std::uint8_t>(1 - run_flag);
            // Runs last 1 to 300 rows, long enough to fill several 64-bit words and short enough
            // to end inside one.
            run_left = 1 + rng() % 300;
          }
          --run_left;
          flags[i] = run_flag;
        } else {
          // Setting the lowest bit of the top byte keeps the flag nonzero while its other bits
          // vary.
          flags[i] = u % 4 == 0 ? 0 : static_cast<std::uint8_t>(u >> 56 | 1);
        }
        v[i] = u % 5 == 0 ? kNaN : static_cast<double>(u % 1000);
        w4[i] = static_cast<std::uint32_t>(u >> 7);
        w1[i] = static_cast<std::uint8_t>(u >> 13);
      }
      const auto at = positions_of(flags, 0);
      for (int level = 0; level <= static_cast<int>(best_isa()); ++level) {
        const Isa isa = static_cast<Isa>(level);
        const std::string what = "n " + std::to_string(n) + (runs ? " runs" : "") + " isa " + std::to_string(level);
        const RowMask m = RowMask::from_flags(flags, isa);
        const auto got_at = m.positions();
        // Stops the test on a mismatch, because the loop at the end indexes the outputs, sized by
        // m.count, up to at.size().
        ASSERT_EQ(std::vector<std::size_t>(got_at.begin(), got_at.end()), at) << what;
        const RowMask present = RowMask::not_nan(v.data(), n, isa);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(present.get(i), !std::isnan(v[i])) << what << " row " << i;
        // The buffers hold exactly the kept rows and no spare element.
        RowVec<double> c8(m.count);
        RowVec<std::uint32_t> c4(m.count);
        RowVec<std::uint8_t> c1(m.count);
        RowVec<std::int64_t> p(m.count);
        // The second argument is the element width in bytes, so the same routine moves doubles,
        // 4-byte and 1-byte values.
        compress(v.data(), 8, m, c8.data(), isa);
        compress(w4.data(), 4, m, c4.data(), isa);
        compress(w1.data(), 1, m, c1.data(), isa);
        // Positions are written as int64 with 10 added to each.
        kept_positions(m, 10, p.data(), isa);
        for (std::size_t k = 0; k < at.size(); ++k) {
          // Compared as bits, since a kept NaN would not equal itself.
          ASSERT_EQ(std::bit_cast<std::uint64_t>(c8[k]), std::bit_cast<std::uint64_t>(v[at[k]])) << what;
          ASSERT_EQ(c4[k], w4[at[k]]) << what;
          ASSERT_EQ(c1[k], w1[at[k]]) << what;
          ASSERT_EQ(p[k], static_cast<std::int64_t>(at[k]) + 10) << what;
        }
      }
    }
  }
}

TEST(RowMask, PresentRowsOfEveryDtype) {
  const RowVec<double> f = {1.0, kNaN, -0.0, kInf, kNaN};
  // -0.0 and infinity are ordinary present values; only the NaN rows drop out.
  const struct {
    Column column;
    std::vector<std::size_t> present;
  } cases[] = {
      {Column::f64(f), {0, 2, 3}},
      {Column::f32({1.0F, std::nanf(""), 2.0F}), {0, 2}},
      {Column::datetime({NaT, 5, NaT}), {1}},
      {Column::i64_with({1, 2, 3}, valid({1, 0, 1})), {0, 2}},
      {Column::i32({4, 5}), {0, 1}},
  };
  for (const auto& c : cases) {
    // Missing means NaN for floats, NaT for datetimes and a cleared validity for integers. An
    // integer column without a validity has all its rows present.
    const auto got = present_mask(c.column).positions();
    EXPECT_EQ(std::vector<std::size_t>(got.begin(), got.end()), c.present) << dtype_str(c.column.dtype());
  }
  // Long enough for the vector pass, with its tail.
  RowVec<double> long_f(1000);
  // 1000 rows fill 15 words of 64 and leave 40 rows over. Rows divisible by 3 are missing, so 666
  // positions remain.
  std::vector<std::size_t> want;
  for (std::size_t i = 0; i < long_f.size(); ++i) {
    long_f[i] = i % 3 == 0 ? kNaN : static_cast<double>(i);
    if (i % 3 != 0) want.push_back(i);
  }
  const auto got = present_mask(Column::f64(long_f)).positions();
  EXPECT_EQ(std::vector<std::size_t>(got.begin(), got.end()), want);
}
