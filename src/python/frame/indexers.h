#pragma once
// The item slots of the frame's four accessors (df.loc, df.iloc, df.at,
// df.iat), set on their type objects by the class definers.

#include <Python.h>

namespace pelmo::python {

// Item reads: mp_subscript of each accessor class.
PyObject* loc_subscript(PyObject* self, PyObject* key);
PyObject* iloc_subscript(PyObject* self, PyObject* key);
PyObject* at_subscript(PyObject* self, PyObject* key);
PyObject* iat_subscript(PyObject* self, PyObject* key);

}  // namespace pelmo::python
