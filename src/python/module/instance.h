#pragma once
// Fast access to the values of the bound classes' instances: the
// registration is looked up once it exists (a lookup by C++ type hashes the
// type's name), the type test is a plain one (the classes have no virtual
// subclasses, and isinstance's protocol lookup costs more than the calls it
// guards), and an instance of the class itself keeps its one value in place.

#include <pybind11/pybind11.h>

#include <typeinfo>

namespace pelmo::python {

namespace py = pybind11;

template <class T>
const py::detail::type_info* bound_type() {
  static const py::detail::type_info* info = nullptr;
  if (info == nullptr) info = py::detail::get_type_info(typeid(T));
  return info;
}

template <class T>
bool is_bound_instance(py::handle obj) {
  const auto* info = bound_type<T>();
  return info != nullptr && PyObject_TypeCheck(obj.ptr(), info->type);
}

// The value held by an instance of T (or a subclass); null for an object
// that holds none yet (made by __new__ alone). The caller checked the type.
template <class T>
T* bound_value(py::handle obj) {
  auto* inst = reinterpret_cast<py::detail::instance*>(obj.ptr());
  const auto* info = bound_type<T>();
  if (info != nullptr && Py_TYPE(obj.ptr()) == info->type && inst->simple_layout && inst->simple_holder_constructed)
    return static_cast<T*>(inst->simple_value_holder[0]);
  auto vh = inst->get_value_and_holder(info, false);
  if (!vh || !vh.holder_constructed()) return nullptr;
  return vh.template value_ptr<T>();
}

}  // namespace pelmo::python
