// Counting, factorizing and de-duplication over dense value ids.

#include "core/column/count.h"

#include <limits>
#include <optional>

#include "core/column/distinct.h"
#include "core/column/transform.h"
#include "core/column/value_ids.h"

namespace pelmo::core {

using detail::for_each_value_id;
using detail::Zeros;

// Ids are dense and numbered by first appearance, so a fresh id equals out.size() and its record
// lands at out[id]. The values a, b, a give {0, 2} and {1, 1}.
std::vector<ValueCount> count_values(const Column& column) {
  std::vector<ValueCount> out;
  for_each_value_id(
      column, Zeros::Distinct,
      [&](std::size_t row, std::size_t id, bool fresh) {
        if (fresh)
          out.push_back({row, 1});
        else
          ++out[id].count;
      },
      [](std::size_t) {});
  return out;
}

// Like count_values, but 0.0 and -0.0 share a record and the missing cells get one of their own,
// placed where the first of them appears.
std::vector<GroupRecord> group_records(const Column& column) {
  std::vector<GroupRecord> out;
  // The record of value id `id` is out[id], or out[id + 1] once the missing
  // record stands before it.
  std::optional<std::size_t> missing;
  for_each_value_id(
      column, Zeros::Joined,
      [&](std::size_t row, std::size_t id, bool fresh) {
        if (fresh)
          out.push_back({row, 1, false});
        else
          ++out[missing && id >= *missing ? id + 1 : id].count;
      },
      [&](std::size_t row) {
        if (missing) {
          ++out[*missing].count;
        } else {
          // Ids already handed out lie below this position and keep their slot; later ones move up
          // by one. For a, missing, b, b the value b has id 1 but its record is out[2].
          missing = out.size();
          out.push_back({row, 1, true});
        }
      });
  return out;
}

// The missing code is the number of present values, known only after the pass, so a placeholder
// stands in until then. The values x, missing, y give 0, 2, 1 with bound 3.
RowKeys factorize(const Column& column) {
  constexpr std::uint64_t kMissing = std::numeric_limits<std::uint64_t>::max();
  RowKeys out{RowVec<std::uint64_t>(column.len()), 0};
  bool any_missing = false;
  std::uint64_t present = 0;
  for_each_value_id(
      column, Zeros::Distinct,
      [&](std::size_t row, std::size_t id, bool fresh) {
        out.keys[row] = id;
        present += fresh ? 1 : 0;
      },
      [&](std::size_t row) {
        out.keys[row] = kMissing;
        any_missing = true;
      });
  out.bound = present;
  if (any_missing) {
    for (auto& k : out.keys)
      if (k == kMissing) k = present;
    out.bound = present + 1;
  }
  return out;
}

RowKeys factorize(std::span<const std::uint64_t> keys) {
  RowKeys out{RowVec<std::uint64_t>(keys.size()), 0};
  detail::KeyTable table;
  // The first member of the insert result is the dense id of the key, whether it is new or
  // repeated.
  for (std::size_t i = 0; i < keys.size(); ++i) out.keys[i] = table.insert(keys[i]).first;
  out.bound = table.size();
  return out;
}

// Combines the columns as digits of one number, each column's bound being its base. Every column
// must have at least `rows` rows.
RowKeys row_keys(std::span<const Column> columns, std::size_t rows) {
  if (columns.empty()) return RowKeys{RowVec<std::uint64_t>(rows, 0), rows == 0 ? 0u : 1u};
  RowKeys acc = factorize(columns[0]);
  for (std::size_t c = 1; c < columns.size(); ++c) {
    const RowKeys codes = factorize(columns[c]);
    if (codes.bound <= 1) continue;  // one value (or none): no row differs by it
    // Re-number the running keys densely before their product would pass
    // 64 bits; then acc.bound <= rows and the product fits.
    if (acc.bound > std::numeric_limits<std::uint64_t>::max() / codes.bound) acc = factorize(acc.keys);
    // Codes stay below codes.bound, so different pairs cannot meet: running key 1 and code 2 with
    // bound 4 give 6.
    for (std::size_t i = 0; i < rows; ++i) acc.keys[i] = acc.keys[i] * codes.bound + codes.keys[i];
    acc.bound *= codes.bound;
  }
  return acc;
}

// Re-numbering happens at most once, since the new bound is no larger than the row count and then
// passes the test.
RowVec<std::uint8_t> duplicated_keys(const RowKeys& keys, bool from_last) {
  const std::size_t n = keys.keys.size();
  // A bitmap over the key range when it is at most 8 bytes per row; sparse
  // keys are first re-numbered densely.
  if (keys.bound / 64 > n + 64) return duplicated_keys(factorize(keys.keys), from_last);
  RowVec<std::uint64_t> seen(static_cast<std::size_t>(keys.bound / 64 + 1), 0);
  RowVec<std::uint8_t> out(n);
  // Tests the bit before setting it, so the first row visited with a key stays 0. Key 130 uses bit
  // 2 of word 2.
  auto mark = [&](std::size_t i) {
    const std::uint64_t k = keys.keys[i];
    std::uint64_t& w = seen[static_cast<std::size_t>(k / 64)];
    const std::uint64_t bit = std::uint64_t{1} << (k % 64);
    out[i] = (w & bit) != 0 ? 1 : 0;
    w |= bit;
  };
  if (from_last) {
    // Walking backwards leaves the last occurrence unflagged: keys 5, 7, 5 give 1, 0, 0.
    for (std::size_t i = n; i-- > 0;) mark(i);
  } else {
    for (std::size_t i = 0; i < n; ++i) mark(i);
  }
  return out;
}

RowVec<std::uint8_t> duplicated(const Column& column, bool from_last) {
  // Fresh flags only describe a forward pass, so the backward case needs stored keys.
  if (from_last) return duplicated_keys(factorize(column), true);
  RowVec<std::uint8_t> out(column.len());
  bool missing_seen = false;
  for_each_value_id(
      column, Zeros::Distinct, [&](std::size_t row, std::size_t, bool fresh) { out[row] = fresh ? 0 : 1; },
      [&](std::size_t row) {
        out[row] = missing_seen ? 1 : 0;
        missing_seen = true;
      });
  return out;
}

}  // namespace pelmo::core
