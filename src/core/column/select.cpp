// Row selection: gather by positions, contiguous slices, and scatter of
// values into positions. Every result owns new buffers.

#include <type_traits>

#include "core/column.h"
#include "core/numeric.h"

namespace pelmo::core {

namespace {




// Overwrites out[positions[i]] with conv[vi], vi = 0 when one value is spread.
template <class T>
void write_positions(RowVec<T>& out, std::span<const std::size_t> positions, const RowVec<T>& conv) {
  // A single value is spread over all positions: conv {7} at positions {4, 1} writes 7 to both
  // rows. Otherwise the i-th value goes to the i-th position, and where a position repeats, the
  // later value stays. Bounds and lengths must already have been checked.
  const bool spread = conv.size() == 1;
  for (std::size_t i = 0; i < positions.size(); ++i) out[positions[i]] = conv[spread ? 0 : i];
}

// Builds the complete validity of the target after a scatter: one byte per row, starting as valid,
// then overlaid with the target's bitmap if it has one, then with the flags of the written values.
// For n = 4, no bitmap, positions {2} and a missing value, the flags become 1 1 0 1.
Validity scatter_validity(const Validity& target, std::size_t n, std::span<const std::size_t> positions,
                          const Column& values) {
  RowVec<std::uint8_t> flags(n, 1);
  if (const Bitmap* b = target.bitmap())
    for (std::size_t r = 0; r < n; ++r) flags[r] = b->get(r);
  const bool spread = values.len() == 1;
  // Runs in the same order and with the same spread rule as the value writes, so at a repeated
  // position the flag and the value that remain come from the same source row.
  for (std::size_t i = 0; i < positions.size(); ++i) flags[positions[i]] = values.is_valid(spread ? 0 : i);
  return Validity::from_valid_iter(n, flags);
}

// Bool passes as numeric here; only text and datetimes are refused as sources for int and float
// columns.
bool is_numeric_source(DType d) { return d != DType::Str && d != DType::Datetime; }

}  // namespace

// Row i of the result is row positions[i] of this column, so positions may repeat or come in any
// order, and the result has as many rows as there are positions.
Column Column::take(std::span<const std::size_t> positions) const {
  return std::visit(
      [&](const auto& c) -> Column {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, StrCol>) {
          return Column(StrCol{c.validity.take(positions), c.values.take(positions)});
        } else {
          using E = std::decay_t<decltype(c.values[0])>;
          T r;
          r.values = Buffer<E>(gather(c.values.view(), positions));
          // Float and datetime columns get no separate validity here: the gathered values are
          // their whole content. For the other types the flags must be taken with the same
          // positions, or they would no longer match their rows.
          if constexpr (!std::is_same_v<T, F64Col> && !std::is_same_v<T, F32Col> && !std::is_same_v<T, DatetimeCol>)
            r.validity = c.validity.take(positions);
          return Column(std::move(r));
        }
      },
      data_);
}

Column Column::filter(const RowMask& mask, std::size_t offset) const {
  return std::visit(
      [&](const auto& c) -> Column {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, StrCol>) {
          // Text rows vary in length and cannot be packed as fixed-size elements, so the mask is
          // turned into row positions, shifted by offset, and gathered.
          return take(mask.positions(offset));
        } else {
          using E = std::decay_t<decltype(c.values[0])>;
          // The buffer is sized by mask.count, so that count must equal the number of rows the
          // mask selects. The source pointer is moved on by offset, and the validity below is
          // filtered with the same offset to stay aligned.
          RowVec<E> out(mask.count);
          compress(c.values.data() + offset, sizeof(E), mask, out.data());
          T r;
          r.values = Buffer<E>(std::move(out));
          if constexpr (!std::is_same_v<T, F64Col> && !std::is_same_v<T, F32Col> && !std::is_same_v<T, DatetimeCol>)
            r.validity = c.validity.filter(mask, offset);
          return Column(std::move(r));
        }
      },
      data_);
}

// Copies the half-open range of rows start .. end - 1. Nothing is checked here: callers must
// ensure start <= end <= the column's length.
Column Column::slice(std::size_t start, std::size_t end) const {
  return std::visit(
      [&](const auto& c) -> Column {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, StrCol>) {
          const std::size_t k = end - start;
          if (k == 0) return Column(StrCol{Validity(), StrBuffer::empty_strings(0)});
          // Offsets are rebased so that the new buffer starts at byte 0. With offsets 0 3 5 9,
          // slice(1, 3) has b0 = 3 and new offsets 0 2 6, and copies the 6 bytes from byte 3 on.
          // There is one more offset than rows, as the last one marks the end.
          const std::int64_t b0 = c.values.offsets[start];
          RowVec<std::int64_t> offs(k + 1);
          for (std::size_t i = 0; i <= k; ++i) offs[i] = c.values.offsets[start + i] - b0;
          const auto* bytes = c.values.bytes.data() + b0;
          RowVec<std::uint8_t> by(bytes, bytes + offs[k]);
          return Column(StrCol{c.validity.slice(start, end),
                               StrBuffer(Buffer<std::int64_t>(std::move(offs)), Buffer<std::uint8_t>(std::move(by)))});
        } else {
          using E = std::decay_t<decltype(c.values[0])>;
          T r;
          r.values = Buffer<E>(copy_rows(c.values.begin() + start, c.values.begin() + end));
          if constexpr (!std::is_same_v<T, F64Col> && !std::is_same_v<T, F32Col> && !std::is_same_v<T, DatetimeCol>)
            r.validity = c.validity.slice(start, end);
          return Column(std::move(r));
        }
      },
      data_);
}

namespace {

[[noreturn]] void refuse_assign(DType values, DType target) {
  throw PelmoError::type("cannot assign " + dtype_str(values) + " values into a " + dtype_str(target) + " column");
}

// The checks both scatters make before touching anything.
void check_scatter(std::size_t n, std::span<const std::size_t> positions, const Column& values) {
  // Callers check these; a violation must still not write out of bounds.
  if (values.len() != 1 && values.len() < positions.size())
    throw PelmoError::shape("scatter: fewer values than positions");
  // All positions are tested before the caller writes any row, so a bad one late in the list
  // leaves the target unchanged.
  for (auto p : positions)
    if (p >= n) throw PelmoError::shape("scatter: position out of range");
}

// The validity after writing `values` at `positions`, updated in place.
void scatter_validity_in_place(Validity& validity, std::size_t n, std::span<const std::size_t> positions,
                               const Column& values) {
  // With no missing row on either side, the validity stays absent and no flags are built.
  if (validity.is_absent() && values.null_count() == 0) return;
  // One row needs one flag changed, not a rebuild over all n rows. Value 0 is the right source
  // whether it is spread or paired with the single position.
  if (positions.size() == 1) {
    validity.set(positions[0], n, values.is_valid(0));
    return;
  }
  // The new flags are complete before the assignment, so the old validity, and that of values when
  // it is this same column, is still intact while being read.
  validity = scatter_validity(validity, n, positions, values);
}

}  // namespace

namespace {

// Rows written by a scatter: positions, or one block start .. start + count - 1.
struct Block {
  std::size_t start = 0, count = 0;
};
// The two overloads of this and of the helpers below let one template serve both a list of
// positions and a block.
std::size_t rows_count(std::span<const std::size_t> positions) { return positions.size(); }
std::size_t rows_count(Block b) { return b.count; }

// Overwrites the rows with src[vi], vi = 0 when one value is spread.
template <class T>
void write_rows(RowVec<T>& out, std::span<const std::size_t> positions, std::span<const T> src) {
  const bool spread = src.size() == 1;
  for (std::size_t i = 0; i < positions.size(); ++i) out[positions[i]] = src[spread ? 0 : i];
}
template <class T>
void write_rows(RowVec<T>& out, Block b, std::span<const T> src) {
  // The block form fills or copies one contiguous run. Values beyond b.count are ignored, and the
  // source must not overlap the rows written.
  if (src.size() == 1)
    std::fill_n(out.data() + b.start, b.count, src[0]);
  else
    std::copy_n(src.data(), b.count, out.data() + b.start);
}

void validity_rows_in_place(Validity& validity, std::size_t n, std::span<const std::size_t> positions,
                            const Column& values) {
  scatter_validity_in_place(validity, n, positions, values);
}
void validity_rows_in_place(Validity& validity, std::size_t n, Block b, const Column& values) {
  // Tested here as well as in the callee, so that a block write without missing rows never builds
  // the list of positions.
  if (validity.is_absent() && values.null_count() == 0) return;
  RowVec<std::size_t> positions(b.count);
  for (std::size_t i = 0; i < b.count; ++i) positions[i] = b.start + i;
  scatter_validity_in_place(validity, n, positions, values);
}

}  // namespace

// Shared by both in-place scatters, which check lengths and bounds first. A text column falls
// through untouched, so callers must route it elsewhere.
template <class Rows>
void Column::scatter_rows_in_place(const Rows& rows, const Column& values) {
  const std::size_t n = len();
  const DType vd = values.dtype();
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (!std::is_same_v<T, StrCol>) {
          using E = std::decay_t<decltype(c.values[0])>;
          // Every conversion, and every allocation, before the first write.
          constexpr bool numeric = std::is_same_v<T, F64Col> || std::is_same_v<T, F32Col> ||
                                   std::is_same_v<T, I64Col> || std::is_same_v<T, I32Col>;
          if (numeric && !is_numeric_source(vd)) refuse_assign(vd, dtype());
          // Values of this column's own type are read where they are (a
          // column written with itself takes the copy, as its rows change
          // under the write).
          const T* same = this != &values ? values.get_if<T>() : nullptr;
          // Called only when the values have another type or are this column itself. The result
          // has the target's element type, so the write needs no further conversion.
          auto convert = [&]() -> RowVec<E> {
            if constexpr (std::is_same_v<T, F64Col>)
              return values.to_f64_vec();
            else if constexpr (std::is_same_v<T, F32Col>)
              return values.to_f32_vec();
            else if constexpr (std::is_same_v<T, I64Col>)
              return values.as_i64_vec();
            else if constexpr (std::is_same_v<T, I32Col>)
              return values.as_i32_vec();
            else if constexpr (std::is_same_v<T, BoolCol>)
              return values.as_bool_vec();
            else
              return values.as_datetime_vec();
          };
          const RowVec<E> conv = same == nullptr ? convert() : RowVec<E>();
          // Nothing selected: the conversions above refused what scatter
          // refuses, and no buffer is copied.
          if (rows_count(rows) == 0) return;
          // Asked for only once there is something to write, since obtaining a mutable buffer may
          // mean copying it.
          RowVec<E>& out = c.values.make_mut();
          if constexpr (!std::is_same_v<T, F64Col> && !std::is_same_v<T, F32Col> && !std::is_same_v<T, DatetimeCol>)
            validity_rows_in_place(c.validity, n, rows, values);
          // Comes last because it only stores into existing memory: whatever can throw, including
          // the validity update, has been done by now.
          write_rows(out, rows, same != nullptr ? same->values.view() : std::span<const E>(conv));
        }
      },
      data_);
}

void Column::scatter_in_place(std::span<const std::size_t> positions, const Column& values) {
  check_scatter(len(), positions, values);
  // Text of a different length would move all the bytes after it, so a text column is rebuilt by
  // scatter and replaced as a whole.
  if (std::holds_alternative<StrCol>(data_)) {
    if (positions.empty()) {
      (void)scatter(positions, values);  // its refusals only
      return;
    }
    *this = scatter(positions, values);
    return;
  }
  scatter_rows_in_place(positions, values);
}

void Column::scatter_block_in_place(std::size_t start, std::size_t count, const Column& values) {
  const std::size_t n = len();
  if (values.len() != 1 && values.len() < count) throw PelmoError::shape("scatter: fewer values than positions");
  // Compared by subtraction because start + count could wrap around. With n = 10 and start = 8, a
  // count of 3 is refused as 3 > 2; start = 10 with count 0 is accepted.
  if (start > n || count > n - start) throw PelmoError::shape("scatter: position out of range");
  if (std::holds_alternative<StrCol>(data_)) {
    // Text has no block path, so the block is spelled out as positions.
    RowVec<std::size_t> positions(count);
    for (std::size_t i = 0; i < count; ++i) positions[i] = start + i;
    return scatter_in_place(positions, values);
  }
  scatter_rows_in_place(Block{start, count}, values);
}

// Returns a new column of this column's type and leaves this one unchanged: the values are
// converted to that type, the current rows copied, and the copy overwritten.
Column Column::scatter(std::span<const std::size_t> positions, const Column& values) const {
  const DType vd = values.dtype();
  const std::size_t n = len();
  check_scatter(n, positions, values);
  return std::visit(
      [&](const auto& c) -> Column {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, F64Col>) {
          if (!is_numeric_source(vd)) refuse_assign(vd, dtype());
          auto conv = values.to_f64_vec();
          RowVec<double> out(c.values.begin(), c.values.end());
          write_positions(out, positions, conv);
          return Column::f64(std::move(out));
        } else if constexpr (std::is_same_v<T, F32Col>) {
          if (!is_numeric_source(vd)) refuse_assign(vd, dtype());
          auto conv = values.to_f32_vec();
          RowVec<float> out(c.values.begin(), c.values.end());
          write_positions(out, positions, conv);
          return Column::f32(std::move(out));
        } else if constexpr (std::is_same_v<T, I64Col> || std::is_same_v<T, I32Col>) {
          if (!is_numeric_source(vd)) refuse_assign(vd, dtype());
          using E = std::decay_t<decltype(c.values[0])>;
          RowVec<E> conv;
          if constexpr (std::is_same_v<E, std::int64_t>)
            conv = values.as_i64_vec();
          else
            conv = values.as_i32_vec();
          RowVec<E> out(c.values.begin(), c.values.end());
          write_positions(out, positions, conv);
          T r;
          r.values = Buffer<E>(std::move(out));
          // A missing source row still writes some number into its slot, so the flags must be
          // updated with the same positions to mark that row missing.
          r.validity = scatter_validity(c.validity, n, positions, values);
          return Column(std::move(r));
        } else if constexpr (std::is_same_v<T, BoolCol>) {
          // Bool has no type test of its own; as_bool_vec decides which sources are accepted,
          // before the rows are copied.
          auto conv = values.as_bool_vec();
          RowVec<std::uint8_t> out(c.values.begin(), c.values.end());
          write_positions(out, positions, conv);
          return Column::bool_with(std::move(out), scatter_validity(c.validity, n, positions, values));
        } else if constexpr (std::is_same_v<T, DatetimeCol>) {
          auto conv = values.as_datetime_vec();
          RowVec<std::int64_t> out(c.values.begin(), c.values.end());
          write_positions(out, positions, conv);
          return Column::datetime(std::move(out));
        } else {
          const auto* vs = values.get_if<StrCol>();
          if (vs == nullptr) throw PelmoError::type("cannot select a " + dtype_str(vd) + " column as str");
          // Rows are unpacked into separate strings so that each can be replaced by one of any
          // length; str_with then packs them again. The cost grows with the whole column, not just
          // the rows written.
          std::vector<std::string> texts = c.values.to_vec();
          const bool spread = vs->values.size() == 1;
          for (std::size_t i = 0; i < positions.size(); ++i)
            texts[positions[i]] = std::string(vs->values.get(spread ? 0 : i));
          return Column::str_with(std::move(texts), scatter_validity(c.validity, n, positions, values));
        }
      },
      data_);
}

}  // namespace pelmo::core
