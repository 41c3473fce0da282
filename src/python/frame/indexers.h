#pragma once
// The item slots of the frame's four accessors (df.loc, df.iloc, df.at,
// df.iat), set on their type objects by the class definers.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string_view>
#include <utility>

namespace pelmo::python {

namespace py = pybind11;

// The parent frame object an accessor holds.
template <class Accessor>
PyObject* parent_of(PyObject* self) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  auto vh = inst->get_value_and_holder(py::detail::get_type_info(typeid(Accessor)), false);
  return vh.template value_ptr<Accessor>()->parent.ptr();
}

// The key of df.at, (label, column name), and of df.iat, (row, column) as
// 64-bit integers; the binding's argument errors for "key" otherwise.
std::pair<PyObject*, std::string_view> at_key(PyObject* key);
std::pair<std::int64_t, std::int64_t> iat_key(PyObject* key);

// Item reads: mp_subscript of each accessor class.
PyObject* loc_subscript(PyObject* self, PyObject* key);
PyObject* iloc_subscript(PyObject* self, PyObject* key);
PyObject* at_subscript(PyObject* self, PyObject* key);
PyObject* iat_subscript(PyObject* self, PyObject* key);

// Item writes: mp_ass_subscript of each accessor class (a null value is a
// deletion, refused).
int loc_ass_subscript(PyObject* self, PyObject* key, PyObject* value);
int iloc_ass_subscript(PyObject* self, PyObject* key, PyObject* value);
int at_ass_subscript(PyObject* self, PyObject* key, PyObject* value);
int iat_ass_subscript(PyObject* self, PyObject* key, PyObject* value);

}  // namespace pelmo::python
