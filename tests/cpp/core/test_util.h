#pragma once
// Small helpers shared by the core test suites.

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/column.h"
#include "core/dataframe/computed.h"
#include "core/error.h"

namespace testutil {

using namespace pelmo;
using namespace pelmo::core;

inline const double kNaN = std::nan("");
inline const double kInf = std::numeric_limits<double>::infinity();
inline constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
inline constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();

// A validity from presence flags (1 present, 0 missing).
inline Validity valid(RowVec<std::uint8_t> f) { return Validity::from_valid_iter(f.size(), f); }

struct Err {
  ErrorKind kind;
  std::string text;
};

// The error f throws, if any.
inline std::optional<Err> error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const PelmoError& e) {
    return Err{e.kind(), e.text()};
  }
  return std::nullopt;
}

struct Caught {
  ErrorKind kind{};
  std::string text = "<no error>";
};

// The error f throws, or "<no error>".
inline Caught caught(const std::function<void()>& f) {
  try {
    f();
  } catch (const PelmoError& e) {
    return {e.kind(), e.text()};
  }
  return {};
}

// A str column; nullopt rows are missing.
inline Column str_col(std::vector<std::optional<std::string>> rows) {
  std::vector<std::string> v;
  RowVec<std::uint8_t> f;
  for (auto& r : rows) {
    f.push_back(r.has_value());
    v.push_back(r.value_or(""));
  }
  return Column::str_with(std::move(v), valid(f));
}

inline std::vector<std::string> texts(const Column& c) { return c.get_if<StrCol>()->values.to_vec(); }

// A cached-column record.
inline ComputedMeta record(std::size_t lookback, std::size_t covered, std::size_t cut,
                           std::optional<RowVec<double>> st) {
  ComputedMeta m;
  m.resume_state = std::move(st);
  m.lookback = lookback;
  m.rows_covered = covered;
  m.rows_cut = cut;
  m.stand = covered;
  return m;
}

// A record reset by a write into another column: no rows covered, no
// state, nothing continues it, and the write said to be what made it stale.
inline ComputedMeta reset_record(std::size_t lookback, std::size_t cut) {
  ComputedMeta m = record(lookback, 0, cut, std::nullopt);
  m.reach = ComputedMeta::kEveryRow;
  m.written_over = true;
  return m;
}

}  // namespace testutil
