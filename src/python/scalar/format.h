#pragma once
// The `float_format` argument of the text and CSV writers: the renderer's
// own format record, precision bound and parser.

#include "io/format.h"

namespace pelmo::python {

using io::format::FloatFormat;
using io::format::kMaxFloatPrecision;
using io::format::parse_ff;

}  // namespace pelmo::python
