#include "time/aggregate.h"

#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace pelmo::time {

using core::Column;
using core::DataFrame;
using pelmo::PelmoError;
using core::RowVec;

namespace {
constexpr std::string_view kAggNames[] = {"first", "max", "min", "last", "sum"};
}

std::string_view agg_name(Agg a) noexcept { return kAggNames[static_cast<std::uint8_t>(a)]; }

std::optional<Agg> agg_from_name(std::string_view name) noexcept {
  for (std::uint8_t i = 0; i < 5; ++i)
    if (kAggNames[i] == name) return static_cast<Agg>(i);
  return std::nullopt;
}

AggSpec AggSpec::ohlcv() {
  AggSpec s;
  s.overrides = {{"open", Agg::First}, {"high", Agg::Max}, {"low", Agg::Min}, {"close", Agg::Last}, {"volume", Agg::Sum}};
  s.default_agg = Agg::Last;
  return s;
}

Agg AggSpec::agg_for(std::string_view column) const {
  const auto it = overrides.find(column);
  return it == overrides.end() ? default_agg : it->second;
}

namespace {

const core::DatetimeLabels* datetime_labels(const DataFrame& f) {
  return f.index().kind().get_if<core::DatetimeLabels>();
}

// Max, min or sum over the kept rows of [start, end): a row is kept unless the
// next row of the range has the same timestamp.
struct Reducer {
  const std::int64_t* ts;
  std::size_t start, end;
  template <class F>
  void for_kept(F&& f) const {
    for (std::size_t i = start; i < end; ++i)
      if (i + 1 == end || ts[i] != ts[i + 1]) f(i);
  }
};

Column reduce_f64(std::span<const double> v, const Reducer& r, Agg agg) {
  double acc;
  if (agg == Agg::Sum) {
    acc = 0.0;
    r.for_kept([&](std::size_t i) { acc = acc + v[i]; });
  } else {
    // A period without any number has no extreme: missing, not an infinity.
    bool any = false;
    acc = std::numeric_limits<double>::quiet_NaN();
    const bool is_max = agg == Agg::Max;
    r.for_kept([&](std::size_t i) {
      const double x = v[i];
      if (x != x) return;
      if (!any || (is_max ? x > acc : x < acc)) acc = x;
      any = true;
    });
  }
  return Column::f64(RowVec<double>(1, acc));
}

// Present cells only: a missing int64 cell or NaT never takes part, and a
// period without a present cell gives a missing cell.
std::optional<std::int64_t> reduce_i64(std::span<const std::int64_t> v, const core::Validity* val, bool nat_missing,
                                       const Reducer& r, Agg agg) {
  std::optional<std::int64_t> acc;
  r.for_kept([&](std::size_t i) {
    if (val && !val->is_valid(i)) return;
    const std::int64_t x = v[i];
    if (nat_missing && x == core::NaT) return;
    if (!acc) {
      acc = x;
    } else if (agg == Agg::Sum) {
      acc = static_cast<std::int64_t>(static_cast<std::uint64_t>(*acc) + static_cast<std::uint64_t>(x));
    } else if (agg == Agg::Max ? x > *acc : x < *acc) {
      acc = x;
    }
  });
  return acc;
}

Column reduce_column(const Column& c, const Reducer& r, Agg agg) {
  if (const auto* f = c.get_if<core::F64Col>()) return reduce_f64(f->values.view(), r, agg);
  if (const auto* i = c.get_if<core::I64Col>()) {
    const core::Validity* val = i->validity.is_present() ? &i->validity : nullptr;
    const auto acc = reduce_i64(i->values.view(), val, false, r, agg);
    return Column::i64_with(RowVec<std::int64_t>(1, acc.value_or(0)),
                            acc ? core::Validity() : core::Validity::all_missing(1));
  }
  if (const auto* d = c.get_if<core::DatetimeCol>()) {
    const auto acc = reduce_i64(d->values.view(), nullptr, true, r, agg);
    return Column::datetime(RowVec<std::int64_t>(1, acc.value_or(core::NaT)));
  }
  throw PelmoError::type("cannot " + std::string(agg_name(agg)) + " a " + core::dtype_str(c.dtype()) + " column");
}

}  // namespace

DataFrame aggregate_rows(const DataFrame& rows, std::size_t start, std::size_t end, const AggSpec& aggs,
                         TimeFrame tf) {
  const auto* labels = datetime_labels(rows);
  if (labels == nullptr) throw PelmoError::value("cumulation period must have a DatetimeIndex");
  const std::int64_t* ts = labels->labels.data();
  const Reducer r{ts, start, end};
  std::size_t first = start;
  while (first + 1 < end && ts[first] == ts[first + 1]) ++first;
  const std::size_t last = end - 1;

  core::TzCache zone(labels->tz);
  const auto wall = tf.period_start(zone.civil_parts(ts[first]));
  // A start beyond the nanosecond range has no instant: label the bar with
  // its first row instead.
  const std::int64_t label = period_start_instant(wall, zone).value_or(ts[first]);

  const auto& names = rows.names();
  std::vector<Column> cols;
  cols.reserve(rows.width());
  for (std::size_t c = 0; c < rows.width(); ++c) {
    const Column& col = rows.column_at(c);
    const Agg agg = aggs.agg_for(names[c]);
    if (agg == Agg::First || agg == Agg::Last) {
      const std::size_t pos = agg == Agg::First ? first : last;
      cols.push_back(col.take(std::span<const std::size_t>(&pos, 1)));
    } else {
      cols.push_back(reduce_column(col, r, agg));
    }
  }
  core::Index index = core::Index::datetime(RowVec<std::int64_t>(1, label), labels->tz);
  index.set_name(rows.index().name());
  return DataFrame::same_schema(rows, std::move(cols), std::move(index));
}

DataFrame aggregate_period(const DataFrame& rows, const AggSpec& aggs, TimeFrame tf) {
  if (datetime_labels(rows) == nullptr) throw PelmoError::value("cumulation period must have a DatetimeIndex");
  if (rows.height() == 0) throw PelmoError::value("the data frame to be appended is empty");
  return aggregate_rows(rows, 0, rows.height(), aggs, tf);
}

void Cumulator::append(const DataFrame& rows) {
  if (rows.height() == 0) throw PelmoError::value("the data frame to be appended is empty");
  std::optional<DataFrame> prior = std::move(forming_);
  forming_.reset();
  DataFrame combined = prior ? std::move(*prior) : rows;
  if (prior) combined.append(rows);

  const auto* labels = datetime_labels(combined);
  if (labels == nullptr) throw PelmoError::value("cumulation target must have a DatetimeIndex");
  const std::span<const std::int64_t> ts = labels->labels.view();
  for (const std::int64_t t : ts)
    if (t == core::NaT)
      throw PelmoError::value(
          "cannot cumulate over a DatetimeIndex containing NaT; drop or fill the missing index timestamps first");
  for (std::size_t i = 1; i < ts.size(); ++i)
    if (ts[i] < ts[i - 1])
      throw PelmoError::value(
          "cannot cumulate over a non-monotonic DatetimeIndex (bars out of order); sort the input by time first");

  core::TzCache zone(labels->tz);
  std::size_t run = 0;
  std::int64_t key = tf_.unify_tz(ts[0], zone);
  for (std::size_t i = 1; i < ts.size(); ++i) {
    // Equal neighbours share a period without a lookup.
    if (ts[i] == ts[i - 1]) continue;
    const std::int64_t k = tf_.unify_tz(ts[i], zone);
    if (k == key) continue;
    DataFrame bar = aggregate_rows(combined, run, i, aggs_, tf_);
    if (finished_) finished_->append(bar); else finished_ = std::move(bar);
    run = i;
    key = k;
  }
  forming_ = run == 0 ? std::move(combined) : combined.slice(run, combined.height());
}

DataFrame Cumulator::frame() const {
  if (!forming_) return finished_ ? *finished_ : DataFrame();
  DataFrame bar = aggregate_period(*forming_, aggs_, tf_);
  if (!finished_) return bar;
  DataFrame out = *finished_;
  out.append(bar);
  return out;
}

}  // namespace pelmo::time
