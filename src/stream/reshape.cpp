/*
 * Picks rows out of a frame by rank, by repetition or by label. The ranking and the duplicate scan
 * first refuse a stale frame, then work on its visible rows through the core's column kernels. The
 * label drop sees only an index: it loads the unwanted labels into a hash map, walks the index
 * once and returns the positions to keep, so taking the rows is left to its caller.
 */
#include "stream/reshape.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "core/column/count.h"
#include "core/column/order.h"
#include "core/error.h"
#include "core/fxhash.h"
#include "core/text.h"

namespace pelmo::stream {

using core::Column;
using core::DType;
using core::RowVec;

PyDataFrame extreme_rows(const PyDataFrame& frame, std::int64_t n, std::string_view column, bool ascending) {
  frame.require_fresh();
  // Must precede the cast to std::size_t below, where -1 would turn into the largest possible
  // count.
  if (n < 0) throw PelmoError::value("n must be >= 0");
  const VisibleFrame rows = frame.visible_frame();
  const Column& values = rows->column(column);
  const DType d = values.dtype();
  if (d == DType::Str || d == DType::Datetime)
    throw PelmoError::type("a numeric operation is not supported on a " + std::string(core::dtype_name(d)) +
                           " column");
  const RowVec<std::size_t> top = core::top_rows(values, static_cast<std::size_t>(n), ascending);
  return PyDataFrame{std::nullopt, std::nullopt, rows->take(top)};
}

RowVec<std::uint8_t> row_duplicated(const PyDataFrame& frame, std::string_view keep) {
  frame.require_fresh();
  const VisibleFrame rows = frame.visible_frame();
  if (keep != "first" && keep != "last")
    throw PelmoError::value("keep must be 'first' or 'last', got " + core::debug_quote(keep));
  return core::duplicated_keys(core::row_keys(rows->columns(), rows->height()), keep == "last");
}

namespace {

struct IntHash {
  std::size_t operator()(std::int64_t x) const noexcept {
    // Unsigned arithmetic lets the product wrap. Midnight timestamps in nanoseconds are multiples
    // of 2^16, so the product's low 16 bits are zero; folding the upper half down makes them
    // differ.
    const auto u = static_cast<std::uint64_t>(x) * 0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(u ^ (u >> 32));
  }
};

// One pass over the labels: keeps the rows whose label is not in `hit`
// (a map from label to whether some row held it).
template <class Map, class LabelAt>
std::optional<RowVec<std::size_t>> keep_unmatched(std::size_t n, Map& hit, LabelAt label_at, bool require_all) {
  RowVec<std::size_t> kept;
  kept.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto it = hit.find(label_at(i));
    if (it == hit.end())
      kept.push_back(i);
    else
      it->second = true;
  }
  // With row labels 5, 7, 5 and `hit` holding 5 and 9, only position 1 is kept; 9 is still false
  // here, so `require_all` gives nullopt.
  if (require_all)
    for (const auto& [label, found] : hit)
      if (!found) return std::nullopt;
  return kept;
}

}  // namespace

std::optional<RowVec<std::size_t>> rows_without(const core::Index& index, std::span<const core::Label> labels,
                                                bool require_all) {
  const std::size_t n = index.len();
  const auto& kind = index.kind();
  if (const auto* s = kind.get_if<core::StrLabels>()) {
    // The keys are views into the strings of `labels`, which must outlive the map. A label given
    // twice makes one entry.
    std::unordered_map<std::string_view, bool, core::FxStrHash, core::StrEq> hit;
    bool other_type = false;
    for (const auto& l : labels) {
      if (const auto* text = std::get_if<std::string>(&l))
        hit.emplace(*text, false);
      else
        other_type = true;
    }
    if (require_all && other_type) return std::nullopt;
    return keep_unmatched(n, hit, [&](std::size_t i) { return s->labels.get(i); }, require_all);
  }
  std::unordered_map<std::int64_t, bool, IntHash> hit;
  bool other_type = false;
  for (const auto& l : labels) {
    if (const auto* v = std::get_if<std::int64_t>(&l))
      hit.emplace(*v, false);
    else
      other_type = true;
  }
  if (require_all && other_type) return std::nullopt;
  // A range index stores no labels: row i has label i, so a label of -1 matches nothing.
  if (kind.is_range())
    return keep_unmatched(n, hit, [](std::size_t i) { return static_cast<std::int64_t>(i); }, require_all);
  const auto& buf = kind.is_int() ? kind.get_if<core::IntLabels>()->labels : kind.get_if<core::DatetimeLabels>()->labels;
  const std::int64_t* p = buf.data();
  return keep_unmatched(n, hit, [p](std::size_t i) { return p[i]; }, require_all);
}

}  // namespace pelmo::stream
