/*
 * Carries out arithmetic, logical, inversion and comparison operators on a series, row by row and
 * by position. An operator takes a shared borrow of the series, reads the other operand as a
 * column of equal length or as a plain number, runs a core kernel or a local row loop, and wraps
 * the outcome as a new series with the left series' name and index. Another series is accepted
 * only if its index matches. Operands that cannot be read raise a Python error, and core errors
 * from arithmetic and comparison are translated into Python ones.
 */
#include "python/series/series_support.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/tz.h"
#include "core/validity.h"
#include "python/convert/convert.h"
#include "python/module/errors.h"
#include "python/scalar/scalar.h"

namespace pelmo::python::series_support {

using core::Column;
using core::DType;
using core::RowVec;

namespace {

constexpr const char* kDifferentIndexes =
    "operands have different indexes; pelmo aligns by position, not by label \xe2\x80\x94 reindex or slice them to "
    "a common index first";

constexpr const char* kUnsupportedCmp = "unsupported operand for a comparison";

// The Python error has to be set before the throw, because py::error_already_set picks up the
// pending error when it is constructed.
[[noreturn]] void raise(PyObject* type, const char* text) {
  set_error(type, text);
  throw py::error_already_set();
}

// Matches None, or a type whose name after the last dot is NAType, so "a.b.NAType" and a bare
// "NAType" both count and no module has to be imported for the check.
bool is_na_marker(PyObject* obj) {
  if (obj == Py_None) return true;
  std::string_view full = Py_TYPE(obj)->tp_name;
  const auto dot = full.rfind('.');
  return (dot == std::string_view::npos ? full : full.substr(dot + 1)) == "NAType";
}

// The truth of every cell with its presence: bool cells by value and
// validity, int cells present only when valid, other cells always present.
struct Truth {
  // One byte per row, 0 or 1. Under a missing row the byte means nothing (a missing integer reads
  // as 1), so test validity first.
  RowVec<std::uint8_t> value;
  // Points into the column given to truth_of, which must therefore outlive this object.
  const core::Validity* validity = nullptr;  // null: all present
};

Truth truth_of(const Column& c) {
  Truth t;
  t.value = to_bool_vec(c);
  const DType d = c.dtype();
  if (d == DType::Bool || d == DType::I64 || d == DType::I32) {
    const core::Validity* v = c.validity();
    if (v != nullptr && v->is_present()) t.validity = v;
  }
  return t;
}

// Row loops over bool bytes, 16 rows per step: the build's vectoriser leaves
// plain byte loops scalar, and these are the hot loops of masks. A stored
// byte counts as true when non-zero.
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));

// A vector comparison yields 255 in a true lane and 0 in a false one; the mask with 1 turns that
// into a plain 0 or 1. Bytes 0, 1, 7 become 0, 1, 1.
inline Bytes16 truth16(Bytes16 v) {
  const Bytes16 zero{};
  return reinterpret_cast<Bytes16>(v != zero) & 1;
}

// w[i] = f(x[i], y[i]) over 16-byte lanes; the last partial lane goes
// through a zero-padded copy.
template <class F>
void map_bytes(const std::uint8_t* x, const std::uint8_t* y, std::uint8_t* w, std::size_t n, F f) {
  // With n = 20 the loop handles rows 0 to 15 and the tail the other 4. The loads and stores go
  // through memcpy, so the pointers need no 16-byte alignment.
  std::size_t i = 0;
  Bytes16 a, b, r;
  for (; i + 16 <= n; i += 16) {
    std::memcpy(&a, x + i, 16);
    std::memcpy(&b, y + i, 16);
    r = f(a, b);
    std::memcpy(w + i, &r, 16);
  }
  // f also runs on the padding lanes, but only the first `rest` bytes are stored, so nothing is
  // written past w + n.
  if (i < n) {
    const std::size_t rest = n - i;
    a = Bytes16{};
    b = Bytes16{};
    std::memcpy(&a, x + i, rest);
    std::memcpy(&b, y + i, rest);
    r = f(a, b);
    std::memcpy(w + i, &r, rest);
  }
}

py::object result(const PySeries& self, Column column) {
  return make_series(PySeries{std::move(column), self.name, self.index});
}

// The caller has checked is_series. The column is returned by value, so the borrow of the other
// series is needed only until the copy is made.
Column operand_series_col(const PySeries& self, py::handle other) {
  const PySeries& o = series_of(other);
  SharedBorrow borrow(o);
  check_same_index(self, o);
  return o.column;
}

}  // namespace

namespace {

// NumPy bool scalars, known by their static type so that nothing imports NumPy.
bool is_numpy_bool(PyObject* obj) {
  const PyTypeObject* type = Py_TYPE(obj);
  // Classes written in Python are heap types, so one that merely carries the same name is not
  // taken for NumPy's.
  if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0) return false;
  return std::strcmp(type->tp_name, "numpy.bool") == 0 || std::strcmp(type->tp_name, "numpy.bool_") == 0;
}

}  // namespace

// Ask this before trying an integer reading: Python's bool is a subclass of int, so True would
// otherwise be read as the integer 1.
bool is_bool_scalar(PyObject* obj) { return PyBool_Check(obj) || is_numpy_bool(obj); }

// The interpreter's integer conversion within int64; none (refusal cleared)
// when it refuses.
std::optional<IntReading> read_index(PyObject* obj) {
  PyObject* idx = PyNumber_Index(obj);
  if (idx == nullptr) {
    clear_refusal();
    return std::nullopt;
  }
  int overflow = 0;
  // A value outside int64 gives -1 with overflow set and no Python error. It therefore passes the
  // error check below and is returned flagged, and its value must not be used.
  const long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
  Py_DECREF(idx);
  // -1 is also a legitimate result, so only a pending error tells a failure apart.
  if (v == -1 && PyErr_Occurred() != nullptr) {
    clear_refusal();
    return std::nullopt;
  }
  return IntReading{static_cast<std::int64_t>(v), overflow != 0};
}

// Gives none both for a non-integer and for an integer beyond int64, so callers that try as_f64
// next read 2**70 as a float.
std::optional<std::int64_t> as_i64(PyObject* obj) {
  auto r = read_index(obj);
  if (!r || r->overflow) return std::nullopt;
  return r->value;
}

// Also takes integers and objects with __float__. An integer too large for a double, such as
// 10**400, is refused like text, with the Python error cleared.
std::optional<double> as_f64(PyObject* obj) {
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    clear_refusal();
    return std::nullopt;
  }
  return v;
}

// NaN differs from 0.0 and so counts as true; text and missing integers follow the same reading.
// For a bool column validity is not consulted here, which leaves missing cells to truth_of.
RowVec<std::uint8_t> to_bool_vec(const Column& column) {
  const std::size_t n = column.len();
  RowVec<std::uint8_t> out(n);
  column.visit([&](const auto& col) {
    using T = std::decay_t<decltype(col)>;
    if constexpr (std::is_same_v<T, core::BoolCol>) {
      const std::uint8_t* v = col.values.data();
      map_bytes(v, v, out.data(), n, [](Bytes16 a, Bytes16) { return truth16(a); });
    } else if constexpr (std::is_same_v<T, core::StrCol>) {
      for (std::size_t i = 0; i < n; ++i) out[i] = 1;  // text reads as NaN
    } else {
      const auto* v = col.values.data();
      std::uint8_t* w = out.data();
      for (std::size_t i = 0; i < n; ++i) w[i] = static_cast<double>(v[i]) != 0.0 ? 1 : 0;
      if constexpr (std::is_same_v<T, core::I64Col> || std::is_same_v<T, core::I32Col>) {
        // A missing integer reads as NaN, whatever filler is stored under it.
        if (col.validity.is_present())
          for (std::size_t i = 0; i < n; ++i)
            if (!col.validity.is_valid(i)) w[i] = 1;
      }
    }
  });
  return out;
}

// The pointer test settles series that share one index without comparing labels. Two null indexes
// match; a null and a non-null one do not.
bool same_index(const std::shared_ptr<const core::Index>& a, const std::shared_ptr<const core::Index>& b) {
  return a == b || (a && b && *a == *b);
}

void check_same_index(const PySeries& self, const PySeries& other) {
  if (!same_index(self.index, other.index)) raise(PyExc_ValueError, kDifferentIndexes);
}

// Repeats the scalar n times so that core::compare gets two columns. The series' dtype is looked
// at first: datetime and str columns accept only their own kind of scalar. Otherwise the order is
// bool, integer, float, so True gives a bool column, 3 an int64 one and 2**63 a float64 one.
Column cmp_scalar_col(py::handle value, DType dtype, std::size_t n) {
  PyObject* obj = value.ptr();
  if (dtype == DType::Datetime) {
    const std::int64_t instant = convert::parse_ts_in_tz(value, core::Tz());
    return Column::datetime(RowVec<std::int64_t>(n, instant));
  }
  if (dtype == DType::Str) {
    if (!PyUnicode_Check(obj)) raise(PyExc_TypeError, "cannot compare a str column with a non-string scalar");
    Py_ssize_t len = 0;
    // The buffer belongs to the string object and is copied at once. Passing the length keeps
    // embedded null characters, and a string that cannot be encoded as UTF-8 gives a null pointer
    // with the error set.
    const char* text = PyUnicode_AsUTF8AndSize(obj, &len);
    if (text == nullptr) throw py::error_already_set();
    return Column::str_with(std::vector<std::string>(n, std::string(text, static_cast<std::size_t>(len))),
                            core::Validity());
  }
  if (is_bool_scalar(obj)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) throw py::error_already_set();
    return Column::bool_(RowVec<std::uint8_t>(n, static_cast<std::uint8_t>(truth)));
  }
  if (auto v = as_i64(obj)) return Column::i64(RowVec<std::int64_t>(n, *v));
  if (auto v = as_f64(obj)) return Column::f64(RowVec<double>(n, *v));
  raise(PyExc_TypeError, kUnsupportedCmp);
}

namespace {

constexpr const char* kUnsupported = "unsupported operand for a Series operation";

// A number operand of arithmetic: a bool as the integer 1 or 0, an integer
// within int64, else a float; none when the interpreter converts it to
// neither.
using Number = std::variant<std::int64_t, double>;

// True gives the integer 1, 2.5 a double, and 2**63, which does not fit int64, the double
// 9223372036854775808.0. An exception raised by the truth test is passed on, not treated as a
// refusal.
std::optional<Number> arith_number(PyObject* obj) {
  if (is_bool_scalar(obj)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) throw py::error_already_set();
    return Number(std::int64_t{truth});
  }
  if (auto v = as_i64(obj)) return Number(*v);
  if (auto v = as_f64(obj)) return Number(*v);
  return std::nullopt;
}

}  // namespace

Column series_rhs_col(const PySeries& self, py::handle other) {
  PyObject* obj = other.ptr();
  const std::size_t n = self.column.len();
  if (is_series(other)) return operand_series_col(self, other);
  // Must come before the number reading, which refuses None. The marker becomes an all-missing
  // column of the series' own dtype.
  if (is_na_marker(obj)) return Column::na_of(self.column.dtype(), n);
  const auto number = arith_number(obj);
  if (!number) raise(PyExc_TypeError, kUnsupported);
  if (const auto* i = std::get_if<std::int64_t>(&*number)) return Column::i64(RowVec<std::int64_t>(n, *i));
  return Column::f64(RowVec<double>(n, std::get<double>(*number)));
}

namespace {

// A float64 series with a number gives float64 whatever the number's type,
// so the number is applied in the row loop, not broadcast into n copies
// first: the same values as the broadcast, with one pass less.
template <class Row>
Column f64_with_number(const core::F64Col& mine, double c, bool reflected, Row row) {
  const std::size_t n = mine.values.size();
  RowVec<double> out(n);
  const double* x = mine.values.data();
  double* w = out.data();
  // Operand order matters for subtraction and division: with x = [1, 4] and c = 10, a - b gives
  // [9, 6] when reflected and [-9, -6] when not.
  if (reflected) {
    for (std::size_t i = 0; i < n; ++i) w[i] = row(c, x[i]);
  } else {
    for (std::size_t i = 0; i < n; ++i) w[i] = row(x[i], c);
  }
  return Column::f64(std::move(out));
}

// `kernel` works on whole columns and `row` on two doubles. Only a float64 series with a number
// uses `row`, so both must express the same operation. `reflected` puts the other operand on the
// left in either path.
template <class Kernel, class Row>
py::object arith_with(const PySeries& self, py::handle other, bool reflected, Kernel&& kernel, Row row) {
  // Held while the operand is read, which can run Python code such as __index__ or __float__.
  SharedBorrow borrow(self);
  if (self.column.dtype() == DType::F64 && !is_series(other) && !is_na_marker(other.ptr())) {
    const auto number = arith_number(other.ptr());
    if (!number) raise(PyExc_TypeError, kUnsupported);
    // Integers beyond 2**53 may round here: 9007199254740993 becomes 9007199254740992.0.
    const double c = std::visit([](auto v) { return static_cast<double>(v); }, *number);
    const Column mine = self.column;
    return result(self, f64_with_number(*mine.get_if<core::F64Col>(), c, reflected, row));
  }
  Column operand = series_rhs_col(self, other);
  const Column mine = self.column;
  try {
    return result(self, reflected ? kernel(operand, mine) : kernel(mine, operand));
  } catch (const PelmoError& e) {
    throw pyerr(e);
  }
}

// Two present truth columns combined; any non-zero byte reads as true.
void logical_bytes(const std::uint8_t* x, const std::uint8_t* y, std::uint8_t* w, std::size_t n, LogicOp op) {
  // Stored bytes may be any non-zero value for true. And and Xor must reduce each side to 0 or 1
  // first: for the true bytes 2 and 1, a raw 2 & 1 is 0 and a raw 2 ^ 1 is 3, both wrong answers.
  // Or can merge first, since 2 | 1 stays non-zero.
  switch (op) {
    case LogicOp::And:
      map_bytes(x, y, w, n, [](Bytes16 a, Bytes16 b) { return truth16(a) & truth16(b); });
      break;
    case LogicOp::Or:
      map_bytes(x, y, w, n, [](Bytes16 a, Bytes16 b) { return truth16(a | b); });
      break;
    case LogicOp::Xor:
      map_bytes(x, y, w, n, [](Bytes16 a, Bytes16 b) { return truth16(a) ^ truth16(b); });
      break;
  }
}

}  // namespace

py::object series_arith(const PySeries& self, py::handle other, core::ArithOp op, bool reflected) {
  const auto kernel = [op](const Column& a, const Column& b) { return core::binary(a, b, op); };
  if (op == core::ArithOp::Add)
    return arith_with(self, other, reflected, kernel, [](double a, double b) { return a + b; });
  if (op == core::ArithOp::Sub)
    return arith_with(self, other, reflected, kernel, [](double a, double b) { return a - b; });
  // Any op other than Add and Sub gets multiplication as its row function, while the kernel still
  // follows op. A new operation needs its own branch above, or float64 series with a number would
  // multiply.
  return arith_with(self, other, reflected, kernel, [](double a, double b) { return a * b; });
}

py::object series_div(const PySeries& self, py::handle other, bool reflected) {
  return arith_with(
      self, other, reflected, [](const Column& a, const Column& b) { return core::true_div(a, b); },
      [](double a, double b) { return a / b; });
}

// Rounds towards negative infinity, not towards zero: in the float64 row loop -7 and 2 give
// floor(-3.5) = -4.
py::object series_floordiv(const PySeries& self, py::handle other, bool reflected) {
  return arith_with(
      self, other, reflected, [](const Column& a, const Column& b) { return core::floordiv(a, b); },
      [](double a, double b) { return std::floor(a / b); });
}

py::object series_logical(const PySeries& self, py::handle other, LogicOp op) {
  SharedBorrow borrow(self);
  PyObject* obj = other.ptr();
  const std::size_t n = self.column.len();
  Column operand;
  if (is_series(other)) {
    operand = operand_series_col(self, other);
  } else if (is_bool_scalar(obj)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) throw py::error_already_set();
    operand = Column::bool_(RowVec<std::uint8_t>(n, static_cast<std::uint8_t>(truth)));
  } else if (auto v = obj == Py_None ? std::nullopt : as_f64(obj)) {
    // A NaN scalar counts as true, in line with NaN cells in to_bool_vec.
    operand = Column::bool_(RowVec<std::uint8_t>(n, *v != 0.0 ? 1 : 0));
  } else {
    raise(PyExc_TypeError, "unsupported operand for a Series logical op");
  }
  RowVec<std::uint8_t> value(n);
  const auto* lb = self.column.get_if<core::BoolCol>();
  const auto* rb = operand.get_if<core::BoolCol>();
  if (lb != nullptr && rb != nullptr && lb->validity.is_absent() && rb->validity.is_absent()) {
    // The common case in one pass over the stored bytes.
    logical_bytes(lb->values.data(), rb->values.data(), value.data(), n, op);
    return result(self, Column::bool_(std::move(value)));
  }
  // Both hold pointers into their columns' validity, so self.column and operand must stay in place
  // until the result is built.
  const Truth a = truth_of(self.column);
  const Truth b = truth_of(operand);
  const std::uint8_t* x = a.value.data();
  const std::uint8_t* y = b.value.data();
  if (a.validity == nullptr && b.validity == nullptr) {
    logical_bytes(x, y, value.data(), n, op);
    return result(self, Column::bool_(std::move(value)));
  }
  RowVec<std::uint8_t> present(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool ap = a.validity == nullptr || a.validity->is_valid(i);
    const bool bp = b.validity == nullptr || b.validity->is_valid(i);
    // A missing side counts as not true here, whatever byte is stored under it; the presence rules
    // below rely on that.
    const bool av = ap && x[i] != 0, bv = bp && y[i] != 0;
    bool p = false, v = false;
    switch (op) {
      case LogicOp::And:  // a known false decides
        // False with missing gives a present false, while true with missing stays missing.
        p = (ap && bp) || (ap && !av) || (bp && !bv);
        v = av && bv;
        break;
      case LogicOp::Or:  // a known true decides
        // True with missing gives a present true, while false with missing stays missing.
        p = (ap && bp) || av || bv;
        v = av || bv;
        break;
      case LogicOp::Xor:
        // No single side can decide an exclusive or, so one missing side makes the row missing.
        p = ap && bp;
        v = p && (av != bv);
        break;
    }
    present[i] = p ? 1 : 0;
    value[i] = p && v ? 1 : 0;
  }
  return result(self, Column::bool_with(std::move(value), core::Validity::from_valid_iter(n, present)));
}

// Negates truth, not bits: integers 0 and 5 become true and false, and a NaN, which reads as true,
// becomes false. Missing bool and integer cells stay missing.
py::object series_invert(const PySeries& self) {
  SharedBorrow borrow(self);
  const std::size_t n = self.column.len();
  if (const auto* b = self.column.get_if<core::BoolCol>(); b != nullptr && b->validity.is_absent()) {
    RowVec<std::uint8_t> value(n);
    const std::uint8_t* x = b->values.data();
    // Normalising comes first, because a stored 2 with only its low bit flipped would be 3 and
    // still read as true.
    map_bytes(x, x, value.data(), n, [](Bytes16 a, Bytes16) { return truth16(a) ^ 1; });
    return result(self, Column::bool_(std::move(value)));
  }
  const Truth t = truth_of(self.column);
  RowVec<std::uint8_t> value(n);
  if (t.validity == nullptr) {
    const std::uint8_t* x = t.value.data();
    // The bytes from to_bool_vec are already 0 or 1, so flipping the low bit is enough.
    map_bytes(x, x, value.data(), n, [](Bytes16 a, Bytes16) { return a ^ 1; });
    return result(self, Column::bool_(std::move(value)));
  }
  for (std::size_t i = 0; i < n; ++i) value[i] = t.validity->is_valid(i) ? t.value[i] ^ 1 : 0;
  // Inversion neither adds nor removes missing cells, so the source's validity is reused; the loop
  // above stores 0 under them.
  return result(self, Column::bool_with(std::move(value), *t.validity));
}

py::object series_cmp(const PySeries& self, py::handle other, core::CompareOp op) {
  SharedBorrow borrow(self);
  if (self.column.dtype() == DType::F64 && !is_series(other)) {
    // The scalar is read as cmp_scalar_col reads it for a numeric column.
    const auto number = arith_number(other.ptr());
    // None ends here too, so comparing a float64 series with it raises TypeError, unlike
    // arithmetic, where None means missing.
    if (!number) raise(PyExc_TypeError, kUnsupportedCmp);
    const double c = std::visit([](auto v) { return static_cast<double>(v); }, *number);
    // Every numeric pair with a float64 side compares in float64, so the
    // number is compared in the row loop instead of being broadcast first.
    const Column mine = self.column;
    // The view refers to the storage of `mine`, which has to live until the comparison is done.
    const auto values = mine.get_if<core::F64Col>()->values.view();
    return result(self, Column::bool_(core::column::compare_f64_value(values, c, op)));
  }
  Column operand =
      is_series(other) ? operand_series_col(self, other) : cmp_scalar_col(other, self.column.dtype(), self.column.len());
  const Column mine = self.column;
  try {
    return result(self, core::compare(mine, operand, op));
  } catch (const PelmoError& e) {
    throw pyerr(e);
  }
}

}  // namespace pelmo::python::series_support
