/*
 * Turns Python values into typed columns, either by inferring the dtype of a whole value or by
 * converting one bar value to a dtype already known. Inference is a chain of attempts in
 * pyany_to_column and sequence_column: the first that fits wins, so their order decides the dtype.
 * The item readers make this possible by answering false with no Python error pending, which
 * leaves the next attempt a clean state; an exception is kept for input that no later attempt
 * should take. Sequences are read through Items, which guards against conversion hooks that change
 * a list while it is being read. The bar functions do no inference and raise as soon as the value
 * does not suit the dtype.
 */
#include "python/convert/to_column.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "core/rowvec.h"
#include "core/strbuf.h"
#include "core/tz.h"
#include "core/validity.h"
#include "python/convert/coerce.h"
#include "python/module/errors.h"
#include "python/frame/frame_index.h"
#include "python/scalar/scalar.h"
#include "python/series/series.h"
#include "python/convert/convert.h"

namespace pelmo::python::coerce {

namespace {

using core::Column;
using core::RowVec;

constexpr const char* kNothingConverts =
    "column values must be a 1-D numeric array, a list of numbers, or a list of strings";
constexpr const char* kNotContiguous = "The given array is not contiguous";
// This text and the next are raised by the list pass in SpecialCases, ahead of the float result
// that such items could otherwise give.
constexpr const char* kDecimal =
    "Decimal has no exact pelmo dtype (no object dtype); convert explicitly (e.g. float(x) for a float64 column) "
    "if lossy float is acceptable";
constexpr const char* kOversizedInt =
    "integer does not fit int64 (pelmo has no uint64); pass floats explicitly if lossy float64 is acceptable";
constexpr const char* kMaskedDtypes = "masked construction supports int64/int32/bool/str/float64";
constexpr const char* kBarInt = "value for an int column must be an integer";
constexpr const char* kBarInt32 = "value does not fit an int32 column";

// The error must be set before the throw, because error_already_set takes over the pending Python
// error when it is constructed.
[[noreturn]] void raise(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  throw py::error_already_set();
}

// The binding layer's refusal of an item of the wrong kind.
[[noreturn]] void raise_conversion(PyObject* item, const char* target) {
  // A float offered to an int64 target, for example, gives "cannot convert a float object to
  // int64".
  raise(PyExc_TypeError, std::string("cannot convert a ") + Py_TYPE(item)->tp_name + " object to " + target);
}

// The type's own name, without the module a static type carries.
std::string_view type_name(PyObject* obj) {
  // "decimal.Decimal" gives "Decimal"; a name without a dot, as classes defined in Python normally
  // have, is returned whole.
  std::string_view full = Py_TYPE(obj)->tp_name;
  const auto dot = full.rfind('.');
  return dot == std::string_view::npos ? full : full.substr(dot + 1);
}

// NumPy bool scalars, recognised by their (static) type so that nothing
// imports NumPy.
bool is_numpy_bool(PyObject* obj) {
  // Classes created at run time are heap types and can be given an arbitrary name, so they are
  // ruled out before the names are compared. Both spellings occur among NumPy releases.
  const PyTypeObject* type = Py_TYPE(obj);
  if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0) return false;
  return std::strcmp(type->tp_name, "numpy.bool") == 0 || std::strcmp(type->tp_name, "numpy.bool_") == 0;
}

// Looks in sys.modules without importing. While NumPy is not loaded no object can be one of its
// arrays, so callers can skip the array check, which would itself import NumPy. The reference is
// borrowed and needs no release.
bool numpy_loaded() {
  PyObject* modules = PyImport_GetModuleDict();
  return PyDict_GetItemString(modules, "numpy") != nullptr;
}

// Built-in kinds whose conversions run no Python code.
bool plain(PyObject* obj) {
  // The types are compared exactly: a subclass of float or int may define its own conversion
  // methods and so run Python code.
  const PyTypeObject* type = Py_TYPE(obj);
  return type == &PyFloat_Type || type == &PyLong_Type || type == &PyUnicode_Type || type == &PyBool_Type ||
         obj == Py_None;
}

// The items of a sequence. A list is read in place while its items are of
// plain kinds; before the first other item it is copied into a tuple, so
// that a conversion hook changing the list cannot change what is read (or
// free an item under the reader). Other sequences are copied at once.
class Items {
 public:
  // None means that the object is no sequence of items. A str is turned away although Python
  // counts it as a sequence, since "abc" would otherwise become three one-letter rows.
  static std::optional<Items> of(PyObject* obj) {
    if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return std::nullopt;
    Items items;
    if (PyList_Check(obj)) {
      // The list is held by a reference, but its storage may still move if the list changes; that
      // is why operator[] copies it before handing out an item that is not plain.
      items.holder_ = py::reinterpret_borrow<py::object>(obj);
      items.data_ = PySequence_Fast_ITEMS(obj);
      items.size_ = static_cast<std::size_t>(PyList_GET_SIZE(obj));
      items.in_place_ = true;
      return items;
    }
    if (PyTuple_Check(obj)) {
      items.holder_ = py::reinterpret_borrow<py::object>(obj);
    } else {
      // Runs the object's own iteration and keeps the result, so later reads no longer depend on
      // the source. A TypeError means "not iterable" and ends in none; other errors, raised inside
      // the iteration, go to the caller.
      PyObject* tuple = PySequence_Tuple(obj);
      if (tuple == nullptr) {
        // A sequence type that cannot be iterated (a 0-d array) is no data.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
      }
      items.holder_ = py::reinterpret_steal<py::object>(tuple);
    }
    items.data_ = PySequence_Fast_ITEMS(items.holder_.ptr());
    items.size_ = static_cast<std::size_t>(PyTuple_GET_SIZE(items.holder_.ptr()));
    return items;
  }

  std::size_t size() const noexcept { return size_; }

  // Item i, safe to convert by any means.
  PyObject* operator[](std::size_t i) {
    // The copy is made before the item is returned, hence before its hooks can run. In [1, 2, x]
    // the first two items are read in place and x triggers the copy. Those before it were plain,
    // so their conversion ran no code that could have changed the list, and size_ still holds.
    if (in_place_ && !plain(data_[i])) snapshot();
    return data_[i];
  }

 private:
  void snapshot() {
    PyObject* tuple = PyList_AsTuple(holder_.ptr());
    if (tuple == nullptr) throw py::error_already_set();
    // This drops the reference to the list, so data_ has to be pointed at the tuple's storage in
    // the same step. Clearing in_place_ makes the copy happen once.
    holder_ = py::reinterpret_steal<py::object>(tuple);
    data_ = PySequence_Fast_ITEMS(tuple);
    in_place_ = false;
  }

  // Owns the object whose storage data_ points into. Moving an Items moves this reference and
  // leaves the storage where it is, so data_ stays valid.
  py::object holder_;
  PyObject** data_ = nullptr;
  std::size_t size_ = 0;
  bool in_place_ = false;
};

std::optional<Items> items_of(PyObject* obj) { return Items::of(obj); }

// Item readers: true with the value, or false with no error pending (a
// refusal of the conversion cleared, any other error thrown).
bool read_bool(PyObject* obj, std::uint8_t& out) {
  // Numbers are not taken as bools, so [1, 0] fails here and goes on to become an int64 column.
  if (obj == Py_True || obj == Py_False) {
    out = obj == Py_True ? 1 : 0;
    return true;
  }
  if (!is_numpy_bool(obj)) return false;
  const int truth = PyObject_IsTrue(obj);
  if (truth < 0) {
    clear_refusal();
    return false;
  }
  out = static_cast<std::uint8_t>(truth);
  return true;
}

// Overflow is tested first, because it is reported through the flag with no error pending: 2**63
// ends there. A result of -1 is also a legitimate value, so it counts as a failure only when an
// error is pending.
bool long_value(PyObject* lng, std::int64_t& out) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(lng, &overflow);
  if (overflow != 0) return false;
  if (v == -1 && PyErr_Occurred() != nullptr) {
    clear_refusal();
    return false;
  }
  out = v;
  return true;
}

// A bool is a Python int, so True reads as 1 and [True, 2] becomes the int64 values 1 and 2.
// Floats are refused even if a subclass offers __index__, so no fraction is cut off. NumPy
// integers come in through __index__.
bool read_i64(PyObject* obj, std::int64_t& out) {
  if (PyLong_Check(obj)) return long_value(obj, out);
  if (PyFloat_Check(obj) || !PyIndex_Check(obj)) return false;
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) {
    clear_refusal();
    return false;
  }
  const bool ok = long_value(index, out);
  Py_DECREF(index);
  return ok;
}

// Reads as int64 first, then checks the range: 2147483647 passes and 2147483648 is refused instead
// of wrapping.
bool read_i32(PyObject* obj, std::int32_t& out) {
  std::int64_t v = 0;
  if (!read_i64(obj, v) || v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  out = static_cast<std::int32_t>(v);
  return true;
}

// The number protocol only: a text is never parsed.
bool read_f64(PyObject* obj, double& out) {
  if (PyFloat_Check(obj)) {
    out = PyFloat_AS_DOUBLE(obj);
    return true;
  }
  if (obj == Py_None || PyUnicode_Check(obj)) return false;
  const PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
  // Objects without a numeric slot are turned away here, so that a list of other things does not
  // raise and clear a Python error per item.
  if (!PyLong_Check(obj) && (nb == nullptr || (nb->nb_float == nullptr && nb->nb_index == nullptr))) return false;
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred() != nullptr) {
    clear_refusal();
    return false;
  }
  out = v;
  return true;
}

// The view points into the UTF-8 form cached inside the str object, so it lasts no longer than
// that object; nothing is copied here.
bool read_text(PyObject* obj, std::string_view& out) {
  if (!PyUnicode_Check(obj)) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) {
    clear_refusal();  // a lone surrogate has no UTF-8 form
    return false;
  }
  out = {data, static_cast<std::size_t>(size)};
  return true;
}

// Every item read by `read`, or none at the first that does not convert.
template <class T, class Read>
std::optional<RowVec<T>> read_all(Items& items, Read read) {
  // An empty sequence succeeds with no rows, so the first reader tried on it decides the dtype.
  RowVec<T> out(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!read(items[i], out[i])) return std::nullopt;
  }
  return out;
}

// Items of the element type or None: the values (T{} under None), one
// presence flag per item and how many are present.
template <class T>
struct Optional {
  RowVec<T> values;
  RowVec<std::uint8_t> present;
  // Lets the caller tell a sequence of nothing but None, which fits every element type, from one
  // that really shows its type.
  std::size_t count = 0;
};

template <class T, class Read>
std::optional<Optional<T>> read_optional(Items& items, Read read) {
  Optional<T> out{RowVec<T>(items.size()), RowVec<std::uint8_t>(items.size()), 0};
  for (std::size_t i = 0; i < items.size(); ++i) {
    // None is tested before the reader is called, so a reader's refusal always means an item of
    // another kind and ends the attempt.
    if (items[i] == Py_None) {
      out.values[i] = T{};
      out.present[i] = 0;
    } else if (read(items[i], out.values[i])) {
      out.present[i] = 1;
      ++out.count;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Texts, None allowed (as a missing row holding the empty text) or not.
std::optional<Column> read_texts(Items& items, bool allow_none) {
  // The byte count of the leading texts (code points: exact for ASCII, a
  // floor otherwise) sizes the buffer once.
  std::size_t bytes = 0;
  // This pass also settles the kinds: an item that is neither text nor an allowed None ends the
  // attempt before a buffer is built. "é" counts as one although it takes two bytes, so the
  // builder may still have to grow.
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = items[i];
    if (PyUnicode_Check(item)) {
      bytes += static_cast<std::size_t>(PyUnicode_GET_LENGTH(item));
    } else if (!(allow_none && item == Py_None)) {
      return std::nullopt;
    }
  }
  core::StrBuilder builder(items.size(), bytes);
  RowVec<std::uint8_t> present;
  // Every row starts as present and the loop below clears the rows of None.
  if (allow_none) present.assign(items.size(), 1);
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string_view text;
    if (allow_none && items[i] == Py_None) {
      present[i] = 0;
      // A missing row still needs its empty text, or the texts after it would move up by one row.
      builder.push({});
    } else if (read_text(items[i], text)) {
      builder.push(text);
    } else {
      return std::nullopt;
    }
  }
  core::Validity validity;
  if (allow_none) validity = core::Validity::from_valid_iter(items.size(), present);
  return Column(core::StrCol{std::move(validity), std::move(builder).finish()});
}

// For one-dimensional data the two layouts are the same thing: items side by side, as copy_block
// needs. A slice such as a[::2] has neither flag.
bool is_contiguous(const py::array& array) {
  return (array.flags() & (py::array::c_style | py::array::f_style)) != 0;
}

// NumPy's own comparison, not identity: two C integer types of the same width match, while a dtype
// in the other byte order does not.
bool equivalent(const py::array& array, const py::dtype& dtype) {
  return py::detail::npy_api::get().PyArray_EquivTypes_(array.dtype().ptr(), dtype.ptr()) != 0;
}

// The array must be contiguous and its items must have the size of T, which callers check first.
// An empty array skips memcpy, so its data pointer does not matter.
template <class T>
RowVec<T> copy_block(const py::array& array) {
  const auto n = static_cast<std::size_t>(array.size());
  RowVec<T> out(n);
  if (n != 0) std::memcpy(out.data(), array.data(), n * sizeof(T));
  return out;
}

// A one-dimensional NumPy array of a native dtype, copied in one block.
std::optional<Column> native_array(PyObject* obj) {
  // The order matters: the isinstance check on py::array would import NumPy, which is pointless
  // while it is not loaded.
  if (!numpy_loaded() || !py::isinstance<py::array>(obj)) return std::nullopt;
  auto array = py::reinterpret_borrow<py::array>(obj);
  if (array.ndim() != 1) return std::nullopt;
  // Called after a dtype has matched, so a strided float64 array is refused, while a strided int16
  // array matches nothing here and is read item by item later.
  auto contiguous = [&] {
    if (!is_contiguous(array)) raise(PyExc_TypeError, kNotContiguous);
  };
  if (equivalent(array, py::dtype::of<double>())) {
    contiguous();
    return Column::f64(copy_block<double>(array));
  }
  if (equivalent(array, py::dtype::of<float>())) {
    contiguous();
    return Column::f32(copy_block<float>(array));
  }
  if (equivalent(array, py::dtype::of<std::int64_t>())) {
    contiguous();
    return Column::i64(copy_block<std::int64_t>(array));
  }
  if (equivalent(array, py::dtype::of<std::int32_t>())) {
    contiguous();
    return Column::i32(copy_block<std::int32_t>(array));
  }
  if (equivalent(array, py::dtype::of<bool>())) {
    contiguous();
    auto bytes = copy_block<std::uint8_t>(array);
    for (auto& b : bytes) b = b != 0 ? 1 : 0;  // a viewed byte may hold any value
    return Column::bool_(std::move(bytes));
  }
  // Other dtypes are left to sequence_column. An int16 array, for instance, is read there through
  // __index__ and becomes int64.
  return std::nullopt;
}

[[noreturn]] void raise_out_of_ns_range(const py::array& array, std::size_t i) {
  convert::raise_outside_ns_range(array[py::int_(i)]);
}

// Nanoseconds per step of the fixed-length datetime64 units.
std::int64_t unit_ns(std::string_view unit) {
  // Zero stands for a unit without a fixed whole number of nanoseconds, such as months, years or
  // picoseconds; fixed_unit_datetimes then steps aside. A week is 7 × 86'400'000'000'000 =
  // 604'800'000'000'000.
  if (unit == "ns") return 1;
  if (unit == "us") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  if (unit == "D") return 86'400'000'000'000;
  if (unit == "W") return 604'800'000'000'000;
  return 0;
}

// A native one-dimensional datetime64 array of a fixed unit: scaled to
// nanoseconds in one pass, a value beyond their range refused.
std::optional<Column> fixed_unit_datetimes(const py::array& array) {
  // The bytes are copied raw below, so an array in the other byte order is left to NumPy's astype.
  if (array.ndim() != 1 || !array.dtype().attr("isnative").cast<bool>()) return std::nullopt;
  // Gives the unit and its multiple: datetime64[10s] yields ("s", 10) and so a factor of
  // 10'000'000'000.
  py::tuple unit = convert::numpy_module().attr("datetime_data")(array.dtype());
  const auto name = unit[0].cast<std::string>();
  const auto count = unit[1].cast<std::int64_t>();
  std::int64_t factor = 0;
  if (__builtin_mul_overflow(unit_ns(name), count, &factor) || factor <= 0) return std::nullopt;
  if (!is_contiguous(array)) raise(PyExc_TypeError, kNotContiguous);
  RowVec<std::int64_t> out = copy_block<std::int64_t>(array);
  if (factor != 1) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      // A missing value keeps its marker; scaling it would overflow and be refused as out of
      // range.
      if (out[i] == core::NaT) continue;
      std::int64_t ns = 0;
      // For seconds, 9'223'372'036 still fits and 9'223'372'037 overflows. A product that lands
      // exactly on the NaT marker is refused too, since it would read as missing.
      if (__builtin_mul_overflow(out[i], factor, &ns) || ns == core::NaT) raise_out_of_ns_range(array, i);
      out[i] = ns;
    }
  }
  return Column::datetime(std::move(out));
}

// Casting these units to nanoseconds drops digits: 1500 ps becomes 1 ns and comes back as 1000 ps.
// The round-trip test in datetime_data would take that loss for a range error, so it is skipped
// for them.
bool finer_than_ns(const py::array& array) {
  py::tuple unit = convert::numpy_module().attr("datetime_data")(array.dtype());
  const auto name = unit[0].cast<std::string>();
  return name == "ps" || name == "fs" || name == "as";
}

// Any object whose dtype.kind is "M".
std::optional<Column> datetime_data(PyObject* obj) {
  // These have no dtype, and as the most usual inputs they skip the attribute lookup and the error
  // it would raise.
  if (PyList_Check(obj) || PyTuple_Check(obj) || PyUnicode_Check(obj)) return std::nullopt;
  PyObject* dtype = PyObject_GetAttrString(obj, "dtype");
  if (dtype == nullptr) {
    clear_missing_attribute();
    return std::nullopt;
  }
  auto dtype_owned = py::reinterpret_steal<py::object>(dtype);
  PyObject* kind = PyObject_GetAttrString(dtype, "kind");
  if (kind == nullptr) {
    clear_missing_attribute();
    return std::nullopt;
  }
  auto kind_owned = py::reinterpret_steal<py::object>(kind);
  if (!PyUnicode_Check(kind) || PyUnicode_CompareWithASCIIString(kind, "M") != 0) return std::nullopt;

  const bool is_array = numpy_loaded() && py::isinstance<py::array>(obj);
  // Calendar units, byte-swapped arrays and objects that are not NumPy arrays go on to the general
  // path through astype.
  if (is_array) {
    if (auto column = fixed_unit_datetimes(py::reinterpret_borrow<py::array>(obj))) return column;
  }
  auto value = py::reinterpret_borrow<py::object>(obj);
  py::object ns = value.attr("astype")("datetime64[ns]");
  py::object viewed = ns.attr("view")("int64");
  if (!py::isinstance<py::array>(viewed)) raise_conversion(viewed.ptr(), "a datetime64[ns] column");
  auto ints = py::reinterpret_borrow<py::array>(viewed);
  // Both checks guard the raw copy below, which assumes a flat run of int64 items.
  if (ints.ndim() != 1 || !equivalent(ints, py::dtype::of<std::int64_t>())) {
    raise_conversion(viewed.ptr(), "a datetime64[ns] column");
  }
  if (!is_contiguous(ints)) raise(PyExc_TypeError, kNotContiguous);
  RowVec<std::int64_t> out = copy_block<std::int64_t>(ints);
  // NumPy's cast from a calendar unit wraps silently beyond the nanosecond
  // range: a value that does not come back unchanged did not fit.
  auto source = py::reinterpret_borrow<py::array>(obj);
  if (is_array && source.ndim() == 1 && !finer_than_ns(source)) {
    py::array back = ns.attr("astype")(source.dtype()).attr("view")("int64");
    py::array own = value.attr("view")("int64");
    auto b = back.unchecked<std::int64_t, 1>();
    auto o = own.unchecked<std::int64_t, 1>();
    for (py::ssize_t i = 0; i < o.shape(0); ++i) {
      // Compares the integers in the source's own unit. The second test catches a value that wraps
      // exactly onto the NaT marker. Rows that were missing at the start are left alone.
      if (o(i) != core::NaT && (b(i) != o(i) || out[static_cast<std::size_t>(i)] == core::NaT)) {
        raise_out_of_ns_range(source, static_cast<std::size_t>(i));
      }
    }
  }
  return Column::datetime(std::move(out));
}

bool is_datetime64_scalar(PyObject* obj) {
  PyObject* dtype = PyObject_GetAttrString(obj, "dtype");
  if (dtype == nullptr) {
    clear_missing_attribute();
    return false;
  }
  PyObject* kind = PyObject_GetAttrString(dtype, "kind");
  // Released before the branch on `kind`, so that both ways out have given the reference back.
  Py_DECREF(dtype);
  if (kind == nullptr) {
    clear_missing_attribute();
    return false;
  }
  const bool is_m = PyUnicode_Check(kind) && PyUnicode_CompareWithASCIIString(kind, "M") == 0;
  Py_DECREF(kind);
  return is_m;
}

// The dtype lookup comes last, since it goes through attribute access and may run Python code.
bool is_date_like(PyObject* obj) {
  return scalar::is_date_or_datetime(obj) || scalar::as_timestamp(obj) != nullptr || is_datetime64_scalar(obj);
}

// The pass of the list special cases: Decimals and oversized ints are
// refused wherever they stand; a list of date-like items and None is a
// datetime column.
class SpecialCases {
 public:
  void visit(PyObject* item) {
    // The common kinds leave early. A bool is also an int, but it cannot be oversized, so it is
    // settled here.
    if (PyFloat_CheckExact(item) || PyUnicode_CheckExact(item) || PyBool_Check(item)) {
      any_present_ = true;
      all_date_like_ = false;
      return;
    }
    if (type_name(item) == "Decimal") raise(PyExc_TypeError, kDecimal);
    if (PyLong_Check(item)) {
      std::int64_t v = 0;
      if (!long_value(item, v)) raise(PyExc_OverflowError, kOversizedInt);
      any_present_ = true;
      all_date_like_ = false;
      return;
    }
    // None neither counts as present nor spoils a list of dates: [date, None] stays a datetime
    // column.
    if (item == Py_None) return;
    any_present_ = true;
    // One item of another kind settles the matter, so the costlier date check stops there, while
    // Decimals and large ints are still looked for in the rest.
    if (all_date_like_ && !is_date_like(item)) all_date_like_ = false;
  }

  std::optional<Column> finish(Items& items) const {
    // A list of None alone shows no dates and is left to the later attempts, as is an empty one.
    if (!any_present_ || !all_date_like_) return std::nullopt;
    RowVec<std::int64_t> out(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      PyObject* item = items[i];
      // None becomes the NaT marker itself, so the column needs no separate validity here.
      out[i] = item == Py_None ? core::NaT : convert::parse_ts_in_tz(item, core::Tz::naive());
    }
    return Column::datetime(std::move(out));
  }

 private:
  bool any_present_ = false;
  bool all_date_like_ = true;
};

// Attempts run from the strictest reader to the loosest. [True, False] is bool; [1, 2.5] fails as
// bool and int64 and becomes float64; [1, None] fails those and the text reader, then becomes
// int64 with a missing row. Full sequences are tried before those with None. An empty sequence
// satisfies the first reader and becomes a bool column without rows.
std::optional<Column> sequence_column(PyObject* obj, bool is_list) {
  auto items_opt = items_of(obj);
  if (!items_opt) return std::nullopt;
  Items& items = *items_opt;
  if (auto v = read_all<std::uint8_t>(items, read_bool)) return Column::bool_(std::move(*v));
  if (auto v = read_all<std::int64_t>(items, read_i64)) return Column::i64(std::move(*v));
  if (is_list) {
    // The special cases and the float candidate share one pass: a float
    // list is read once.
    SpecialCases special;
    RowVec<double> floats(items.size());
    bool all_floats = true;
    for (std::size_t i = 0; i < items.size(); ++i) {
      special.visit(items[i]);
      // After the first item that is no number the float reading stops, but the visits continue,
      // so a Decimal further on is still refused.
      if (all_floats) all_floats = read_f64(items[i], floats[i]);
    }
    // Dates are settled before floats, in case a date-like object also offers a number.
    if (auto column = special.finish(items)) return column;
    if (all_floats) return Column::f64(std::move(floats));
  } else if (auto v = read_all<double>(items, read_f64)) {
    return Column::f64(std::move(*v));
  }
  if (auto column = read_texts(items, false)) return column;
  // The count is needed because a list of nothing but None satisfies this reader as well; it must
  // not become bool.
  if (auto v = read_optional<std::uint8_t>(items, read_bool); v && v->count != 0) {
    std::vector<std::optional<bool>> opts(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (v->present[i] != 0) opts[i] = v->values[i] != 0;
    }
    return option_bool_column(opts);
  }
  if (auto v = read_optional<std::int64_t>(items, read_i64); v && v->count != 0) {
    std::vector<std::optional<std::int64_t>> opts(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (v->present[i] != 0) opts[i] = v->values[i];
    }
    return option_i64_column(opts);
  }
  // No count is asked here, so [None, None] ends as two NaN in a float64 column.
  if (auto v = read_optional<double>(items, read_f64)) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (v->present[i] == 0) v->values[i] = std::numeric_limits<double>::quiet_NaN();
    }
    return Column::f64(std::move(v->values));
  }
  if (auto column = read_texts(items, true)) return column;
  return std::nullopt;
}

// The list with every NA replaced by None; none when it holds no NA.
std::optional<py::list> without_na(PyObject* list) {
  // The marker is one single object, so identity is enough and no comparison code of the items
  // runs.
  PyObject* na = scalar::na().ptr();
  const Py_ssize_t n = PyList_GET_SIZE(list);
  bool any = false;
  for (Py_ssize_t i = 0; i < n && !any; ++i) any = PyList_GET_ITEM(list, i) == na;
  if (!any) return std::nullopt;
  py::list out(n);
  for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(list); ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    out[static_cast<std::size_t>(i)] = item == na ? py::none() : py::reinterpret_borrow<py::object>(item);
  }
  return out;
}

}  // namespace

// {true, none, false} gives the values 1, 0, 0 and the presence flags 1, 0, 1: the zero under a
// missing row is a filler, told from a real false by the validity.
Column option_bool_column(const std::vector<std::optional<bool>>& items) {
  RowVec<std::uint8_t> values(items.size());
  RowVec<std::uint8_t> present(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    values[i] = items[i].value_or(false) ? 1 : 0;
    present[i] = items[i].has_value() ? 1 : 0;
  }
  return Column::bool_with(std::move(values), core::Validity::from_valid_iter(items.size(), present));
}

// Missing rows hold 0: {5, none, 7} gives the values 5, 0, 7 and the flags 1, 0, 1.
Column option_i64_column(const std::vector<std::optional<std::int64_t>>& items) {
  RowVec<std::int64_t> values(items.size());
  RowVec<std::uint8_t> present(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    values[i] = items[i].value_or(0);
    present[i] = items[i].has_value() ? 1 : 0;
  }
  return Column::i64_with(std::move(values), core::Validity::from_valid_iter(items.size(), present));
}

// None means that the tuple is no (values, mask, dtype) triple, and the caller goes on to read it
// as plain items: ("a", "b", "c") fails because the mask "b" is a text. Once the mask reads as
// bools and the name as text, later problems raise instead.
std::optional<Column> masked_typed_column(py::handle tuple) {
  PyObject* obj = tuple.ptr();
  if (!PyTuple_Check(obj) || PyTuple_GET_SIZE(obj) != 3) return std::nullopt;
  PyObject* values_obj = PyTuple_GET_ITEM(obj, 0);
  PyObject* mask_obj = PyTuple_GET_ITEM(obj, 1);
  PyObject* name_obj = PyTuple_GET_ITEM(obj, 2);
  if (!PyUnicode_Check(name_obj)) return std::nullopt;
  auto mask_items = items_of(mask_obj);
  if (!mask_items) return std::nullopt;
  auto mask = read_all<std::uint8_t>(*mask_items, read_bool);
  if (!mask) return std::nullopt;

  std::string_view name;
  if (!read_text(name_obj, name)) return std::nullopt;
  core::DType dtype{};
  try {
    dtype = parse_dtype(name);
  } catch (const PelmoError& e) {
    throw pyerr(e);
  }
  // Refused before the values are read, so the switch below meets neither of the two and its
  // default case is left with str.
  if (dtype == core::DType::F32 || dtype == core::DType::Datetime) raise(PyExc_TypeError, kMaskedDtypes);

  auto items_opt = items_of(values_obj);
  if (!items_opt) raise_conversion(values_obj, "a sequence of values");
  Items& items = *items_opt;
  if (mask->size() != items.size()) {
    raise(PyExc_ValueError, "masked construction needs one mask entry per value, got " +
                                std::to_string(mask->size()) + " mask entries for " + std::to_string(items.size()) +
                                " values");
  }
  RowVec<std::uint8_t> present(items.size());
  // The mask marks missing rows and the validity marks present ones, so the flags are turned
  // round: False, True becomes 1, 0.
  for (std::size_t i = 0; i < items.size(); ++i) present[i] = (*mask)[i] != 0 ? 0 : 1;

  // The first item that does not read as the dtype's element is refused.
  auto refuse = [&](auto read, const char* target) {
    // Runs after read_all has failed, and reads again to find the culprit. For int32, 3000000000
    // raises OverflowError, while 1.5 raises TypeError. The mask is not consulted, so a masked row
    // also needs a filler of the right type; None under it is refused.
    for (std::size_t i = 0; i < items.size(); ++i) {
      PyObject* item = items[i];
      typename decltype(read)::value_type v{};
      if (read.fn(item, v)) continue;
      const bool integer_target = std::strcmp(target, "int64") == 0 || std::strcmp(target, "int32") == 0;
      if (integer_target && (PyLong_Check(item) || (!PyFloat_Check(item) && PyIndex_Check(item)))) {
        raise(PyExc_OverflowError, std::string("integer does not fit ") + target);
      }
      raise_conversion(item, target);
    }
    // Reached if every item converts on this second reading, as a hook may answer differently each
    // time. It must still throw, because the callers use the failed result right after the call.
    raise_conversion(values_obj, target);
  };
  // Each struct pairs a reader with its element type, from which the generic lambda above declares
  // its variable.
  struct F64R { using value_type = double; bool (*fn)(PyObject*, double&) = read_f64; };
  struct BoolR { using value_type = std::uint8_t; bool (*fn)(PyObject*, std::uint8_t&) = read_bool; };
  struct I64R { using value_type = std::int64_t; bool (*fn)(PyObject*, std::int64_t&) = read_i64; };
  struct I32R { using value_type = std::int32_t; bool (*fn)(PyObject*, std::int32_t&) = read_i32; };
  struct StrR {
    using value_type = std::string_view;
    bool (*fn)(PyObject*, std::string_view&) = read_text;
  };

  switch (dtype) {
    case core::DType::F64: {
      auto v = read_all<double>(items, read_f64);
      if (!v) refuse(F64R{}, "float64");
      // A float64 column marks a missing row by NaN instead of a validity, so the value under the
      // mask is overwritten.
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (present[i] == 0) (*v)[i] = std::numeric_limits<double>::quiet_NaN();
      }
      return Column::f64(std::move(*v));
    }
    case core::DType::Bool: {
      auto v = read_all<std::uint8_t>(items, read_bool);
      if (!v) refuse(BoolR{}, "bool");
      return Column::bool_with(std::move(*v), core::Validity::from_valid_iter(items.size(), present));
    }
    case core::DType::I64: {
      auto v = read_all<std::int64_t>(items, read_i64);
      if (!v) refuse(I64R{}, "int64");
      return Column::i64_with(std::move(*v), core::Validity::from_valid_iter(items.size(), present));
    }
    case core::DType::I32: {
      auto v = read_all<std::int32_t>(items, read_i32);
      if (!v) refuse(I32R{}, "int32");
      return Column::i32_with(std::move(*v), core::Validity::from_valid_iter(items.size(), present));
    }
    default: {
      auto column = read_texts(items, false);
      if (!column) refuse(StrR{}, "str");
      // read_texts was told to accept no None, so it set no flags; the mask is attached to the
      // finished column here.
      auto& col = std::get<core::StrCol>(column->data_mut());
      col.validity = core::Validity::from_valid_iter(items.size(), present);
      return column;
    }
  }
}

// The list pass on its own, without the other attempts: it raises for a Decimal or an oversized
// int, and gives none when the list is not one of dates.
std::optional<Column> list_special_cases(py::handle list) {
  auto items_opt = items_of(list.ptr());
  if (!items_opt) return std::nullopt;
  Items& items = *items_opt;
  SpecialCases special;
  for (std::size_t i = 0; i < items.size(); ++i) special.visit(items[i]);
  return special.finish(items);
}

// The special forms come before the item-by-item reading, which would accept some of them with
// another dtype or more slowly. A tuple that is no masked triple falls through to the sequence
// attempts.
Column pyany_to_column(py::handle value) {
  PyObject* obj = value.ptr();
  if (PyTuple_Check(obj)) {
    if (auto column = masked_typed_column(value)) return std::move(*column);
  }
  if (py::isinstance<PySeries>(value)) return value.cast<const PySeries&>().column.clone();
  if (auto column = datetime_data(obj)) return std::move(*column);
  if (auto column = native_array(obj)) return std::move(*column);
  const bool is_list = PyList_Check(obj);
  if (auto column = sequence_column(obj, is_list)) return std::move(*column);
  if (is_list) {
    // Tried after the rest has failed, so lists without the marker pay nothing for it. The new
    // list holds no NA, so the call repeats once at the most.
    if (auto replaced = without_na(obj)) return pyany_to_column(*replaced);
  }
  raise(PyExc_TypeError, kNothingConverts);
}

// PyNumber_Index looks at the type alone, while the method call further down also finds an
// __index__ that the object supplies by attribute lookup. A number beyond int64 passes through
// both routes and ends as TypeError, not OverflowError.
std::int64_t bar_int(py::handle value) {
  PyObject* obj = value.ptr();
  std::int64_t out = 0;
  if (PyObject* index = PyNumber_Index(obj)) {
    const bool ok = long_value(index, out);
    Py_DECREF(index);
    if (ok) return out;
  } else {
    clear_refusal();
  }
  PyObject* result = PyObject_CallMethod(obj, "__index__", nullptr);
  if (result == nullptr) {
    // A missing __index__ method counts as a refusal here as well, so the caller sees the
    // TypeError about integers and not an AttributeError.
    clear_refusal({PyExc_AttributeError});
    raise(PyExc_TypeError, kBarInt);
  }
  // The method's answer has not been checked by Python, so it goes through PyNumber_Index before
  // it is read as an int.
  PyObject* index = PyNumber_Index(result);
  Py_DECREF(result);
  if (index == nullptr) {
    clear_refusal();
    raise(PyExc_TypeError, kBarInt);
  }
  const bool ok = long_value(index, out);
  Py_DECREF(index);
  if (!ok) raise(PyExc_TypeError, kBarInt);
  return out;
}

core::RowCell bar_instant_cell(py::handle value, const core::Tz& zone) {
  core::RowCell cell;
  // The direct reading comes first, so an ordinary timestamp reaches neither the missing-marker
  // test nor the parser.
  if (auto ns = convert::known_instant(value.ptr(), zone)) {
    cell.i = *ns;
    return cell;
  }
  // Must come before the parser, which has no instant to give for a missing marker.
  if (frame_index::is_na_like_py(value)) {
    cell.present = false;
    return cell;
  }
  cell.i = convert::parse_wall_label(value, zone);
  return cell;
}

core::RowCell bar_cell_other(py::handle value, core::DType dtype) {
  PyObject* obj = value.ptr();
  core::RowCell cell;
  // An instant object for a datetime column first: it is no missing marker.
  if (dtype == core::DType::Datetime) return bar_instant_cell(value, core::Tz::naive());
  // Tested ahead of the switch, so a missing marker gives an absent cell for the remaining dtypes
  // instead of a conversion error.
  if (frame_index::is_na_like_py(value)) {
    cell.present = false;
    return cell;
  }
  switch (dtype) {
    case core::DType::F64:
    case core::DType::F32: {
      const double v = PyFloat_AsDouble(obj);
      // The Python error is passed on as it stands, unlike in read_f64, since there is no other
      // dtype to try.
      if (v == -1.0 && PyErr_Occurred() != nullptr) throw py::error_already_set();
      cell.f = v;
      return cell;
    }
    case core::DType::Bool: {
      std::uint8_t v = 0;
      if (!read_bool(obj, v)) raise_conversion(obj, "bool");
      cell.i = v;
      return cell;
    }
    case core::DType::I64:
      cell.i = bar_int(value);
      return cell;
    case core::DType::I32: {
      const std::int64_t v = bar_int(value);
      // bar_int has already refused what does not fit int64, so 2**63 raises TypeError there and
      // 3000000000 raises OverflowError here.
      if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
        raise(PyExc_OverflowError, kBarInt32);
      }
      cell.i = v;
      return cell;
    }
    case core::DType::Datetime:
      break;  // read above
    case core::DType::Str: {
      // The cell holds a view into the Python string, so it must be used while `value` is still
      // alive.
      if (!read_text(obj, cell.s)) raise_conversion(obj, "str");
      return cell;
    }
  }
  raise(PyExc_TypeError, kNothingConverts);
}

// The cell is turned into a column within the same expression, while the caller still holds
// `value` and a text view into it is valid.
Column bar_scalar_to_column(py::handle value, core::DType dtype) {
  return core::column_of_cell(dtype, bar_cell(value, dtype));
}

}  // namespace pelmo::python::coerce
