#include "time/fold.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/datetime.h"
#include "core/error.h"
#include "core/index.h"
#include "core/numeric.h"
#include "core/overloaded.h"
#include "core/tz.h"

namespace pelmo::time {

using core::Column;
using core::DataFrame;
using core::DType;

// ---- Plan -------------------------------------------------------------------

bool FoldPlan::usable_for(const DataFrame& frame, const DataFrame& bar) const {
  if (names.get() != &frame.names()) return false;
  const auto& bn = bar.names();
  if (bn.size() != bar_names.size() || kinds.size() != frame.width()) return false;
  for (std::size_t i = 0; i < bn.size(); ++i)
    if (bn[i] != bar_names[i]) return false;
  for (std::size_t c = 0; c < kinds.size(); ++c)
    if (frame.column_at(c).dtype() != kinds[c]) return false;
  return true;
}

std::optional<FoldPlan> build_fold_plan(const DataFrame& frame, const DataFrame& bar, const AggSpec& aggs) {
  FoldPlan plan;
  plan.kinds.reserve(frame.width());
  const auto& names = frame.names();
  for (std::size_t c = 0; c < frame.width(); ++c) {
    const DType d = frame.column_at(c).dtype();
    plan.kinds.push_back(d);
    const auto b = bar.position_of(names[c]);
    // Every dtype folds in place: bool and str columns take only first and
    // last (the checks refuse the other aggregators for them).
    if (!b) continue;  // keeps its value whatever its dtype (a cached bool directive column, say)
    plan.steps.push_back({c, *b, fold_op(aggs.agg_for(names[c]))});
  }
  plan.bar_names = bar.names();
  plan.names = frame.names_shared();
  return plan;
}

// ---- One cell -----------------------------------------------------------------

namespace {

template <class T>
T fold_float(T cur, T v, FoldOp op) noexcept {
  switch (op) {
    case FoldOp::Keep: return cur;
    case FoldOp::Overwrite: return v;
    case FoldOp::Max:
      if (std::isnan(cur)) return v;
      if (std::isnan(v)) return cur;
      return v > cur ? v : cur;
    case FoldOp::Min:
      if (std::isnan(cur)) return v;
      if (std::isnan(v)) return cur;
      return v < cur ? v : cur;
    case FoldOp::Add: return cur + v;
  }
  return cur;
}

template <class T>
bool same_bits(T a, T b) noexcept {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Integer-like cells: a missing bar cell leaves max, min and sum alone; a
// missing row cell takes the bar's value. Sums wrap at the cell's width.
template <class T>
std::pair<T, bool> fold_int(T cur, bool cur_ok, T v, bool v_ok, FoldOp op) noexcept {
  if (op == FoldOp::Keep) return {cur, cur_ok};
  if (op == FoldOp::Overwrite) return {v, v_ok};
  if (!v_ok) return {cur, cur_ok};
  if (!cur_ok) return {v, true};
  using U = std::make_unsigned_t<T>;
  switch (op) {
    case FoldOp::Max: return {v > cur ? v : cur, true};
    case FoldOp::Min: return {v < cur ? v : cur, true};
    default: return {static_cast<T>(static_cast<U>(static_cast<U>(cur) + static_cast<U>(v))), true};
  }
}

[[noreturn]] void not_foldable() {
  throw PelmoError::type("combine_at: only numeric / datetime columns can be folded in place");
}


}  // namespace

namespace {

// The cell of a column as a row cell (a str cell views the column's bytes).
core::RowCell cell_of(const Column& bar, std::size_t row) {
  core::RowCell c;
  bar.visit(core::overloaded{[&](const core::F64Col& x) { c.f = x.values[row]; },
                             [&](const core::F32Col& x) { c.f = static_cast<double>(x.values[row]); },
                             [&](const core::BoolCol& x) {
                               c.i = x.values[row];
                               c.present = x.validity.is_valid(row);
                             },
                             [&](const core::I64Col& x) {
                               c.i = x.values[row];
                               c.present = x.validity.is_valid(row);
                             },
                             [&](const core::I32Col& x) {
                               c.i = x.values[row];
                               c.present = x.validity.is_valid(row);
                             },
                             [&](const core::StrCol& x) {
                               c.s = x.values.get(row);
                               c.present = x.validity.is_valid(row);
                             },
                             [&](const core::DatetimeCol& x) { c.i = x.values[row]; }});
  return c;
}

// Overwrites the last row of a str column with the cell.
bool overwrite_last_text(core::StrCol& col, std::size_t row, const core::RowCell& v) {
  const std::string_view cur = col.values.get(row);
  const bool cur_ok = col.validity.is_valid(row);
  const std::string_view next = v.present ? v.s : std::string_view();
  if (cur_ok == v.present && cur == next) return false;
  core::StrBuffer& buf = col.values;
  const auto start = static_cast<std::size_t>(buf.offsets[row]);
  if (next.size() > 0 && next.data() >= reinterpret_cast<const char*>(buf.bytes.data()) &&
      next.data() < reinterpret_cast<const char*>(buf.bytes.data()) + buf.bytes.size()) {
    const std::string copy(next);  // the text lies in these very bytes
    core::RowCell own = v;
    own.s = copy;
    return overwrite_last_text(col, row, own);
  }
  buf.bytes.truncate(start);
  buf.bytes.extend(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(next.data()), next.size()));
  buf.offsets.make_tail_mut(row + 1)[row + 1] = static_cast<std::int64_t>(buf.bytes.size());
  if (cur_ok != v.present) col.validity.set(row, buf.size(), v.present);
  return true;
}

}  // namespace

bool fold_value(Column& target, std::size_t row, const core::RowCell& v, FoldOp op) {
  if (op == FoldOp::Keep) return false;
  auto& data = target.data_mut();
  if (auto* f = std::get_if<core::F64Col>(&data)) {
    const double cur = f->values[row];
    const double next = fold_float(cur, v.present ? v.f : core::kNaN64, op);
    if (same_bits(cur, next)) return false;
    f->values.make_tail_mut(row)[row] = next;
    return true;
  }
  if (auto* f = std::get_if<core::F32Col>(&data)) {
    const float cur = f->values[row];
    const float next = fold_float(cur, v.present ? static_cast<float>(v.f) : core::kNaN32, op);
    if (same_bits(cur, next)) return false;
    f->values.make_tail_mut(row)[row] = next;
    return true;
  }
  auto fold_valid = [&](auto& col, auto value) {
    const auto cur = col.values[row];
    const bool cur_ok = col.validity.is_valid(row);
    const auto [next, ok] = fold_int(cur, cur_ok, value, v.present, op);
    const bool same_value = next == cur, same_mark = ok == cur_ok;
    if (!same_value) col.values.make_tail_mut(row)[row] = next;
    if (!same_mark) col.validity.set(row, col.values.size(), ok);
    return !(same_value && same_mark);
  };
  if (auto* c = std::get_if<core::I64Col>(&data)) return fold_valid(*c, v.i);
  if (auto* c = std::get_if<core::I32Col>(&data)) return fold_valid(*c, static_cast<std::int32_t>(v.i));
  if (auto* c = std::get_if<core::DatetimeCol>(&data)) {
    const std::int64_t cur = c->values[row];
    const bool v_ok = v.present && v.i != core::NaT;
    const auto [next, ok] = fold_int<std::int64_t>(cur, cur != core::NaT, v_ok ? v.i : core::NaT, v_ok, op);
    const std::int64_t stored = ok ? next : core::NaT;
    if (stored == cur) return false;
    c->values.make_tail_mut(row)[row] = stored;
    return true;
  }
  if (op != FoldOp::Overwrite) not_foldable();
  if (auto* c = std::get_if<core::BoolCol>(&data)) {
    core::RowCell b = v;
    b.i = v.present && v.i != 0 ? 1 : 0;
    return fold_valid(*c, static_cast<std::uint8_t>(b.i));
  }
  auto& text = std::get<core::StrCol>(data);
  if (row + 1 != text.values.size()) not_foldable();
  return overwrite_last_text(text, row, v);
}

bool fold_cell(Column& target, std::size_t row, const Column& bar, std::size_t bar_row, FoldOp op) {
  if (op == FoldOp::Keep) return false;
  if (bar.dtype() != target.dtype())
    throw PelmoError::type("cannot append a " + core::dtype_str(bar.dtype()) + " column onto a " +
                           core::dtype_str(target.dtype()) + " column");
  return fold_value(target, row, cell_of(bar, bar_row), op);
}

// ---- Checks -------------------------------------------------------------------

namespace {

const core::DatetimeLabels* datetime_labels(const DataFrame& f) {
  return f.index().kind().get_if<core::DatetimeLabels>();
}

std::optional<std::int64_t> last_label(const DataFrame& f) {
  const auto* lab = datetime_labels(f);
  if (lab == nullptr || lab->labels.empty()) return std::nullopt;
  return lab->labels[lab->labels.size() - 1];
}

}  // namespace

void check_fold_rows(const DataFrame& frame, const TfState& tf, const DataFrame& rows) {
  const auto* lab = datetime_labels(rows);
  if (lab == nullptr) throw PelmoError::value("append to a time_frame DataFrame requires a DatetimeIndex");
  std::optional<std::int64_t> prev = tf.base ? last_label(*tf.base) : last_label(frame);
  for (std::size_t i = 0; i < lab->labels.size(); ++i) {
    const std::int64_t t = lab->labels[i];
    if (t == core::NaT)
      throw PelmoError::value(
          "cannot append a NaT-timestamped bar to a time_frame DataFrame; a missing instant has no period (drop it "
          "or supply a real timestamp)");
    if (prev && t < *prev)
      throw PelmoError::value(
          "cannot append an out-of-order bar to a time_frame DataFrame (its timestamp precedes the forming period's "
          "latest bar); handle late / re-ordered feed data before folding so the OHLCV stays monotonic");
    prev = t;
  }
  // The rows a frame was built with are closed bars: a bar of the last one's
  // period cannot open a second row under the same label.
  if (!(tf.base && tf.base->height() > 0) && !lab->labels.empty()) {
    if (const auto last = last_label(frame)) {
      core::TzCache zone(lab->tz);
      const std::int64_t t = lab->labels[0];
      if (tf.tf.unify_tz(t, zone) == tf.tf.unify_tz(*last, zone)) {
        const core::Tz& shown = datetime_labels(frame)->tz;
        throw PelmoError::value("append: bar at " + core::datetime::format_ns_tz(t, shown) + " falls in the period " +
                                core::datetime::format_ns_tz(*last, shown) +
                                " that the frame holds as a closed bar; build the frame with cumulate() from finer "
                                "bars to keep its last period open");
      }
    }
  }
  const auto& names = rows.names();
  // A bar built from the frame's own name list lines up column for column.
  const bool aligned = rows.shares_names_with(frame) && rows.width() == frame.width();
  for (std::size_t c = 0; c < rows.width(); ++c) {
    const auto pos = aligned ? std::optional<std::size_t>(c) : frame.position_of(names[c]);
    if (!pos) continue;
    const DType mine = frame.column_at(*pos).dtype(), theirs = rows.column_at(c).dtype();
    if (mine != theirs)
      throw PelmoError::type("cannot append a " + core::dtype_str(theirs) + " column onto a " +
                             core::dtype_str(mine) + " column");
  }
  for (std::size_t c = 0; c < rows.width(); ++c) {
    const Agg agg = tf.aggs.agg_for(names[c]);
    require_aggregable(agg, rows.column_at(c).dtype());
  }
}

// ---- Undo ---------------------------------------------------------------------

namespace {

// A list whose first N entries stay in place, so that the notes of a call
// that folds one bar allocate nothing.
template <class T, std::size_t N>
class Notes {
 public:
  void push_back(T v) {
    if (n_ < N)
      head_[n_] = std::move(v);
    else
      tail_.push_back(std::move(v));
    ++n_;
  }
  std::size_t size() const noexcept { return n_; }
  T& operator[](std::size_t i) noexcept { return i < N ? head_[i] : tail_[i - N]; }
  void clear() noexcept {
    n_ = 0;
    tail_.clear();
  }

 private:
  std::array<T, N> head_{};
  std::size_t n_ = 0;
  std::vector<T> tail_;
};

// What a call changed of the rows the frame had before it, kept so that a
// failure part way leaves frame and state as they were. Only the last old row
// is ever written; later rows are simply cut off again.
class Undo {
 public:
  Undo(DataFrame& frame, TfState& tf)
      : frame_(frame), tf_(tf), height_(frame.height()), index_(frame.index()), key_(tf.forming_key) {
    if (tf.base) {
      base_height_ = tf.base->height();
      base_index_ = tf.base->index();
    }
  }

  // Before a write into `row` of column `c`.
  void cell(std::size_t c, std::size_t row) {
    if (row >= height_) return;
    Saved s{c, row, false, {}, 0, true};
    const Column& col = frame_.column_at(c);
    s.valid = col.is_valid(row);
    const bool ok = std::visit(
        [&](const auto& d) {
          using T = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<T, core::StrCol>) {
            return false;
          } else {
            const auto v = d.values[row];
            std::memcpy(&s.bits, &v, sizeof v);
            return true;
          }
        },
        col.data());
    if (!ok) {
      s.whole = true;
      s.column = col;
    }
    saved_.push_back(std::move(s));
  }
  // Before the column at `c` is replaced.
  void column(std::size_t c) { saved_.push_back(Saved{c, 0, true, frame_.column_at(c), 0, true}); }
  // Before a record's coverage is lowered.
  void covered(core::ComputedMeta& m) {
    if (!records_) covered_.push_back({&m, m.rows_covered, m.stand});
  }
  // Before records are replaced or removed.
  void records() {
    if (records_) return;
    for (std::size_t i = covered_.size(); i-- > 0;) covered_[i].swap();
    records_ = frame_.computed();
    for (std::size_t i = 0; i < covered_.size(); ++i) covered_[i].swap();
    covered_.clear();
  }
  // Before `base` is replaced (appending to it needs no note).
  void base() {
    if (base_) return;
    base_ = tf_.base;
    if (*base_ && base_index_) (*base_)->restore_height(base_height_, *base_index_);
  }
  // Before the plan is replaced.
  void plan() {
    if (!plan_) plan_ = tf_.plan;
  }

  void rollback() {
    frame_.restore_height(height_, std::move(index_));
    for (std::size_t i = saved_.size(); i-- > 0;) restore(saved_[i]);
    if (records_) {
      frame_.computed_mut() = std::move(*records_);
    } else {
      for (std::size_t i = covered_.size(); i-- > 0;) covered_[i].swap();
    }
    tf_.forming_key = key_;
    if (base_)
      tf_.base = std::move(*base_);
    else if (tf_.base && base_index_)
      tf_.base->restore_height(base_height_, std::move(*base_index_));
    if (plan_) tf_.plan = std::move(*plan_);
  }

 private:
  struct Saved {
    std::size_t col;
    std::size_t row;
    bool whole;
    Column column;
    std::uint64_t bits;
    bool valid;
  };

  void restore(Saved& s) {
    Column& col = frame_.column_at_mut(s.col);
    if (s.whole) {
      col = std::move(s.column);
      return;
    }
    std::visit(
        [&](auto& d) {
          using T = std::decay_t<decltype(d)>;
          if constexpr (!std::is_same_v<T, core::StrCol>) {
            using V = std::decay_t<decltype(d.values[0])>;
            V v;
            std::memcpy(&v, &s.bits, sizeof v);
            if (!same_bits(d.values[s.row], v)) d.values.make_tail_mut(s.row)[s.row] = v;
            if constexpr (requires { d.validity; })
              if (d.validity.is_valid(s.row) != s.valid) d.validity.set(s.row, d.values.size(), s.valid);
          }
        },
        col.data_mut());
  }

  DataFrame& frame_;
  TfState& tf_;
  std::size_t height_;
  core::Index index_;
  std::optional<std::int64_t> key_;
  std::size_t base_height_ = 0;
  std::optional<core::Index> base_index_;
  std::optional<std::optional<DataFrame>> base_;
  std::optional<std::optional<FoldPlan>> plan_;
  Notes<Saved, 8> saved_;
  // A record's coverage as it was.
  struct Covered {
    core::ComputedMeta* meta;
    std::size_t rows;
    std::size_t stand;
    void swap() noexcept {
      std::swap(meta->rows_covered, rows);
      std::swap(meta->stand, stand);
    }
  };
  Notes<Covered, 16> covered_;
  std::optional<core::ComputedMap> records_;
};

// Before a new period's row opens, brings every cached column that goes on
// from a saved state over the rows its state has not stepped: the closing
// row, and any before it that the state was left behind (a frame built with
// a time frame over one whose period was forming, or a copy of such a
// frame's slice). A column whose state cannot go on here loses it: left
// behind, a later one-row step would skip those rows.
void commit_closing_rows(DataFrame& frame, std::size_t h, const ContinueFn& resume, Undo& undo) {
  std::vector<std::string> names;
  for (const auto& [name, meta] : frame.computed())
    if (meta.resume_state && meta.stand < h) names.push_back(name);
  for (const std::string& name : names) {
    std::optional<Continuation> out;
    const auto pos = frame.position_of(name);
    std::size_t from = 0;
    {
      const core::ComputedMeta& meta = frame.computed().find(name)->second;
      from = meta.stand;
      if (pos) out = resume(frame, name, *meta.resume_state, from, meta.rows_cut);
    }
    bool written = false;
    if (out && out->values.len() == h - from) {
      Column& col = frame.column_at_mut(*pos);
      auto write = [&](auto& dst, const auto& src) {
        for (std::size_t row = from; row < h; ++row) {
          if (same_bits(dst.values[row], src.values[row - from])) continue;
          undo.cell(*pos, row);
          dst.values.make_tail_mut(row)[row] = src.values[row - from];
        }
        return true;
      };
      if (auto* d = std::get_if<core::F64Col>(&col.data_mut()); d && out->values.get_if<core::F64Col>())
        written = write(*d, *out->values.get_if<core::F64Col>());
      else if (auto* b = std::get_if<core::BoolCol>(&col.data_mut()); b && out->values.get_if<core::BoolCol>())
        written = write(*b, *out->values.get_if<core::BoolCol>());
    }
    undo.records();
    core::ComputedMeta& meta = frame.computed_mut().find(name)->second;
    if (written)
      meta.stepped_to(h, std::move(out->state));
    else
      meta.state_lost();
  }
}

// The forming row `row` is stale in every cached column; the saved states
// stay before it.
void forming_row_stale(DataFrame& frame, std::size_t row, Undo& undo) {
  for (auto& [name, meta] : frame.computed_mut())
    if (meta.rows_covered > row) {
      // (A state can only stand before the forming row; one past it is lost.)
      if (meta.resume_state && meta.stand > row)
        undo.records();
      else
        undo.covered(meta);
      meta.stale_from(row);
    }
}

void fold_bars(DataFrame& frame, TfState& tf, const DataFrame& rows, const ContinueFn& resume, Undo& undo) {
  const auto& lab = *datetime_labels(rows);
  core::TzCache zone(lab.tz);
  const std::size_t n = rows.height();
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t t = lab.labels[i];
    const std::int64_t k = tf.tf.unify_tz(t, zone);
    std::optional<DataFrame> sliced;
    const DataFrame& bar = n == 1 ? rows : sliced.emplace(rows.slice_data(i, i + 1));
    const std::size_t h = frame.height();
    bool same = false;
    std::optional<std::int64_t> last_raw;
    if (tf.base && tf.base->height() > 0 && h > 0) {
      last_raw = last_label(*tf.base);
      if (!tf.forming_key) tf.forming_key = tf.tf.unify_tz(*last_raw, zone);
      same = k == *tf.forming_key;
    }
    if (same) {
      const bool replaced = last_raw && t == *last_raw;
      if (replaced) {
        undo.base();
        tf.base = tf.base->slice_data(0, tf.base->height() - 1);
      }
      tf.base->append(bar);
      const std::size_t row = h - 1;
      if (!replaced) {
        if (!tf.plan || !tf.plan->usable_for(frame, bar)) {
          undo.plan();
          tf.plan = build_fold_plan(frame, bar, tf.aggs);
        }
        if (tf.plan) {
          for (const FoldStep& s : tf.plan->steps) {
            if (s.op == FoldOp::Keep) continue;
            undo.cell(s.frame_pos, row);
            fold_cell(frame.column_at_mut(s.frame_pos), row, bar.column_at(s.bar_pos), 0, s.op);
          }
          forming_row_stale(frame, row, undo);
          continue;
        }
      }
      // A re-sent bar: the period's raw bars aggregated again into the last
      // row, in place. The saved states stay before the forming row.
      const DataFrame agg = aggregate_period(*tf.base, tf.aggs, tf.tf);
      const auto& names = agg.names();
      for (std::size_t c = 0; c < agg.width(); ++c) {
        const auto pos = frame.position_of(names[c]);
        if (!pos || frame.is_computed(names[c])) continue;
        undo.cell(*pos, row);
        fold_cell(frame.column_at_mut(*pos), row, agg.column_at(c), 0, FoldOp::Overwrite);
      }
      forming_row_stale(frame, row, undo);
      continue;
    }
    if (h > 0 && !frame.computed().empty()) commit_closing_rows(frame, h, resume, undo);
    DataFrame opened = aggregate_period(bar, tf.aggs, tf.tf);
    undo.base();
    tf.base = bar;
    tf.forming_key = k;
    frame.append(opened);
  }
}

}  // namespace

namespace {

// The fold ops of the frame's data columns, checked applicable, kept in the
// state while the frame's columns and records stay the same.
const BarFold& bar_fold_of(const DataFrame& frame, TfState& tf, std::span<const std::size_t> data) {
  const auto names = frame.names_shared();
  if (tf.bar_fold && tf.bar_fold->names == names && std::equal(data.begin(), data.end(), tf.bar_fold->data.begin(),
                                                                tf.bar_fold->data.end())) {
    bool same = true;
    for (std::size_t k = 0; k < data.size() && same; ++k) same = frame.column_at(data[k]).dtype() == tf.bar_fold->kinds[k];
    if (same) return *tf.bar_fold;
  }
  BarFold fresh;
  fresh.names = names;
  fresh.data.assign(data.begin(), data.end());
  for (std::size_t pos : data) {
    const Agg agg = tf.aggs.agg_for((*names)[pos]);
    const DType d = frame.column_at(pos).dtype();
    require_aggregable(agg, d);
    fresh.kinds.push_back(d);
    fresh.ops.push_back(fold_op(agg));
  }
  tf.bar_fold = std::move(fresh);
  return *tf.bar_fold;
}

// Whether the raw bars of the forming period are the frame's data columns,
// in order and of the same dtypes, so that a bar's cells extend them too.
bool base_takes_cells(const DataFrame& frame, const DataFrame& base, std::span<const std::size_t> data) {
  if (base.width() != data.size()) return false;
  if (base.shares_names_with(frame) && base.width() == frame.width()) return true;
  for (std::size_t k = 0; k < data.size(); ++k)
    if (base.names()[k] != frame.names()[data[k]] || base.column_at(k).dtype() != frame.column_at(data[k]).dtype())
      return false;
  return true;
}

}  // namespace

void fold_bar(DataFrame& frame, TfState& tf, std::span<const core::RowCell> cells, const core::RowLabel& label,
              const ContinueFn& resume) {
  const auto* instant = std::get_if<std::int64_t>(&label);
  const auto* labels = datetime_labels(frame);
  const std::span<const std::size_t> data = frame.data_positions();
  const std::size_t h = frame.height();
  // The bar folds into the forming row in place when that row is forming,
  // the bar belongs to its period and is not a re-sent one; every other bar
  // goes the way of a one-row frame.
  if (instant == nullptr || labels == nullptr || cells.size() != data.size() || !tf.base || tf.base->height() == 0 ||
      h == 0 || *instant == core::NaT || !base_takes_cells(frame, *tf.base, data))
    return fold_append(frame, tf, frame.row_frame(cells, label), resume);
  const std::int64_t t = *instant;
  const std::int64_t last_raw = *last_label(*tf.base);
  if (t <= last_raw) {
    if (t < last_raw)
      throw PelmoError::value(
          "cannot append an out-of-order bar to a time_frame DataFrame (its timestamp precedes the forming period's "
          "latest bar); handle late / re-ordered feed data before folding so the OHLCV stays monotonic");
    return fold_append(frame, tf, frame.row_frame(cells, label), resume);
  }
  const BarFold& fold = bar_fold_of(frame, tf, data);
  core::TzCache zone(labels->tz);
  if (!tf.forming_key) tf.forming_key = tf.tf.unify_tz(last_raw, zone);
  const std::int64_t key = tf.tf.unify_tz(t, zone);
  Undo undo(frame, tf);
  if (key != *tf.forming_key) {
    // A later period: the closing row committed, then the bar opens a row
    // labelled with its period start, holding what aggregating the bar
    // alone gives (a sum adds it to 0, an extreme skips a NaN).
    try {
      const std::int64_t start = period_label(tf.tf, t, zone);
      if (!frame.computed().empty()) commit_closing_rows(frame, h, resume, undo);
      constexpr std::size_t kInline = 16;
      std::array<core::RowCell, kInline> inline_cells;
      std::vector<core::RowCell> more;
      std::span<core::RowCell> opened(inline_cells.data(), std::min(cells.size(), kInline));
      if (cells.size() > kInline) opened = more = std::vector<core::RowCell>(cells.size());
      for (std::size_t k = 0; k < cells.size(); ++k) {
        core::RowCell c = cells[k];
        if (fold.kinds[k] == DType::F64) {
          const double x = c.present ? c.f : core::kNaN64;
          if (fold.ops[k] == FoldOp::Add) c = core::RowCell{0.0 + x};
          if (fold.ops[k] == FoldOp::Max || fold.ops[k] == FoldOp::Min) c.present = x == x;
        }
        opened[k] = c;
      }
      DataFrame raw = frame.row_frame(cells, label);
      undo.base();
      tf.base = std::move(raw);
      tf.forming_key = key;
      frame.push_row(opened, core::RowLabel{start});
    } catch (...) {
      undo.rollback();
      throw;
    }
    return;
  }

  // Same period: the raw bars grow by the bar, the forming row takes it.
  try {
    tf.base->push_row(cells, label);
    const std::size_t row = h - 1;
    for (std::size_t k = 0; k < data.size(); ++k) {
      if (fold.ops[k] == FoldOp::Keep) continue;
      undo.cell(data[k], row);
      fold_value(frame.column_at_mut(data[k]), row, cells[k], fold.ops[k]);
    }
    forming_row_stale(frame, row, undo);
  } catch (...) {
    undo.rollback();
    throw;
  }
}

void fold_append(DataFrame& frame, TfState& tf, const DataFrame& rows, const ContinueFn& resume) {
  check_fold_rows(frame, tf, rows);
  if (rows.height() == 0) return;
  Undo undo(frame, tf);
  try {
    fold_bars(frame, tf, rows, resume, undo);
  } catch (...) {
    undo.rollback();
    throw;
  }
}

}  // namespace pelmo::time
