/*
 * Defines the missing-value marker: its class NAType, the slots that give it a text and refuse a
 * truth value, and the one instance. Static initialisation records both definers; the module build
 * runs define_na_type first, since scalar::na() can cast a NaType only after its class is
 * registered. Later calls to na() return the stored object.
 */
#include "python/scalar.h"

#include "python/errors.h"
#include "python/module.h"

namespace pelmo::python {

namespace {

constexpr const char* kNaTypeDoc =
    "`pelmo.NA` \xe2\x80\x94 the singleton missing-value marker shown to users and returned by\n"
    "element access on a missing int/bool cell. A pure symbol: physical storage\n"
    "stays dtype-optimal (a float keeps `NaN`, an int/bool a validity bit).";

// repr and str of NA; one str kept, as every call answers the same text.
extern "C" PyObject* na_repr(PyObject*) {
  static PyObject* text = nullptr;
  if (text == nullptr && (text = PyUnicode_InternFromString("<NA>")) == nullptr) return nullptr;
  Py_INCREF(text);
  return text;
}

extern "C" int na_bool(PyObject*) {
  // Returning -1 with an error set makes `if pelmo.NA` raise TypeError instead of choosing a
  // branch.
  PyErr_SetString(PyExc_TypeError, "boolean value of pelmo.NA is ambiguous");
  return -1;
}

void na_slots(PyHeapTypeObject* heap) {
  heap->ht_type.tp_repr = na_repr;
  heap->as_number.nb_bool = na_bool;
}

void define_na_type(py::module_& m) {
  define_class<NaType>(m, "NAType", kNaTypeDoc, {.qualified = true, .no_constructor = true}, &na_slots);
}

void define_na(py::module_& m) { m.attr(item_name(Item::NA)) = scalar::na(); }

const bool defined = define_item(Item::NAType, &define_na_type) && define_item(Item::NA, &define_na);

}  // namespace

namespace scalar {

py::object na() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> cell;
  return cell
      .call_once_and_store_result([] {
        py::object obj;
        try {
          obj = py::cast(NaType{});
        } catch (py::error_already_set& e) {
          // Puts the caught Python error back as the pending one before raise_internal is called.
          e.restore();
          raise_internal("create pelmo.NA");
        }
        return obj;
      })
      .get_stored();
}

}  // namespace scalar

}  // namespace pelmo::python
