/*
 * Holds a table as equal-length columns beside a name list, a name-to-position map and a row
 * index, which sit behind shared pointers so that derived frames can reuse them. Selections and
 * slices build new frames, most row operations going through same_schema, which takes the parent's
 * names unchecked. Growth by append and push_row first checks types and shapes, then extends a
 * copy of the labels, then grows the columns through grow_rows, and raises height_ last, so a
 * refusal leaves the rows as they were. Columns recorded in computed_ take placeholder rows where
 * no value is supplied, and data_positions caches which columns are not recorded there.
 */
#include "core/dataframe.h"

#include <algorithm>
#include <new>
#include <type_traits>

#include "core/numeric.h"
#include "core/overloaded.h"

namespace pelmo::core {

namespace {


std::string num(std::size_t v) { return std::to_string(v); }

// A repeated name maps to its last position, since later entries overwrite earlier ones: for a, b,
// a the map holds a at 2 and b at 1. Lookups by name then never reach the first a, which stays
// reachable by position.
std::shared_ptr<NameMap> build_name_map(const NameList& names) {
  auto map = std::make_shared<NameMap>();
  map->reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) map->insert_or_assign(names[i], i);
  return map;
}

// The product sizes a buffer that is then written cell by cell, so a wrapped value would allocate
// too little. With a 64-bit size_t, 2^33 rows by 2^31 columns would wrap to 0; here that throws
// the same exception as an allocation that cannot be met.
std::size_t checked_cells(std::size_t rows, std::size_t cols) {
  std::size_t n = 0;
  if (__builtin_mul_overflow(rows, cols, &n)) throw std::bad_alloc();
  return n;
}

// Writes column c of a row-major matrix from per-column sources, in row
// blocks so the written block stays in cache while every column visits it.
template <class T>
void fill_row_major(std::span<const T* const> src, std::size_t rows, T* out) {
  const std::size_t w = src.size();
  constexpr std::size_t kBlock = 512;
  for (std::size_t r0 = 0; r0 < rows; r0 += kBlock) {
    const std::size_t r1 = std::min(rows, r0 + kBlock);
    for (std::size_t c = 0; c < w; ++c) {
      const T* s = src[c];
      // Cell (r0, c) of the output, from which each step of w moves down one row in the same
      // column. With w = 3, r0 = 512 and c = 1 the block starts at offset 1537, and the next row's
      // cell is at 1540.
      T* d = out + r0 * w + c;
      if (s == nullptr) {  // a column without values in this channel reads 0
        for (std::size_t r = r0; r < r1; ++r, d += w) *d = T{};
        continue;
      }
      for (std::size_t r = r0; r < r1; ++r, d += w) *d = s[r];
    }
  }
}

// The i-th label of a Range or Int index as an integer.
std::int64_t int_label(const IndexKind& k, std::size_t i) {
  if (const auto* l = k.get_if<IntLabels>()) return l->labels[i];
  return static_cast<std::int64_t>(i);
}

// Compares label values, not how they are stored: a Range of length 3 equals Int labels 0, 1, 2.
// Other mixed kinds are unequal even when both are empty, because they fall through to the final
// return. Neither the index name nor the time zone is looked at.
bool same_labels(const Index& a, const Index& b) {
  const IndexKind& x = a.kind();
  const IndexKind& y = b.kind();
  if (x.len() != y.len()) return false;
  const std::size_t n = x.len();
  const bool xi = x.is_range() || x.is_int(), yi = y.is_range() || y.is_int();
  if (xi && yi) {
    // A Range label is its own position, so two ranges of equal length hold the same labels and
    // need no loop.
    if (x.is_range() && y.is_range()) return true;
    for (std::size_t i = 0; i < n; ++i)
      if (int_label(x, i) != int_label(y, i)) return false;
    return true;
  }
  if (x.is_datetime() && y.is_datetime()) {
    const auto& p = x.get_if<DatetimeLabels>()->labels;
    const auto& q = y.get_if<DatetimeLabels>()->labels;
    // This form of std::equal reads q for as many elements as p has, which relies on the length
    // check above.
    return std::equal(p.begin(), p.end(), q.begin());
  }
  if (x.is_str() && y.is_str()) {
    const auto& p = x.get_if<StrLabels>()->labels;
    const auto& q = y.get_if<StrLabels>()->labels;
    for (std::size_t i = 0; i < n; ++i)
      if (p.get(i) != q.get(i)) return false;
    return true;
  }
  return false;
}

// Pads a cached directive column with n placeholder rows: NaN for floats,
// present false for bool.
void pad_placeholder(Column& col, std::size_t n) {
  std::visit(overloaded{[n](F64Col& c) { c.values.append_fill(n, kNaN64); },
                        [n](F32Col& c) { c.values.append_fill(n, kNaN32); },
                        [n](BoolCol& c) {
                          // The old length is read before the values grow, because the validity
                          // has to be extended from the row count it currently covers.
                          const std::size_t old = c.values.size();
                          append_validity(c.validity, old, Validity(), n);
                          c.values.append_fill(n, 0);
                        },
                        [](auto&) {}},
             col.data_mut());
}

// Must list the same types that pad_placeholder fills. For any other type that function appends
// nothing, so a caller that skipped this check would leave the column shorter than its neighbours.
bool has_placeholder(DType d) { return d == DType::F64 || d == DType::F32 || d == DType::Bool; }
// The same read off the column's variant: a live bar asks it of every cached
// column.
bool has_placeholder(const Column& c) noexcept {
  const ColumnData& d = c.data();
  return std::holds_alternative<F64Col>(d) || std::holds_alternative<F32Col>(d) || std::holds_alternative<BoolCol>(d);
}

}  // namespace

// ---- Construction and lookup ------------------------------------------------

DataFrame::DataFrame()
    : names_(std::make_shared<NameList>()),
      name_map_(std::make_shared<NameMap>()),
      index_(std::make_shared<Index>()) {}

// The first column sets the height, and a frame without columns has height 0, so an index passed
// along with no columns must be empty. Without an index the rows are labelled 0 to h - 1. Repeated
// names are accepted, and lookup by name then finds the last one.
DataFrame::DataFrame(std::vector<std::string> names, std::vector<Column> columns, std::optional<Index> index) {
  if (names.size() != columns.size())
    throw PelmoError::shape(num(names.size()) + " names but " + num(columns.size()) + " columns");
  const std::size_t h = columns.empty() ? 0 : columns[0].len();
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].len() != h)
      throw PelmoError::shape("column \"" + names[i] + "\" has length " + num(columns[i].len()) +
                              " but frame height is " + num(h));
  if (index && index->len() != h)
    throw PelmoError::shape("index length " + num(index->len()) + " != frame height " + num(h));
  auto list = std::make_shared<NameList>(std::move(names));
  name_map_ = build_name_map(*list);
  names_ = std::move(list);
  index_ = std::make_shared<Index>(index ? std::move(*index) : Index::range(h));
  columns_ = std::move(columns);
  height_ = h;
}

// The caller must pass columns in the parent's order and number, as the names and map are shared
// without a check. Records in computed_ are not carried over; slice adds back those that still
// apply.
DataFrame DataFrame::same_schema(const DataFrame& parent, std::vector<Column> columns, Index index) {
  DataFrame f{Bare{}};
  f.names_ = parent.names_;
  f.name_map_ = parent.name_map_;
  // With no columns the index alone knows how many rows remain, so filtering a frame of labels
  // only still gives the right height.
  f.height_ = columns.empty() ? index.len() : columns[0].len();
  f.index_ = std::make_shared<Index>(std::move(index));
  f.columns_ = std::move(columns);
  return f;
}

std::optional<std::size_t> DataFrame::position_of(std::string_view name) const {
  auto it = name_map_->find(name);
  if (it == name_map_->end()) return std::nullopt;
  return it->second;
}

// The reference points into columns_, so adding a column through set_column may reallocate the
// vector and leave it dangling. Use position_of when an absent name is an expected case rather
// than an error.
const Column& DataFrame::column(std::string_view name) const {
  auto it = name_map_->find(name);
  if (it == name_map_->end()) throw PelmoError::column_not_found(std::string(name));
  return columns_[it->second];
}

bool DataFrame::has_column(std::string_view name) const { return name_map_->find(name) != name_map_->end(); }

void DataFrame::set_column(std::string name, Column column) {
  if (!columns_.empty() && column.len() != height_)
    throw PelmoError::shape("new column \"" + name + "\" has length " + num(column.len()) + " but frame height is " +
                            num(height_));
  // Everything that can fail happens before the first change.
  const std::size_t h = columns_.empty() ? column.len() : height_;
  std::shared_ptr<Index> new_index;
  // Without columns any length is accepted, and the new column defines the height. An index that
  // already has that length keeps its labels; otherwise it is replaced by a plain range.
  if (columns_.empty() && index_->len() != h) new_index = std::make_shared<Index>(Index::range(h));
  if (auto it = name_map_->find(name); it != name_map_->end()) {
    columns_[it->second] = std::move(column);
  } else {
    // The list and the map are edited in place only when this frame is their sole holder;
    // otherwise a copy is extended, so frames sharing them do not gain a name. A cached layout
    // also holds the list, which forces a copy here, and the changed pointer then tells
    // data_positions that its cache is stale.
    auto list = names_.use_count() == 1 ? names_ : std::make_shared<NameList>(*names_);
    auto map = name_map_.use_count() == 1 ? name_map_ : std::make_shared<NameMap>(*name_map_);
    list->reserve(list->size() + 1);
    columns_.reserve(columns_.size() + 1);
    std::string key = name;
    map->emplace(std::move(key), columns_.size());  // strong guarantee
    list->push_back(std::move(name));                // capacity reserved: no throw
    columns_.push_back(std::move(column));
    names_ = std::move(list);
    name_map_ = std::move(map);
  }
  if (new_index) index_ = std::move(new_index);
  height_ = h;
}

// An unknown name throws from column() before the new frame is built. The result takes the order
// of the request, may repeat a column, and keeps the height and index even when no names are
// given. Records in computed_ are not copied.
DataFrame DataFrame::select(std::span<const std::string> names) const {
  std::vector<Column> cols;
  cols.reserve(names.size());
  for (const auto& n : names) cols.push_back(column(n));
  DataFrame f{Bare{}};
  f.names_ = std::make_shared<NameList>(names.begin(), names.end());
  f.name_map_ = build_name_map(*f.names_);
  f.columns_ = std::move(cols);
  f.index_ = index_;
  f.height_ = height_;
  return f;
}

// Each name is looked up once against its old value, so renames act at the same time and do not
// chain: mapping a to b and b to a swaps the two. Names that match nothing in the map stay as they
// are.
DataFrame DataFrame::rename(const RenameMap& renames) const {
  std::vector<std::string> names = *names_;
  for (auto& n : names)
    if (auto it = renames.find(n); it != renames.end()) n = it->second;
  return DataFrame(std::move(names), columns_, *index_);
}

bool DataFrame::equals(const DataFrame& other) const {
  if (height_ != other.height_) return false;
  // Frames derived from one another often share the name list, and equal pointers then spare the
  // string comparison.
  if (names_ != other.names_ && *names_ != *other.names_) return false;
  if (!same_labels(*index_, *other.index_)) return false;
  if (columns_.size() != other.columns_.size()) return false;
  for (std::size_t i = 0; i < columns_.size(); ++i)
    if (!columns_[i].equals(other.columns_[i])) return false;
  return true;
}

// ---- Row-major export ---------------------------------------------------------

RowMajor<double> DataFrame::to_row_major_f64() const {
  RowMajor<double> out;
  out.rows = height_;
  out.cols = columns_.size();
  out.data = RowVec<double>(checked_cells(out.rows, out.cols));  // every cell is written once below
  std::vector<RowVec<double>> converted;
  // Reserving up front means the outer vector never reallocates, so the data pointers collected in
  // src stay good until the fill. F64 columns are read straight from their own buffers and take no
  // entry here.
  converted.reserve(columns_.size());
  std::vector<const double*> src(columns_.size());
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    if (const auto* f = columns_[c].get_if<F64Col>()) {
      src[c] = f->values.data();
    } else {
      converted.push_back(columns_[c].to_f64_vec());
      src[c] = converted.back().data();
    }
  }
  fill_row_major<double>(src, height_, out.data.data());
  return out;
}

// Floats are converted with saturation, bools become 0 or 1, and int32 is widened, while int64 and
// datetime buffers are read directly. A text column leaves its source pointer null, which
// fill_row_major writes as zeros. Validity is not consulted, so a missing integer or bool cell
// yields whatever its buffer stores.
RowMajor<std::int64_t> DataFrame::to_row_major_i64() const {
  RowMajor<std::int64_t> out;
  out.rows = height_;
  out.cols = columns_.size();
  out.data = RowVec<std::int64_t>(checked_cells(out.rows, out.cols));  // every cell is written once below
  std::vector<RowVec<std::int64_t>> converted;
  converted.reserve(columns_.size());
  std::vector<const std::int64_t*> src(columns_.size(), nullptr);
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    auto widen = [&](const auto& values, auto conv) {
      RowVec<std::int64_t> v(values.size());
      for (std::size_t r = 0; r < v.size(); ++r) v[r] = conv(values[r]);
      converted.push_back(std::move(v));
      src[c] = converted.back().data();
    };
    std::visit(overloaded{[&](const F64Col& x) { widen(x.values, [](double v) { return saturating_f64_to_i64(v); }); },
                          [&](const F32Col& x) {
                            widen(x.values, [](float v) { return saturating_f64_to_i64(static_cast<double>(v)); });
                          },
                          [&](const BoolCol& x) {
                            widen(x.values, [](std::uint8_t v) { return static_cast<std::int64_t>(v != 0); });
                          },
                          [&](const I32Col& x) {
                            widen(x.values, [](std::int32_t v) { return static_cast<std::int64_t>(v); });
                          },
                          [&](const I64Col& x) { src[c] = x.values.data(); },
                          [&](const DatetimeCol& x) { src[c] = x.values.data(); },
                          [&](const StrCol&) {}},
               columns_[c].data());
  }
  fill_row_major<std::int64_t>(src, height_, out.data.data());
  return out;
}

// ---- Rows ---------------------------------------------------------------------

DataFrame DataFrame::take(std::span<const std::size_t> positions) const {
  std::vector<Column> cols;
  cols.reserve(columns_.size());
  for (const auto& c : columns_) cols.push_back(c.take(positions));
  return same_schema(*this, std::move(cols), index_->take(positions));
}

// The same mask and offset go to the columns and to the index, which keeps each label beside its
// row. Lengths are not checked here; the filter_mask overloads do that before calling.
DataFrame DataFrame::filter(const RowMask& mask, std::size_t offset) const {
  std::vector<Column> cols;
  cols.reserve(columns_.size());
  for (const auto& c : columns_) cols.push_back(c.filter(mask, offset));
  return same_schema(*this, std::move(cols), index_->filter(mask, offset));
}

DataFrame DataFrame::slice_data(std::size_t start, std::size_t end) const {
  // Out-of-range bounds are clamped rather than refused, and an end before the start gives an
  // empty slice. With height 10, the range 8 to 3 becomes 8 to 8, and 12 to 20 becomes 10 to 10.
  const std::size_t s = std::min(start, height_);
  const std::size_t e = std::min(std::max(end, s), height_);
  std::vector<Column> cols;
  cols.reserve(columns_.size());
  for (const auto& c : columns_) cols.push_back(c.slice(s, e));
  return same_schema(*this, std::move(cols), index_->slice(s, e));
}

DataFrame DataFrame::slice(std::size_t start, std::size_t end) const {
  DataFrame out = slice_data(start, end);
  if (computed_.empty()) return out;
  // The bounds are clamped again exactly as in slice_data, so that the range handed to carried()
  // matches the rows really taken. A record for which carried() returns nothing is dropped, and
  // its column is then an ordinary data column in the result.
  const std::size_t s = std::min(start, height_);
  const std::size_t e = std::min(std::max(end, s), height_);
  out.computed_.reserve(computed_.size());
  for (const auto& [name, m] : computed_)
    if (auto r = m.carried(s, e)) out.computed_.emplace(name, std::move(*r));
  return out;
}

DataFrame DataFrame::filter_mask(std::span<const std::uint8_t> mask) const {
  if (mask.size() != height_)
    throw PelmoError::shape("boolean mask length " + num(mask.size()) + " != frame height " + num(height_));
  return filter(RowMask::from_flags(mask));
}

DataFrame DataFrame::filter_mask(const RowMask& mask) const {
  if (mask.len != height_)
    throw PelmoError::shape("boolean mask length " + num(mask.len) + " != frame height " + num(height_));
  return filter(mask);
}

DataFrame DataFrame::filter_mask(std::span<const bool> mask) const {
  // Reading the flags as bytes relies on bool being one byte wide, and avoids copying the mask
  // before the length check.
  return filter_mask(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(mask.data()), mask.size()));
}

namespace {

// Grows every column by grow(position, column), then puts `labels` in place
// of the index (in the shared index object when the frame alone holds it).
// Everything that can fail comes before the first change except the
// growth, whose allocation failure cuts the columns back to their `h` rows,
// which allocates nothing, and leaves the index as it was.
template <class Grow>
void grow_rows(std::vector<Column>& columns, std::shared_ptr<Index>& index, Index labels, std::size_t h, Grow&& grow) {
  std::shared_ptr<Index> replacement;
  // The new index object is allocated before any column grows, so a failure here changes nothing.
  // When the frame is the only holder, the labels are moved into the existing object after the
  // columns have grown.
  if (index.use_count() != 1) replacement = std::make_shared<Index>(std::move(labels));
  std::size_t i = 0;
  try {
    for (; i < columns.size(); ++i) grow(i, columns[i]);
  } catch (...) {
    // The bound includes column i itself, since its growth may have stopped partway. Columns after
    // it were never touched.
    for (std::size_t k = 0; k <= i && k < columns.size(); ++k) columns[k].truncate(h);
    throw;
  }
  if (replacement)
    index = std::move(replacement);
  else
    *index = std::move(labels);
}

}  // namespace

// Rows of the other frame go below this frame's rows, and the columns of this frame decide the
// result: names found only in the other frame are ignored. A column the other frame lacks gets
// placeholders if it is recorded in computed_, and missing rows otherwise.
void DataFrame::append(const DataFrame& other) {
  if (&other == this) {
    const DataFrame copy = *this;  // shares storage; our growth leaves its view unchanged
    append(copy);
    return;
  }
  const std::size_t w = columns_.size();
  const std::size_t h = height_;
  const std::size_t hg = other.height_;
  // Equal name lists are matched by position, which also keeps repeated names apart. Otherwise
  // columns are matched by name through the other frame's map, and their order may differ.
  const bool pairwise = names_ == other.names_ || *names_ == *other.names_;
  auto source_of = [&](std::size_t i) -> const Column* {
    if (pairwise) return &other.columns_[i];
    auto it = other.name_map_->find((*names_)[i]);
    return it == other.name_map_->end() ? nullptr : &other.columns_[it->second];
  };

  // Check every column and the labels before changing anything, reporting the
  // first refusal in column order, then the index's.
  for (std::size_t i = 0; i < w; ++i) {
    const Column& mine = columns_[i];
    if (const Column* src = source_of(i)) {
      // The variant alternatives must be identical, as nothing is converted on append: an int32
      // column is refused by an int64 one.
      if (src->data().index() != mine.data().index())
        throw PelmoError::type("cannot append a " + dtype_str(src->dtype()) + " column onto a " +
                               dtype_str(mine.dtype()) + " column");
    } else if (is_computed((*names_)[i]) && !has_placeholder(mine.dtype())) {
      throw PelmoError::type("column type " + dtype_str(mine.dtype()) + " has no missing-value placeholder");
    }
  }
  // The labels are extended on a copy (label buffers shared, so growth at
  // their tip stays in place) and swapped in after the columns.
  Index labels = *index_;
  labels.extend(other.index());
  grow_rows(columns_, index_, std::move(labels), h, [&](std::size_t i, Column& mine) {
    if (const Column* src = source_of(i))
      mine.append(*src);
    else if (is_computed((*names_)[i]))
      pad_placeholder(mine, hg);
    else
      mine.append_na(hg);
  });
  height_ = h + hg;
}

namespace {

template <class Col>
void push_valid_cell(Col& c, bool present) {
  // Must run before the value is pushed, because values.size() is passed as the number of rows
  // already covered. The is_present() call asks whether the column has a validity mask at all, not
  // whether the cell is present; a column without one needs no update for a present cell.
  if (!present) append_validity(c.validity, c.values.size(), Validity::all_missing(1), 1);
  else if (c.validity.is_present()) append_validity(c.validity, c.values.size(), Validity(), 1);
}

// Appends one cell to a column, read by the column's dtype (see RowCell).
void push_cell(Column& col, const RowCell& cell) {
  std::visit(overloaded{[&](F64Col& c) { c.values.push_back(cell.present ? cell.f : kNaN64); },
                        [&](F32Col& c) { c.values.push_back(cell.present ? static_cast<float>(cell.f) : kNaN32); },
                        [&](BoolCol& c) {
                          push_valid_cell(c, cell.present);
                          c.values.push_back(cell.present && cell.i != 0 ? 1 : 0);
                        },
                        [&](I64Col& c) {
                          push_valid_cell(c, cell.present);
                          c.values.push_back(cell.present ? cell.i : 0);
                        },
                        [&](I32Col& c) {
                          push_valid_cell(c, cell.present);
                          c.values.push_back(cell.present ? static_cast<std::int32_t>(cell.i) : 0);
                        },
                        [&](StrCol& c) {
                          // The row count is taken before the offsets change, as the validity must
                          // be extended from the old length.
                          const std::size_t n = c.values.size();
                          if (cell.present) {
                            if (c.validity.is_present()) append_validity(c.validity, n, Validity(), 1);
                          } else {
                            append_validity(c.validity, n, Validity::all_missing(1), 1);
                          }
                          // Offsets hold one entry more than there are rows, so an empty buffer
                          // first needs its leading 0. A missing cell adds no bytes and repeats
                          // the last offset: pushing ab, a missing cell and c gives 0, 2, 2, 3.
                          if (c.values.offsets.size() == 0) c.values.offsets.push_back(0);
                          if (cell.present)
                            c.values.bytes.extend(std::span<const std::uint8_t>(
                                reinterpret_cast<const std::uint8_t*>(cell.s.data()), cell.s.size()));
                          c.values.offsets.push_back(static_cast<std::int64_t>(c.values.bytes.size()));
                        },
                        [&](DatetimeCol& c) { c.values.push_back(cell.present ? cell.i : NaT); }},
             col.data_mut());
}

}  // namespace

std::span<const std::size_t> DataFrame::data_positions() const {
  // The cached layout is reused only if it was built for this very name list and the same recorded
  // names in the same iteration order. The pointer comparison is reliable because the layout keeps
  // the list alive, so its address cannot be reused by another list.
  if (const DataLayout* l = layout_.get(); l != nullptr && l->names == names_ && l->records.size() == computed_.size()) {
    bool same = true;
    std::size_t k = 0;
    for (const auto& [name, meta] : computed_)
      if (l->records[k++] != name) {
        same = false;
        break;
      }
    if (same) return l->data;
  }
  auto fresh = std::make_shared<DataLayout>();
  fresh->names = names_;
  fresh->records.reserve(computed_.size());
  for (const auto& [name, meta] : computed_) fresh->records.push_back(name);
  fresh->data.reserve(columns_.size());
  for (std::size_t i = 0; i < columns_.size(); ++i)
    if (computed_.empty() || !is_computed((*names_)[i])) fresh->data.push_back(i);
  // The returned span points into this object, so it lasts only until the layout is replaced.
  // Callers should not keep it across changes to the names or to computed_.
  layout_ = std::move(fresh);
  return layout_->data;
}

// Takes one cell per data column, in column order; columns recorded in computed_ receive a
// placeholder instead. With four columns of which the second is recorded, three cells are expected
// and go to positions 0, 2 and 3.
void DataFrame::push_row(std::span<const RowCell> cells, const RowLabel& label) {
  const std::size_t w = columns_.size();
  const std::size_t h = height_;
  const std::span<const std::size_t> data = data_positions();
  // Checks first, in column order, then the label's (on a copy of the index
  // whose label buffers are shared, so growth at their tip stays in place).
  if (data.size() != w) {
    // The data positions are ascending, so a single cursor walking beside i tells which columns
    // will be padded. Those must have a placeholder, and this is settled before any column grows.
    std::size_t next = 0;
    for (std::size_t i = 0; i < w; ++i) {
      if (next < data.size() && data[next] == i)
        ++next;
      else if (!has_placeholder(columns_[i]))
        throw PelmoError::type("column type " + dtype_str(columns_[i].dtype()) + " has no missing-value placeholder");
    }
  }
  if (cells.size() != data.size())
    throw PelmoError::shape(num(cells.size()) + " cells for " + num(data.size()) + " data columns");
  Index labels = *index_;
  labels.push_label(label);
  // The cursor is shared by the calls that follow and depends on grow_rows visiting the columns
  // from first to last.
  std::size_t next = 0;
  grow_rows(columns_, index_, std::move(labels), h, [&](std::size_t i, Column& mine) {
    if (next < data.size() && data[next] == i)
      push_cell(mine, cells[next++]);
    else
      pad_placeholder(mine, 1);
  });
  height_ = h + 1;
}

Column column_of_cell(DType dtype, const RowCell& cell) {
  // Starts from a column of the wanted type with no rows, so that a single cell takes the same
  // path as one pushed onto a full column.
  Column out = Column::na_of(dtype, 0);
  push_cell(out, cell);
  return out;
}

// Builds a separate one-row frame from the data columns alone, with their names and types, and
// leaves this frame's rows unchanged. Columns recorded in computed_ do not appear in it.
DataFrame DataFrame::row_frame(std::span<const RowCell> cells, const RowLabel& label) const {
  const std::span<const std::size_t> data = data_positions();
  if (cells.size() != data.size())
    throw PelmoError::shape(num(cells.size()) + " cells for " + num(data.size()) + " data columns");
  std::vector<std::string> names;
  std::vector<Column> columns;
  names.reserve(data.size());
  columns.reserve(data.size());
  for (std::size_t k = 0; k < data.size(); ++k) {
    names.push_back((*names_)[data[k]]);
    columns.push_back(column_of_cell(columns_[data[k]].dtype(), cells[k]));
  }
  Index labels;
  if (std::holds_alternative<std::monostate>(label)) {
    labels = Index::range(1);
  } else if (const auto* v = std::get_if<std::int64_t>(&label)) {
    const Tz* tz = index_->tz();
    // An integer label is read as a datetime when this frame's index has a time zone, and as a
    // plain integer label otherwise.
    labels = tz != nullptr ? Index::datetime(RowVec<std::int64_t>(1, *v), *tz) : Index::ints(RowVec<std::int64_t>(1, *v));
  } else {
    labels = Index::strs({std::string(std::get<std::string_view>(label))});
  }
  // A row without a label gets a fresh range index, which does not take over the name of this
  // frame's index.
  if (!std::holds_alternative<std::monostate>(label)) labels.set_name(index_->name());
  return DataFrame(std::move(names), std::move(columns), std::move(labels));
}

void DataFrame::assign_positions(std::size_t column_position, std::span<const std::size_t> rows, Column values) {
  if (column_position >= columns_.size())
    throw PelmoError::shape("column position " + num(column_position) + " is out of range (width " +
                            num(columns_.size()) + ")");
  // A single value is spread over all selected rows; otherwise there must be one value per row.
  if (values.len() != 1 && values.len() != rows.size())
    throw PelmoError::shape("cannot assign " + num(values.len()) + " values to " + num(rows.size()) +
                            " selected rows");
  for (auto r : rows)
    if (r >= height_)
      throw PelmoError::shape("row position " + num(r) + " is out of range (height " + num(height_) + ")");
  // In place when this frame alone holds the column's buffers; otherwise the
  // write copies them for this frame, and earlier holders keep their values.
  // Refusals come before the first change.
  columns_[column_position].scatter_in_place(rows, values);
  // Runs only after the write has succeeded, so a refused assignment leaves the computed records
  // as they were.
  invalidate_computed_on_write((*names_)[column_position]);
}

void DataFrame::assign_block(std::size_t column_position, std::size_t start, std::size_t count, Column values) {
  if (column_position >= columns_.size())
    throw PelmoError::shape("column position " + num(column_position) + " is out of range (width " +
                            num(columns_.size()) + ")");
  if (values.len() != 1 && values.len() != count)
    throw PelmoError::shape("cannot assign " + num(values.len()) + " values to " + num(count) + " selected rows");
  // Comparing count with the rows left after start avoids start + count, which could overflow.
  // With height 10, start 8 and count 3, only 2 rows are left, so the block is refused and row 10
  // is named as the first position out of range. An empty block is accepted at any start.
  if (count != 0 && (start >= height_ || count > height_ - start))
    throw PelmoError::shape("row position " + num(std::max(start, height_)) + " is out of range (height " +
                            num(height_) + ")");
  columns_[column_position].scatter_block_in_place(start, count, values);
  invalidate_computed_on_write((*names_)[column_position]);
}

// Can only shorten the frame, for instance back to its size before rows were appended. The caller
// supplies the n labels to go with the remaining rows.
void DataFrame::restore_height(std::size_t n, Index index) {
  if (n > height_ || index.len() != n)
    throw PelmoError::shape("cannot restore height " + num(n) + " with " + num(index.len()) + " labels (height " +
                            num(height_) + ")");
  // The index is settled first because allocating a new one may fail, and the columns are then
  // still at full height. An index object shared with another frame is replaced rather than
  // overwritten, so that frame keeps its labels.
  if (index_.use_count() == 1)
    *index_ = std::move(index);
  else
    index_ = std::make_shared<Index>(std::move(index));
  for (auto& c : columns_) c.truncate(n);
  height_ = n;
}

// The new index goes into its own object, so frames sharing the old one are unaffected. Its length
// is not compared with the height here, so the caller must pass one label per row.
DataFrame DataFrame::with_index(Index index) const {
  DataFrame f = *this;
  f.index_ = std::make_shared<Index>(std::move(index));
  return f;
}

}  // namespace pelmo::core
