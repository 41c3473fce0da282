#pragma once
// The Python-free record of a live frame (src/stream), named in the binding
// as it is named there: the binding wraps it, so its types and functions are
// the binding's vocabulary.

#include "stream/frame.h"

namespace pelmo::python {

using namespace pelmo::stream;

}  // namespace pelmo::python
