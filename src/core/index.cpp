/*
 * Keeps the row labels of a table as a bare count (labels 0, 1, ...), stored integers, UTC
 * instants with a zone, or texts, and builds, cuts, grows and searches them. Cutting methods
 * return a new Index under the same name, while extend and push_label change the receiver. Two
 * caches hang on the labels: order_ (0 unknown, 1 ascending, 2 not) lets searches bisect, and
 * label_set_ finds repeated labels on append. Code that changes labels must keep order_ true to
 * them, and the label set counts as current while its entered count equals len().
 */
#include "core/index.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "core/column/order.h"
#include "core/fxhash.h"
#include "core/overloaded.h"
#include "core/text.h"

namespace pelmo::core {

namespace {


// For one word the hasher reduces to v times an odd constant modulo 2^64. That mapping is
// one-to-one, so two different labels never share a full 64-bit hash.
struct FxI64Hash {
  std::size_t operator()(std::int64_t v) const noexcept {
    FxHasher h;
    h.write_u64(static_cast<std::uint64_t>(v));
    return h.finish();
  }
};

[[noreturn]] void refuse_missing(std::string_view dtype) {
  std::string d(dtype);
  throw PelmoError::value("cannot use a " + d + " column containing pelmo.NA as an index (a missing label has no " + d +
                          " representation); drop or fill the NA rows first");
}

[[noreturn]] void refuse_duplicates(std::string_view dtype) {
  throw PelmoError::value("cannot use a " + std::string(dtype) +
                          " column with duplicate labels as an index (label access assumes unique labels)");
}

// Stops at the first repeat, since insert reports false for a value already held. Reserving for
// every label up front avoids rehashing during the loop.
void require_unique_labels(std::span<const std::int64_t> labels) {
  std::unordered_set<std::int64_t, FxI64Hash> seen;
  seen.reserve(labels.size());
  for (auto v : labels)
    if (!seen.insert(v).second) refuse_duplicates("int64");
}

// The set holds views into the bytes of `labels`, not copies, so the buffer must stay unchanged
// while the set lives.
void require_unique_labels(const StrBuffer& labels) {
  std::unordered_set<std::string_view, FxStrHash, StrEq> seen;
  seen.reserve(labels.size());
  for (std::size_t r = 0; r < labels.size(); ++r)
    if (!seen.insert(labels.get(r)).second) refuse_duplicates("str");
}

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
// GCC on x86-64 builds the function twice and picks the AVX2 or the baseline form when the program
// loads, so one binary serves both kinds of processor.
#define PELMO_IOTA_CLONES __attribute__((target_clones("avx2", "default"), optimize("O3")))
#else
#define PELMO_IOTA_CLONES
#endif
// Wrapping: an index that continues past the largest label wraps like every
// other integer arithmetic of the system.
PELMO_IOTA_CLONES void fill_iota(std::uint64_t from, std::size_t n, std::int64_t* out) {
  // The sum is formed unsigned because signed overflow is undefined in C++. From 2^63 - 1, the
  // next value is the smallest 64-bit integer.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int64_t>(from + i);
}

RowVec<std::int64_t> iota_i64(std::int64_t from, std::size_t n) {
  RowVec<std::int64_t> v(n);
  fill_iota(static_cast<std::uint64_t>(from), n, v.data());
  return v;
}



// Takes rows [start, end) in two passes: the first adds up the text sizes so that the builder is
// given the exact row and byte counts before the second copies. The range must lie within `s`.
StrBuffer slice_str(const StrBuffer& s, std::size_t start, std::size_t end) {
  std::size_t bytes = 0;
  for (std::size_t r = start; r < end; ++r) bytes += s.get(r).size();
  StrBuilder b(end - start, bytes);
  for (std::size_t r = start; r < end; ++r) b.push(s.get(r));
  return std::move(b).finish();
}

// Appends the texts of `o` to `s` in place (amortised: only the new bytes
// and offsets are written).
void append_strs(StrBuffer& s, const StrBuffer& o) {
  const std::size_t m = o.size();
  if (m == 0) return;
  // A buffer of m texts has m + 1 offsets, the first being where text 0 begins. One without any
  // offsets needs that leading entry before end offsets can follow.
  if (s.offsets.size() == 0) s.offsets.push_back(0);
  const std::int64_t first = o.offsets[0];
  const std::int64_t last = o.offsets[m];
  // The shift that carries an offset of `o` to its place in `s`, taken before the bytes grow. With
  // 5 bytes in `s` and offsets 2, 4, 6 in `o`, base is 3 and the new ends are 7 and 9; `o` need
  // not start at byte 0.
  const std::int64_t base = static_cast<std::int64_t>(s.bytes.size()) - first;
  RowVec<std::int64_t> shifted(m);
  // Only end offsets are added, because the start of the first new text is the last offset `s`
  // already has.
  for (std::size_t i = 0; i < m; ++i) shifted[i] = o.offsets[i + 1] + base;
  s.bytes.extend(std::span<const std::uint8_t>(o.bytes.data() + first, static_cast<std::size_t>(last - first)));
  s.offsets.extend(shifted);
}

// Label-range search over positions [from, n) of labels read through `at`
// and compared by `less`: by bisection when they ascend, else linearly.
template <class At, class Less>
std::pair<std::size_t, std::size_t> label_range(std::size_t from, std::size_t n, bool ascend, At&& at, Less&& less,
                                                bool has_start, bool has_end, const auto& start, const auto& end) {
  // The first position in [a, b) where pred turns false (pred holds on a prefix).
  auto partition = [](std::size_t a, std::size_t b, auto&& pred) {
    // The answer stays within [a, b] throughout: everything before a satisfies pred and everything
    // from b on does not. An empty range returns a at once.
    while (a < b) {
      const std::size_t mid = a + (b - a) / 2;
      if (pred(mid))
        a = mid + 1;
      else
        b = mid;
    }
    return a;
  };
  // Both bounds are inclusive, and the result is the half-open [lo, hi). For labels 10, 20, 30
  // with start 15 and end 20, lo is 1 and hi is 2, so only the 20 is kept.
  std::size_t lo = from;
  if (has_start) {
    if (ascend) {
      lo = partition(from, n, [&](std::size_t i) { return less(at(i), start); });
    } else {
      // Without an order, the range begins at the first label not below start. When none
      // qualifies, lo stays n and the result is empty.
      lo = n;
      for (std::size_t i = from; i < n; ++i)
        if (!less(at(i), start)) {
          lo = i;
          break;
        }
    }
  }
  std::size_t hi = n;
  if (has_end) {
    if (ascend) {
      hi = partition(from, n, [&](std::size_t i) { return !less(end, at(i)); });
    } else {
      // Scanning back from the end finds the last label not past `end`. Labels between lo and hi
      // are not tested one by one, so in unordered data some of them may lie outside the bounds.
      std::size_t i = n;
      while (i > from && less(end, at(i - 1))) --i;
      hi = i;  // `from` when every label is past the end
    }
  }
  // A start above the end can put hi before lo; raising it to lo gives an empty range, so callers
  // can subtract without wrapping.
  return {lo, std::max(hi, lo)};
}

}  // namespace

// Maps labels to positions for the uniqueness checks of extend and push_label. Only the map that
// fits the index's kind is filled: strs for texts, ints for the other kinds. position_of does its
// own search and does not read it.
struct Index::LabelSet {
  std::unordered_map<std::int64_t, std::size_t, FxI64Hash> ints;
  std::unordered_map<std::string, std::size_t, FxStrHash, StrEq> strs;
  // Positions 0 .. entered - 1 are in the map.
  std::size_t entered = 0;
};

// Returns the cached set when it covers exactly len() labels and otherwise builds a new one from
// scratch. The count is the only test of freshness, so code that enters a label must also raise
// entered, and code that skips the set leaves it short and due for a rebuild.
Index::LabelSet& Index::label_set_of_own_labels() {
  const std::size_t n = len();
  if (label_set_ && label_set_->entered == n) return *label_set_;
  auto set = std::make_shared<LabelSet>();
  std::visit(overloaded{[&](const RangeLabels&) {
                          set->ints.reserve(n);
                          for (std::size_t r = 0; r < n; ++r) set->ints.emplace(static_cast<std::int64_t>(r), r);
                        },
                        [&](const StrLabels& s) {
                          set->strs.reserve(n);
                          for (std::size_t r = 0; r < n; ++r) set->strs.emplace(std::string(s.labels.get(r)), r);
                        },
                        [&](const auto& l) {
                          set->ints.reserve(n);
                          // emplace leaves an existing entry alone, so a label that occurs twice
                          // keeps its first position.
                          for (std::size_t r = 0; r < n; ++r) set->ints.emplace(l.labels[r], r);
                        }},
             kind_.data());
  // The set is installed only once it is full, so an allocation failure while filling it leaves
  // the earlier one in place.
  set->entered = n;
  label_set_ = std::move(set);
  return *label_set_;
}

// Checks every label that extend is about to add and enters it in the set, before any label
// storage changes. The two indexes must already agree on being text or not, which check_extend
// ensures.
void Index::enter_new_labels(const Index& other) {
  LabelSet& set = label_set_of_own_labels();
  const std::size_t base = set.entered;
  const std::size_t m = other.len();
  auto refuse = [](const std::string& label) {
    throw PelmoError::value("cannot append label " + label +
                            ": the index already holds it (label access assumes unique labels)");
  };
  if (const auto* s = other.kind_.get_if<StrLabels>()) {
    std::size_t i = 0;
    // Each label is entered as soon as it passes, so a label repeated within `other` is refused
    // just like one this index already held.
    try {
      for (; i < m; ++i) {
        const std::string_view v = s->labels.get(i);
        if (set.strs.find(v) != set.strs.end()) refuse(debug_quote(v));
        set.strs.emplace(std::string(v), base + i);
      }
    } catch (...) {
      // Take back this call's entries: the index stays as it was.
      for (std::size_t k = 0; k < i; ++k) set.strs.erase(set.strs.find(s->labels.get(k)));
      throw;
    }
  } else {
    // The labels the other kind adds: a range continues an Int index's
    // numbering (0, 1, ... after any other kind); stored labels as they are.
    std::int64_t next = 0;
    // An Int index ending in 9 that takes a range of 3 gains 10, 11 and 12. extend works out the
    // same numbering on its own when it stores the labels, so the two must stay in step.
    const auto* own = kind_.get_if<IntLabels>();
    if (own && !own->labels.empty())
      next = static_cast<std::int64_t>(static_cast<std::uint64_t>(own->labels[own->labels.size() - 1]) + 1);
    const std::int64_t* stored = nullptr;
    if (const auto* oi = other.kind_.get_if<IntLabels>()) stored = oi->labels.data();
    if (const auto* od = other.kind_.get_if<DatetimeLabels>()) stored = od->labels.data();
    auto label = [&](std::size_t i) {
      return stored ? stored[i] : static_cast<std::int64_t>(static_cast<std::uint64_t>(next) + i);
    };
    std::size_t i = 0;
    try {
      for (; i < m; ++i) {
        const std::int64_t v = label(i);
        if (!set.ints.emplace(v, base + i).second) refuse(std::to_string(v));
      }
    } catch (...) {
      // Entry i was not made when the failure came, so only those before it are removed. Erasing
      // label(i) too would drop the older entry it collided with.
      for (std::size_t k = 0; k < i; ++k) set.ints.erase(label(k));
      throw;
    }
  }
  // The set now runs ahead of len() until extend has stored the labels. If extend fails in
  // between, the counts differ and the next use rebuilds the set.
  set.entered = base + m;
}

std::size_t IndexKind::len() const noexcept {
  return std::visit(overloaded{[](const RangeLabels& r) { return r.n; },
                               [](const IntLabels& i) { return i.labels.size(); },
                               [](const DatetimeLabels& d) { return d.labels.size(); },
                               [](const StrLabels& s) { return s.labels.size(); }},
                    data_);
}

// Texts have no integer form and give an empty vector; instants come out as their raw nanoseconds,
// without the zone.
RowVec<std::int64_t> IndexKind::to_i64_labels() const {
  return std::visit(overloaded{[](const RangeLabels& r) { return iota_i64(0, r.n); },
                               [](const IntLabels& i) {
                                 return copy_rows(i.labels.begin(), i.labels.end());
                               },
                               [](const DatetimeLabels& d) {
                                 return copy_rows(d.labels.begin(), d.labels.end());
                               },
                               [](const StrLabels&) { return RowVec<std::int64_t>(); }},
                    data_);
}

Index Index::range(std::size_t n) { return Index(std::nullopt, RangeLabels{n}); }

Index Index::ints(RowVec<std::int64_t> labels) {
  return Index(std::nullopt, IntLabels{Buffer<std::int64_t>(std::move(labels))});
}

Index Index::datetime(RowVec<std::int64_t> instants, Tz tz) {
  return Index(std::nullopt, DatetimeLabels{Buffer<std::int64_t>(std::move(instants)), tz});
}

Index Index::strs(std::vector<std::string> labels) {
  return Index(std::nullopt, StrLabels{StrBuffer::from_iter(std::move(labels))});
}

// Makes an index from a column, keeping the column's own name out of it. Integers and texts are
// refused if values are missing or repeated. Instants pass unchecked: NaT is an ordinary 64-bit
// value there, and repeated times are allowed. `tz` matters for datetime columns only.
Index Index::from_column_tz(const Column& column, Tz tz) {
  if (const auto* c = column.get_if<I64Col>()) {
    if (c->validity.is_present()) refuse_missing("int64");
    require_unique_labels(c->values.view());
    return Index(std::nullopt, IntLabels{c->values});
  }
  if (const auto* c = column.get_if<StrCol>()) {
    if (c->validity.is_present()) refuse_missing("str");
    require_unique_labels(c->values);
    return Index(std::nullopt, StrLabels{c->values});
  }
  if (const auto* c = column.get_if<DatetimeCol>()) return Index(std::nullopt, DatetimeLabels{c->values, tz});
  throw PelmoError::type("cannot use a " + std::string(dtype_name(column.dtype())) +
                         " column as an index (only datetime / int64 / string)");
}

const Tz* Index::tz() const noexcept {
  const auto* d = kind_.get_if<DatetimeLabels>();
  return d ? &d->tz : nullptr;
}

// A range's labels equal its positions, so taking positions 4 and 1 gives the integer labels 4 and
// 1. Rows keep the labels they had and are not renumbered.
Index Index::take(std::span<const std::size_t> positions) const {
  IndexKind k = std::visit(
      overloaded{[&](const RangeLabels&) -> IndexKind {
                   RowVec<std::int64_t> v(positions.size());
                   for (std::size_t i = 0; i < positions.size(); ++i) v[i] = static_cast<std::int64_t>(positions[i]);
                   return IntLabels{Buffer<std::int64_t>(std::move(v))};
                 },
                 [&](const IntLabels& l) -> IndexKind {
                   return IntLabels{Buffer<std::int64_t>(gather(l.labels.view(), positions))};
                 },
                 [&](const DatetimeLabels& l) -> IndexKind {
                   return DatetimeLabels{Buffer<std::int64_t>(gather(l.labels.view(), positions)), l.tz};
                 },
                 [&](const StrLabels& l) -> IndexKind { return StrLabels{l.labels.take(positions)}; }},
      kind_.data());
  return Index(name_, std::move(k));
}

// Mask row 0 stands for index row `offset`, so the index must hold at least that many rows plus
// the mask's. Output is sized by mask.count, which must match the number of rows the mask keeps.
Index Index::filter(const RowMask& mask, std::size_t offset) const {
  auto labels = [&](const Buffer<std::int64_t>& l) {
    RowVec<std::int64_t> v(mask.count);
    compress(l.data() + offset, sizeof(std::int64_t), mask, v.data());
    return Buffer<std::int64_t>(std::move(v));
  };
  IndexKind k = std::visit(
      overloaded{[&](const RangeLabels&) -> IndexKind {
                   RowVec<std::int64_t> v(mask.count);
                   // With offset 100 and mask rows 0 and 2 kept, the labels are 100 and 102.
                   kept_positions(mask, static_cast<std::int64_t>(offset), v.data());
                   return IntLabels{Buffer<std::int64_t>(std::move(v))};
                 },
                 [&](const IntLabels& l) -> IndexKind { return IntLabels{labels(l.labels)}; },
                 [&](const DatetimeLabels& l) -> IndexKind { return DatetimeLabels{labels(l.labels), l.tz}; },
                 [&](const StrLabels& l) -> IndexKind { return StrLabels{l.labels.take(mask.positions(offset))}; }},
      kind_.data());
  return Index(name_, std::move(k));
}

// Copies the rows [start, end). A reversed range becomes empty, but end is not cut to the length,
// so the caller must keep it within len().
Index Index::slice(std::size_t start, std::size_t end) const {
  if (end < start) end = start;
  IndexKind k = std::visit(
      overloaded{[&](const RangeLabels&) -> IndexKind {
                   // A prefix of a range is still 0, 1, ... and needs no storage. Any other part
                   // has to store its labels, or its rows would be renumbered from 0.
                   if (start == 0) return RangeLabels{end};
                   return IntLabels{Buffer<std::int64_t>(iota_i64(static_cast<std::int64_t>(start), end - start))};
                 },
                 [&](const IntLabels& l) -> IndexKind {
                   return IntLabels{Buffer<std::int64_t>(
                       copy_rows(l.labels.begin() + start, l.labels.begin() + end))};
                 },
                 [&](const DatetimeLabels& l) -> IndexKind {
                   return DatetimeLabels{
                       Buffer<std::int64_t>(copy_rows(l.labels.begin() + start, l.labels.begin() + end)),
                       l.tz};
                 },
                 [&](const StrLabels& l) -> IndexKind { return StrLabels{slice_str(l.labels, start, end)}; }},
      kind_.data());
  return Index(name_, std::move(k));
}

// Like slice, except that a range always comes back as stored integers, even from row 0.
Index Index::take_range(std::size_t start, std::size_t end) const {
  if (end < start) end = start;
  // A view is used when the part covers at least a quarter of the rows: 25 rows of 100 are viewed,
  // 24 are copied by slice.
  if ((kind_.is_int() || kind_.is_datetime()) && (end - start) * 4 >= len()) return view(start, end);
  if (!kind_.is_range()) return slice(start, end);
  return Index(name_, IntLabels{Buffer<std::int64_t>(iota_i64(static_cast<std::int64_t>(start), end - start))});
}

// Integer and datetime labels are taken through rows_view; ranges and texts fall back to slice.
Index Index::view(std::size_t start, std::size_t end) const {
  if (end < start) end = start;
  if (!kind_.is_int() && !kind_.is_datetime()) return slice(start, end);
  IndexKind k = kind_.is_int() ? IndexKind(IntLabels{kind_.get_if<IntLabels>()->labels.rows_view(start, end)})
                               : IndexKind(DatetimeLabels{kind_.get_if<DatetimeLabels>()->labels.rows_view(start, end),
                                                          kind_.get_if<DatetimeLabels>()->tz});
  Index out(name_, std::move(k));
  // Rows of ascending labels ascend too.
  if (order_.load(std::memory_order_relaxed) == 1) out.order_.store(1, std::memory_order_relaxed);
  return out;
}

// Texts and 64-bit values cannot share one storage. extend relies on this check: past it, a text
// receiver always meets a text index, and the integer fallback never sees texts.
void Index::check_extend(const Index& other) const {
  if (kind_.is_str() != other.kind_.is_str())
    throw PelmoError::shape("cannot append a string index to a non-string index");
}

void Index::extend(const Index& other) {
  check_extend(other);
  // Int and Str indexes keep their labels unique, as when they were made from
  // a column, and so does a range that takes stored labels and becomes Int;
  // datetime receivers are not checked.
  if (kind_.is_str() || kind_.is_int() || (kind_.is_range() && !other.kind_.is_range())) enter_new_labels(other);
  // The work is done on a copy (sharing the label buffers, so appending at
  // their tip stays in place) and moved in at the end: on error the index is
  // unchanged.
  IndexKind k = kind_;
  auto& d = k.data_mut();
  const auto& od = other.kind_.data();
  if (auto* s = std::get_if<StrLabels>(&d)) {
    append_strs(s->labels, std::get<StrLabels>(od).labels);
  } else if (auto* r = std::get_if<RangeLabels>(&d); r && std::holds_alternative<RangeLabels>(od)) {
    // The other range is renumbered to follow on: 3 rows and 2 rows give a range of 5.
    r->n += std::get<RangeLabels>(od).n;
  } else if (auto* i = std::get_if<IntLabels>(&d)) {
    if (const auto* orange = std::get_if<RangeLabels>(&od)) {
      const std::size_t n = i->labels.size();
      std::int64_t next = n == 0 ? 0 : static_cast<std::int64_t>(static_cast<std::uint64_t>(i->labels[n - 1]) + 1);
      i->labels.extend(iota_i64(next, orange->n));
    } else if (const auto* oi = std::get_if<IntLabels>(&od)) {
      i->labels.extend(oi->labels.view());
    } else {
      i->labels.extend(std::get<DatetimeLabels>(od).labels.view());
    }
  } else if (auto* dt = std::get_if<DatetimeLabels>(&d); dt && std::holds_alternative<DatetimeLabels>(od)) {
    // Instants are UTC already; the receiver's zone is kept.
    dt->labels.extend(std::get<DatetimeLabels>(od).labels.view());
  } else {
    // Every other pair of kinds becomes integer labels.
    RowVec<std::int64_t> own = kind_.to_i64_labels();
    RowVec<std::int64_t> more = other.kind_.to_i64_labels();
    own.insert(own.end(), more.begin(), more.end());
    k = IndexKind(IntLabels{Buffer<std::int64_t>(std::move(own))});
  }
  kind_ = std::move(k);
  // The joined labels may or may not ascend, so the order is worked out again on the next
  // question.
  order_.store(0, std::memory_order_relaxed);
}

namespace {

[[noreturn]] void refuse_repeated_label(const std::string& label) {
  throw PelmoError::value("cannot append label " + label +
                          ": the index already holds it (label access assumes unique labels)");
}

}  // namespace

// Adds one row's label: no value means the next number in sequence. Where the value does not fit
// the present kind, the work goes to extend, which converts the index or refuses.
void Index::push_label(const std::variant<std::monostate, std::int64_t, std::string_view>& label) {
  auto& d = kind_.data_mut();
  if (std::holds_alternative<std::monostate>(label)) {
    if (auto* r = std::get_if<RangeLabels>(&d)) {
      ++r->n;
      return;
    }
    const auto* own = std::get_if<IntLabels>(&d);
    // For a datetime index this appends the integer label 0 and turns the index into integers; for
    // a text index, extend throws.
    if (own == nullptr) return extend(Index::range(1));
    const std::size_t n = own->labels.size();
    // Going through the integer branch gives the new number the same uniqueness check as a given
    // label, which matters when the last label is not the largest.
    return push_label(n == 0 ? 0 : static_cast<std::int64_t>(static_cast<std::uint64_t>(own->labels[n - 1]) + 1));
  }
  if (const auto* v = std::get_if<std::int64_t>(&label)) {
    auto* dt = std::get_if<DatetimeLabels>(&d);
    auto* in = std::get_if<IntLabels>(&d);
    if (dt == nullptr && in == nullptr) return extend(Index::ints(RowVec<std::int64_t>(1, *v)));
    Buffer<std::int64_t>& labels = dt != nullptr ? dt->labels : in->labels;
    const std::size_t n = labels.size();
    // A label above every label of labels known to ascend is new: the set
    // of labels is needed only for the others (and is then brought up to
    // date once).
    const bool ascends = n == 0 || labels_ascend();
    const bool above = n == 0 || (ascends && *v > labels[n - 1]);
    // With ascending labels 3 and 8, a 9 skips the set, while an 8 or a 5 is looked up. Datetime
    // labels skip the lookup altogether because repeated instants are allowed.
    if (in != nullptr && !above) {
      LabelSet& set = label_set_of_own_labels();
      if (set.ints.find(*v) != set.ints.end()) refuse_repeated_label(std::to_string(*v));
      set.ints.emplace(*v, n);
      set.entered = n + 1;
    }
    labels.push_back(*v);
    // Equal neighbours still count as ascending, so a repeated last instant keeps the order at 1.
    // Updating the flag here spares a fresh scan after every appended row.
    order_.store(ascends && (n == 0 || *v >= labels[n - 1]) ? 1 : 2, std::memory_order_relaxed);
    return;
  }
  const std::string_view text = std::get<std::string_view>(label);
  auto* strs = std::get_if<StrLabels>(&d);
  if (strs == nullptr) return extend(Index::strs({std::string(text)}));
  const std::size_t n = strs->labels.size();
  LabelSet& set = label_set_of_own_labels();
  // Texts are looked up each time, as no order is tracked for them that could prove a label new.
  if (set.strs.find(text) != set.strs.end()) refuse_repeated_label(debug_quote(text));
  set.strs.emplace(std::string(text), n);
  set.entered = n + 1;
  StrBuffer& buf = strs->labels;
  if (buf.offsets.size() == 0) buf.offsets.push_back(0);
  buf.bytes.extend(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // The end offset is the byte count after the text has been added, so the bytes must go in first.
  // An empty text repeats the previous offset.
  buf.offsets.push_back(static_cast<std::int64_t>(buf.bytes.size()));
}

Label Index::label_at(std::size_t position) const {
  return std::visit(overloaded{[&](const RangeLabels&) -> Label { return static_cast<std::int64_t>(position); },
                               [&](const IntLabels& l) -> Label { return l.labels[position]; },
                               [&](const DatetimeLabels& l) -> Label { return l.labels[position]; },
                               [&](const StrLabels& l) -> Label { return std::string(l.labels.get(position)); }},
                    kind_.data());
}

// Finds the first row at or after `from` that holds the label. A label of the wrong type, such as
// a text asked of an integer index, is simply not found.
std::optional<std::size_t> Index::position_of(const Label& label, std::size_t from) const {
  auto find_i64 = [&](std::span<const std::int64_t> v) -> std::optional<std::size_t> {
    const auto* x = std::get_if<std::int64_t>(&label);
    if (!x || from >= v.size()) return std::nullopt;
    if (labels_ascend()) {
      // The lower bound is the first equal label, as the scan would find.
      const auto it = std::lower_bound(v.begin() + static_cast<std::ptrdiff_t>(from), v.end(), *x);
      if (it == v.end() || *it != *x) return std::nullopt;
      return static_cast<std::size_t>(it - v.begin());
    }
    for (std::size_t i = from; i < v.size(); ++i)
      if (v[i] == *x) return i;
    return std::nullopt;
  };
  return std::visit(overloaded{[&](const RangeLabels& r) -> std::optional<std::size_t> {
                                 const auto* x = std::get_if<std::int64_t>(&label);
                                 // The sign is tested before the casts, because a negative label
                                 // cast to unsigned would become a huge number.
                                 if (!x || *x < 0 || static_cast<std::uint64_t>(*x) >= r.n ||
                                     static_cast<std::uint64_t>(*x) < from)
                                   return std::nullopt;
                                 return static_cast<std::size_t>(*x);
                               },
                               [&](const IntLabels& l) { return find_i64(l.labels.view()); },
                               [&](const DatetimeLabels& l) { return find_i64(l.labels.view()); },
                               [&](const StrLabels& l) -> std::optional<std::size_t> {
                                 const auto* x = std::get_if<std::string>(&label);
                                 if (!x) return std::nullopt;
                                 for (std::size_t i = from; i < l.labels.size(); ++i)
                                   if (l.labels.get(i) == *x) return i;
                                 return std::nullopt;
                               }},
                    kind_.data());
}

// Answers for stored integers and instants only; a range or text index gets false, so callers
// handle a range first. The result is cached from a const method. Threads that scan the same
// labels at once store the same answer, which is why relaxed ordering is enough.
bool Index::labels_ascend() const noexcept {
  const std::uint8_t known = order_.load(std::memory_order_relaxed);
  if (known != 0) return known == 1;
  const Buffer<std::int64_t>* labels = nullptr;
  if (const auto* i = kind_.get_if<IntLabels>()) labels = &i->labels;
  if (const auto* d = kind_.get_if<DatetimeLabels>()) labels = &d->labels;
  if (labels == nullptr) return false;
  const bool ascends = std::is_sorted(labels->begin(), labels->end());
  order_.store(ascends ? 1 : 2, std::memory_order_relaxed);
  return ascends;
}

// A bound of the wrong type counts as no bound, leaving that side open. Both bounds include their
// label, and `from` past the end gives an empty range.
std::pair<std::size_t, std::size_t> Index::label_slice(const std::optional<Label>& start,
                                                       const std::optional<Label>& end, std::size_t from) const {
  const std::size_t n = len();
  from = std::min(from, n);
  if (const auto* s = kind_.get_if<StrLabels>()) {
    const std::string* a = start ? std::get_if<std::string>(&*start) : nullptr;
    const std::string* b = end ? std::get_if<std::string>(&*end) : nullptr;
    std::string_view av = a ? std::string_view(*a) : std::string_view();
    std::string_view bv = b ? std::string_view(*b) : std::string_view();
    // Texts are always searched linearly, in byte order, because their order is not tracked.
    return label_range(
        from, n, false, [&](std::size_t i) { return s->labels.get(i); },
        [](std::string_view x, std::string_view y) { return x < y; }, a != nullptr, b != nullptr, av, bv);
  }
  const std::int64_t* a = start ? std::get_if<std::int64_t>(&*start) : nullptr;
  const std::int64_t* b = end ? std::get_if<std::int64_t>(&*end) : nullptr;
  // The zeros only fill the arguments; label_range does not read a bound whose flag is false.
  const std::int64_t av = a ? *a : 0, bv = b ? *b : 0;
  auto less = [](std::int64_t x, std::int64_t y) { return x < y; };
  if (kind_.is_range())
    return label_range(
        from, n, true, [](std::size_t i) { return static_cast<std::int64_t>(i); }, less, a != nullptr, b != nullptr,
        av, bv);
  const auto& v = kind_.is_int() ? kind_.get_if<IntLabels>()->labels : kind_.get_if<DatetimeLabels>()->labels;
  const std::int64_t* p = v.data();
  return label_range(
      from, n, labels_ascend(), [p](std::size_t i) { return p[i]; }, less, a != nullptr, b != nullptr, av, bv);
}

// Unlike label_slice, the upper bound is exclusive: for labels 10, 15 and 20, the bounds 10 and 20
// give positions 0 and 1. Every returned row is inside the bounds, even when the labels are
// unordered.
RowVec<std::size_t> Index::positions_within(std::int64_t lo, std::int64_t hi, std::size_t from) const {
  RowVec<std::size_t> out;
  const Buffer<std::int64_t>* labels = nullptr;
  if (const auto* i = kind_.get_if<IntLabels>()) labels = &i->labels;
  if (const auto* d = kind_.get_if<DatetimeLabels>()) labels = &d->labels;
  const std::size_t n = len();
  // Besides answering the empty cases, hi > lo guarantees that hi - 1 below cannot overflow.
  if (hi <= lo || from >= n || kind_.is_str()) return out;
  if (labels == nullptr || labels_ascend()) {
    // One run: the labels >= lo up to the last one <= hi - 1.
    const auto [a, b] = label_slice(Label(lo), Label(hi - 1), from);
    out.resize(b - a);
    std::iota(out.begin(), out.end(), a);
    return out;
  }
  const std::int64_t* p = labels->data();
  for (std::size_t i = from; i < n; ++i)
    if (p[i] >= lo && p[i] < hi) out.push_back(i);
  return out;
}

// Stricter than labels_ascend: a NaT at the front, though numerically in order, makes this false,
// so argsort leaves the placing of missing instants to the general sort.
bool Index::in_ascending_order() const noexcept {
  if (kind_.is_range()) return true;
  if (!labels_ascend()) return false;
  // Ascending labels hold a NaT, the smallest value, only at the front.
  const auto* d = kind_.get_if<DatetimeLabels>();
  return d == nullptr || d->labels.size() == 0 || d->labels[0] != NaT;
}

RowVec<std::size_t> Index::argsort(bool ascending) const {
  const std::size_t n = len();
  if (!in_ascending_order()) return core::argsort(to_column(), ascending);
  RowVec<std::size_t> order(n);
  if (ascending) {
    std::iota(order.begin(), order.end(), std::size_t{0});
  } else if (kind_.is_range()) {
    for (std::size_t i = 0; i < n; ++i) order[i] = n - 1 - i;
  } else {
    // Descending is the runs of equal labels from the last one back, each
    // run in row order.
    const auto& labels = kind_.is_int() ? kind_.get_if<IntLabels>()->labels : kind_.get_if<DatetimeLabels>()->labels;
    const std::int64_t* p = labels.data();
    std::size_t k = 0;
    // Equal labels must keep their row order in a descending sort as well, so a plain reversal
    // would be wrong. Labels 1, 2, 2, 5 give rows 3, 1, 2, 0.
    for (std::size_t end = n; end > 0;) {
      std::size_t start = end - 1;
      while (start > 0 && p[start - 1] == p[end - 1]) --start;
      for (std::size_t r = start; r < end; ++r) order[k++] = r;
      end = start;
    }
  }
  return order;
}

// Integer, datetime and text labels are handed over with their existing buffers, while a range has
// to be written out. The zone of a datetime index is not carried into the column.
Column Index::to_column() const {
  return std::visit(overloaded{[](const RangeLabels& r) { return Column::i64(iota_i64(0, r.n)); },
                               [](const IntLabels& l) { return Column(I64Col{Validity(), l.labels}); },
                               [](const DatetimeLabels& l) { return Column(DatetimeCol{l.labels}); },
                               [](const StrLabels& l) { return Column(StrCol{Validity(), l.labels}); }},
                    kind_.data());
}

// Compares name, kind and labels, but not the caches. The kind counts by itself: a range of 3
// differs from stored integers 0, 1, 2, and equal instants in different zones are different
// indexes.
bool operator==(const Index& a, const Index& b) {
  if (a.name_ != b.name_) return false;
  const auto& x = a.kind_.data();
  const auto& y = b.kind_.data();
  if (x.index() != y.index()) return false;
  auto same_i64 = [](const Buffer<std::int64_t>& p, const Buffer<std::int64_t>& q) {
    // Shared label storage (a frame's index and its series) answers at once.
    return p.size() == q.size() &&
           (p.size() == 0 || p.data() == q.data() || std::memcmp(p.data(), q.data(), p.size() * 8) == 0);
  };
  return std::visit(overloaded{[&](const RangeLabels& r) { return r.n == std::get<RangeLabels>(y).n; },
                               [&](const IntLabels& l) { return same_i64(l.labels, std::get<IntLabels>(y).labels); },
                               [&](const DatetimeLabels& l) {
                                 const auto& o = std::get<DatetimeLabels>(y);
                                 return l.tz == o.tz && same_i64(l.labels, o.labels);
                               },
                               [&](const StrLabels& l) {
                                 const auto& o = std::get<StrLabels>(y).labels;
                                 if (l.labels.size() != o.size()) return false;
                                 for (std::size_t i = 0; i < o.size(); ++i)
                                   if (l.labels.get(i) != o.get(i)) return false;
                                 return true;
                               }},
                    x);
}

}  // namespace pelmo::core
