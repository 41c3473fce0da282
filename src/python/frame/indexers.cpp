// The classes of the frame's four accessors in their least form: holders of
// their parent frame. Their item reads and writes are added as blocks of
// their own classes.

#include "python/frame/class.h"

namespace pelmo::python {

namespace {

template <class Accessor>
void define_accessor(py::module_& m, const char* name, const char* doc) {
  define_class<Accessor>(m, name, doc, {.no_constructor = true});
}

void define_iloc(py::module_& m) {
  define_accessor<DataFrameILoc>(m, "DataFrameILoc", "Positional indexer of a DataFrame (``df.iloc``).");
}
void define_loc(py::module_& m) {
  define_accessor<DataFrameLoc>(m, "DataFrameLoc", "Label indexer of a DataFrame (``df.loc``).");
}
void define_iat(py::module_& m) {
  define_accessor<DataFrameIat>(m, "DataFrameIat", "Positional scalar access of a DataFrame (``df.iat``).");
}
void define_at(py::module_& m) {
  define_accessor<DataFrameAt>(m, "DataFrameAt", "Label scalar access of a DataFrame (``df.at``).");
}

const bool defined = define_item(Item::DataFrameILoc, &define_iloc) && define_item(Item::DataFrameLoc, &define_loc) &&
                     define_item(Item::DataFrameIat, &define_iat) && define_item(Item::DataFrameAt, &define_at);

}  // namespace

}  // namespace pelmo::python
