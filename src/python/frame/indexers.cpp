// The classes of the frame's four accessors in their least form: holders of
// their parent frame. Their item reads and writes are added as blocks of
// their own classes.

#include "python/frame/class.h"
#include "python/frame/indexers.h"

namespace pelmo::python {

namespace {

// The accessor type picks the C++ class that is bound, and `slots` fills in that class's mapping
// table. With `no_constructor` set, Python code gets an accessor through the frame's properties,
// where `get_accessor` fills the parent that `parent_of` later reads.
template <class Accessor>
void define_accessor(py::module_& m, const char* name, const char* doc, void (*slots)(PyHeapTypeObject*)) {
  define_class<Accessor>(m, name, doc, {.no_constructor = true}, slots);
}

// `mp_subscript` answers `df.iloc[key]`; `mp_ass_subscript` answers both assignment and `del`,
// which CPython tells apart by a null value.
void iloc_slots(PyHeapTypeObject* heap) {
  heap->as_mapping.mp_subscript = iloc_subscript;
  heap->as_mapping.mp_ass_subscript = iloc_ass_subscript;
}
void loc_slots(PyHeapTypeObject* heap) {
  heap->as_mapping.mp_subscript = loc_subscript;
  heap->as_mapping.mp_ass_subscript = loc_ass_subscript;
}
void iat_slots(PyHeapTypeObject* heap) {
  heap->as_mapping.mp_subscript = iat_subscript;
  heap->as_mapping.mp_ass_subscript = iat_ass_subscript;
}
void at_slots(PyHeapTypeObject* heap) {
  heap->as_mapping.mp_subscript = at_subscript;
  heap->as_mapping.mp_ass_subscript = at_ass_subscript;
}

void define_iloc(py::module_& m) {
  define_accessor<DataFrameILoc>(m, "DataFrameILoc", "Positional indexer of a DataFrame (``df.iloc``).", &iloc_slots);
}
void define_loc(py::module_& m) {
  define_accessor<DataFrameLoc>(m, "DataFrameLoc", "Label indexer of a DataFrame (``df.loc``).", &loc_slots);
}
void define_iat(py::module_& m) {
  define_accessor<DataFrameIat>(m, "DataFrameIat", "Positional scalar access of a DataFrame (``df.iat``).",
                                &iat_slots);
}
void define_at(py::module_& m) {
  define_accessor<DataFrameAt>(m, "DataFrameAt", "Label scalar access of a DataFrame (``df.at``).", &at_slots);
}

// The constant exists for its initializer: the definers are registered during static
// initialization. The `&&` chain runs left to right and stops at the first false, so a
// registration that returns false would leave the later ones undone.
const bool defined = define_item(Item::DataFrameILoc, &define_iloc) && define_item(Item::DataFrameLoc, &define_loc) &&
                     define_item(Item::DataFrameIat, &define_iat) && define_item(Item::DataFrameAt, &define_at);

}  // namespace

}  // namespace pelmo::python
