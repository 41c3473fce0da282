// Shared series helpers of the method modules: where / mask / fill
// selection, row picks, value identity, quantiles and order tests.

#include <pybind11/stl.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <string>

#include "core/column/distinct.h"
#include "core/column/transform.h"
#include "core/error.h"
#include "core/text.h"
#include "python/convert/coerce.h"
#include "python/module/errors.h"
#include "python/frame/frame_index.h"
#include "python/module/module.h"
#include "python/series/series.h"
#include "python/series/series_support.h"
#include "python/convert/to_python.h"

namespace pelmo::python {

using core::Column;
using core::DType;
using core::RowVec;

namespace {

// Holds the selection, slicing, comparison and boxing helpers that series methods share, followed
// by probes exposing them to tests. A selection starts in select_where, which turns a boolean
// column into a byte mask, and goes on to select_with, which builds a fill column as long as the
// series and picks row by row. result_dtype settles the dtype of that pick from the two sides.
// Errors from core calls are caught in several places here and rethrown as Python exceptions
// through pyerr.
bool is_int_like(DType d) { return d == DType::Bool || d == DType::I64 || d == DType::I32; }

// The dtype of a selection from a series of dtype `own` and a fill asking
// for `fill`.
DType result_dtype(DType own, DType fill) {
  // A float series keeps its width; a str or datetime series keeps its
  // dtype, and a fill of another dtype is refused by the selection.
  if (own == DType::F64 || own == DType::F32 || own == DType::Str || own == DType::Datetime) return own;
  // From here on `own` is Bool, I64 or I32, since the other dtypes have returned above.
  if (own == fill) return own;
  // The wider side wins: Bool with I32 gives I32, and either of them with I64 gives I64.
  if (is_int_like(own) && is_int_like(fill)) {
    if (own == DType::I64 || fill == DType::I64) return DType::I64;
    if (own == DType::I32 || fill == DType::I32) return DType::I32;
  }
  // An integer series with an F32 fill also becomes F64, not F32: a float holds integers exactly
  // only up to 2^24, so 16777217 would be rounded.
  return DType::F64;
}

}  // namespace

// A nonzero mask byte keeps the series' row and a zero takes the fill's. The mask must be as long
// as the column; that is left to the callers, which check it first.
PySeries PySeries::select_with(const PySeries& s, std::span<const std::uint8_t> mask, py::handle fill) {
  const std::size_t n = s.column.len();
  const DType own = s.column.dtype();
  bool all = true;
  for (auto m : mask) all = all && m != 0;
  // With nothing to replace, the fill is not examined at all: an integer series stays integer even
  // if the fill is a float. A series without rows also ends here.
  if (all) return PySeries{s.column, s.name, s.index};
  Column other;
  // Starting from the series' own dtype means a missing fill asks for no change, so an I64 series
  // with some rows blanked stays I64.
  DType fill_dtype = own;
  // A null handle and a missing-like Python value both lead to a column of n missing rows.
  if (!fill || frame_index::is_na_like_py(fill)) {
    other = Column::na_of(own, n);
  } else if (is_series(fill)) {
    const PySeries& f = series_of(fill);
    SharedBorrow borrow(f);
    // Rows are paired by position below, so the indexes must agree first, or values would land
    // under the wrong labels.
    series_support::check_same_index(s, f);
    // The column is copied out of the block because the borrow on the fill series ends with it.
    other = f.column;
    fill_dtype = other.dtype();
  } else {
    // The series' dtype is passed as guidance, but the dtype the fill asks for comes back
    // separately and may widen the result.
    auto made = series_support::scalar_fill_col(fill, own, n);
    other = std::move(made.column);
    fill_dtype = made.dtype;
  }
  try {
    return PySeries{core::select(s.column, mask, other, result_dtype(own, fill_dtype)), s.name, s.index};
  } catch (const PelmoError& e) {
    throw pyerr(e);
  }
}

// Serves both where and mask: `invert` flips the condition, so a single selection routine handles
// both.
PySeries PySeries::select_where(const PySeries& s, const Column& cond, py::handle fill, bool invert) {
  if (cond.dtype() != DType::Bool)
    raise_error(PyExc_TypeError,
                "where/mask: `cond` must be a boolean Series, got " + std::string(core::dtype_name(cond.dtype())));
  RowVec<std::uint8_t> mask = series_support::bool_mask_vec(cond);
  // This check has to precede select_with, which takes the mask's length as given.
  if (mask.size() != s.column.len())
    raise_error(PyExc_ValueError, "Array conditional must be same shape as self (" + std::to_string(mask.size()) +
                                      " != " + std::to_string(s.column.len()) + ")");
  // Flipping the lowest bit negates the flag only for bytes of 0 or 1; a 2 would become 3 and
  // still count as keep.
  if (invert)
    for (auto& m : mask) m ^= 1;
  return select_with(s, mask, fill);
}

// Cuts [start, end) from the column and the index with the same bounds, so labels stay beside
// their values. Callers must ensure start <= end <= length; head and tail do so by clamping.
PySeries PySeries::sliced(const PySeries& s, std::size_t start, std::size_t end) {
  return PySeries{s.column.slice(start, end), s.name, std::make_shared<const core::Index>(s.index->slice(start, end))};
}

double PySeries::quantile_f64(const Column& column, double q) {
  try {
    return core::quantile(column, q);
  } catch (const PelmoError& e) {
    throw pyerr(e);
  }
}

py::object PySeries::box_float(DType dtype, double x) {
  // A Python float is a double, so the value is first rounded to float and then boxed as float32;
  // 0.1 becomes about 0.10000000149. Every other dtype is boxed as float64.
  if (dtype == DType::F32)
    return convert::numpy_scalar(convert::NumpyKind::Float32, py::float_(static_cast<double>(static_cast<float>(x))));
  return convert::numpy_scalar(convert::NumpyKind::Float64, py::float_(x));
}

namespace series {

// Builds a text key with a leading type mark, so equal-looking values of different kinds stay
// apart: the integer 1 is "i1", the string "1" is "s1". A missing cell has no key, which differs
// from the empty string's key "s".
std::optional<std::string> cell_key(const Column& column, std::size_t row) {
  if (!column.is_valid(row)) return std::nullopt;
  return column.visit([&](const auto& c) -> std::string {
    using T = std::decay_t<decltype(c)>;
    // Large enough for each use below: a 64-bit pattern takes at most 16 hex digits and an int64
    // at most 20 characters with its sign. That is why the conversion result's error code is not
    // consulted.
    char buf[24];
    auto number = [&](char mark, auto value, int base) {
      std::string out(1, mark);
      const auto r = std::to_chars(buf, buf + sizeof buf, value, base);
      out.append(buf, r.ptr);
      return out;
    };
    if constexpr (std::is_same_v<T, core::F64Col> || std::is_same_v<T, core::F32Col>) {
      // Keys come from the exact bits, avoiding decimal rounding. F32 is widened first, so 0.5
      // gives "f3fe0000000000000" in both widths; 0.0 and -0.0 have different bits and so
      // different keys.
      return number('f', std::bit_cast<std::uint64_t>(static_cast<double>(c.values[row])), 16);
    } else if constexpr (std::is_same_v<T, core::BoolCol>) {
      return c.values[row] != 0 ? "btrue" : "bfalse";
    } else if constexpr (std::is_same_v<T, core::StrCol>) {
      return "s" + std::string(c.values.get(row));
    } else if constexpr (std::is_same_v<T, core::DatetimeCol>) {
      return number('d', c.values[row], 10);
    } else {
      // I64 and I32 both arrive here and are widened, so 7 is "i7" in either.
      return number('i', static_cast<std::int64_t>(c.values[row]), 10);
    }
  });
}

// Checks `keep` for duplicated, drop_duplicates and is_unique alike, then reduces it to the one
// flag core needs.
RowVec<std::uint8_t> duplicated_mask_keep(const Column& column, std::string_view keep) {
  if (keep != "first" && keep != "last")
    raise_error(PyExc_ValueError, "keep must be 'first' or 'last', got " + core::debug_quote(keep));
  return core::duplicated(column, keep == "last");
}

bool monotonic(const Column& column, bool increasing) { return core::is_monotonic(column, increasing); }

PySeries slice_head(const PySeries& s, std::size_t n) {
  // Asking for more rows than exist is not an error: n = 5 on 3 rows gives k = 3 and the rows 0,
  // 1, 2.
  const std::size_t k = std::min(n, s.column.len());
  RowVec<std::size_t> rows(k);
  for (std::size_t i = 0; i < k; ++i) rows[i] = i;
  return series_support::take_rows(s, rows);
}

}  // namespace series

namespace {

// ---- probes for tests, before the methods that call these exist

const PySeries& series_arg(py::handle obj) {
  // The reference returned below points into the Python object, so it is valid only while that
  // object is alive.
  if (!is_series(obj)) throw py::type_error("expected a Series");
  return series_of(obj);
}

py::list flags_list(const RowVec<std::uint8_t>& v) {
  py::list out;
  for (auto x : v) out.append(py::bool_(x != 0));
  return out;
}

RowVec<std::uint8_t> flags_of(py::handle seq) {
  RowVec<std::uint8_t> out;
  // Each item is reduced to exactly 1 or 0 by its conversion to bool, giving the byte form
  // select_with expects.
  for (auto item : seq) out.push_back(item.cast<bool>() ? 1 : 0);
  return out;
}

DType dtype_arg(const std::string& name) {
  try {
    return coerce::parse_dtype(name);
  } catch (const PelmoError& e) {
    throw pyerr(e);
  }
}

// Despite its name it takes a column of any length; the scalar_fill_col probe passes `length`
// rows.
py::object one_row_series(Column column) {
  const std::size_t n = column.len();
  auto index = std::make_shared<const core::Index>(core::Index::range(n));
  return make_series(PySeries{std::move(column), std::nullopt, std::move(index)});
}

void select_probes(py::module_& t) {
  t.def("bool_mask_key", [](py::handle key) -> py::object {
    auto mask = series_support::bool_mask_key(key);
    // None reports that the key is not a mask, which keeps it distinct from an empty mask,
    // returned as an empty list.
    if (!mask) return py::none();
    return flags_list(*mask);
  });
  t.def("bool_mask_vec",
        [](py::handle s) { return flags_list(series_support::bool_mask_vec(series_arg(s).column)); });
  t.def("strided", [](std::int64_t start, std::int64_t stop, std::int64_t step) {
    py::list out;
    for (auto p : series_support::strided(start, stop, step)) out.append(py::int_(p));
    return out;
  });
  t.def("slice_series",
        [](py::handle s, py::handle key) { return make_series(series_support::slice_series(series_arg(s), key)); });
  t.def("scalar_fill_col", [](py::handle value, const std::string& dtype, std::size_t length) {
    auto made = series_support::scalar_fill_col(value, dtype_arg(dtype), length);
    // The dtype is returned beside the series because the fill reports it in a separate field from
    // its column.
    return py::make_tuple(one_row_series(std::move(made.column)), std::string(core::dtype_name(made.dtype)));
  });
  t.def("scalar_to_column", [](py::handle value, const std::string& dtype) {
    return one_row_series(frame_index::scalar_to_column(value, dtype_arg(dtype)));
  });
  t.def("scatter_scalar", [](py::handle s, std::vector<std::size_t> rows, py::handle value) {
    const PySeries& src = series_arg(s);
    // All rows are checked before the write is built, so one bad row raises IndexError and no
    // series is made.
    for (auto r : rows)
      if (r >= src.column.len()) throw py::index_error("index out of range");
    return make_series(PySeries{frame_index::scatter_scalar(src.column, rows, value), src.name, src.index});
  });
  t.def(
      "select_where",
      [](py::handle s, py::handle cond, py::handle other, bool invert) {
        return make_series(PySeries::select_where(series_arg(s), series_arg(cond).column, other, invert));
      },
      py::arg("series"), py::arg("cond"), py::arg("other") = py::none(), py::arg("invert") = false);
  t.def("select_with", [](py::handle s, py::handle mask, py::handle other) {
    const PySeries& src = series_arg(s);
    RowVec<std::uint8_t> m = flags_of(mask);
    // Repeats the length check of select_where, which this probe bypasses.
    if (m.size() != src.column.len()) throw py::value_error("mask length differs");
    return make_series(PySeries::select_with(src, m, other));
  });
  t.def("sliced", [](py::handle s, std::size_t start, std::size_t end) {
    const PySeries& src = series_arg(s);
    // Stands in for the clamping that head and tail do before they call sliced.
    if (start > end || end > src.column.len()) throw py::index_error("index out of range");
    return make_series(PySeries::sliced(src, start, end));
  });
  t.def("slice_head", [](py::handle s, std::size_t n) { return make_series(series::slice_head(series_arg(s), n)); });
  t.def("cell_key", [](py::handle s, std::size_t row) -> py::object {
    const PySeries& src = series_arg(s);
    if (row >= src.column.len()) throw py::index_error("index out of range");
    auto key = series::cell_key(src.column, row);
    if (!key) return py::none();
    return py::str(*key);
  });
  t.def("duplicated", [](py::handle s, const std::string& keep) {
    const PySeries& src = series_arg(s);
    return make_series(PySeries{Column::bool_(series::duplicated_mask_keep(src.column, keep)), src.name, src.index});
  });
  t.def("quantile", [](py::handle s, double q) { return PySeries::quantile_f64(series_arg(s).column, q); });
  t.def("box_float",
        [](const std::string& dtype, double x) { return PySeries::box_float(dtype_arg(dtype), x); });
  t.def("monotonic", [](py::handle s, bool increasing) { return series::monotonic(series_arg(s).column, increasing); });
  t.def("describe_labels", [] { return series_support::describe_labels(); });
}

// Registers the probes during static initialisation; the bool itself carries no information.
const bool probes = define_testing(&select_probes);

}  // namespace

}  // namespace pelmo::python
