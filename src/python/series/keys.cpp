// Keys and fills shared by series and frame code: row masks from keys and
// columns, positions of a slice, and the typed fill of where / mask / fillna.

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/tz.h"
#include "python/convert/convert.h"
#include "python/module/errors.h"
#include "python/scalar/scalar.h"
#include "python/series/series_support.h"

namespace pelmo::python::series_support {

using core::Column;
using core::DType;
using core::RowVec;

namespace {

// Shared by with_mask_flags and bool_mask_vec, so a mask with NA is refused in the same words on
// both paths.
constexpr const char* kMaskNa =
    "boolean mask/condition contains pelmo.NA; an unknown signal is not treated as False \xe2\x80\x94 fill or drop "
    "the NA before masking";

}  // namespace

// numpy.ndarray once NumPy is loaded; null before (a key can't be an array
// of a module nobody imported, so nothing imports it here).
PyTypeObject* loaded_ndarray_type() {
  // Only a found type is cached. A null answer is worked out afresh on the next call, since NumPy
  // may be imported in between.
  static PyObject* type = nullptr;
  if (type != nullptr) return reinterpret_cast<PyTypeObject*>(type);
  static PyObject* name = PyUnicode_InternFromString("numpy");
  if (name == nullptr) throw py::error_already_set();
  // Looks in sys.modules without importing, and returns a new reference.
  PyObject* numpy = PyImport_GetModule(name);
  if (numpy == nullptr) {
    // Null means either a failed lookup, with an error set, or simply a module that is not loaded;
    // only the first is raised.
    if (PyErr_Occurred() != nullptr) throw py::error_already_set();
    return nullptr;
  }
  PyObject* t = PyObject_GetAttrString(numpy, "ndarray");
  Py_DECREF(numpy);
  if (t == nullptr) clear_missing_attribute();
  // A numpy module whose ndarray is missing or is no type, as while its import is still running,
  // counts as not loaded.
  if (t == nullptr || !PyType_Check(t)) {
    Py_XDECREF(t);
    return nullptr;
  }
  type = t;  // kept for the life of the process
  return reinterpret_cast<PyTypeObject*>(type);
}

namespace {

// The bytes of a one-dimensional NumPy bool array (valid while it lives);
// none for any other array; a strided one is refused.
std::optional<std::span<const std::uint8_t>> array_flags(PyObject* obj) {
  // The borrow does no type check; the caller has already tested obj against ndarray.
  auto arr = py::reinterpret_borrow<py::array>(obj);
  if (arr.ndim() != 1 || arr.dtype().kind() != 'b') return std::nullopt;
  // For one dimension either flag means the elements lie side by side. A view such as a[::2] over
  // several elements has neither, and reading its bytes in a row would pick up the skipped ones.
  const bool contiguous = (arr.flags() & (py::array::c_style | py::array::f_style)) != 0;
  if (!contiguous) raise_error(PyExc_TypeError, "The given array is not contiguous");
  // A NumPy bool takes one byte, so the element count is also the byte count. The span owns
  // nothing: the caller's reference to the key keeps the buffer alive.
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(arr.data()), static_cast<std::size_t>(arr.shape(0)));
}

// The flags of a mask key, handed to `take` while they are valid: a bool
// series' values, a NumPy bool array's bytes or a sequence's bools. None:
// the key is no mask.
template <class Take>
auto with_mask_flags(py::handle key, const PySeries* held, Take&& take)
    -> std::optional<decltype(take(std::span<const std::uint8_t>()))> {
  PyObject* obj = key.ptr();
  if (is_series(key)) {
    const PySeries& s = series_of(key);
    // A series of another dtype is no mask, even if it holds only 0 and 1.
    const auto* b = s.column.get_if<core::BoolCol>();
    if (b == nullptr) return std::nullopt;
    auto read = [&] {
      if (b->validity.is_present()) raise_error(PyExc_ValueError, kMaskNa);
      return take(b->values.view());
    };
    // Item assignment passes the series it already holds exclusively. For s[s] = value the key is
    // that same series, so asking for a shared borrow here would clash with the caller's own.
    if (&s == held) return read();
    // Lasts until take has built its result, which must therefore not keep the span.
    SharedBorrow borrow(s);
    return read();
  }
  if (PyTypeObject* ndarray = loaded_ndarray_type(); ndarray != nullptr && PyObject_TypeCheck(obj, ndarray)) {
    // A two-dimensional bool array gives no flags and then stops at the kind test below, so it is
    // no mask either.
    if (auto flags = array_flags(obj)) return take(*flags);
    // Only an object array can hold Python bools: others are no mask,
    // without a walk over their elements.
    if (py::reinterpret_borrow<py::array>(obj).dtype().kind() != 'O') return std::nullopt;
  }
  // The vector lives only to the end of this statement, long enough for take to read it.
  if (auto flags = sequence_mask(obj)) return take(std::span<const std::uint8_t>(*flags));
  return std::nullopt;
}

}  // namespace

// A non-empty sequence whose every item is a bool; none otherwise, a refusal
// of the reading discarded.
std::optional<RowVec<std::uint8_t>> sequence_mask(PyObject* obj) {
  // Strings and byte strings pass the sequence check but never hold bools, so they are turned away
  // before any items are gathered.
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) || !PySequence_Check(obj))
    return std::nullopt;
  // A list or tuple comes back as itself, other sequences as a new list. Either way the reference
  // is owned here, and the item pointers below are good only until it is dropped.
  PyObject* fast = PySequence_Fast(obj, "");
  if (fast == nullptr) {
    clear_refusal();
    return std::nullopt;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  PyObject** items = PySequence_Fast_ITEMS(fast);
  std::optional<RowVec<std::uint8_t>> out;
  // An empty sequence has no item to show that it is a mask, so the answer stays none.
  if (n > 0) {
    RowVec<std::uint8_t> mask(static_cast<std::size_t>(n));
    bool all_bools = true;
    for (Py_ssize_t i = 0; i < n && all_bools; ++i) {
      PyObject* item = items[i];
      // True and False are singletons, so comparing pointers settles the common case without a
      // call.
      if (item == Py_True || item == Py_False) {
        mask[static_cast<std::size_t>(i)] = item == Py_True ? 1 : 0;
      } else if (is_bool_scalar(item)) {
        const int truth = PyObject_IsTrue(item);
        if (truth < 0) {
          // The throw skips the release at the end, so the reference is dropped here first.
          Py_DECREF(fast);
          throw py::error_already_set();
        }
        mask[static_cast<std::size_t>(i)] = truth > 0 ? 1 : 0;
      } else {
        // One item that is no bool ends the loop through its condition and discards the whole
        // mask.
        all_bools = false;
      }
    }
    if (all_bools) out = std::move(mask);
  }
  Py_DECREF(fast);
  return out;
}

namespace {

// The view points at UTF-8 text cached inside the string object, so it must not outlive obj. A
// string that can't be encoded, such as one with a lone surrogate, raises.
std::string_view text_of(PyObject* obj) {
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(obj, &len);
  if (text == nullptr) throw py::error_already_set();
  return {text, static_cast<std::size_t>(len)};
}

// A numeric fill read as a float: a float as it is, anything else through
// the interpreter's float conversion.
double fill_number(PyObject* obj) {
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  if (auto v = as_f64(obj)) return *v;
  raise_error(PyExc_TypeError, "fill must be a number, a matching-dtype scalar, or a Series");
}

// The finiteness test is needed because trunc(inf) equals inf; without it infinity would pass as
// whole.
bool is_whole(double v) { return std::isfinite(v) && std::trunc(v) == v; }

}  // namespace

std::optional<RowVec<std::uint8_t>> bool_mask_key(py::handle key, const PySeries* held) {
  return with_mask_flags(key, held, [](std::span<const std::uint8_t> flags) {
    RowVec<std::uint8_t> mask(flags.size());
    // Each flag becomes exactly 0 or 1, because true_positions adds up the bytes to size its
    // result.
    for (std::size_t i = 0; i < flags.size(); ++i) mask[i] = flags[i] != 0 ? 1 : 0;
    return mask;
  });
}

std::optional<core::RowMask> bool_mask_rows(py::handle key, const PySeries* held) {
  // Builds the row mask straight from the flags, without the byte vector that bool_mask_key makes.
  return with_mask_flags(key, held, [](std::span<const std::uint8_t> flags) { return core::RowMask::from_flags(flags); });
}

RowVec<std::uint8_t> bool_mask_vec(const Column& column) {
  if (const auto* b = column.get_if<core::BoolCol>(); b != nullptr && b->validity.is_present())
    raise_error(PyExc_ValueError, kMaskNa);
  return to_bool_vec(column);
}

// The rows start, start + step and so on, short of stop, with negative positions left out. There
// is no upper limit here, so the caller must keep the bounds within the series.
RowVec<std::size_t> strided(std::int64_t start, std::int64_t stop, std::int64_t step) {
  RowVec<std::size_t> out;
  // Both counts below divide by the step's size.
  if (step == 0) return out;
  // Counts in unsigned arithmetic: start + k * step is formed only for
  // positions short of stop, so nothing overflows however large the step.
  const auto ustart = static_cast<std::uint64_t>(start);
  std::uint64_t count = 0, ustep = 0;
  if (step > 0 && start < stop) {
    ustep = static_cast<std::uint64_t>(step);
    // Distance less one, divided by the step, plus one: the distance divided by the step, rounded
    // up. For 1 to 8 by 3 that is 6 / 3 + 1 = 3 rows: 1, 4, 7.
    count = (static_cast<std::uint64_t>(stop) - ustart - 1) / ustep + 1;
  } else if (step < 0 && start > stop) {
    // Negated in unsigned arithmetic because the lowest int64 has no positive counterpart.
    // Reversing three rows gives start 2, stop -1, step -1: the count is (2 + 1 - 1) / 1 + 1 = 3,
    // and the rows are 2, 1, 0.
    ustep = std::uint64_t{0} - static_cast<std::uint64_t>(step);
    count = (ustart - static_cast<std::uint64_t>(stop) - 1) / ustep + 1;
  }
  out.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t k = 0; k < count; ++k) {
    const auto p = static_cast<std::int64_t>(step > 0 ? ustart + k * ustep : ustart - k * ustep);
    // From -2 to 3 by 2 the values are -2, 0, 2, of which 0 and 2 are kept.
    if (p >= 0) out.push_back(static_cast<std::size_t>(p));
  }
  return out;
}

PySeries slice_series(const PySeries& series, py::handle slice) {
  Py_ssize_t start = 0, stop = 0, step = 0;
  // Raises for a zero step, and may run Python code to convert the bounds.
  if (PySlice_Unpack(slice.ptr(), &start, &stop, &step) < 0) throw py::error_already_set();
  const std::size_t n = series.column.len();
  // Resolves negative bounds and clamps both to the series, so s[-3:100] on 10 rows becomes 7 to
  // 10.
  PySlice_AdjustIndices(static_cast<Py_ssize_t>(n), &start, &stop, step);
  if (step == 1) {
    const auto a = static_cast<std::size_t>(start);
    // Bounds may come out reversed: s[5:2] gives 5 and 2, and the maximum turns that into the
    // empty range 5 to 5.
    return range_rows(series, a, std::max(a, static_cast<std::size_t>(stop)));
  }
  return take_rows(series, strided(start, stop, step));
}

// Rows from start up to but not including end. Column and index are cut by the same bounds, which
// keeps their lengths equal.
PySeries range_rows(const PySeries& series, std::size_t start, std::size_t end) {
  return PySeries{series.column.slice(start, end), series.name,
                  std::make_shared<const core::Index>(series.index->take_range(start, end))};
}

// The mask must have one flag per row; item reads check that length before they call this.
PySeries filter_rows(const PySeries& series, const core::RowMask& mask) {
  return PySeries{series.column.filter(mask), series.name, std::make_shared<const core::Index>(series.index->filter(mask))};
}

PySeries take_rows(const PySeries& series, std::span<const std::size_t> positions) {
  return PySeries{series.column.take(positions), series.name,
                  std::make_shared<const core::Index>(series.index->take(positions))};
}

// Returns length copies of the fill and a dtype that describes the value, which need not be the
// dtype the copies are stored in: an integer tagged I32 is still held in an int64 column.
FillColumn scalar_fill_col(py::handle value, DType target, std::size_t length) {
  PyObject* obj = value.ptr();
  switch (target) {
    case DType::Bool: {
      if (is_bool_scalar(obj)) {
        const int truth = PyObject_IsTrue(obj);
        if (truth < 0) throw py::error_already_set();
        return {Column::bool_(RowVec<std::uint8_t>(length, static_cast<std::uint8_t>(truth))), DType::Bool};
      }
      const double v = fill_number(obj);
      // NaN differs from both numbers, so it is refused along with values like 0.5.
      if (v != 0.0 && v != 1.0) raise_error(PyExc_TypeError, "fill for a bool column must be a bool (or 0/1)");
      return {Column::bool_(RowVec<std::uint8_t>(length, v == 1.0 ? 1 : 0)), DType::Bool};
    }
    case DType::F64:
    case DType::F32:
    case DType::I64:
    case DType::I32: {
      // Must precede the integer reading, since a Python bool is also an int. The result is tagged
      // Bool, not the target's dtype.
      if (is_bool_scalar(obj)) {
        const int truth = PyObject_IsTrue(obj);
        if (truth < 0) throw py::error_already_set();
        return {Column::bool_(RowVec<std::uint8_t>(length, static_cast<std::uint8_t>(truth))), DType::Bool};
      }
      // An integer is held exactly: 2**53 + 1 must not become its nearest float.
      if (!PyFloat_Check(obj)) {
        if (auto v = as_i64(obj)) {
          const bool fits32 = *v >= std::numeric_limits<std::int32_t>::min() &&
                              *v <= std::numeric_limits<std::int32_t>::max();
          // For an I32 target, 7 is tagged I32 and 3,000,000,000 is tagged I64. For the other
          // numeric targets both are I64.
          return {Column::i64(RowVec<std::int64_t>(length, *v)),
                  target == DType::I32 && fits32 ? DType::I32 : DType::I64};
        }
      }
      const double v = fill_number(obj);
      DType dtype = DType::F64;
      // A float is tagged by the narrowest kind that holds its value: for I32, 2.0 gives I32, 3e9
      // gives I64 and 2.5 gives F64. The int64 upper limit is strict because 2^63 is itself a
      // double but out of range, while the int32 maximum is exact.
      if (target == DType::I32 && is_whole(v) && v >= -2147483648.0 && v <= 2147483647.0)
        dtype = DType::I32;
      else if (is_whole(v) && v >= -9223372036854775808.0 && v < 9223372036854775808.0)
        dtype = DType::I64;
      // The copies stay floats even when the tag is an integer dtype.
      return {Column::f64(RowVec<double>(length, v)), dtype};
    }
    case DType::Str: {
      if (!PyUnicode_Check(obj)) raise_error(PyExc_TypeError, "fill for a str column must be a string");
      const std::string_view text = text_of(obj);
      // The second argument is the total text size in bytes: three rows of "ab" need 6.
      core::StrBuilder b(length, length * text.size());
      for (std::size_t i = 0; i < length; ++i) b.push(text);
      return {Column(core::StrCol{core::Validity(), std::move(b).finish()}), DType::Str};
    }
    case DType::Datetime: {
      // Numbers are turned away before parsing, so the error names the kind of value expected.
      if (scalar::as_timestamp(obj) == nullptr && !PyUnicode_Check(obj))
        raise_error(PyExc_TypeError, "fill for a datetime column must be a Timestamp or datetime string, not a number");
      std::int64_t instant = 0;
      try {
        instant = convert::parse_ts_in_tz(value, core::Tz());
      } catch (const py::error_already_set& e) {
        // An error that is_refusal does not recognise is rethrown as it came, not reported as a
        // bad fill.
        if (!is_refusal(e, {PyExc_KeyError})) throw;
        raise_error(PyExc_ValueError, "fill for a datetime column must be a valid datetime string or Timestamp");
      } catch (const PelmoError&) {
        raise_error(PyExc_ValueError, "fill for a datetime column must be a valid datetime string or Timestamp");
      }
      return {Column::datetime(RowVec<std::int64_t>(length, instant)), DType::Datetime};
    }
  }
  // Reached only for a dtype without a case above, as each case returns or raises.
  raise_error(PyExc_TypeError, "fill must be a number, a matching-dtype scalar, or a Series");
}

// The order is fixed, so values matched to these labels by position have to follow it.
std::vector<std::string> describe_labels() { return {"count", "mean", "std", "min", "25%", "50%", "75%", "max"}; }

}  // namespace pelmo::python::series_support
