// Frame casts and index operations: astype, set_index and the zone changes
// of a datetime index. Each builds a new frame; the receiver is unchanged.

#include "core/dataframe.h"

namespace pelmo::core {

DataFrame DataFrame::set_index(std::string_view key) const {
  auto pos = position_of(key);
  if (!pos) throw PelmoError::column_not_found(std::string(key));
  Index index = Index::from_column_tz(columns_[*pos], Tz{});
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

}  // namespace pelmo::core
