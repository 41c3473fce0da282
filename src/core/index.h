#pragma once
// Index: the row labels of a frame or series. Range labels are positions and
// are never stored; Int, Datetime and Str labels live in shared buffers, so
// copying an index is cheap and appending labels grows the buffers in place
// (amortised O(1) per label) even while an earlier copy still reads the
// shorter prefix.
//
// Label lookups take the first match: by binary search over integer and
// datetime labels that ascend (checked once per index and remembered), by a
// linear scan otherwise. Label ranges assume ascending labels. Labels made
// from a column are checked (present and unique for Int and Str), and so are
// the labels that extend() adds to an Int or Str index: against a hash of the
// labels that copies share and extend() keeps up to date, so appending one
// label costs amortised O(1).

#include <atomic>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/buffer.h"
#include "core/column.h"
#include "core/strbuf.h"
#include "core/tz.h"

namespace pelmo::core {

// The labels 0 .. n-1, not stored.
struct RangeLabels {
  std::size_t n = 0;
};
struct IntLabels {
  Buffer<std::int64_t> labels;
};
// UTC epoch nanoseconds (NaT allowed) read in a zone.
struct DatetimeLabels {
  Buffer<std::int64_t> labels;
  Tz tz;
};
struct StrLabels {
  StrBuffer labels;
};

// One label: an integer (a datetime label is its instant in nanoseconds) or a text.
using Label = std::variant<std::int64_t, std::string>;

class IndexKind {
 public:
  using Data = std::variant<RangeLabels, IntLabels, DatetimeLabels, StrLabels>;

  IndexKind() : data_(RangeLabels{}) {}
  IndexKind(RangeLabels r) : data_(r) {}
  IndexKind(IntLabels i) : data_(std::move(i)) {}
  IndexKind(DatetimeLabels d) : data_(std::move(d)) {}
  IndexKind(StrLabels s) : data_(std::move(s)) {}

  std::size_t len() const noexcept;
  const Data& data() const noexcept { return data_; }
  Data& data_mut() noexcept { return data_; }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&data_);
  }
  bool is_range() const noexcept { return std::holds_alternative<RangeLabels>(data_); }
  bool is_int() const noexcept { return std::holds_alternative<IntLabels>(data_); }
  bool is_datetime() const noexcept { return std::holds_alternative<DatetimeLabels>(data_); }
  bool is_str() const noexcept { return std::holds_alternative<StrLabels>(data_); }

  // The labels as integers; never asked of a Str kind (gives an empty vector).
  RowVec<std::int64_t> to_i64_labels() const;

 private:
  Data data_;
};

class Index {
 public:
  Index() = default;
  Index(std::optional<std::string> name, IndexKind kind) : name_(std::move(name)), kind_(std::move(kind)) {}
  // Copies keep the remembered label order: they see the same labels.
  Index(const Index& o)
      : name_(o.name_), kind_(o.kind_), order_(o.order_.load(std::memory_order_relaxed)), label_set_(o.label_set_) {}
  Index(Index&& o) noexcept
      : name_(std::move(o.name_)),
        kind_(std::move(o.kind_)),
        order_(o.order_.load(std::memory_order_relaxed)),
        label_set_(std::move(o.label_set_)) {}
  Index& operator=(const Index& o) {
    if (this != &o) {
      name_ = o.name_;
      kind_ = o.kind_;
      order_.store(o.order_.load(std::memory_order_relaxed), std::memory_order_relaxed);
      label_set_ = o.label_set_;
    }
    return *this;
  }
  Index& operator=(Index&& o) noexcept {
    name_ = std::move(o.name_);
    kind_ = std::move(o.kind_);
    order_.store(o.order_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    label_set_ = std::move(o.label_set_);
    return *this;
  }

  static Index range(std::size_t n);
  static Index ints(RowVec<std::int64_t> labels);
  static Index datetime(RowVec<std::int64_t> instants, Tz tz);
  static Index strs(std::vector<std::string> labels);

  // An unnamed index made from a column: int64 (present, unique), str
  // (present, unique) or datetime64[ns] (taken as it is, in zone `tz`).
  static Index from_column_tz(const Column& column, Tz tz);

  // An equal, independent index (label buffers are shared copy-on-write).
  Index clone() const { return *this; }

  const std::optional<std::string>& name() const noexcept { return name_; }
  void set_name(std::optional<std::string> name) { name_ = std::move(name); }
  const IndexKind& kind() const noexcept { return kind_; }
  std::size_t len() const noexcept { return kind_.len(); }
  // The zone of a Datetime index; null for the other kinds.
  const Tz* tz() const noexcept;

  // Row selection; positions below len(), start <= end <= len() (the caller checks).
  Index take(std::span<const std::size_t> positions) const;
  // The rows offset + r kept by the mask, as take() of them would give.
  Index filter(const RowMask& mask, std::size_t offset = 0) const;
  Index slice(std::size_t start, std::size_t end) const;
  // take() of the rows start .. end - 1, made as one block: a range index's
  // rows get their positions as integer labels, whatever the start; integer
  // and datetime labels are shared as view() shares them when the rows are
  // a quarter of them or more (so a small cut never pins a far larger
  // buffer), else copied.
  Index take_range(std::size_t start, std::size_t end) const;
  // The same rows as slice(), reading the stored integer and datetime labels
  // where they are (a view kept alive with them, as Buffer::pin) rather than
  // copying them; range and str labels are made as slice() makes them.
  Index view(std::size_t start, std::size_t end) const;

  // Throws the error extend() would give for `other`, changing nothing.
  void check_extend(const Index& other) const;
  // Appends other's labels (its name is ignored). An Int or Str index refuses
  // (Value) a label it already holds, or one repeated among the new ones,
  // before anything changes. On error the index is unchanged.
  void extend(const Index& other);

  // Appends one label, as extend() with an index of that one label would
  // (same refusals, index unchanged on error), without making one: none is
  // the next number (as a one-row range index gives), an integer an int64
  // or datetime label, a text a str label.
  void push_label(const std::variant<std::monostate, std::int64_t, std::string_view>& label);

  Label label_at(std::size_t position) const;
  // The first position at or after `from` holding the label.
  std::optional<std::size_t> position_of(const Label& label, std::size_t from = 0) const;
  // Whether the integer or datetime labels never decrease (false for range
  // and str kinds, which position_of never searches by bisection).
  bool labels_ascend() const noexcept;
  // Positions [lo, hi) of the labels from start through end, both inclusive,
  // for ascending labels; an absent bound (or one of the other label type) is
  // open. Only positions at or after `from` count (from <= len()).
  std::pair<std::size_t, std::size_t> label_slice(const std::optional<Label>& start, const std::optional<Label>& end,
                                                   std::size_t from = 0) const;
  // The positions at or after `from` whose integer or datetime label lies in
  // [lo, hi), ascending (none for a str index).
  RowVec<std::size_t> positions_within(std::int64_t lo, std::int64_t hi, std::size_t from = 0) const;
  // Whether argsort(true) is the identity, known without sorting: a range
  // index, or integer or datetime labels that never decrease (remembered)
  // and hold no NaT.
  bool in_ascending_order() const noexcept;
  // A stable permutation ordering the labels; NaT instants last either way.
  RowVec<std::size_t> argsort(bool ascending) const;
  Column to_column() const;

  // Names, kinds and labels equal (and zones, for Datetime).
  friend bool operator==(const Index& a, const Index& b);

 private:
  std::optional<std::string> name_;
  IndexKind kind_;
  // The order of integer or datetime labels, found on first need:
  // 0 unknown, 1 ascending, 2 not. Atomic only so that concurrent readers
  // of one shared index stay race-free.
  mutable std::atomic<std::uint8_t> order_{0};
  // The labels entered so far, each with its first position. Copies share it
  // as they share the label buffers: an entry at or past a copy's length is
  // not one of its labels. Only a copy whose length is the number of labels
  // entered adds to it in place; any other builds its own.
  struct LabelSet;
  std::shared_ptr<LabelSet> label_set_;
  LabelSet& label_set_of_own_labels();
  void enter_new_labels(const Index& other);
};

}  // namespace pelmo::core
