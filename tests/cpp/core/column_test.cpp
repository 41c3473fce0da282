// Columns: construction, access and conversion, growth, equality and row selection.
#include "core/column.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "core/numeric.h"

#include "test_util.h"

using namespace pelmo;
using namespace pelmo::core;

using namespace testutil;

namespace {

// Returns a marker text when nothing is thrown, so a refusal that does not happen shows up as a
// text mismatch. Exceptions of other types pass through and fail the test.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const PelmoError& e) {
    return e.text();
  }
  return "<no error>";
}

// Copies the offsets out so they can be compared with a literal. The column must be a str column,
// because the result of get_if is used unchecked. For n rows there are n + 1 offsets, and row i
// spans offsets i to i + 1.
RowVec<std::int64_t> offsets_of(const Column& c) {
  const auto& o = c.get_if<StrCol>()->values.offsets;
  return {o.begin(), o.end()};
}

}  // namespace

TEST(Column, CountsAndDtypes) {
  struct Case {
    Column col;
    DType dtype;
    std::string_view name;
    std::size_t len, nulls;
  };
  // Missing is decided per dtype: NaN but not infinity for floats, NaT but not NaT + 1 for
  // datetimes, and the validity for the rest. In the two-row str case the empty text is present
  // and "a" is the missing one, so content plays no part. A default StrCol counts as zero rows.
  const Case cases[] = {
      {Column::f64({1.0, kNaN, 3.0, kInf}), DType::F64, "float64", 4, 1},
      {Column::f32({1.0f, std::nanf("")}), DType::F32, "float32", 2, 1},
      {Column::bool_with({1, 0, 0}, valid({1, 1, 0})), DType::Bool, "bool", 3, 1},
      {Column::i64({1, 2}), DType::I64, "int64", 2, 0},
      {Column::i32_with({1, 0}, valid({1, 0})), DType::I32, "int32", 2, 1},
      {Column::datetime({0, NaT, NaT + 1}), DType::Datetime, "datetime64[ns]", 3, 1},
      {Column::str_with({"a", ""}, valid({0, 1})), DType::Str, "str", 2, 1},
      {Column::str_with({}, Validity()), DType::Str, "str", 0, 0},
      {Column(StrCol{}), DType::Str, "str", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.col.dtype(), c.dtype);
    EXPECT_EQ(dtype_name(c.col.dtype()), c.name);
    EXPECT_EQ(c.col.len(), c.len) << c.name;
    EXPECT_EQ(c.col.null_count(), c.nulls) << c.name;
    EXPECT_EQ(c.col.count(), c.len - c.nulls) << c.name;
  }
  Column f = Column::f64({1.0, kNaN, 3.0});
  EXPECT_FALSE(f.is_valid(1));
  EXPECT_TRUE(f.is_valid(2));
}

TEST(Column, NaOf) {
  // The dtypes are walked by number, which needs the enumerators to run from 0 to 6; the bound has
  // to grow with the enum.
  for (int d = 0; d < 7; ++d) {
    auto dtype = static_cast<DType>(d);
    Column c = Column::na_of(dtype, 3);
    EXPECT_EQ(c.dtype(), dtype);
    EXPECT_EQ(c.len(), 3u);
    EXPECT_EQ(c.null_count(), 3u);
    Column e = Column::na_of(dtype, 0);
    EXPECT_EQ(e.len(), 0u);
    // Not every dtype has a validity to ask for, so the pointer is tested first. Where there is
    // one, a column of no rows must not keep a bitmap.
    if (e.validity()) {
      EXPECT_TRUE(e.validity()->is_absent());
    }
  }
  Column f = Column::na_of(DType::F64, 1);
  // The bits are compared to pin the one NaN used as the missing marker, with sign and payload
  // clear; isnan would accept others.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(f.get_f64(0)), 0x7ff8000000000000ULL);
  Column f32 = Column::na_of(DType::F32, 1);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(f32.get_if<F32Col>()->values[0]), 0x7fc00000U);
  Column s = Column::na_of(DType::Str, 2);
  EXPECT_EQ(s.get_if<StrCol>()->values.to_vec(), (std::vector<std::string>{"", ""}));
}

TEST(Column, CloneSharesAndCopyOnWrite) {
  Column a = Column::i64({1, 2, 3});
  Column b = a.clone();
  EXPECT_TRUE(a.get_if<I64Col>()->values.shares_storage_with(b.get_if<I64Col>()->values));
  // The append has to detach b from the shared buffer before it writes; otherwise a would see the
  // new storage.
  b.append(Column::i64({4}));
  EXPECT_EQ(a.len(), 3u);
  EXPECT_EQ(b.len(), 4u);
  // Dropping the other holder must leave b's rows intact.
  a = Column();
  EXPECT_EQ(b.get_i64(2), 3);
}

TEST(Column, SingleCellReaders) {
  // Reading a float as int64 truncates toward zero, so -2.9 gives -2, clamps at both ends, and
  // turns NaN into 0.
  Column f = Column::f64({2.9, -2.9, 1e300, kNaN, -1e300});
  const std::int64_t want[] = {2, -2, std::numeric_limits<std::int64_t>::max(), 0,
                               std::numeric_limits<std::int64_t>::min()};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(f.get_i64(i), want[i]) << i;
  Column i = Column::i64_with({7, 0}, valid({1, 0}));
  EXPECT_EQ(i.get_f64(1), 0.0);  // the filler, not NaN
  // The single-cell readers do not translate missing rows: NaT comes back as its raw integer, here
  // -2^63 as a double. to_f64_vec below gives NaN for the same cell.
  Column d = Column::datetime({NaT});
  EXPECT_EQ(d.get_f64(0), -9223372036854775808.0);
  EXPECT_EQ(d.get_i64(0), NaT);
  // Text is not parsed by these readers; any cell reads as NaN or 0, whatever it says.
  Column s = Column::str_with({"x"}, Validity());
  EXPECT_TRUE(std::isnan(s.get_f64(0)));
  EXPECT_EQ(s.get_i64(0), 0);
  EXPECT_EQ(Column::bool_({1}).get_f64(0), 1.0);
}

TEST(Column, ToF64Vec) {
  // Turns doubles into their bit patterns, since NaN compares unequal to itself and the exact
  // marker matters here.
  auto bits = [](const RowVec<double>& v) {
    RowVec<std::uint64_t> out;
    for (double x : v) out.push_back(std::bit_cast<std::uint64_t>(x));
    return out;
  };
  const std::uint64_t nan = 0x7ff8000000000000ULL;
  EXPECT_EQ(bits(Column::i64_with({1, 0, 3}, valid({1, 0, 1})).to_f64_vec()),
            (RowVec<std::uint64_t>{std::bit_cast<std::uint64_t>(1.0), nan, std::bit_cast<std::uint64_t>(3.0)}));
  // Numeric-looking text still gives only NaN; parsing is left to cast.
  EXPECT_EQ(bits(Column::str_with({"1", "2"}, Validity()).to_f64_vec()), (RowVec<std::uint64_t>{nan, nan}));
  EXPECT_EQ(bits(Column::datetime({0, NaT}).to_f64_vec()), (RowVec<std::uint64_t>{0, nan}));
  EXPECT_EQ(Column::bool_with({1, 0, 0}, valid({1, 1, 0})).to_f64_vec()[1], 0.0);
  // 2^53 + 1 lies halfway between two doubles and rounds to the even one, 2^53.
  EXPECT_EQ(Column::i64({(1LL << 53) + 1}).to_f64_vec()[0], 9007199254740992.0);
  // A value too large for float32 becomes infinity and is not refused.
  auto f32 = Column::f64({1e300, 0.1}).to_f32_vec();
  EXPECT_TRUE(std::isinf(f32[0]));
  EXPECT_EQ(f32[1], 0.1f);
  // An arithmetic NaN (sign bit set) narrows to the float32 missing marker.
  auto neg = Column::f64({-std::nan("")}).to_f32_vec();
  EXPECT_EQ(std::bit_cast<std::uint32_t>(neg[0]), 0x7fc00000U);
}

TEST(Column, TypedConversions) {
  // Missing rows, whether NaN or NaT, become 0 instead of being refused, so the result alone
  // cannot tell them from real zeros.
  EXPECT_EQ(Column::f64({1.0, kNaN, 2.0}).as_i64_vec(), (RowVec<std::int64_t>{1, 0, 2}));
  // The lower bound -2^63 is a valid int64 and converts. Its positive twin 2^63 is one too large
  // and stands among the refusals below.
  EXPECT_EQ(Column::f64({-9223372036854775808.0}).as_i64_vec()[0], std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(Column::f64({2147483647.0}).as_i32_vec()[0], 2147483647);
  EXPECT_EQ(Column::datetime({5, NaT}).as_i64_vec(), (RowVec<std::int64_t>{5, 0}));
  // Row 1 is missing but stores a 1, which shows where the two conversions differ.
  Column b = Column::bool_with({1, 1}, valid({1, 0}));
  EXPECT_EQ(b.as_i32_vec(), (RowVec<std::int32_t>{1, 1}));  // stored byte
  EXPECT_EQ(b.as_i64_vec(), (RowVec<std::int64_t>{1, 0}));  // missing gives 0

  struct Refusal {
    std::function<void()> f;
    const char* text;
  };
  // Unlike cast, these conversions neither truncate 1.5 nor clamp 2^63. The message prints 2^63
  // with the shortest digits that identify the double, padded with zeros, hence
  // 9223372036854776000. A present text cell is refused as NaN, even when it reads "1".
  const Refusal refusals[] = {
      {[] { Column::f64({1.5}).as_i64_vec(); }, "value 1.5 does not fit int64"},
      {[] { Column::f64({9223372036854775808.0}).as_i64_vec(); }, "value 9223372036854776000 does not fit int64"},
      {[] { Column::f64({kInf}).as_i64_vec(); }, "value inf does not fit int64"},
      {[] { Column::f64({2147483648.0}).as_i32_vec(); }, "value 2147483648 does not fit int32"},
      {[] { Column::i64({1LL << 40}).as_i32_vec(); }, "value 1099511627776 does not fit int32"},
      {[] { Column::str_with({"1"}, Validity()).as_i64_vec(); }, "value NaN does not fit int64"},
      {[] { Column::i64({1}).as_bool_vec(); }, "expected a bool column, got int64"},
      {[] { Column::str_with({"x"}, Validity()).as_datetime_vec(); }, "cannot select a str column as datetime"},
  };
  for (const auto& r : refusals) EXPECT_EQ(error_text(r.f), r.text);
  // A str column with only missing rows converts.
  EXPECT_EQ(Column::na_of(DType::Str, 2).as_i64_vec(), (RowVec<std::int64_t>{0, 0}));
}

TEST(Column, AppendAndAppendNa) {
  Column f = Column::f64({1.0});
  // Append does not convert between dtypes, and the refusal comes before any change, so the length
  // stays 1.
  EXPECT_EQ(error_text([&] { f.append(Column::i64({1})); }), "cannot append a int64 column onto a float64 column");
  EXPECT_EQ(f.len(), 1u);

  // The appended column has no bitmap of its own; its row must still be marked present in the
  // grown one.
  Column i = Column::i64_with({1, 0}, valid({1, 0}));
  i.append(Column::i64({3}));
  EXPECT_EQ(i.len(), 3u);
  EXPECT_EQ(i.null_count(), 1u);
  EXPECT_FALSE(i.is_valid(1));
  EXPECT_EQ(i.get_i64(2), 3);

  // Joining two columns without missing rows must not create a bitmap.
  Column j = Column::i64({1, 2});
  j.append(Column::i64({4, 5}));
  EXPECT_TRUE(j.validity()->is_absent());

  Column s = Column::str_with({"ab"}, Validity());
  s.append(Column::str_with({"c", ""}, valid({1, 0})));
  EXPECT_EQ(s.get_if<StrCol>()->values.to_vec(), (std::vector<std::string>{"ab", "c", ""}));
  // Each text adds its length to the last offset: "ab" ends at 2, "c" at 3, and the empty text
  // repeats 3.
  EXPECT_EQ(offsets_of(s), (RowVec<std::int64_t>{0, 2, 3, 3}));
  EXPECT_FALSE(s.is_valid(2));
  // Offsets are re-based whatever the other storage's first offset.
  StrBuffer inner(Buffer<std::int64_t>(RowVec<std::int64_t>{2, 3}),
                  Buffer<std::uint8_t>(RowVec<std::uint8_t>{'x', 'y', 'z'}));
  // The offsets {2, 3} select only "z" and skip "xy". With 3 bytes already in s, the new end
  // offset is 3 + (3 - 2) = 4.
  s.append(Column(StrCol{Validity(), inner}));
  EXPECT_EQ(s.get_if<StrCol>()->values.get(3), "z");

  // append_na writes the missing form of each dtype: NaT for datetimes, a stored 0 with a cleared
  // validity bit for bool, and an empty text that repeats the last offset for str.
  Column d = Column::datetime({7});
  d.append_na(2);
  EXPECT_EQ(d.as_datetime_vec(), (RowVec<std::int64_t>{7, NaT, NaT}));
  Column b = Column::bool_({1});
  b.append_na(2);
  EXPECT_EQ(b.as_bool_vec(), (RowVec<std::uint8_t>{1, 0, 0}));
  EXPECT_EQ(b.null_count(), 2u);
  // Appending no rows is allowed and changes nothing.
  b.append_na(0);
  EXPECT_EQ(b.len(), 3u);
  Column st = Column::str_with({"q"}, Validity());
  st.append_na(1);
  EXPECT_EQ(offsets_of(st), (RowVec<std::int64_t>{0, 1, 1}));
  EXPECT_FALSE(st.is_valid(1));

  Column self = Column::str_with({"a", "b"}, valid({1, 0}));
  // Source and target are the same object here, so the append must read the old two rows while the
  // buffers grow. The missing row is doubled with them.
  self.append(self);
  EXPECT_EQ(self.get_if<StrCol>()->values.to_vec(), (std::vector<std::string>{"a", "b", "a", "b"}));
  EXPECT_EQ(self.null_count(), 2u);
}

TEST(Column, AppendKeepsEarlierHandles) {
  Column frame = Column::i64_with({1, 0}, valid({1, 0}));
  Column series = frame;
  // Keeps the address of the bitmap words that the two handles share at this point, to be compared
  // after the appends.
  const std::uint64_t* reader_words = series.validity()->bitmap()->words.data();
  // A hundred appends take the frame to 102 rows, past the 64 bits of a single bitmap word, so its
  // bitmap has to grow too.
  for (int k = 0; k < 100; ++k) frame.append(Column::i64({k}));
  EXPECT_EQ(series.len(), 2u);
  EXPECT_EQ(series.null_count(), 1u);
  EXPECT_EQ(frame.len(), 102u);
  EXPECT_EQ(frame.null_count(), 1u);
  EXPECT_EQ(frame.get_i64(101), 99);
  // The reader's bits stayed where they were while the frame's grew.
  EXPECT_EQ(series.validity()->bitmap()->words.data(), reader_words);
  EXPECT_TRUE(series.equals(Column::i64_with({1, 0}, valid({1, 0}))));
}

TEST(Column, Equals) {
  struct Case {
    Column a, b;
    bool eq;
  };
  // Spells "ab" from offsets {1, 3} over the bytes "!ab": the same text as a plain column in a
  // different layout.
  StrBuffer spaced(Buffer<std::int64_t>(RowVec<std::int64_t>{1, 3}),
                   Buffer<std::uint8_t>(RowVec<std::uint8_t>{'!', 'a', 'b'}));
  // Equality is by dtype, length, missing rows and present values. NaNs match whatever their sign
  // and the two zeros are equal, but 1.0 as float64 and as float32 are not. The same stored values
  // with a different validity also differ.
  const Case cases[] = {
      {Column::f64({1.0, kNaN}), Column::f64({1.0, -kNaN}), true},
      {Column::f64({0.0}), Column::f64({-0.0}), true},
      {Column::f64({1.0}), Column::f32({1.0f}), false},
      {Column::i64({1}), Column::i32({1}), false},
      {Column::i64_with({1, 0}, valid({1, 0})), Column::i64({1, 0}), false},
      {Column::datetime({NaT}), Column::datetime({NaT}), true},
      {Column::str_with({"ab"}, Validity()), Column(StrCol{Validity(), spaced}), true},
      {Column::str_with({"ab"}, Validity()), Column::str_with({"a"}, Validity()), false},
      {Column::f64({1.0}), Column::f64({1.0, 2.0}), false},
      // Values beneath missing rows are not looked at; present ones are.
      {Column::i64_with({1, 5}, valid({1, 0})), Column::i64_with({1, 7}, valid({1, 0})), true},
      {Column::i32_with({2, 5}, valid({1, 0})), Column::i32_with({3, 5}, valid({1, 0})), false},
      {Column::bool_with({1, 1}, valid({0, 1})), Column::bool_with({0, 1}, valid({0, 1})), true},
      {Column::str_with({"x", "a"}, valid({0, 1})), Column::str_with({"y", "a"}, valid({0, 1})), true},
      {Column::str_with({"x", "a"}, valid({0, 1})), Column::str_with({"x", "b"}, valid({0, 1})), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.equals(c.b), c.eq);
}

TEST(Column, TakeAndSlice) {
  Column s = Column::str_with({"a", "b", "c"}, valid({1, 0, 1}));
  // Positions may repeat and come in any order. Source row 1 is the missing one and is asked for
  // last, so it must be missing at row 3 of the result.
  RowVec<std::size_t> pos = {2, 0, 2, 1};
  Column t = s.take(pos);
  EXPECT_EQ(t.get_if<StrCol>()->values.to_vec(), (std::vector<std::string>{"c", "a", "c", "b"}));
  EXPECT_EQ(offsets_of(t).front(), 0);
  EXPECT_FALSE(t.is_valid(3));
  // An empty selection still keeps the dtype.
  EXPECT_EQ(s.take({}).len(), 0u);
  EXPECT_EQ(s.take({}).dtype(), DType::Str);

  // The range is half-open, so this takes rows 1 and 2. Their offsets {1, 2, 3} are re-based to
  // start at 0.
  Column sl = s.slice(1, 3);
  EXPECT_EQ(offsets_of(sl), (RowVec<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(sl.get_if<StrCol>()->values.to_vec(), (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(sl.is_valid(0));

  Column i = Column::i64_with({1, 0, 3, 4}, valid({1, 0, 1, 1}));
  Column r = i.slice(1, 3);
  EXPECT_EQ(r.len(), 2u);
  EXPECT_FALSE(r.is_valid(0));
  EXPECT_EQ(r.get_i64(1), 3);
  EXPECT_EQ(i.slice(2, 2).len(), 0u);
  // A slice holds its own values, not a view into the source.
  EXPECT_FALSE(r.get_if<I64Col>()->values.shares_storage_with(i.get_if<I64Col>()->values));

  Column f = Column::f64({1, 2, 3});
  EXPECT_EQ(f.take(RowVec<std::size_t>{2, 2}).to_f64_vec(), (RowVec<double>{3, 3}));
}

TEST(Column, Scatter) {
  auto pos = [](std::initializer_list<std::size_t> l) { return RowVec<std::size_t>(l); };
  // A single value is spread over all positions, and 9.0 is accepted because it converts to int64
  // exactly.
  Column r = Column::i64({1, 2, 3}).scatter(pos({0, 2}), Column::f64({9.0}));
  EXPECT_EQ(r.as_i64_vec(), (RowVec<std::int64_t>{9, 2, 9}));
  EXPECT_TRUE(r.validity()->is_absent());

  // Values go to positions in the order given: 5 lands in row 1 and the missing value in row 0,
  // where the float target stores it as NaN.
  Column f = Column::f64({0, 0}).scatter(pos({1, 0}), Column::i64_with({5, 0}, valid({1, 0})));
  EXPECT_EQ(f.get_f64(1), 5.0);
  EXPECT_TRUE(std::isnan(f.get_f64(0)));

  // The target has no bitmap at first and gains one when a missing value is written. Row 2, which
  // is not written, must count as present in it.
  Column m = Column::i64({1, 2, 3}).scatter(pos({0, 1}), Column::i64_with({7, 0}, valid({1, 0})));
  EXPECT_EQ(m.get_i64(0), 7);
  EXPECT_FALSE(m.is_valid(1));
  EXPECT_TRUE(m.is_valid(2));

  // Filling the only missing row leaves nothing to mark, so the validity goes back to absent.
  Column fill = Column::i64_with({1, 2, 0}, valid({1, 1, 0})).scatter(pos({2}), Column::i64({4}));
  EXPECT_TRUE(fill.validity()->is_absent());
  EXPECT_EQ(fill.get_i64(2), 4);

  // When a position repeats, the later value wins.
  Column last = Column::str_with({"a", "b"}, Validity()).scatter(pos({1, 1}), Column::str_with({"x", "y"}, Validity()));
  EXPECT_EQ(last.get_if<StrCol>()->values.to_vec(), (std::vector<std::string>{"a", "y"}));

  Column target = Column::f64({1, 2});
  // Even with nothing to write, the result is a separate copy and not a handle on the target's
  // buffer.
  Column copy = target.scatter({}, Column::f64({}));
  EXPECT_TRUE(copy.equals(target));
  EXPECT_FALSE(copy.get_if<F64Col>()->values.shares_storage_with(target.get_if<F64Col>()->values));

  struct Refusal {
    std::function<void()> f;
    const char* text;
  };
  // Numeric targets take other numeric dtypes as long as the value fits. Str, bool and datetime
  // targets take only their own dtype here, so an int64 1 is refused for bool.
  const Refusal refusals[] = {
      {[] { Column::f64({1}).scatter(RowVec<std::size_t>{0}, Column::str_with({"x"}, Validity())); },
       "cannot assign str values into a float64 column"},
      {[] { Column::i32({1}).scatter(RowVec<std::size_t>{0}, Column::datetime({1})); },
       "cannot assign datetime64[ns] values into a int32 column"},
      {[] { Column::str_with({"x"}, Validity()).scatter(RowVec<std::size_t>{0}, Column::i64({1})); },
       "cannot select a int64 column as str"},
      {[] { Column::bool_({1}).scatter(RowVec<std::size_t>{0}, Column::i64({1})); },
       "expected a bool column, got int64"},
      {[] { Column::datetime({1}).scatter(RowVec<std::size_t>{0}, Column::f64({1})); },
       "cannot select a float64 column as datetime"},
      {[] { Column::i64({1}).scatter(RowVec<std::size_t>{0}, Column::f64({0.5})); },
       "value 0.5 does not fit int64"},
  };
  for (const auto& rf : refusals) EXPECT_EQ(error_text(rf.f), rf.text);
}

TEST(Column, ScatterInPlaceAgreesWithScatter) {
  struct Case {
    Column target;
    RowVec<std::size_t> positions;
    Column values;
  };
  // No case may leave its target as it was, since the loop also expects the target to differ from
  // the result. Each needs at least one position, because the block form reads the first.
  const Case cases[] = {
      {Column::i64({1, 2, 3}), {0, 2}, Column::f64({9.0})},
      {Column::i64({1, 2, 3}), {1}, Column::i64_with({0}, valid({0}))},
      {Column::i64_with({1, 0, 3}, valid({1, 0, 1})), {1}, Column::i64({5})},
      {Column::i64_with({1, 0, 3}, valid({1, 0, 1})), {0, 2}, Column::i64_with({7, 0}, valid({1, 0}))},
      {Column::i32({1, 2}), {0, 0}, Column::i64({4, 5})},
      {Column::f64({1, 2}), {1}, Column::bool_({1})},
      {Column::f32({1, 2}), {0}, Column::i64_with({0}, valid({0}))},
      {Column::bool_with({1, 0}, valid({1, 0})), {1}, Column::bool_({1})},
      {Column::datetime({1, 2}), {0}, Column::datetime({NaT})},
      {Column::str_with({"a", "b"}, valid({1, 0})), {1}, Column::str_with({"x"}, Validity())},
      // Blocks of consecutive rows, also written as one block below.
      {Column::f64({1, 2, 3, 4}), {1, 2}, Column::f64({9, 8})},
      {Column::f64({1, 2, 3}), {0, 1, 2}, Column::i64({5})},
      {Column::i64_with({1, 0, 3}, valid({1, 0, 1})), {0, 1}, Column::i64_with({7, 0}, valid({1, 0}))},
      {Column::i32({1, 2, 3}), {1, 2}, Column::f64({6, 7})},
      {Column::bool_({1, 0, 1}), {0, 1}, Column::bool_with({0, 1}, valid({0, 1}))},
      {Column::datetime({1, 2, 3}), {2}, Column::datetime({NaT})},
      {Column::str_with({"a", "b", "c"}, valid({1, 0, 1})), {0, 1}, Column::str_with({"x", "y"}, Validity())},
  };
  for (const Case& c : cases) {
    const Column want = c.target.scatter(c.positions, c.values);
    Column got = c.target;  // shares the target's buffers: written into a copy
    got.scatter_in_place(c.positions, c.values);
    EXPECT_TRUE(got.equals(want));
    EXPECT_FALSE(c.target.equals(want));  // the shared original is unchanged
    // Positions form a block when each is one more than the one before. A single position
    // qualifies; {0, 2} and {0, 0} do not.
    bool block = true;
    for (std::size_t i = 1; i < c.positions.size(); ++i) block = block && c.positions[i] == c.positions[i - 1] + 1;
    if (!block) continue;
    Column by_block = c.target;
    // Takes a start row and a count in place of the list: positions {1, 2} become 1 and 2.
    by_block.scatter_block_in_place(c.positions[0], c.positions.size(), c.values);
    EXPECT_TRUE(by_block.equals(want));
    EXPECT_FALSE(c.target.equals(want));
  }
  // Refusals before any change, as for positions.
  Column c = Column::i64({1, 2, 3});
  EXPECT_EQ(error_text([&] { c.scatter_block_in_place(0, 2, Column::f64({0.5, 1.0})); }), "value 0.5 does not fit int64");
  // Two rows from row 2 would reach row 3 of a three-row column, so the whole write is refused,
  // including the part that would fit.
  EXPECT_EQ(error_text([&] { c.scatter_block_in_place(2, 2, Column::i64({1, 2})); }), "scatter: position out of range");
  EXPECT_EQ(c.as_i64_vec(), (RowVec<std::int64_t>{1, 2, 3}));
}

TEST(Column, ScatterInPlaceWritesASoleHolderInPlace) {
  Column c = Column::i64({1, 2, 3});
  // Keeps the buffer's address, so that a write into a copy can be told from a write in place.
  const std::int64_t* before = c.get_if<I64Col>()->values.data();
  c.scatter_in_place(RowVec<std::size_t>{1}, Column::i64({20}));
  // Values of another dtype are converted, yet the target's buffer must stay the same one.
  c.scatter_in_place(RowVec<std::size_t>{2}, Column::f64({30.0}));
  EXPECT_EQ(c.get_if<I64Col>()->values.data(), before);
  EXPECT_EQ(c.as_i64_vec(), (RowVec<std::int64_t>{1, 20, 30}));

  // With a second holder the next write has to move c to a new buffer, which leaves the old rows
  // to shared.
  Column shared = c;
  c.scatter_in_place(RowVec<std::size_t>{0}, Column::i64({10}));
  EXPECT_NE(c.get_if<I64Col>()->values.data(), before);
  EXPECT_EQ(shared.as_i64_vec(), (RowVec<std::int64_t>{1, 20, 30}));

  // A refused value changes nothing.
  EXPECT_EQ(error_text([&] { c.scatter_in_place(RowVec<std::size_t>{0}, Column::f64({0.5})); }),
            "value 0.5 does not fit int64");
  // Position 3 is the first one past the end of three rows.
  EXPECT_EQ(error_text([&] { c.scatter_in_place(RowVec<std::size_t>{3}, Column::i64({1})); }),
            "scatter: position out of range");
  EXPECT_EQ(c.as_i64_vec(), (RowVec<std::int64_t>{10, 20, 30}));

  // Values of the column's own dtype are read where they are: from a handle
  // sharing the buffer, and from the column itself, whose rows the write
  // reads as they were before it.
  Column twin = c;
  c.scatter_in_place(RowVec<std::size_t>{2, 1, 0}, twin);
  EXPECT_EQ(c.as_i64_vec(), (RowVec<std::int64_t>{30, 20, 10}));
  EXPECT_EQ(twin.as_i64_vec(), (RowVec<std::int64_t>{10, 20, 30}));
  // Here the column is both source and target, and the write reverses it. Copying row by row in
  // place would put 10 into row 2 and then read it back for row 0, giving {10, 20, 10} instead of
  // {30, 20, 10}.
  twin.scatter_in_place(RowVec<std::size_t>{2, 1, 0}, twin);
  EXPECT_EQ(twin.as_i64_vec(), (RowVec<std::int64_t>{30, 20, 10}));
  Column f = Column::f64({1.0, 2.0, 3.0});
  // The ranges overlap: old rows 0 and 1 move to rows 1 and 2, and the third value is not used. A
  // simple forward copy would repeat the first value and give {1, 1, 1}.
  f.scatter_block_in_place(1, 2, f);
  EXPECT_EQ(f.to_f64_vec(), (RowVec<double>{1.0, 1.0, 2.0}));
}
