// Keys of df.loc and df.iloc: masks, labels, label slices, partial dates,
// positions and names resolved into visible positions, and those positions
// shaped into a cell, a Row, a Series or a DataFrame. Frames are read in
// place: positions are moved by the first visible row, and labels are looked
// up from that row on, without copying the window.

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/text.h"
#include "python/convert/to_python.h"
#include "python/frame/class.h"
#include "python/frame/frame_index.h"
#include "python/frame/row.h"
#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/scalar/scalar.h"
#include "python/series/series.h"
#include "python/series/series_support.h"

namespace pelmo::python::frame_index {

using core::DataFrame;
using core::RowVec;
namespace ss = series_support;

namespace {

constexpr const char* kRowSelector = "iloc row selector must be an int, slice, int list, or boolean mask";
constexpr const char* kColSelector = "iloc column selector must be an int, slice, or int list";
constexpr const char* kLocColSelector = "loc column selector must be a name, name list, or name slice";

[[noreturn]] void label_not_found() { raise_error(PyExc_KeyError, "label not found"); }

// Bytes and bytearrays list their items as integers, so if they counted as sequences, b"\x01"
// would select position 1.
bool is_text(PyObject* obj) { return PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj); }

// A sequence key: anything the interpreter sees as a sequence but a text.
bool is_sequence_key(PyObject* obj) { return !is_text(obj) && PySequence_Check(obj); }

// A tuple of two is split into a row key and a column key by both readers, so iloc[(0, 1)] means
// row 0, column 1 and not rows 0 and 1.
bool is_pair(PyObject* key) { return PyTuple_Check(key) && PyTuple_GET_SIZE(key) == 2; }

// The items of a sequence key, as the interpreter lists them.
py::object fast_items(PyObject* obj) {
  // A list or tuple comes back as itself, and another iterable as a new list. The item pointers
  // callers read are borrowed from the returned object, so they keep it in a local for as long as
  // they use them.
  PyObject* fast = PySequence_Fast(obj, "");
  if (fast == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(fast);
}

// The positions of the set flags, ascending, without a branch per flag.
RowVec<std::size_t> true_positions(const std::uint8_t* flags, std::size_t n) {
  RowVec<std::size_t> out(n);
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Each index is written at slot k, but k moves on only for a set flag, so the next index
    // overwrites an unset one. Flags 0, 1, 1 write 0, then 1 over it, then 2 in the next slot; k
    // ends at 2 and the result is 1, 2. As k never exceeds i, the write stays inside the n slots.
    out[k] = i;
    k += flags[i] != 0;
  }
  out.resize(k);
  return out;
}

bool is_ndarray(PyObject* obj) {
  // The lookup yields null when there is no loaded array type, and then no object can be an array.
  PyTypeObject* ndarray = ss::loaded_ndarray_type();
  return ndarray != nullptr && PyObject_TypeCheck(obj, ndarray);
}

// The values of a contiguous one-dimensional NumPy integer array in native
// byte order, each read at its own width and signedness; `ok` false when an
// unsigned value passes the int64 range. None for any other array.
std::optional<RowVec<std::int64_t>> integer_array(PyObject* obj, bool& ok) {
  if (!is_ndarray(obj)) return std::nullopt;
  auto arr = py::reinterpret_borrow<py::array>(obj);
  const py::dtype dt = arr.dtype();
  const char kind = dt.kind();
  if (arr.ndim() != 1 || (kind != 'i' && kind != 'u')) return std::nullopt;
  // The reader below steps by item size and ignores strides, so a stepped view such as a[::2] must
  // take the item by item path of integer_list instead.
  if ((arr.flags() & py::array::c_style) == 0) return std::nullopt;
  const char order = dt.byteorder();
  // '=' is native order and '|' means that order does not apply, as for single bytes. '<' is
  // native only on a little-endian machine; arrays in another order are left to the slower path,
  // which reads items through the interpreter.
  if (order != '=' && order != '|' && !(order == '<' && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)) return std::nullopt;
  const auto n = static_cast<std::size_t>(arr.shape(0));
  const auto size = static_cast<std::size_t>(dt.itemsize());
  const void* data = arr.data();
  RowVec<std::int64_t> out(n);
  // `ok` says something only together with a returned vector, so callers test the optional first.
  ok = true;
  auto read = [&](auto tag) {
    using T = decltype(tag);
    const auto* p = static_cast<const T*>(data);
    for (std::size_t i = 0; i < n; ++i) {
      T v;
      // NumPy arrays may be unaligned, and memcpy reads a value correctly at any address.
      std::memcpy(&v, p + i, sizeof v);
      if constexpr (std::is_same_v<T, std::uint64_t>) {
        // Casting 2**63 to int64 would give -2**63, a negative position; the flag stops the read
        // before such a value is stored.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          ok = false;
          return;
        }
      }
      out[i] = static_cast<std::int64_t>(v);
    }
  };
  if (kind == 'i' && size == 1) read(std::int8_t{});
  else if (kind == 'i' && size == 2) read(std::int16_t{});
  else if (kind == 'i' && size == 4) read(std::int32_t{});
  else if (kind == 'i' && size == 8) read(std::int64_t{});
  else if (kind == 'u' && size == 1) read(std::uint8_t{});
  else if (kind == 'u' && size == 2) read(std::uint16_t{});
  else if (kind == 'u' && size == 4) read(std::uint32_t{});
  else if (kind == 'u' && size == 8) read(std::uint64_t{});
  else return std::nullopt;
  return out;
}

// A sequence of integers, each wrapped on m; none when the key is no such
// sequence (an item is no integer).
std::optional<RowVec<std::size_t>> integer_list(PyObject* obj, std::size_t m) {
  if (!is_sequence_key(obj)) return std::nullopt;
  RowVec<std::int64_t> values;
  bool ok = false;
  if (auto fast = integer_array(obj, ok)) {
    // An unsigned value beyond int64 makes the key no integer list, the same answer that
    // integer_key gives for an oversized int in a Python list.
    if (!ok) return std::nullopt;
    values = std::move(*fast);
  } else {
    const py::object items = fast_items(obj);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject** item = PySequence_Fast_ITEMS(items.ptr());
    values.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      auto v = integer_key(item[i]);
      // One item that is no integer rejects the whole key. Wrapping waits until every item is
      // read, so [99, "a"] over five rows ends in the selector's TypeError and not in an
      // IndexError for 99.
      if (!v) return std::nullopt;
      values[static_cast<std::size_t>(i)] = *v;
    }
  }
  RowVec<std::size_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = wrap_position(values[i], m);
  return out;
}

// The positions of a slice normalised over m.
}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> iloc_block(py::handle key, std::size_t n) {
  if (!PySlice_Check(key.ptr())) return std::nullopt;
  Py_ssize_t start = 0, stop = 0, step = 0;
  if (PySlice_Unpack(key.ptr(), &start, &stop, &step) < 0) throw py::error_already_set();
  PySlice_AdjustIndices(static_cast<Py_ssize_t>(n), &start, &stop, step);
  // A block is one contiguous range, so another step, even -1, gives none and the caller must
  // resolve single positions.
  if (step != 1) return std::nullopt;
  const auto a = static_cast<std::size_t>(start);
  // A slice may stop before it starts: 7:3 over ten rows is adjusted to start 7 and stop 3, and
  // the max makes it the empty block [7, 7) in place of a reversed one.
  return std::make_pair(a, std::max(a, static_cast<std::size_t>(stop)));
}

std::optional<std::pair<std::size_t, std::size_t>> loc_block(py::handle key, const core::Index& index,
                                                             std::size_t from) {
  if (!PySlice_Check(key.ptr())) return std::nullopt;
  const auto [lo, hi] = label_bounds(key, index);
  const auto [a, b] = index.label_slice(lo, hi, from);
  // label_slice answers in physical rows. With `from` at 100, rows [103, 106) become the visible
  // block [3, 6).
  return std::make_pair(a - from, b - from);
}

namespace {

RowVec<std::size_t> slice_positions(PyObject* slice, std::size_t m) {
  Py_ssize_t start = 0, stop = 0, step = 0;
  if (PySlice_Unpack(slice, &start, &stop, &step) < 0) throw py::error_already_set();
  // The bounds are now final and must not be wrapped again: for [::-2] over five items they are
  // start 4, stop -1, step -2, where -1 means just before the first item. The positions are 4, 2,
  // 0.
  PySlice_AdjustIndices(static_cast<Py_ssize_t>(m), &start, &stop, step);
  return ss::strided(start, stop, step);
}

// One label of `index` found from `from` on, as a visible position.
std::size_t label_position(py::handle key, const core::Index& index, std::size_t from) {
  // The index kind decides how the key is read, so the same Python value can be a valid label for
  // one index and be refused by another.
  const core::Label label = scalar::parse_label(key, index.kind());
  const auto p = index.position_of(label, from);
  if (!p) label_not_found();
  // The search began at `from`, so the match is not before it and the unsigned subtraction cannot
  // wrap.
  return *p - from;
}

// loc_positions after the mask: a label slice, a list of labels, one label.
RowVec<std::size_t> loc_rows(py::handle key, const core::Index& index, std::size_t from) {
  PyObject* obj = key.ptr();
  if (PySlice_Check(obj)) {
    const auto [lo, hi] = label_bounds(key, index);
    const auto [a, b] = index.label_slice(lo, hi, from);
    // The range must have a <= b, since the size is an unsigned difference.
    RowVec<std::size_t> out(b - a);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = a - from + i;
    return out;
  }
  // Only a list is read as several labels here; a tuple goes on to be parsed as one label.
  if (PyList_Check(obj)) {
    const py::object items = fast_items(obj);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    RowVec<std::size_t> out(static_cast<std::size_t>(n));
    // Every label is looked up on its own: the result follows the key's order, a repeated label
    // repeats its row, and the first label not found ends the call.
    for (Py_ssize_t i = 0; i < n; ++i)
      out[static_cast<std::size_t>(i)] = label_position(PySequence_Fast_GET_ITEM(items.ptr(), i), index, from);
    return out;
  }
  return RowVec<std::size_t>{label_position(key, index, from)};
}

// Visible positions as physical ones.
RowVec<std::size_t> physical(const RowView& view, RowVec<std::size_t> rows) {
  // The shift must be applied exactly once. With start 100, visible rows 0 and 2 become 100 and
  // 102; a second pass would read rows 200 and 202.
  if (view.start != 0)
    for (auto& r : rows) r += view.start;
  return rows;
}

// A frame of rows taken from `owner` (no records): a column a cut left
// behind there is one here too.
py::object plain_frame(const PyDataFrame& owner, DataFrame frame) {
  PyDataFrame value;
  value.frame = std::move(frame);
  value.carry_dropped(owner);
  return make_frame(std::move(value));
}

// The columns at `cols` (all of them, in order, when null) of the physical
// rows `rows`, as a plain core frame without records.
DataFrame project_take(const DataFrame& frame, const RowVec<std::size_t>* cols, std::span<const std::size_t> rows) {
  // With every column wanted, the frame takes its rows in one call and needs no new lists of names
  // and columns.
  if (cols == nullptr) return frame.take(rows);
  std::vector<std::string> names;
  std::vector<core::Column> columns;
  names.reserve(cols->size());
  columns.reserve(cols->size());
  for (std::size_t c : *cols) {
    names.push_back(frame.names()[c]);
    columns.push_back(frame.column_at(c).take(rows));
  }
  try {
    // The index is taken at the same rows as the columns, so labels and values stay aligned. A
    // refusal by the constructor is turned into a Python exception.
    return DataFrame(std::move(names), std::move(columns), frame.index().take(rows));
  } catch (const PelmoError& e) {
    throw pyerr(e);
  }
}

// Whether `cols` lists every column once, in frame order.
bool all_columns(const RowVec<std::size_t>& cols, std::size_t w) {
  // With the size equal to w, comparing each entry with its own position rules out both repeats
  // and reordering: 1, 0 over two columns fails at the first entry.
  if (cols.size() != w) return false;
  for (std::size_t i = 0; i < w; ++i)
    if (cols[i] != i) return false;
  return true;
}

py::object rows_frame(const RowView& view, RowVec<std::size_t> rows) {
  const RowVec<std::size_t> at = physical(view, std::move(rows));
  return plain_frame(view.owner, view.frame.take(at));
}

py::object row_at(const RowView& view, std::size_t visible) {
  const std::size_t p = view.start + visible;
  // The span points at the local p, which lives until the take is done; the one-row frame then
  // becomes the Row.
  return make_row(view.frame.take(std::span<const std::size_t>(&p, 1)));
}

}  // namespace

namespace {

// The flags of a mask key of n rows, handed to `take` while they are valid;
// none when the key is no mask of that length.
template <class Take>
auto with_mask_flags(py::handle key, std::size_t n, Take&& take)
    -> std::optional<decltype(take(std::span<const std::uint8_t>()))> {
  PyObject* obj = key.ptr();
  if (is_series(key)) {
    const PySeries& s = series_of(key);
    // The borrow is held while `take` runs, because the span points into the series' own values.
    // `take` must therefore build its result from the flags and not keep the span.
    SharedBorrow borrow(s);
    const auto* b = s.column.get_if<core::BoolCol>();
    // A Series of another dtype is no mask, and the caller goes on to its other readings of the
    // key.
    if (b == nullptr) return std::nullopt;
    ss::bool_mask_vec(s.column);  // refuses a missing value at any length
    if (b->values.size() != n) return std::nullopt;
    return take(b->values.view());
  }
  if (is_ndarray(obj)) {
    auto arr = py::reinterpret_borrow<py::array>(obj);
    if (arr.ndim() == 1 && arr.dtype().kind() == 'b') {
      const bool contiguous = (arr.flags() & (py::array::c_style | py::array::f_style)) != 0;
      // A bool array of another length, or one with gaps between its items, is only reported as no
      // mask here; the wrong length error below is for lists and tuples.
      if (!contiguous || static_cast<std::size_t>(arr.shape(0)) != n) return std::nullopt;
      return take(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(arr.data()), n));
    }
    // Only an object array can hold Python bools.
    if (arr.dtype().kind() != 'O') return std::nullopt;
  }
  auto flags = ss::sequence_mask(obj);
  if (!flags) return std::nullopt;
  if (flags->size() == n) return take(std::span<const std::uint8_t>(*flags));
  // Bools also read as integers, so without this refusal iloc[[True, False]] over five rows would
  // go on to select rows 1 and 0.
  if (PyList_Check(obj) || PyTuple_Check(obj))
    raise_error(PyExc_IndexError, "boolean index has wrong length: " + std::to_string(flags->size()) + " instead of " +
                                      std::to_string(n));
  return std::nullopt;
}

// A lone mask key's rows: every column and the index compacted at once.
std::optional<py::object> mask_frame(const RowView& view, py::handle key) {
  // The RowMask is built inside the callback because the flags are valid only there. The filter
  // gets the view's start, so flag 0 applies to the first visible row and not to the first
  // physical one.
  auto mask = with_mask_flags(key, view.len(), [](std::span<const std::uint8_t> flags) {
    return core::RowMask::from_flags(flags);
  });
  if (!mask) return std::nullopt;
  return plain_frame(view.owner, view.frame.filter(*mask, view.start));
}

}  // namespace

std::optional<RowVec<std::size_t>> as_bool_mask(py::handle key, std::size_t n) {
  return with_mask_flags(key, n, [](std::span<const std::uint8_t> flags) {
    return true_positions(flags.data(), flags.size());
  });
}

std::size_t wrap_position(std::int64_t i, std::size_t m) {
  // Over five rows, -1 becomes 4 and -5 becomes 0, while -6 is still negative after the one
  // addition and is refused, as is 5. With m at 0 every position is refused.
  if (i < 0) i += static_cast<std::int64_t>(m);
  if (i < 0 || static_cast<std::uint64_t>(i) >= m) raise_error(PyExc_IndexError, "index out of range");
  return static_cast<std::size_t>(i);
}

std::optional<std::int64_t> integer_key(py::handle key) {
  PyObject* obj = key.ptr();
  if (PyLong_CheckExact(obj)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    // Too large an integer is reported as no integer, so iloc[2**70] ends in the selector's
    // TypeError and not in "index out of range".
    if (overflow != 0) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  // The callers have their own readings for these kinds, so they are turned away before the
  // general conversion is tried.
  if (is_text(obj) || PySlice_Check(obj) || PyList_Check(obj) || PyTuple_Check(obj)) return std::nullopt;
  return ss::as_i64(obj);
}

LabelBounds label_bounds(py::handle slice, const core::Index& index) {
  // The fields are read directly because PySlice_Unpack accepts only None and integers, while
  // these bounds can be any label, such as a date text.
  auto* s = reinterpret_cast<PySliceObject*>(slice.ptr());
  LabelBounds out;
  if (s->start != Py_None) out.first = scalar::parse_label(s->start, index.kind());
  if (s->stop != Py_None) out.second = scalar::parse_label(s->stop, index.kind());
  return out;
}

std::optional<std::pair<std::int64_t, std::int64_t>> partial_period_bounds(std::string_view text, const core::Tz& tz) {
  const std::string_view t = core::trim_ws(text);
  // Gives -1 at the first character that is no digit. The caller must make sure that at + count
  // stays within the text, which the size tests below do.
  auto digits = [&](std::size_t at, std::size_t count) {
    int v = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  int year = -1, month = 0;
  if (t.size() == 4) {
    year = digits(0, 4);
  } else if (t.size() == 7 && t[4] == '-') {
    year = digits(0, 4);
    month = digits(5, 2);
    // A month with a bad character is -1 here and is refused together with 00 and 13.
    if (month < 1 || month > 12) return std::nullopt;
  }
  // Catches both a text of another shape, whose year was never set, and a year with a character
  // that is no digit.
  if (year < 0) return std::nullopt;
  // Month 0 stands for a whole year. "2021" runs from 2021-01 to 2022-01, "2021-02" from 2021-02
  // to 2021-03, and "2021-12" reaches month 13, which rolls over to 2022-01.
  int end_year = year, end_month = month + 1;
  if (month == 0) {
    month = 1;
    end_year = year + 1;
    end_month = 1;
  } else if (end_month == 13) {
    end_year = year + 1;
    end_month = 1;
  }
  // Each midnight is converted on its own, so a month with a clock change gets its real length and
  // not a multiple of 24 hours.
  const auto lo = tz.wall_to_utc_ns(year, static_cast<std::uint32_t>(month), 1, 0, 0, 0);
  const auto hi = tz.wall_to_utc_ns(end_year, static_cast<std::uint32_t>(end_month), 1, 0, 0, 0);
  if (!lo || !hi) return std::nullopt;
  return std::make_pair(*lo, *hi);
}

RowVec<std::size_t> loc_positions(py::handle key, const core::Index& index, std::size_t from) {
  // A mask must match the visible rows, hence the length without the first `from` rows; `from` may
  // not exceed the index length.
  if (auto mask = as_bool_mask(key, index.len() - from)) return std::move(*mask);
  return loc_rows(key, index, from);
}

RowVec<std::size_t> iloc_positions(py::handle key, std::size_t n) {
  PyObject* obj = key.ptr();
  // The mask has to be tried before the integers: [True, False, True] over three rows means rows 0
  // and 2, but read as integers it would give 1, 0, 1.
  if (auto mask = as_bool_mask(key, n)) return std::move(*mask);
  if (auto i = integer_key(key)) return RowVec<std::size_t>{wrap_position(*i, n)};
  if (PySlice_Check(obj)) return slice_positions(obj, n);
  if (auto list = integer_list(obj, n)) return std::move(*list);
  raise_error(PyExc_TypeError, kRowSelector);
}

Selection loc_col_axis(py::handle key, const DataFrame& frame) {
  PyObject* obj = key.ptr();
  if (PyUnicode_Check(obj)) return Selection::of_one(column_position(frame, text_of(obj)));
  if (PySlice_Check(obj)) {
    auto* s = reinterpret_cast<PySliceObject*>(obj);
    const std::size_t w = frame.width();
    // Name slices include both ends: over columns a, b, c, d, 'b':'c' gives positions 1 and 2. The
    // slice's step is not read.
    const std::size_t lo = s->start == Py_None ? 0 : column_position(frame, str_arg(s->start, "__getitem__", "key"));
    std::optional<std::size_t> hi;
    if (s->stop != Py_None)
      hi = column_position(frame, str_arg(s->stop, "__getitem__", "key"));
    else if (w > 0)
      hi = w - 1;
    RowVec<std::size_t> out;
    // Ends in reverse order, such as 'c':'a', select no columns and raise no error.
    if (hi && lo <= *hi)
      for (std::size_t c = lo; c <= *hi; ++c) out.push_back(c);
    return Selection::of_many(std::move(out));
  }
  if (is_sequence_key(obj)) {
    const py::object items = fast_items(obj);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject** item = PySequence_Fast_ITEMS(items.ptr());
    // All items are checked before any is looked up, so an absent name followed by the number 3 is
    // a TypeError and not a KeyError.
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!PyUnicode_Check(item[i])) raise_error(PyExc_TypeError, kLocColSelector);
    RowVec<std::size_t> out(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = column_position(frame, text_of(item[i]));
    return Selection::of_many(std::move(out));
  }
  raise_error(PyExc_TypeError, kLocColSelector);
}

Selection iloc_col_axis(py::handle key, std::size_t w) {
  PyObject* obj = key.ptr();
  // Columns have no mask reading, unlike rows. An integer gives a single position, which drops the
  // column axis from the result, whereas a slice or list of one column keeps it.
  if (auto i = integer_key(key)) return Selection::of_one(wrap_position(*i, w));
  if (PySlice_Check(obj)) return Selection::of_many(slice_positions(obj, w));
  if (auto list = integer_list(obj, w)) return Selection::of_many(std::move(*list));
  raise_error(PyExc_TypeError, kColSelector);
}

DataFrame positional_slice(const DataFrame& frame, Py_ssize_t start, Py_ssize_t stop, Py_ssize_t step,
                           std::size_t offset) {
  if (step == 1) {
    const auto a = static_cast<std::size_t>(std::max<Py_ssize_t>(start, 0));
    // A stop before the start is raised to it: 7:3 with offset 100 becomes slice(107, 107), an
    // empty frame.
    const auto b = static_cast<std::size_t>(std::max<Py_ssize_t>(stop, start));
    return frame.slice(offset + a, offset + std::max(a, b));
  }
  RowVec<std::size_t> rows = ss::strided(start, stop, step);
  // The offset is added to the finished rows and not to the bounds, because a descending slice may
  // have a stop of -1.
  if (offset != 0)
    for (auto& r : rows) r += offset;
  return frame.take(rows);
}

py::object select_2d(const RowView& view, const Selection& rows, const Selection& cols) {
  const DataFrame& frame = view.frame;
  const std::size_t n = view.len();
  // No columns leaves no height to match the row labels, so the selection is refused while there
  // are visible rows, even if the row key selects none of them. A view without rows passes.
  if (!cols.one && cols.many.empty() && n > 0)
    raise_error(PyExc_ValueError, "index length " + std::to_string(n) + " != frame height 0");
  if (rows.one && cols.one) return convert::np_scalar_to_py(frame.column_at(*cols.one), view.start + *rows.one);
  // Null tells project_take to use every column. It is null for a single column too, but that case
  // returns a cell or a Series before the pointer is used.
  const RowVec<std::size_t>* many_cols = cols.one || all_columns(cols.many, frame.width()) ? nullptr : &cols.many;
  if (rows.one) {
    const std::size_t p = view.start + *rows.one;
    return make_row(project_take(frame, many_cols, std::span<const std::size_t>(&p, 1)));
  }
  const RowVec<std::size_t> at = physical(view, rows.many);
  if (cols.one) {
    const std::size_t c = *cols.one;
    // The Series gets its own index, taken at the same physical rows as its values.
    return make_series(PySeries{frame.column_at(c).take(at), frame.names()[c],
                                std::make_shared<const core::Index>(frame.index().take(at))});
  }
  return plain_frame(view.owner, project_take(frame, many_cols, at));
}

py::object loc_read(const RowView& view, py::handle key) {
  PyObject* obj = key.ptr();
  const core::Index& index = view.frame.index();
  const std::size_t n = view.len();
  if (is_pair(obj)) {
    py::handle row_key = PyTuple_GET_ITEM(obj, 0), col_key = PyTuple_GET_ITEM(obj, 1);
    Selection rows;
    // The mask comes before the list test, since a list of bools would otherwise be looked up as
    // labels. Only the last case, one label, drops the row axis.
    if (auto mask = as_bool_mask(row_key, n))
      rows = Selection::of_many(std::move(*mask));
    else if (PySlice_Check(row_key.ptr()) || PyList_Check(row_key.ptr()))
      rows = Selection::of_many(loc_rows(row_key, index, view.start));
    else
      rows = Selection::of_one(label_position(row_key, index, view.start));
    // Rows are resolved first, so if both keys are bad, the row key's error is the one raised.
    const Selection cols = loc_col_axis(col_key, view.frame);
    return select_2d(view, rows, cols);
  }
  if (PySlice_Check(obj)) {
    const auto [lo, hi] = label_bounds(key, index);
    const auto [a, b] = index.label_slice(lo, hi, view.start);
    // The bounds are already physical and must not be shifted by the view's start. A slice goes
    // through sliced_frame, while the mask, list and period results below become plain frames.
    return make_frame(stream::sliced_frame(view.owner, view.frame.slice(a, b)));
  }
  if (auto rows = mask_frame(view, key)) return *rows;
  if (PyList_Check(obj)) return rows_frame(view, loc_rows(key, index, view.start));
  // On a datetime index a year or month text selects all rows of that period and gives a frame,
  // even for a single match. Other texts go on to the lookup of one label, which gives a Row.
  if (const auto* labels = index.kind().get_if<core::DatetimeLabels>(); labels != nullptr && PyUnicode_Check(obj)) {
    if (auto period = partial_period_bounds(text_of(obj), labels->tz)) {
      RowVec<std::size_t> at = index.positions_within(period->first, period->second, view.start);
      // A well-formed period without rows is an absent label and raises, where a label slice over
      // the same span could be empty.
      if (at.empty()) raise_error(PyExc_KeyError, "label " + core::debug_quote(text_of(obj)) + " not found");
      return plain_frame(view.owner, view.frame.take(at));
    }
  }
  return row_at(view, label_position(key, index, view.start));
}

py::object iloc_read(const RowView& view, py::handle key) {
  PyObject* obj = key.ptr();
  const std::size_t n = view.len();
  if (is_pair(obj)) {
    py::handle row_key = PyTuple_GET_ITEM(obj, 0), col_key = PyTuple_GET_ITEM(obj, 1);
    Selection rows;
    // The integer is tried here, although iloc_positions accepts one too, because that call would
    // return a list of one row and the row axis would stay in the result.
    if (auto i = integer_key(row_key))
      rows = Selection::of_one(wrap_position(*i, n));
    else
      rows = Selection::of_many(iloc_positions(row_key, n));
    const Selection cols = iloc_col_axis(col_key, view.frame.width());
    return select_2d(view, rows, cols);
  }
  if (auto i = integer_key(key)) return row_at(view, wrap_position(*i, n));
  if (PySlice_Check(obj)) {
    Py_ssize_t start = 0, stop = 0, step = 0;
    if (PySlice_Unpack(obj, &start, &stop, &step) < 0) throw py::error_already_set();
    // The slice is adjusted to the visible height, and positional_slice adds the start. With ten
    // visible rows from physical row 100, [-3:] becomes 7 to 10 and then rows 107 to 110.
    PySlice_AdjustIndices(static_cast<Py_ssize_t>(n), &start, &stop, step);
    DataFrame rows = positional_slice(view.frame, start, stop, step, view.start);
    // Only contiguous rows in their original order go through sliced_frame; a strided or reversed
    // selection becomes a plain frame.
    if (step == 1) return make_frame(stream::sliced_frame(view.owner, std::move(rows)));
    return plain_frame(view.owner, std::move(rows));
  }
  // A mask is filtered directly, without first listing its positions; a key that is no mask goes
  // on to be read as positions.
  if (auto rows = mask_frame(view, key)) return *rows;
  return rows_frame(view, iloc_positions(key, n));
}

}  // namespace pelmo::python::frame_index
