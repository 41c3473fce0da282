#pragma once
// The native value of "Series": one column, an optional name and a row index
// shared with the frame it came from.

#include <memory>
#include <optional>
#include <string>

#include "core/column.h"
#include "core/index.h"

namespace pelmo::python {

struct PySeries {
  core::Column column;
  std::optional<std::string> name;
  std::shared_ptr<const core::Index> index;
};

}  // namespace pelmo::python
