// Buffers, validity bitmaps and string storage.
#include <gtest/gtest.h>

#include <memory>

#include "core/buffer.h"
#include "core/strbuf.h"
#include "core/validity.h"

using namespace pelmo::core;

namespace {
RowVec<std::uint8_t> flags(std::size_t n, bool v) { return RowVec<std::uint8_t>(n, v ? 1 : 0); }
}  // namespace

TEST(Bitmap, FromValidIterNormalises) {
  auto all = flags(70, true);
  Bitmap b = Bitmap::from_valid_iter(70, all);
  ASSERT_EQ(b.words.size(), 2u);
  EXPECT_EQ(b.words[1], 0x3fu);  // rows 64..69
  EXPECT_TRUE(Validity::from_bitmap(b).is_absent());

  all[69] = 0;
  Validity v = Validity::from_valid_iter(70, all);
  ASSERT_TRUE(v.is_present());
  EXPECT_EQ(v.null_count(), 1u);
  EXPECT_FALSE(v.is_valid(69));

  // Rows past the given flags stay missing.
  Validity short_flags = Validity::from_valid_iter(5, flags(3, true));
  EXPECT_EQ(short_flags.null_count(), 2u);
  EXPECT_FALSE(short_flags.is_valid(3));
  EXPECT_FALSE(short_flags.is_valid(4));
}

TEST(Validity, SliceAndTake) {
  RowVec<std::uint8_t> f(200, 1);
  f[3] = 0;
  f[130] = 0;
  Validity v = Validity::from_valid_iter(200, f);
  EXPECT_TRUE(v.slice(5, 5).is_absent());
  EXPECT_TRUE(v.take({}).is_absent());
  EXPECT_TRUE(v.slice(4, 130).is_absent());  // only present rows
  for (std::size_t start : {0u, 1u, 3u, 64u, 67u, 129u}) {
    Validity s = v.slice(start, 200);
    ASSERT_TRUE(s.is_present()) << start;
    for (std::size_t r = start; r < 200; ++r) EXPECT_EQ(s.is_valid(r - start), v.is_valid(r)) << start << " " << r;
    // Bits past the length stay clear, so counts stay right.
    EXPECT_EQ(s.null_count(), (start <= 3 ? 1u : 0u) + 1u);
  }
  RowVec<std::size_t> pos = {130, 0, 130, 3};
  Validity t = v.take(pos);
  EXPECT_FALSE(t.is_valid(0));
  EXPECT_TRUE(t.is_valid(1));
  EXPECT_FALSE(t.is_valid(2));
  EXPECT_FALSE(t.is_valid(3));
  EXPECT_TRUE(Validity().take(pos).is_absent());
}

TEST(Validity, SetInPlaceAndBackToAbsent) {
  Validity v;
  v.set(64, 65, false);
  ASSERT_TRUE(v.is_present());
  EXPECT_EQ(v.bitmap()->words, (RowVec<std::uint64_t>{~0ULL, 0}));
  Validity shared = v;
  v.set(64, 65, true);
  EXPECT_TRUE(v.is_absent());
  // The copy taken before keeps its own bits.
  EXPECT_FALSE(shared.is_valid(64));
  Validity a;
  a.set(0, 3, true);
  EXPECT_TRUE(a.is_absent());
}

TEST(Validity, AndSharesThePresentSide) {
  Validity present = Validity::from_valid_iter(3, RowVec<std::uint8_t>{1, 0, 1});
  Validity r = Validity::and_(Validity(), present);
  EXPECT_TRUE(r.shares_bitmap_with(present));
  Validity other = Validity::from_valid_iter(3, RowVec<std::uint8_t>{0, 1, 1});
  Validity both = Validity::and_(present, other);
  EXPECT_EQ(both.null_count(), 2u);
  EXPECT_TRUE(both.is_valid(2));
  EXPECT_TRUE(Validity::and_(Validity(), Validity()).is_absent());
}

TEST(Validity, AppendWhileSharedExtendsInPlace) {
  // The live-bar loop: a reader holds the column's validity while bars append.
  Validity frame = Validity::from_valid_iter(3, RowVec<std::uint8_t>{1, 0, 1});
  Validity reader = frame;
  append_validity(frame, 3, Validity(), 2);
  EXPECT_TRUE(frame.shares_bitmap_with(reader));  // no copy of the existing bits
  EXPECT_EQ(frame.bit_len(), 5u);
  EXPECT_EQ(frame.null_count(), 1u);
  // The reader keeps its own three rows, counts and equality.
  EXPECT_EQ(reader.bit_len(), 3u);
  EXPECT_EQ(reader.null_count(), 1u);
  EXPECT_EQ(reader, Validity::from_valid_iter(3, RowVec<std::uint8_t>{1, 0, 1}));
  EXPECT_EQ(reader.to_bitmap()->words, (RowVec<std::uint64_t>{0b101}));
  // The shorter handle appending or writing gets bits of its own.
  Validity other = reader;
  append_validity(other, 3, Validity::all_missing(1), 1);
  EXPECT_FALSE(other.shares_bitmap_with(frame));
  EXPECT_FALSE(other.is_valid(3));
  EXPECT_TRUE(frame.is_valid(3));
  reader.set(1, 3, true);
  EXPECT_TRUE(reader.is_absent());
  EXPECT_FALSE(frame.is_valid(1));
  // Once the longer handle is gone, the shorter one drops the extra bits.
  Validity a = Validity::from_valid_iter(2, RowVec<std::uint8_t>{0, 1});
  Validity b = a;
  append_validity(a, 2, Validity::all_missing(70), 70);
  a = Validity();
  append_validity(b, 2, Validity(), 1);
  EXPECT_EQ(b.bit_len(), 3u);
  EXPECT_EQ(b.null_count(), 1u);
  EXPECT_EQ(b.to_bitmap()->words.size(), 1u);
  EXPECT_EQ(Validity::and_(b, b).null_count(), 1u);
  EXPECT_EQ(b.slice(1, 3).null_count(), 0u);
}

TEST(Buffer, MakeMutCopiesOnlyForTheWriter) {
  Buffer<double> a(RowVec<double>{1, 2, 3});
  Buffer<double> b = a;
  EXPECT_TRUE(a.shares_storage_with(b));
  b.make_mut()[0] = 9;
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(b[0], 9);
  EXPECT_FALSE(a.shares_storage_with(b));
  // The sole holder writes in place.
  const double* before = b.data();
  b.make_mut()[1] = 8;
  EXPECT_EQ(b.data(), before);
}

TEST(Buffer, ForeignIsCopiedOnWriteAndOwnerReleased) {
  auto mem = std::make_shared<RowVec<double>>(RowVec<double>{1, 2});
  std::weak_ptr<RowVec<double>> watch = mem;
  Buffer<double> f = Buffer<double>::foreign(mem->data(), 2, mem);
  Buffer<double> g = f;
  mem.reset();
  EXPECT_FALSE(watch.expired());
  f.make_mut()[0] = 5;
  EXPECT_FALSE(f.is_foreign());
  EXPECT_EQ(f[0], 5);
  EXPECT_EQ(g[0], 1);  // still reads the borrowed memory
  EXPECT_FALSE(watch.expired());
  g = Buffer<double>();
  EXPECT_TRUE(watch.expired());
}

TEST(Buffer, AppendWhileSharedKeepsOtherViews) {
  Buffer<double> frame(RowVec<double>{1, 2});
  Buffer<double> series = frame;
  frame.push_back(3);
  EXPECT_EQ(frame.size(), 3u);
  EXPECT_EQ(series.size(), 2u);
  // The tip grew in place: no copy of the existing rows.
  EXPECT_TRUE(frame.shares_storage_with(series));
  // The shorter holder must not append over the tip's rows.
  series.push_back(7);
  EXPECT_FALSE(frame.shares_storage_with(series));
  EXPECT_EQ(series[2], 7);
  EXPECT_EQ(frame[2], 3);
  // Overwriting while shared copies.
  Buffer<double> again = frame;
  frame.make_mut()[0] = -1;
  EXPECT_EQ(again[0], 1);
  // Appending a buffer to itself.
  frame.extend(frame.view());
  EXPECT_EQ(frame.size(), 6u);
  EXPECT_EQ(frame[3], -1);
  EXPECT_EQ(frame[5], 3);
}

TEST(Buffer, TailWritesPastEveryCopyStayInPlace) {
  Buffer<double> frame(RowVec<double>{1, 2});
  Buffer<double> series = frame;  // sees rows 0 and 1
  frame.push_back(0);             // a padded row no copy has seen
  frame.make_tail_mut(2)[2] = 3;
  EXPECT_TRUE(frame.shares_storage_with(series));
  EXPECT_EQ(frame[2], 3);
  // Row 1 is seen by the series: writing it copies.
  frame.make_tail_mut(1)[1] = 9;
  EXPECT_FALSE(frame.shares_storage_with(series));
  EXPECT_EQ(series[1], 2);
  EXPECT_EQ(frame[1], 9);
  // A copy taken after the append sees row 2, so row 2 is no longer free.
  Buffer<double> later = frame;
  frame.make_tail_mut(2)[2] = 4;
  EXPECT_EQ(later[2], 3);
  // A handle that does not see the whole vector never writes in place.
  Buffer<double> a(RowVec<double>{1});
  Buffer<double> b = a;
  a.push_back(2);
  b.make_tail_mut(1);
  EXPECT_FALSE(a.shares_storage_with(b));
  EXPECT_EQ(a[1], 2);
}

TEST(StrBuffer, FromIterAndBack) {
  StrBuffer s = StrBuffer::from_iter({"ab", "", "c"});
  EXPECT_EQ(RowVec<std::int64_t>(s.offsets.begin(), s.offsets.end()), (RowVec<std::int64_t>{0, 2, 2, 3}));
  EXPECT_EQ(s.bytes.size(), 3u);
  EXPECT_EQ(s.to_vec(), (std::vector<std::string>{"ab", "", "c"}));
  std::vector<std::string_view> seen;
  for (auto v : s.iter()) seen.push_back(v);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], "c");
  StrBuffer e = StrBuffer::from_iter({});
  EXPECT_EQ(e.offsets.size(), 1u);
  EXPECT_EQ(e.size(), 0u);
  EXPECT_EQ(StrBuffer().size(), 0u);
}

namespace {
bool aligned64(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 64 == 0; }
}  // namespace

TEST(RowVec, BlocksAreCacheLineAlignedAtEverySize) {
  // Small blocks come from the heap, blocks of 4 MiB and more from their own
  // huge-page mapping; both paths must align, and growth must keep it.
  const std::size_t sizes[] = {1, 3, 1000, (3u << 20) / 8, (4u << 20) / 8, (5u << 20) / 8 + 3, (9u << 20) / 8};
  for (std::size_t n : sizes) {
    RowVec<double> v(n, 1.5);
    ASSERT_TRUE(aligned64(v.data())) << n;
    EXPECT_EQ(v.back(), 1.5);
    RowVec<std::uint8_t> b(n * 8 + 1, 7);
    ASSERT_TRUE(aligned64(b.data())) << n;
    EXPECT_EQ(b.back(), 7);
  }
  RowVec<double> grown;
  for (std::size_t i = 0; i < (6u << 20) / 8; ++i) grown.push_back(static_cast<double>(i));
  EXPECT_TRUE(aligned64(grown.data()));
  EXPECT_EQ(grown[12345], 12345.0);
  EXPECT_EQ(grown.back(), static_cast<double>((6u << 20) / 8 - 1));
}

TEST(RowVec, ColumnStorageOfAFewMiBIsAligned) {
  constexpr std::size_t n = (5u << 20) / 8;
  Buffer<double> buf(RowVec<double>(n, 2.0));
  EXPECT_TRUE(aligned64(buf.data()));
  Buffer<double> reader = buf;  // appends under a reader grow the shared storage
  buf.append_fill(n, 3.0);
  EXPECT_TRUE(aligned64(buf.data()));
  EXPECT_EQ(reader.size(), n);
  EXPECT_EQ(buf[2 * n - 1], 3.0);
  RowVec<std::size_t> pos(n);
  for (std::size_t i = 0; i < n; ++i) pos[i] = n - 1 - i;
  const RowVec<double> g = gather(buf.view(), std::span<const std::size_t>(pos));
  EXPECT_TRUE(aligned64(g.data()));
  EXPECT_EQ(g[0], 2.0);
}
