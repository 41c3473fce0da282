#pragma once
// Python data into typed columns: the dtype names users may write.

#include <optional>
#include <string_view>

#include "core/dtype.h"

namespace pelmo::python::coerce {

// The dtype of an accepted name or alias, compared byte for byte. Refuses
// every other text with a PelmoError of kind Value.
core::DType parse_dtype(std::string_view name);

// The epoch unit ("ns", "us", "ms", "s") of a datetime dtype name; none for
// any other text.
std::optional<std::string_view> datetime_unit_of(std::string_view name) noexcept;

}  // namespace pelmo::python::coerce
