// The math transforms of "Series": one function over every value of the
// float view, into a new float64 series with the receiver's name and index.

#include <Python.h>

#include <array>

#include "core/column/math.h"
#include "python/module/errors.h"
#include "python/module/module.h"
#include "python/series/series.h"

namespace pelmo::python {

namespace {

// The `\n--\n\n` between the two parts is CPython's docstring convention: what stands before it
// becomes `__text_signature__`, the rest `__doc__`. Both arguments must be string literals, since
// they are joined by literal concatenation.
#define PELMO_DOC(sig, text) sig "\n--\n\n" text

// The transform is a template argument because a METH_NOARGS function receives no data beyond
// self, so each `Fn` needs its own C function pointer for the table.
template <core::MathFn Fn>
PyObject* m_math(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const PySeries& s = series_of(self);
    SharedBorrow borrow(s);
    // `release()` gives the new reference to the caller; without it the temporary handle would
    // drop the object on return.
    return make_series(PySeries{core::math_transform(s.column, Fn), s.name, s.index}).release().ptr();
  });
}

// `name` has to be a string literal, as it is pasted into the docstring, and `fn` the bare
// enumerator of `core::MathFn`.
#define PELMO_MATH(name, fn, text)                                                                           \
  PyMethodDef {                                                                                              \
    name, m_math<core::MathFn::fn>, METH_NOARGS,                                                             \
        PELMO_DOC(name "($self)", text "\n\nReturns a new float64 Series; a missing value gives NaN. A str or " \
                                       "datetime64[ns] series raises TypeError.")                            \
  }

// The size must follow the entries: too small fails to compile, too large leaves a zeroed entry at
// the end. Static storage matters, as Python's function objects point back at their PyMethodDef.
std::array<PyMethodDef, 15> methods{
    PELMO_MATH("ln", Ln, "Natural logarithm of each value: 0 gives -inf, a negative value NaN."),
    PELMO_MATH("log10", Log10, "Base-10 logarithm of each value: 0 gives -inf, a negative value NaN."),
    PELMO_MATH("exp", Exp, "e raised to each value; overflows to inf."),
    PELMO_MATH("sqrt", Sqrt, "Square root of each value, correctly rounded: a negative value gives NaN."),
    PELMO_MATH("sin", Sin, "Sine of each value in radians; +-inf gives NaN."),
    PELMO_MATH("cos", Cos, "Cosine of each value in radians; +-inf gives NaN."),
    PELMO_MATH("tan", Tan, "Tangent of each value in radians; +-inf gives NaN."),
    PELMO_MATH("asin", Asin, "Arc sine of each value; outside [-1, 1] gives NaN."),
    PELMO_MATH("acos", Acos, "Arc cosine of each value; outside [-1, 1] gives NaN."),
    PELMO_MATH("atan", Atan, "Arc tangent of each value; +-inf gives +-pi/2."),
    PELMO_MATH("sinh", Sinh, "Hyperbolic sine of each value; overflows to +-inf."),
    PELMO_MATH("cosh", Cosh, "Hyperbolic cosine of each value; overflows to inf."),
    PELMO_MATH("tanh", Tanh, "Hyperbolic tangent of each value; +-inf gives +-1."),
    PELMO_MATH("ceil", Ceil, "Each value rounded toward +inf."),
    PELMO_MATH("floor", Floor, "Each value rounded toward -inf."),
};

void math_block(py::class_<PySeries>& cls) { add_methods(cls, methods); }

// The initialiser runs when the module is loaded, so the block is registered without a call from
// elsewhere naming it.
const bool block_added = ClassBlocks<py::class_<PySeries>>::add(&math_block, 50);

}  // namespace

}  // namespace pelmo::python
