// Item reads through the frame's accessors. df.loc and df.iloc hold the
// frame shared, refuse a stale frame, then read their key; df.at and df.iat
// check the key's shape first. Every read works on the visible rows in
// place: positions are moved by the first visible row.

#include <string>

#include "core/error.h"
#include "python/convert/to_python.h"
#include "python/frame/class.h"
#include "python/frame/frame_index.h"
#include "python/frame/indexers.h"
#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/scalar/scalar.h"

namespace pelmo::python {

namespace {

// The names of a key's type for the argument error: "int", or
// "tuple[int, str]" for a tuple.
std::string key_type(PyObject* key) {
  std::string text = Py_TYPE(key)->tp_name;
  if (!PyTuple_Check(key)) return text;
  text += '[';
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i) {
    if (i > 0) text += ", ";
    text += Py_TYPE(PyTuple_GET_ITEM(key, i))->tp_name;
  }
  return text + ']';
}

[[noreturn]] void bad_key(PyObject* key, const char* want) {
  raise_error(PyExc_TypeError, std::string("__getitem__() argument 'key' must be ") + want + ", not " + key_type(key));
}

}  // namespace

std::pair<PyObject*, std::string_view> at_key(PyObject* key) {
  constexpr const char* want = "tuple[object, str]";
  if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(key, 1)))
    bad_key(key, want);
  return {PyTuple_GET_ITEM(key, 0), str_arg(PyTuple_GET_ITEM(key, 1), "__getitem__", "key")};
}

std::pair<std::int64_t, std::int64_t> iat_key(PyObject* key) {
  if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) bad_key(key, "tuple[int, int]");
  return {i64_arg(PyTuple_GET_ITEM(key, 0), "__getitem__", "key"),
          i64_arg(PyTuple_GET_ITEM(key, 1), "__getitem__", "key")};
}

PyObject* loc_subscript(PyObject* self, PyObject* key) {
  return with_frame(parent_of<DataFrameLoc>(self), [&](const PyDataFrame& f) {
    f.require_fresh();
    return frame_index::loc_read({f.frame, f.visible_start(), f}, key).release().ptr();
  });
}

PyObject* iloc_subscript(PyObject* self, PyObject* key) {
  return with_frame(parent_of<DataFrameILoc>(self), [&](const PyDataFrame& f) {
    f.require_fresh();
    return frame_index::iloc_read({f.frame, f.visible_start(), f}, key).release().ptr();
  });
}

PyObject* at_subscript(PyObject* self, PyObject* key) {
  return guarded([&] {
    const auto [label, name] = at_key(key);
    FrameShared f(frame_of(parent_of<DataFrameAt>(self)));
    f->require_fresh();
    const core::Index& index = f->frame.index();
    const std::size_t start = f->visible_start();
    const auto row = index.position_of(scalar::parse_label(label, index.kind()), start);
    if (!row) raise_error(PyExc_KeyError, "label not found");
    const core::Column& column = f->frame.column(name);
    return convert::np_scalar_to_py(column, *row).release().ptr();
  });
}

PyObject* iat_subscript(PyObject* self, PyObject* key) {
  return guarded([&] {
    const auto [i, j] = iat_key(key);
    FrameShared f(frame_of(parent_of<DataFrameIat>(self)));
    f->require_fresh();
    const std::size_t row = frame_index::wrap_position(i, f->visible_len());
    const std::size_t col = frame_index::wrap_position(j, f->frame.width());
    return convert::np_scalar_to_py(f->frame.column_at(col), f->visible_start() + row).release().ptr();
  });
}

}  // namespace pelmo::python
