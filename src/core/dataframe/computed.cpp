// The frame's records of cached directive columns: lookups, staleness, and
// the writes with which a refresh brings a column up to date.

#include "core/dataframe/computed.h"

#include <algorithm>

#include "core/dataframe.h"

namespace pelmo::core {

namespace {

// Marks rows [start, end) as written: coverage grows only when the written
// rows continue the covered prefix, so rows that nothing wrote are never
// counted as up to date.
void extend_coverage(ComputedMeta& m, std::size_t start, std::size_t end) {
  if (end > start && start <= m.rows_covered) m.rows_covered = std::max(m.rows_covered, end);
}

}  // namespace

// ---- The record's events -------------------------------------------------------

ComputedMeta ComputedMeta::first_read(std::optional<RowVec<double>> state, std::size_t lookback, std::size_t stand,
                                      std::size_t covered, std::size_t reach) {
  ComputedMeta m;
  m.resume_state = std::move(state);
  m.lookback = lookback;
  m.rows_covered = covered;
  m.stand = std::min(stand, covered);
  m.reach = reach;
  return m;
}

void ComputedMeta::stepped_to(std::size_t end) noexcept {
  rows_covered = std::max(rows_covered, end);
  stand = end;
  written_over = false;
}

void ComputedMeta::stepped_to(std::size_t end, RowVec<double> state) noexcept {
  resume_state = std::move(state);
  stepped_to(end);
}

void ComputedMeta::formed_to(std::size_t end) noexcept {
  rows_covered = std::max(rows_covered, end);
  written_over = false;
}

void ComputedMeta::formed_again(std::size_t from, std::size_t covered, std::optional<RowVec<double>> state,
                                std::size_t stand_at, std::size_t reach_back) noexcept {
  if (from == 0) rows_cut = 0;
  rows_covered = std::max(rows_covered, covered);
  resume_state = std::move(state);
  stand = std::min(stand_at, rows_covered);
  reach = reach_back;
  written_over = false;
}

void ComputedMeta::state_lost() noexcept {
  resume_state.reset();
  reach = kEveryRow;
}

void ComputedMeta::stale_from(std::size_t row) noexcept {
  rows_covered = std::min(rows_covered, row);
  // A state standing past the rows it covers could only skip them.
  if (resume_state && stand > rows_covered) state_lost();
}

void ComputedMeta::reset() noexcept {
  rows_covered = 0;
  stand = 0;
  state_lost();
  written_over = true;
}

std::optional<ComputedMeta> ComputedMeta::carried(std::size_t start, std::size_t end) const {
  const std::size_t n = end - start;
  if (lookback > n) return std::nullopt;  // too few rows left to warm up: a plain column now
  ComputedMeta r;
  r.lookback = lookback;
  r.rows_cut = rows_cut + start;
  r.rows_covered = std::min(n, rows_covered > start ? rows_covered - start : 0);
  r.written_over = written_over;
  // A continuation goes on from its first row, reading the `reach` rows
  // before it again: the slice must reach that row and keep it and those
  // rows (a slice from row 0 cuts none of them).
  const std::size_t from = goes_on_from();
  if (continues() && end >= from && (start == 0 || (start < from && from - start >= reach))) {
    r.resume_state = resume_state;
    r.stand = resume_state ? stand - start : r.rows_covered;
    r.reach = reach;
  } else {
    // Nothing goes on: a slice from the first row of a column whose values
    // are a fresh frame's over its rows keeps them, and its next refresh
    // forms the column again from the rows it covers; any other (rows cut
    // now or before) is written anew over the slice's rows, every row.
    r.reach = kEveryRow;
    r.stand = r.rows_covered;
  }
  return r;
}

bool DataFrame::is_computed(std::string_view name) const {
  return !computed_.empty() && computed_.find(name) != computed_.end();
}

bool DataFrame::has_stale_computed() const noexcept {
  return std::any_of(computed_.begin(), computed_.end(),
                     [this](const auto& kv) { return kv.second.rows_covered < height_; });
}

bool DataFrame::has_stale_after_write() const noexcept {
  return std::any_of(computed_.begin(), computed_.end(),
                     [this](const auto& kv) { return kv.second.rows_covered < height_ && kv.second.written_over; });
}

std::optional<std::pair<std::span<const double>, std::size_t>> DataFrame::computed_resume_state(
    std::string_view name) const {
  if (computed_.empty()) return std::nullopt;
  auto it = computed_.find(name);
  if (it == computed_.end() || !it->second.resume_state) return std::nullopt;
  return std::pair{std::span<const double>(*it->second.resume_state), it->second.rows_cut};
}

void DataFrame::update_computed_tail(std::string_view name, std::size_t start, const Column& tail_in) {
  const Column tail = tail_in;  // keeps the values readable should tail_in be the written column itself
  auto pos = position_of(name);
  if (!pos) throw PelmoError::column_not_found(std::string(name));
  Column& col = columns_[*pos];
  const DType cd = col.dtype(), td = tail.dtype();
  if (cd != td || (cd != DType::F64 && cd != DType::Bool))
    throw PelmoError::type("computed tail dtype " + dtype_str(td) + " does not match column \"" + std::string(name) +
                           "\" dtype " + dtype_str(cd));
  const std::size_t len = col.len();
  const std::size_t end = start >= len ? start : std::min(len, start + std::min(tail.len(), len - start));
  if (end > start) {
    // Only values are written: the column's validity stays, the tail's is not read.
    auto write = [&](auto& dst_buf, const auto& src_buf) {
      auto& v = dst_buf.make_tail_mut(start);
      std::copy(src_buf.begin(), src_buf.begin() + (end - start), v.begin() + start);
    };
    if (cd == DType::F64)
      write(std::get<F64Col>(col.data_mut()).values, tail.get_if<F64Col>()->values);
    else
      write(std::get<BoolCol>(col.data_mut()).values, tail.get_if<BoolCol>()->values);
  }
  if (auto it = computed_.find(name); it != computed_.end()) extend_coverage(it->second, start, end);
}

void DataFrame::update_computed_f64_value(std::string_view name, std::size_t row, double value) {
  auto pos = position_of(name);
  if (!pos) throw PelmoError::column_not_found(std::string(name));
  Column& col = columns_[*pos];
  auto* f = std::get_if<F64Col>(&col.data_mut());
  if (f == nullptr)
    throw PelmoError::type("computed scalar dtype F64 does not match column \"" + std::string(name) + "\" dtype " +
                           dtype_str(col.dtype()));
  if (row >= f->values.size()) return;  // nothing written, nothing newly covered
  f->values.make_tail_mut(row)[row] = value;
  if (auto it = computed_.find(name); it != computed_.end()) extend_coverage(it->second, row, row + 1);
}

void DataFrame::invalidate_computed_on_write(std::string_view name) {
  if (computed_.empty()) return;
  if (auto it = computed_.find(name); it != computed_.end()) computed_.erase(it);
  for (auto& [_, m] : computed_) m.reset();
}

}  // namespace pelmo::core
