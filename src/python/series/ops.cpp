// The operator slots of "Series": a series on either side of a binary
// operator runs the operation with that series as self.

#include <string>

#include "python/module/errors.h"
#include "python/series/series.h"
#include "python/series/series_support.h"

namespace pelmo::python {

namespace {

namespace ss = series_support;
using core::ArithOp;
using core::CompareOp;

// Runs op(self, other, reflected) with the series operand as self, or
// answers NotImplemented when neither operand is a series.
template <class Op>
PyObject* binary_slot(PyObject* left, PyObject* right, Op&& op) {
  return guarded([&]() -> PyObject* {
    // Python calls the same slot for both operand orders, so the series may be on either side. The
    // left one is tested first: with two series the left is self and nothing is reflected. For `2
    // - s` the call is op(s, 2, true), and the flag is what keeps the result from being `s - 2`.
    if (is_series(left)) return op(series_of(left), py::handle(right), false).release().ptr();
    if (is_series(right)) return op(series_of(right), py::handle(left), true).release().ptr();
    // NotImplemented lets Python try the other operand's slot before it raises TypeError.
    Py_RETURN_NOTIMPLEMENTED;
  });
}

template <ArithOp Op>
PyObject* nb_arith(PyObject* l, PyObject* r) {
  return binary_slot(l, r, [](const PySeries& s, py::handle o, bool refl) { return ss::series_arith(s, o, Op, refl); });
}

PyObject* nb_div(PyObject* l, PyObject* r) {
  return binary_slot(l, r, [](const PySeries& s, py::handle o, bool refl) { return ss::series_div(s, o, refl); });
}

PyObject* nb_floordiv(PyObject* l, PyObject* r) {
  return binary_slot(l, r, [](const PySeries& s, py::handle o, bool refl) { return ss::series_floordiv(s, o, refl); });
}

template <ss::LogicOp Op>
PyObject* nb_logical(PyObject* l, PyObject* r) {
  // The reflected flag is dropped because and, or and xor give the same result in either order.
  return binary_slot(l, r, [](const PySeries& s, py::handle o, bool) { return ss::series_logical(s, o, Op); });
}

PyObject* nb_invert(PyObject* self) {
  return guarded([&] { return ss::series_invert(series_of(self)).release().ptr(); });
}

// No reflected flag is needed: for `3 < s` Python itself swaps the operands and the code, so this
// function sees `s > 3`.
PyObject* richcompare(PyObject* self, PyObject* other, int code) {
  return guarded([&]() -> PyObject* {
    if (!is_series(self)) Py_RETURN_NOTIMPLEMENTED;
    CompareOp op;
    switch (code) {
      case Py_LT: op = CompareOp::Lt; break;
      case Py_LE: op = CompareOp::Le; break;
      case Py_EQ: op = CompareOp::Eq; break;
      case Py_NE: op = CompareOp::Ne; break;
      case Py_GT: op = CompareOp::Gt; break;
      case Py_GE: op = CompareOp::Ge; break;
      default:
        // The cases above cover the six codes that CPython defines. This branch must not return,
        // as `op` would be read unset below.
        raise_internal("invalid comparison code " + std::to_string(code));
    }
    return ss::series_cmp(series_of(self), py::handle(other), op).release().ptr();
  });
}

}  // namespace

// The number table is embedded in the heap type, so there is nothing to allocate or keep alive. No
// in-place slots are set here, so `s += 1` falls back to `nb_add` and rebinds the name to the
// result.
void set_operator_slots(PyHeapTypeObject* heap) {
  PyNumberMethods& nb = heap->as_number;
  nb.nb_invert = nb_invert;
  nb.nb_add = nb_arith<ArithOp::Add>;
  nb.nb_subtract = nb_arith<ArithOp::Sub>;
  nb.nb_multiply = nb_arith<ArithOp::Mul>;
  nb.nb_and = nb_logical<ss::LogicOp::And>;
  nb.nb_or = nb_logical<ss::LogicOp::Or>;
  nb.nb_xor = nb_logical<ss::LogicOp::Xor>;
  nb.nb_true_divide = nb_div;
  nb.nb_floor_divide = nb_floordiv;
  heap->ht_type.tp_richcompare = richcompare;
}

}  // namespace pelmo::python
