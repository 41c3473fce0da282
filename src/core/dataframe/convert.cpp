// Frame casts and index operations: astype, set_index and the zone changes
// of a datetime index. Each builds a new frame; the receiver is unchanged.

#include "core/column/cast.h"
#include "core/dataframe.h"
#include "core/tz.h"

namespace pelmo::core {

namespace {

const DatetimeLabels& require_datetime(const Index& index, const char* operation) {
  const auto* d = index.kind().get_if<DatetimeLabels>();
  if (d == nullptr) throw PelmoError::type(std::string(operation) + " requires a DatetimeIndex");
  return *d;
}

}  // namespace

DataFrame DataFrame::astype(std::span<const std::pair<std::string, DType>> dtypes) const {
  std::vector<Column> cols = columns_;
  for (const auto& [name, dtype] : dtypes) {
    auto pos = position_of(name);
    if (!pos) throw PelmoError::column_not_found(name);
    cols[*pos] = cast(columns_[*pos], dtype);
  }
  return same_schema(*this, std::move(cols), *index_);
}

DataFrame DataFrame::set_index(std::string_view key) const {
  auto pos = position_of(key);
  if (!pos) throw PelmoError::column_not_found(std::string(key));
  Index index = Index::from_column_tz(columns_[*pos], Tz::naive());
  index.set_name(std::string(key));
  std::vector<std::string> names;
  std::vector<Column> cols;
  names.reserve(columns_.size() - 1);
  cols.reserve(columns_.size() - 1);
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i == *pos) continue;
    names.push_back((*names_)[i]);
    cols.push_back(columns_[i]);
  }
  if (cols.empty()) {
    // The key was the only column: keep its rows as the labels of a frame
    // without columns instead of refusing the index for a height of 0.
    DataFrame f(std::move(names), std::move(cols));
    f.height_ = index.len();
    f.index_ = std::make_shared<Index>(std::move(index));
    return f;
  }
  return DataFrame(std::move(names), std::move(cols), std::move(index));
}

DataFrame DataFrame::set_index_tz(Tz tz) const {
  const DatetimeLabels& d = require_datetime(*index_, "set_index_tz");
  return with_index(Index(index_->name(), DatetimeLabels{d.labels, tz}));
}

DataFrame DataFrame::tz_localize(Tz tz) const {
  const DatetimeLabels& d = require_datetime(*index_, "tz_localize");
  if (!d.tz.is_naive()) throw PelmoError::type("index is already tz-aware (" + d.tz.name() + "); use tz_convert");
  TzCache zone(tz);
  RowVec<std::int64_t> out(d.labels.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::int64_t v = d.labels[i];
    // A missing instant has no wall time: it stays missing.
    out[i] = v == NaT ? NaT : localize_wall_ns(v, zone);
  }
  return with_index(Index(index_->name(), DatetimeLabels{Buffer<std::int64_t>(std::move(out)), tz}));
}

DataFrame DataFrame::tz_convert(Tz tz) const {
  const DatetimeLabels& d = require_datetime(*index_, "tz_convert");
  if (d.tz.is_naive())
    throw PelmoError::type("cannot tz_convert a tz-naive DatetimeIndex; use tz_localize to anchor it first");
  return with_index(Index(index_->name(), DatetimeLabels{d.labels, tz}));
}

}  // namespace pelmo::core
