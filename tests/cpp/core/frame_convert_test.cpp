// Frame casts, column to index, and the zone operations of a datetime index.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/column/cast.h"
#include "core/dataframe.h"

#include "test_util.h"

using namespace pelmo;
using namespace pelmo::core;

using namespace testutil;

namespace {

// UTC epoch nanoseconds of a civil date and time.
std::int64_t ns(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t sub = 0) {
  using namespace std::chrono;
  // The day count is negative before 1970, and the formula below still holds. For 1969-12-31
  // 23:59:59 with sub 999999999, the day is -1, the seconds are -86400 + 86399 = -1, and the
  // result is -1 nanosecond.
  const auto days = sys_days(year_month_day(year(y), month(mo), day(d))).time_since_epoch().count();
  // The day count is widened to int64 before it is multiplied, so the product is not formed in a
  // narrower type.
  return ((static_cast<std::int64_t>(days) * 86400 + h * 3600 + mi * 60 + s) * 1'000'000'000) + sub;
}

Tz zone(const char* text) { return Tz::parse(text); }

// Builds a frame with one float column "v" around the given index and attaches a computed record
// to it, so that a test can see whether an operation carries or drops that record.
DataFrame over(Index ix) {
  // The length is read before ix is moved into the frame, and it is needed again for the record
  // afterwards.
  const std::size_t n = ix.len();
  DataFrame f({"v"}, {Column::f64(RowVec<double>(n, 1.0))}, std::move(ix));
  f.computed_mut()["v"] = ComputedMeta{RowVec<double>{3.0}, 1, n, 2, nullptr};
  return f;
}

// Reads the stored integers without applying a zone. Tests can thus tell an operation that moves
// the labels from one that changes just the zone attached to them.
RowVec<std::int64_t> labels(const DataFrame& f) { return f.index().kind().to_i64_labels(); }

}  // namespace

TEST(FrameCast, Astype) {
  DataFrame f({"a", "b", "s"}, {Column::i64({1, 2}), Column::f64({1, 2}), Column::str_with({"1", "x"}, Validity())});
  // This record is there to be dropped: the result of astype must have none, even for columns
  // whose values convert exactly.
  f.computed_mut()["b"] = ComputedMeta{std::nullopt, 0, 2, 0, nullptr};
  const std::pair<std::string, DType> to_f64[] = {{"a", DType::F64}, {"b", DType::I32}};
  DataFrame g = f.astype(to_f64);
  EXPECT_TRUE(g.column("a").equals(Column::f64({1, 2})));
  EXPECT_TRUE(g.column("b").equals(Column::i32({1, 2})));
  EXPECT_EQ(g.column("s").dtype(), DType::Str);
  // Casting leaves the names alone, so the list is shared with the source. Column "s" was not
  // asked for and keeps its dtype.
  EXPECT_TRUE(g.shares_names_with(f));
  EXPECT_TRUE(g.computed().empty());
  EXPECT_EQ(f.column("a").dtype(), DType::I64);

  // The first cast would succeed and the second fails, which shows that a failure part way leaves
  // f as it was.
  const std::pair<std::string, DType> bad[] = {{"a", DType::F32}, {"s", DType::F32}};
  std::string expected;
  try {
    // The expected text is taken from the plain column cast, so this test requires the same
    // message from astype without fixing its wording.
    cast(f.column("s"), DType::F32);
  } catch (const PelmoError& e) {
    expected = e.text();
  }
  // Stops the test if the cast above did not throw; comparing against an empty text would prove
  // nothing.
  ASSERT_FALSE(expected.empty());
  Caught e = caught([&] { f.astype(bad); });
  EXPECT_EQ(e.text, expected);
  EXPECT_EQ(e.kind, ErrorKind::Value);
  EXPECT_EQ(f.column("a").dtype(), DType::I64);

  // The unknown name comes after a valid one, and the error text is the bare name.
  const std::pair<std::string, DType> missing[] = {{"a", DType::F32}, {"zz", DType::F32}};
  e = caught([&] { f.astype(missing); });
  EXPECT_EQ(e.kind, ErrorKind::ColumnNotFound);
  EXPECT_EQ(e.text, "zz");

  // A repeated name casts its last column.
  DataFrame r({"x", "x"}, {Column::i64({1}), Column::i64({2})});
  const std::pair<std::string, DType> x[] = {{"x", DType::F64}};
  DataFrame rc = r.astype(x);
  // The columns are read by position because both have the name "x".
  EXPECT_EQ(rc.column_at(0).dtype(), DType::I64);
  EXPECT_EQ(rc.column_at(1).dtype(), DType::F64);
}

TEST(FrameIndex, SetIndex) {
  // The second label is NaT, which is accepted as an index label and kept in place.
  DataFrame f({"time", "close"}, {Column::datetime({ns(2024, 1, 2, 0, 0, 0), NaT}), Column::f64({1, 2})});
  f.computed_mut()["close"] = ComputedMeta{RowVec<double>{1}, 0, 2, 0, nullptr};
  DataFrame g = f.set_index("time");
  EXPECT_EQ(g.names(), (NameList{"close"}));
  EXPECT_TRUE(g.index().kind().is_datetime());
  EXPECT_TRUE(g.index().tz()->is_naive());
  EXPECT_EQ(g.index().name(), std::optional<std::string>("time"));
  EXPECT_EQ(labels(g), (RowVec<std::int64_t>{ns(2024, 1, 2, 0, 0, 0), NaT}));
  // set_index drops the computed records, even the one on "close", a column that stays in the
  // frame.
  EXPECT_TRUE(g.computed().empty());
  EXPECT_EQ(f.names(), (NameList{"time", "close"}));
  // The source keeps its "time" column and its range index; the move happens in the returned
  // frame.
  EXPECT_TRUE(f.index() == Index::range(2));

  DataFrame s = DataFrame({"k", "v"}, {Column::str_with({"b", "a"}, Validity()), Column::i64({1, 2})}).set_index("k");
  EXPECT_TRUE(s.index().kind().is_str());
  // Labels stay in row order and are not sorted: "a" is in the second row, so its position is 1.
  EXPECT_EQ(s.index().position_of(Label(std::string("a"))), std::optional<std::size_t>(1));

  Caught e = caught([&] { f.set_index("close"); });
  EXPECT_EQ(e.kind, ErrorKind::Type);
  EXPECT_EQ(e.text, "cannot use a float64 column as an index (only datetime / int64 / string)");
  e = caught([&] { f.set_index("nope"); });
  EXPECT_EQ(e.kind, ErrorKind::ColumnNotFound);
  EXPECT_EQ(e.text, "nope");
  // Label lookup needs one row per label, so a repeated 1 is refused although int64 is an accepted
  // dtype.
  e = caught([&] { DataFrame({"k"}, {Column::i64({1, 1})}).set_index("k"); });
  EXPECT_EQ(e.text, "cannot use a int64 column with duplicate labels as an index (label access assumes unique labels)");

  // The only column becomes the index of a frame without columns that keeps its rows.
  DataFrame only = DataFrame({"k"}, {Column::i64({5, 6, 7})}).set_index("k");
  EXPECT_EQ(only.width(), 0u);
  // With no columns left, the index alone supplies the height of 3.
  EXPECT_EQ(only.height(), 3u);
  EXPECT_EQ(labels(only), (RowVec<std::int64_t>{5, 6, 7}));
}

TEST(FrameZone, WrongIndexKinds) {
  const DataFrame frames[] = {over(Index::ints({1, 2})), over(Index::strs({"a"})), over(Index::range(2))};
  for (const auto& f : frames) {
    // The calls are stored as std::function since each lambda has its own type. They capture f by
    // reference and run within the same pass of the loop, while f is alive.
    struct Case {
      std::function<void()> call;
      std::string message;
    };
    const Case cases[] = {
        {[&] { f.set_index_tz(Tz::utc()); }, "set_index_tz requires a DatetimeIndex"},
        {[&] { f.tz_localize(Tz::utc()); }, "tz_localize requires a DatetimeIndex"},
        {[&] { f.tz_convert(Tz::utc()); }, "tz_convert requires a DatetimeIndex"},
    };
    for (const auto& c : cases) {
      Caught e = caught(c.call);
      EXPECT_EQ(e.kind, ErrorKind::Type);
      EXPECT_EQ(e.text, c.message);
    }
  }
  // A datetime index is not enough for tz_convert: without a zone the labels name no instant that
  // could be shown in another one.
  const DataFrame naive = over(Index::datetime({1}, Tz::naive()));
  Caught e = caught([&] { naive.tz_convert(Tz::utc()); });
  EXPECT_EQ(e.kind, ErrorKind::Type);
  EXPECT_EQ(e.text, "cannot tz_convert a tz-naive DatetimeIndex; use tz_localize to anchor it first");
  // The opposite rule holds for tz_localize, which needs a naive index. The message names the zone
  // already attached, and it is raised even when that zone is UTC.
  e = caught([&] { over(Index::datetime({1}, Tz::utc())).tz_localize(zone("Europe/London")); });
  EXPECT_EQ(e.kind, ErrorKind::Type);
  EXPECT_EQ(e.text, "index is already tz-aware (UTC); use tz_convert");
  e = caught([&] { over(Index::datetime({1}, zone("+05:30"))).tz_localize(Tz::utc()); });
  EXPECT_EQ(e.text, "index is already tz-aware (+05:30); use tz_convert");
}

TEST(FrameZone, LocalizeReadsLabelsAsWallTimes) {
  const std::int64_t half = 500'000'000;
  // The third label is -1 nanosecond. It shows that a time before 1970 keeps its fraction and is
  // split by rounding down; rounding toward zero would place it in the first second of 1970.
  Index ix = Index::datetime({ns(2024, 1, 2, 9, 30, 0, half), NaT, ns(1969, 12, 31, 23, 59, 59, 999'999'999)},
                             Tz::naive());
  ix.set_name("time");
  const DataFrame f = over(ix);
  DataFrame g = f.tz_localize(zone("+08:00"));
  // A wall time at +08:00 is 8 hours ahead of UTC, so 09:30 is stored as 01:30. The half second is
  // carried along and NaT is left as it is.
  EXPECT_EQ(labels(g), (RowVec<std::int64_t>{ns(2024, 1, 2, 1, 30, 0, half), NaT,
                                                  ns(1969, 12, 31, 15, 59, 59, 999'999'999)}));
  EXPECT_EQ(*g.index().tz(), zone("+08:00"));
  EXPECT_EQ(g.index().name(), std::optional<std::string>("time"));
  EXPECT_TRUE(f.index() == ix);  // the receiver is unchanged
  EXPECT_TRUE(g.shares_names_with(f));
  // Localizing changes no column values, so the records are carried over, unlike in astype and
  // set_index.
  EXPECT_EQ(g.computed(), f.computed());

  const Tz ny = zone("America/New_York");
  // The offset is looked up for the date of the label: New York is 4 hours behind UTC in July, so
  // 12:00 is stored as 16:00.
  DataFrame n = over(Index::datetime({ns(2024, 7, 1, 12, 0, 0)}, Tz::naive())).tz_localize(ny);
  EXPECT_EQ(labels(n), (RowVec<std::int64_t>{ns(2024, 7, 1, 16, 0, 0)}));

  struct Case {
    std::int64_t label;
    std::string message;
  };
  // On 10 March the clock jumps from 02:00 to 03:00, so 02:30 does not occur; on 3 November 01:30
  // occurs twice. Both are refused with the same wording, and the half second of the first label
  // is not printed.
  const Case cases[] = {
      {ns(2024, 3, 10, 2, 30, 0, half),
       "wall-clock 2024-03-10 02:30:00 does not exist in America/New_York (or is DST-ambiguous)"},
      {ns(2024, 11, 3, 1, 30, 0),
       "wall-clock 2024-11-03 01:30:00 does not exist in America/New_York (or is DST-ambiguous)"},
  };
  for (const auto& c : cases) {
    // The failing label comes after a good one: nothing is returned.
    Caught e = caught([&] { over(Index::datetime({ns(2024, 1, 1, 0, 0, 0), c.label}, Tz::naive())).tz_localize(ny); });
    EXPECT_EQ(e.kind, ErrorKind::Value);
    EXPECT_EQ(e.text, c.message);
  }
  // A label that lands outside the nanosecond range in the zone.
  const std::int64_t top = std::numeric_limits<std::int64_t>::max();
  // The largest int64 is 2262-04-11 23:47:16 and a fraction. At -01:00 the UTC time is an hour
  // later, which no longer fits, so the label is refused instead of wrapping. The message gives
  // the wall time without its fraction.
  Caught e = caught([&] { over(Index::datetime({top}, Tz::naive())).tz_localize(zone("-01:00")); });
  EXPECT_EQ(e.kind, ErrorKind::Value);
  EXPECT_EQ(e.text, "wall-clock 2262-04-11 23:47:16 does not exist in -01:00 (or is DST-ambiguous)");
  // And one whose whole second lies before the nanosecond range.
  e = caught([&] { over(Index::datetime({NaT + 1}, Tz::naive())).tz_localize(zone("+01:00")); });
  EXPECT_EQ(e.kind, ErrorKind::Value);
  // NaT is the smallest int64, so NaT + 1 is the earliest real label, at 00:12:43 and about 0.145
  // seconds. Rounded down to 00:12:43 it falls below the range, so the message must be built
  // without turning that second back into int64 nanoseconds.
  EXPECT_EQ(e.text, "wall-clock 1677-09-21 00:12:43 does not exist in +01:00 (or is DST-ambiguous)");
}

TEST(FrameZone, ConvertAndAttachKeepInstants) {
  const RowVec<std::int64_t> v = {ns(2024, 1, 2, 1, 30, 0), NaT};
  const DataFrame utc = over(Index::datetime(v, Tz::utc()));
  DataFrame c = utc.tz_convert(zone("+08:00"));
  // The labels are UTC instants, so converting changes only the zone they are shown in, not the
  // stored integers.
  EXPECT_EQ(labels(c), v);
  EXPECT_EQ(*c.index().tz(), zone("+08:00"));
  EXPECT_EQ(*utc.index().tz(), Tz::utc());

  const DataFrame naive = over(Index::datetime(v, Tz::naive()));
  // set_index_tz attaches a zone without moving the labels, so the stored 01:30 is read as UTC.
  // tz_localize would have read it as Tokyo wall time and shifted it.
  DataFrame a = naive.set_index_tz(zone("Asia/Tokyo"));
  EXPECT_EQ(labels(a), v);
  EXPECT_EQ(*a.index().tz(), zone("Asia/Tokyo"));
  // It also accepts an index that already has a zone, and can remove the zone again with the
  // integers unchanged.
  EXPECT_EQ(labels(utc.set_index_tz(Tz::naive())), v);

  // Empty indexes: only the zone changes.
  const DataFrame empty = over(Index::datetime({}, Tz::naive()));
  // Without labels no wall time can fail, yet the new zone must still be attached.
  EXPECT_EQ(*empty.tz_localize(Tz::utc()).index().tz(), Tz::utc());
  EXPECT_EQ(*empty.set_index_tz(Tz::utc()).index().tz(), Tz::utc());
  EXPECT_EQ(*over(Index::datetime({}, Tz::utc())).tz_convert(zone("+01:00")).index().tz(), zone("+01:00"));
}

TEST(FrameZone, RecordsAreCarriedAndIndependent) {
  DataFrame f = over(Index::datetime({ns(2024, 1, 1, 0, 0, 0)}, Tz::naive()));
  // The results are built before the record of f is dropped. The third goes through two
  // operations, so the record has to survive a chain of them.
  const DataFrame results[] = {f.tz_localize(Tz::utc()), f.set_index_tz(Tz::utc()),
                               f.tz_localize(Tz::utc()).tz_convert(zone("+02:00"))};
  // Drops the record on f alone. A result that shared its records with f would lose its own here
  // and fail the checks below.
  f.invalidate_computed_on_write("v");
  EXPECT_FALSE(f.is_computed("v"));
  for (const auto& r : results) {
    ASSERT_TRUE(r.is_computed("v"));
    // The third field is 1 because over stores the row count there and this index has one label.
    EXPECT_EQ(r.computed().at("v"), (ComputedMeta{RowVec<double>{3.0}, 1, 1, 2, nullptr}));
    EXPECT_TRUE(r.column("v").equals(f.column("v")));
  }
}
