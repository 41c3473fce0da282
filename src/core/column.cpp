/*
 * Reads, converts, grows and compares a column by visiting the variant that holds its buffers,
 * choosing the code for each struct at compile time. Missing rows are marked inside the values for
 * floats (NaN) and datetimes (NaT), and in a separate Validity for bools, integers and strings.
 * Most conversions pass through to_f64_vec(), which turns both kinds of mark into NaN; the integer
 * ones then ask the column itself which rows are missing. Growth has to keep the validity, and for
 * strings the offsets and bytes, in step with the row count.
 */
#include "core/column.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cmath>
#include <cstring>
#include <type_traits>

#include "core/numeric.h"
#include "core/text.h"

namespace pelmo::core {

namespace {


// True for the structs with a validity member. Visitors test it in if constexpr, so code that
// names c.validity is not instantiated for floats and datetimes.
template <class T>
constexpr bool has_validity_v = std::is_same_v<T, BoolCol> || std::is_same_v<T, I64Col> ||
                                std::is_same_v<T, I32Col> || std::is_same_v<T, StrCol>;


// Widening conversion of a validity-bearing numeric column to floats.
template <class T>
void widen_to_f64(std::span<const T> v, const Validity& val, double* out) {
  // With no bitmap every row is present, so the loop can skip the test of each bit.
  if (val.is_absent()) {
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<double>(v[i]);
  } else {
    const Bitmap& b = *val.bitmap();
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = b.get(i) ? static_cast<double>(v[i]) : kNaN64;
  }
}

// Checked conversion of a float column (after to_f64_vec) to integers within
// [lo, hi]; missing rows give 0.
template <class I>
RowVec<I> floats_to_ints(const Column& c, const RowVec<double>& f, double lo, double hi_excl,
                              const char* type_name) {
  RowVec<I> out(f.size());
  for (std::size_t i = 0; i < f.size(); ++i) {
    // Validity comes from the column, not from NaN in f: a present string also widens to NaN and
    // must be refused below rather than become 0.
    if (!c.is_valid(i)) {
      out[i] = 0;
      continue;
    }
    double x = f[i];
    // The test has to come before the cast, which is undefined for NaN and for values out of
    // range. The upper bound is exclusive because 2^63 is exact as a double while 2^63 - 1 is not.
    // For example, 2.5 throws and 3.0 gives 3.
    if (!(std::isfinite(x) && std::trunc(x) == x && x >= lo && x < hi_excl)) {
      throw PelmoError::type("value " + format_f64(x) + " does not fit " + type_name);
    }
    out[i] = static_cast<I>(x);
  }
  return out;
}

}  // namespace

Column Column::na_of(DType dtype, std::size_t n) {
  switch (dtype) {
    case DType::F64:
      return f64(RowVec<double>(n, kNaN64));
    case DType::F32:
      return f32(RowVec<float>(n, kNaN32));
    case DType::Bool:
      return bool_with(RowVec<std::uint8_t>(n, 0), Validity::all_missing(n));
    case DType::I64:
      return i64_with(RowVec<std::int64_t>(n, 0), Validity::all_missing(n));
    case DType::I32:
      return i32_with(RowVec<std::int32_t>(n, 0), Validity::all_missing(n));
    case DType::Datetime:
      return datetime(RowVec<std::int64_t>(n, NaT));
    case DType::Str:
      return Column(StrCol{Validity::all_missing(n), StrBuffer::empty_strings(n)});
  }
  // Reached only by a value that is none of the cases above; the result is an empty float64
  // column.
  return Column();
}

std::size_t Column::len() const noexcept {
  return std::visit([](const auto& c) -> std::size_t { return c.values.size(); }, data_);
}

DType Column::dtype() const noexcept {
  // Indexed by the variant's position, so the order must match ColumnData: StrCol is alternative 5
  // and DatetimeCol is 6. Reordering one without the other would mislabel columns.
  static constexpr DType by_variant[7] = {DType::F64, DType::F32, DType::Bool,    DType::I64,
                                          DType::I32, DType::Str, DType::Datetime};
  return by_variant[data_.index()];
}

// The pointer leads into this column's own variant, so it must not outlive the column or an
// assignment to it.
const Validity* Column::validity() const noexcept {
  return std::visit(
      [](const auto& c) -> const Validity* {
        using T = std::decay_t<decltype(c)>;
        if constexpr (has_validity_v<T>)
          return &c.validity;
        else
          return nullptr;
      },
      data_);
}

bool Column::is_valid(std::size_t row) const noexcept {
  return std::visit(
      [row](const auto& c) -> bool {
        using T = std::decay_t<decltype(c)>;
        // A float row has no mark besides its value, so a NaN produced by arithmetic counts as
        // missing too.
        if constexpr (std::is_same_v<T, F64Col> || std::is_same_v<T, F32Col>)
          return !std::isnan(c.values[row]);
        else if constexpr (std::is_same_v<T, DatetimeCol>)
          return c.values[row] != NaT;
        else
          return c.validity.is_valid(row);
      },
      data_);
}

std::size_t Column::null_count() const noexcept {
  return std::visit(
      [](const auto& c) -> std::size_t {
        using T = std::decay_t<decltype(c)>;
        // Floats and datetimes are scanned in full on each call, because nothing caches their
        // count; the other types ask their validity.
        std::size_t n = 0;
        if constexpr (std::is_same_v<T, F64Col> || std::is_same_v<T, F32Col>) {
          for (auto x : c.values) n += std::isnan(x) ? 1 : 0;
        } else if constexpr (std::is_same_v<T, DatetimeCol>) {
          for (auto x : c.values) n += x == NaT ? 1 : 0;
        } else {
          n = c.validity.null_count();
        }
        return n;
      },
      data_);
}

// No missing mark is translated here: a NaT cell returns the marker's own numeric value, not NaN
// as in to_f64_vec(), and a missing bool or integer returns what is stored beneath it. Ask
// is_valid() first where that matters. The row is not range-checked.
double Column::get_f64(std::size_t row) const noexcept {
  return std::visit(
      [row](const auto& c) -> double {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, StrCol>)
          return kNaN64;
        else
          return static_cast<double>(c.values[row]);
      },
      data_);
}

std::int64_t Column::get_i64(std::size_t row) const noexcept {
  return std::visit(
      [row](const auto& c) -> std::int64_t {
        using T = std::decay_t<decltype(c)>;
        // Strings have no numeric reading, so the result is 0 whether the row is missing or not.
        if constexpr (std::is_same_v<T, StrCol>)
          return 0;
        else if constexpr (std::is_same_v<T, F64Col> || std::is_same_v<T, F32Col>)
          return saturating_f64_to_i64(static_cast<double>(c.values[row]));
        else
          return static_cast<std::int64_t>(c.values[row]);
      },
      data_);
}

RowVec<double> Column::to_f64_vec() const {
  return std::visit(
      [](const auto& c) -> RowVec<double> {
        using T = std::decay_t<decltype(c)>;
        const std::size_t n = c.values.size();
        if constexpr (std::is_same_v<T, F64Col>) {
          return copy_rows(c.values.begin(), c.values.end());
        } else if constexpr (std::is_same_v<T, StrCol>) {
          // Present strings become NaN as well, so a NaN in the result does not prove that the row
          // is missing.
          return RowVec<double>(n, kNaN64);
        } else {
          RowVec<double> out(n);
          if constexpr (std::is_same_v<T, F32Col>) {
            for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(c.values[i]);
            // A float32 NaN widens to some NaN; missing rows read as the canonical one.
            for (std::size_t i = 0; i < n; ++i)
              if (std::isnan(out[i])) out[i] = kNaN64;
          } else if constexpr (std::is_same_v<T, DatetimeCol>) {
            for (std::size_t i = 0; i < n; ++i)
              out[i] = c.values[i] == NaT ? kNaN64 : static_cast<double>(c.values[i]);
          } else {
            widen_to_f64(c.values.view(), c.validity, out.data());
          }
          return out;
        }
      },
      data_);
}

RowVec<float> Column::to_f32_vec() const {
  // A float32 column is copied as it stands, so its NaNs keep their bits, unlike those that pass
  // through narrow.
  if (const auto* c = get_if<F32Col>()) return copy_rows(c->values.begin(), c->values.end());
  // Missing rows take the float32 missing marker whatever the NaN's bits.
  auto narrow = [](std::span<const double> d) {
    RowVec<float> out(d.size());
    std::size_t i = 0;
#if defined(__SSE2__)
    // Two values at a time: converted, then NaN lanes replaced by the marker.
    const __m128 marker = _mm_set1_ps(kNaN32);
    for (; i + 4 <= d.size(); i += 4) {
      const __m128d a = _mm_loadu_pd(d.data() + i), b = _mm_loadu_pd(d.data() + i + 2);
      // Each conversion leaves two floats in the low half of its register; movelh joins the halves
      // in row order.
      const __m128 f = _mm_movelh_ps(_mm_cvtpd_ps(a), _mm_cvtpd_ps(b));
      // The compare fills a NaN lane with 64 one bits. Shuffle 0x08 takes 32-bit words 0 and 2,
      // one from each lane, into the low half, giving masks as wide as the floats. For a = {1.0,
      // NaN} that half is {0, all ones}.
      const __m128i ma = _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmpunord_pd(a, a)), 0x08);
      const __m128i mb = _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmpunord_pd(b, b)), 0x08);
      const __m128 m = _mm_castsi128_ps(_mm_unpacklo_epi64(ma, mb));
      // Keeps f where the mask is clear and the marker where it is set, so {1.0, NaN, 3.0, 4.0}
      // changes only in its second lane.
      _mm_storeu_ps(out.data() + i, _mm_or_ps(_mm_andnot_ps(m, f), _mm_and_ps(m, marker)));
    }
#endif
    // Finishes the last 0 to 3 values after the SSE2 loop, or does all of them where SSE2 is
    // absent.
    for (; i < d.size(); ++i) out[i] = std::isnan(d[i]) ? kNaN32 : static_cast<float>(d[i]);
    return out;
  };
  if (const auto* c = get_if<F64Col>()) return narrow(c->values.view());  // read in place
  const RowVec<double> d = to_f64_vec();
  return narrow(d);
}

// Strict on dtype, with no conversion. The validity is not consulted, so a missing row hands back
// the byte stored beneath it.
RowVec<std::uint8_t> Column::as_bool_vec() const {
  if (const auto* c = get_if<BoolCol>()) return copy_rows(c->values.begin(), c->values.end());
  throw PelmoError::type("expected a bool column, got " + dtype_str(dtype()));
}

RowVec<std::int64_t> Column::as_datetime_vec() const {
  if (const auto* c = get_if<DatetimeCol>()) return copy_rows(c->values.begin(), c->values.end());
  throw PelmoError::type("cannot select a " + dtype_str(dtype()) + " column as datetime");
}

RowVec<std::int64_t> Column::as_i64_vec() const {
  // Copied directly because a double holds integers exactly only up to 2^53. Missing rows keep
  // their stored value on this path, while floats_to_ints() gives them 0.
  if (const auto* c = get_if<I64Col>()) return RowVec<std::int64_t>(c->values.begin(), c->values.end());
  return floats_to_ints<std::int64_t>(*this, to_f64_vec(), -kTwo63, kTwo63, "int64");
}

RowVec<std::int32_t> Column::as_i32_vec() const {
  if (const auto* c = get_if<I32Col>()) return RowVec<std::int32_t>(c->values.begin(), c->values.end());
  if (const auto* c = get_if<BoolCol>()) return RowVec<std::int32_t>(c->values.begin(), c->values.end());
  // The upper bound 2147483647 is inclusive: the exclusive bound is 2^31.
  return floats_to_ints<std::int32_t>(*this, to_f64_vec(), -2147483648.0, 2147483648.0, "int32");
}

void Column::append(const Column& other) {
  // Without the copy, c and o below would be one object, and o's sizes and offsets would change
  // while they are being read.
  if (this == &other) {
    Column copy = other;  // shares storage; our in-place growth leaves its view unchanged
    append(copy);
    return;
  }
  // Dtypes are never converted here, and the mismatch is thrown before anything has been changed.
  if (data_.index() != other.data_.index()) {
    throw PelmoError::type("cannot append a " + dtype_str(other.dtype()) + " column onto a " + dtype_str(dtype()) +
                           " column");
  }
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        const T& o = std::get<T>(other.data_);
        if constexpr (std::is_same_v<T, StrCol>) {
          const std::size_t n = c.values.size(), m = o.values.size();
          if (m == 0) return;
          append_validity(c.validity, n, o.validity, m);
          // Offsets hold one entry more than there are rows. The leading 0 has to exist before the
          // end offsets of the new rows are added.
          if (c.values.offsets.size() == 0) c.values.offsets.push_back(0);
          // The other column's first offset need not be 0, so only the bytes from first to last
          // belong to its rows.
          const std::int64_t first = o.values.offsets.size() ? o.values.offsets[0] : 0;
          const std::int64_t last = o.values.offsets.size() ? o.values.offsets[m] : 0;
          // Taken before the bytes grow, since it depends on their old size. With 10 bytes here
          // and other offsets {4, 6, 9}, first is 4 and base is 6: 5 bytes are copied and the end
          // offsets 12 and 15 are added.
          const std::int64_t base = static_cast<std::int64_t>(c.values.bytes.size()) - first;
          c.values.bytes.extend(std::span<const std::uint8_t>(o.values.bytes.data() + first,
                                                              static_cast<std::size_t>(last - first)));
          RowVec<std::int64_t> shifted(m);
          for (std::size_t i = 0; i < m; ++i) shifted[i] = o.values.offsets[i + 1] + base;
          c.values.offsets.extend(shifted);
        } else {
          // The validity goes first because it needs the row count from before the values grow.
          if constexpr (has_validity_v<T>) append_validity(c.validity, c.values.size(), o.validity, o.values.size());
          c.values.extend(o.values.view());
        }
      },
      data_);
}

void Column::append_na(std::size_t n) {
  if (n == 0) return;
  std::visit(
      [n](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, F64Col>) {
          c.values.append_fill(n, kNaN64);
        } else if constexpr (std::is_same_v<T, F32Col>) {
          c.values.append_fill(n, kNaN32);
        } else if constexpr (std::is_same_v<T, DatetimeCol>) {
          c.values.append_fill(n, NaT);
        } else if constexpr (std::is_same_v<T, StrCol>) {
          const std::size_t old = c.values.size();
          append_validity(c.validity, old, Validity::all_missing(n), n);
          if (c.values.offsets.size() == 0) c.values.offsets.push_back(0);
          // Each missing row ends where the bytes already end, making it an empty string: 3 rows
          // after 10 bytes add the offsets 10, 10, 10.
          c.values.offsets.append_fill(n, static_cast<std::int64_t>(c.values.bytes.size()));
        } else {
          append_validity(c.validity, c.values.size(), Validity::all_missing(n), n);
          // The type's zero is only a placeholder; the validity appended above is what makes the
          // row missing.
          c.values.append_fill(n, typename std::decay_t<decltype(c.values[0])>{});
        }
      },
      data_);
}

// Validity and values are cut to the same n, which also brings them back in step when an append
// grew the validity and then failed on the values.
void Column::truncate(std::size_t n) noexcept {
  std::visit(
      [n](auto& c) noexcept {
        using T = std::decay_t<decltype(c)>;
        if constexpr (has_validity_v<T>) c.validity.truncate(n);
        c.values.truncate(n);
      },
      data_);
}

bool Column::equals(const Column& other) const {
  if (data_.index() != other.data_.index()) return false;
  return std::visit(
      [&](const auto& c) -> bool {
        using T = std::decay_t<decltype(c)>;
        const T& o = std::get<T>(other.data_);
        if (c.values.size() != o.values.size()) return false;
        const std::size_t n = c.values.size();
        if constexpr (std::is_same_v<T, F64Col> || std::is_same_v<T, F32Col>) {
          // Compared by value, not by bytes: NaNs match whatever their bits, and 0.0 equals -0.0.
          for (std::size_t i = 0; i < n; ++i) {
            auto a = c.values[i], b = o.values[i];
            if (!(a == b || (std::isnan(a) && std::isnan(b)))) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<T, StrCol>) {
          // Only what a reader sees counts: the validity and the present
          // values (the value stored beneath a missing row is undetermined).
          if (!(c.validity == o.validity)) return false;
          for (std::size_t i = 0; i < n; ++i)
            if (c.validity.is_valid(i) && c.values.get(i) != o.values.get(i)) return false;
          return true;
        } else {
          if constexpr (has_validity_v<T>) {
            if (!(c.validity == o.validity)) return false;
            // With a bitmap, values beneath missing rows are ignored, so the bytes as a whole
            // cannot be compared.
            if (c.validity.is_present()) {
              for (std::size_t i = 0; i < n; ++i)
                if (c.validity.is_valid(i) && c.values[i] != o.values[i]) return false;
              return true;
            }
          }
          // Serves datetimes, where NaT is an ordinary value, and bools and integers without a
          // bitmap. The test of n keeps memcmp from being given the null pointer that an empty
          // buffer may return.
          return n == 0 || std::memcmp(c.values.data(), o.values.data(), n * sizeof(c.values[0])) == 0;
        }
      },
      data_);
}

}  // namespace pelmo::core
