#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace pelmo::core {

// The one-byte dtype of a column. The order is the order of the display
// names users see; note that datetime comes before str here, while the
// column variants hold Str before Datetime.
enum class DType : std::uint8_t {
  F64 = 0,
  F32 = 1,
  Bool = 2,
  I64 = 3,
  I32 = 4,
  Datetime = 5,
  Str = 6,
};

inline constexpr std::string_view kDTypeNames[7] = {"float64", "float32", "bool", "int64",
                                                    "int32",   "datetime64[ns]", "str"};

// DType's display: exactly the name users see in messages.
constexpr std::string_view dtype_name(DType d) noexcept { return kDTypeNames[static_cast<std::uint8_t>(d)]; }

inline std::string dtype_str(DType d) { return std::string(dtype_name(d)); }

// The missing datetime marker.
inline constexpr std::int64_t NaT = std::numeric_limits<std::int64_t>::min();

}  // namespace pelmo::core
