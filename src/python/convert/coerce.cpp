/*
 * Turns the dtype names a user writes into the library's dtypes through a fixed alias table, and
 * separately tells the epoch unit a datetime name carries.
 */
#include "python/convert/coerce.h"

#include <string>

#include "core/error.h"
#include "core/text.h"

namespace pelmo::python::coerce {

namespace {

struct Alias {
  std::string_view name;
  core::DType dtype;
};

// Grouped by length so that a lookup compares only the few names of the
// text's own length.
constexpr Alias kAliases[] = {
    {"f64", core::DType::F64},      {"f32", core::DType::F32},    {"int", core::DType::I64},
    {"i64", core::DType::I64},      {"i32", core::DType::I32},    {"str", core::DType::Str},
    {"bool", core::DType::Bool},    {"int_", core::DType::I64},   {"long", core::DType::I64},
    {"float", core::DType::F64},    {"int64", core::DType::I64},  {"int32", core::DType::I32},
    {"float_", core::DType::F64},   {"double", core::DType::F64}, {"single", core::DType::F32},
    {"string", core::DType::Str},   {"float64", core::DType::F64}, {"float32", core::DType::F32},
    {"boolean", core::DType::Bool}, {"datetime", core::DType::Datetime},
    {"datetime64", core::DType::Datetime}, {"datetime64[ns]", core::DType::Datetime},
};

}  // namespace

core::DType parse_dtype(std::string_view name) {
  // The shortest alias has 3 characters and the longest, datetime64[ns], has 14; an alias outside
  // these bounds would never be found unless they are moved too.
  if (name.size() >= 3 && name.size() <= 14) {
    for (const Alias& alias : kAliases) {
      if (alias.name.size() == name.size() && alias.name == name) return alias.dtype;
    }
  }
  // Refused like any unknown name, but with a message that points to the str dtype.
  if (name == "O" || name == "object") {
    throw PelmoError::value("pelmo has no object dtype; use \"str\" for text columns");
  }
  throw PelmoError::value("unknown dtype " + core::debug_quote(name));
}

// Accepts more than parse_dtype does: datetime64[us], [ms] and [s] have a unit here but are
// unknown dtypes there. The views returned are of literals, so they outlive `name`.
std::optional<std::string_view> datetime_unit_of(std::string_view name) noexcept {
  if (name == "datetime" || name == "datetime64" || name == "datetime64[ns]") return "ns";
  if (name == "datetime64[us]") return "us";
  if (name == "datetime64[ms]") return "ms";
  if (name == "datetime64[s]") return "s";
  return std::nullopt;
}

}  // namespace pelmo::python::coerce
