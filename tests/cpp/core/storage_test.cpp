// Buffers, validity bitmaps and string storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "core/buffer.h"
#include "core/column.h"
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

// Storage with room to grow, as an appended column has.
template <class T>
Buffer<T> with_room(RowVec<T> v, std::size_t room) {
  v.reserve(v.size() + room);
  return Buffer<T>(std::move(v));
}

TEST(Buffer, AppendWhileSharedKeepsOtherViews) {
  Buffer<double> frame = with_room<double>({1, 2}, 6);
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
  Buffer<double> frame = with_room<double>({1, 2}, 6);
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

// Raw views taken from one handle survive another handle's appends: storage
// with more than one holder never moves. (Under ASan a moved block shows as
// a read of freed memory.)
TEST(Buffer, ViewsSurviveAnotherHoldersAppends) {
  Column a = Column::f64({1.0, 2.0, 3.0});
  Column b = a;
  const std::span<const double> v = b.get_if<F64Col>()->values.view();
  for (int k = 0; k < 64; ++k) a.append(Column::f64({double(k)}));
  EXPECT_EQ(v[0], 1.0);
  EXPECT_EQ(v[2], 3.0);
  EXPECT_EQ(a.len(), 67u);
  EXPECT_EQ(a.get_f64(66), 63.0);

  // Validity words and text storage alike; a pinned view outlives its handle.
  Column i = Column::i64_with({1, 0, 3}, Validity::from_valid_iter(3, RowVec<std::uint8_t>{1, 0, 1}));
  Column j = i;
  const std::uint64_t* words = j.validity()->bitmap()->words.data();
  Validity::Pinned pinned_words = Column(i).validity()->pin();
  Column s = Column::str_with({"ab", "c"}, Validity());
  Column t = s;
  const auto offsets = t.get_if<StrCol>()->values.offsets.view();
  const auto bytes = t.get_if<StrCol>()->values.bytes.view();
  for (int k = 0; k < 64; ++k) {
    i.append(Column::na_of(DType::I64, 64));
    s.append(Column::str_with({"text"}, Validity::all_missing(1)));
  }
  EXPECT_EQ(words[0] & 0b111u, 0b101u);
  EXPECT_EQ(pinned_words.words[0] & 0b111u, 0b101u);
  EXPECT_EQ(offsets[2], 3);
  EXPECT_EQ(bytes[0], 'a');
  EXPECT_EQ(i.null_count(), 1u + 64u * 64u);
  EXPECT_EQ(s.null_count(), 64u);
  j = Column();
  i = Column();
  EXPECT_EQ(pinned_words.words[0] & 0b111u, 0b101u);
}

// A pin keeps its rows where they are and unchanged for as long as it is
// held, whatever the handles do; the pinned column keeps appending at
// amortised O(1): after the first copy it grows storage of its own.
TEST(Buffer, PinnedRowsStayWhileHeld) {
  Buffer<double> a = with_room<double>({1, 2, 3}, 5);
  const Buffer<double>::Pinned p = a.pin();
  EXPECT_EQ(p.values.size(), 3u);
  // Within its room the column grows in place: nothing moves.
  a.push_back(4);
  EXPECT_EQ(a.data(), p.values.data());
  // Rows the pin sees are never overwritten in place.
  a.make_tail_mut(2)[2] = 9;
  EXPECT_EQ(p.values[2], 3.0);
  EXPECT_EQ(a[2], 9.0);
  std::size_t moves = 0;
  const double* at = a.data();
  for (int k = 0; k < 100000; ++k) {
    a.push_back(k);
    if (a.data() != at) ++moves, at = a.data();
  }
  EXPECT_LE(moves, 20u);  // doubling: about log2(1e5 / 4)
  EXPECT_EQ(a.size(), 100004u);
  EXPECT_EQ(a[100003], 99999.0);
  // Writes and the release of every handle leave the pinned rows alone.
  Buffer<double> b = Buffer<double>(RowVec<double>{7, 8});
  const auto q = b.pin();
  b.make_mut()[0] = -1;
  EXPECT_EQ(q.values[0], 7.0);
  a = Buffer<double>();
  b = Buffer<double>();
  EXPECT_EQ(p.values[0], 1.0);
  EXPECT_EQ(p.values[2], 3.0);
  EXPECT_EQ(q.values[1], 8.0);
  // A foreign buffer's pin holds its owner.
  auto mem = std::make_shared<RowVec<double>>(RowVec<double>{5, 6});
  std::weak_ptr<RowVec<double>> watch = mem;
  auto f = Buffer<double>::foreign(mem->data(), 2, mem);
  mem.reset();
  const auto r = f.pin();
  f = Buffer<double>();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(r.values[1], 6.0);
}

// Copying one column from two threads at once only counts references and
// raises the shared mark of rows seen, atomically. (ThreadSanitizer reports
// a data race here when the mark is a plain write.)
TEST(Buffer, CopiesFromTwoThreads) {
  Column a = Column::f64(RowVec<double>(1000, 1.5));
  std::vector<Column> kept(2);
  std::vector<std::size_t> rows(2, 0);
  auto copy_many = [&](std::size_t slot) {
    for (int k = 0; k < 20000; ++k) {
      Column c = a;
      rows[slot] += c.len();
      if (k == 19999) kept[slot] = c;
    }
  };
  std::thread t1(copy_many, 0), t2(copy_many, 1);
  t1.join();
  t2.join();
  EXPECT_EQ(rows[0] + rows[1], 2u * 20000u * 1000u);
  // The copies saw every row, so the holder's write into the last one copies.
  Buffer<double>& values = std::get<F64Col>(a.data_mut()).values;
  values.make_tail_mut(999)[999] = 0.0;
  EXPECT_FALSE(values.shares_storage_with(kept[0].get_if<F64Col>()->values));
  EXPECT_EQ(kept[1].get_f64(999), 1.5);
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

#ifdef PELMO_POISON_FRESH_ROWS
TEST(RowVec, CheckingBuildsPoisonFreshBlocks) {
  // A row nobody wrote must read as the pattern, never as a lucky zero; both
  // the heap path and the huge-page path (fresh or a kept spare) are filled.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t n : {std::size_t{16}, std::size_t{5} << 20}) {
      RowVec<std::uint8_t> v(n);
      EXPECT_EQ(v.front(), 0xA5) << n;
      EXPECT_EQ(v[n / 2], 0xA5) << n;
      EXPECT_EQ(v.back(), 0xA5) << n;
      std::fill(v.begin(), v.end(), std::uint8_t{0});  // released written: the next round must see fresh poison
    }
  }
}
#endif
