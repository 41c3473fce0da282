#include "time/aggregate.h"

#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/datetime.h"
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

bool aggregable(Agg agg, core::DType dtype) noexcept {
  if (agg == Agg::First || agg == Agg::Last) return true;
  return dtype == core::DType::F64 || dtype == core::DType::I64 || dtype == core::DType::Datetime;
}

void require_aggregable(Agg agg, core::DType dtype) {
  if (!aggregable(agg, dtype))
    throw PelmoError::type("cannot " + std::string(agg_name(agg)) + " a " + core::dtype_str(dtype) + " column");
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

// The kept rows of a period: of each run of equal timestamps only the last.
template <class F>
void for_kept(const std::int64_t* ts, std::size_t start, std::size_t end, F&& f) {
  for (std::size_t i = start; i < end; ++i)
    if (i + 1 == end || ts[i] != ts[i + 1]) f(i);
}

struct Runs {
  const std::int64_t* ts;
  std::span<const std::size_t> bounds;  // run r is [bounds[r], bounds[r + 1])
  std::size_t size() const noexcept { return bounds.size() - 1; }
};

Column reduce_f64(std::span<const double> v, const Runs& runs, Agg agg) {
  RowVec<double> out(runs.size());
  const bool is_max = agg == Agg::Max;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    double acc;
    if (agg == Agg::Sum) {
      acc = 0.0;
      for_kept(runs.ts, runs.bounds[r], runs.bounds[r + 1], [&](std::size_t i) { acc = acc + v[i]; });
    } else {
      // A period without any number has no extreme: missing, not an infinity.
      bool any = false;
      acc = std::numeric_limits<double>::quiet_NaN();
      for_kept(runs.ts, runs.bounds[r], runs.bounds[r + 1], [&](std::size_t i) {
        const double x = v[i];
        if (x != x) return;
        if (!any || (is_max ? x > acc : x < acc)) acc = x;
        any = true;
      });
    }
    out[r] = acc;
  }
  return Column::f64(std::move(out));
}

// Present cells only: a missing int64 cell or NaT never takes part, and a
// period without a present cell gives a missing cell (NaT for datetimes).
Column reduce_i64(std::span<const std::int64_t> v, const core::Validity* val, bool is_datetime, const Runs& runs,
                  Agg agg) {
  RowVec<std::int64_t> out(runs.size());
  RowVec<std::uint8_t> present(runs.size());
  bool all_present = true;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    std::int64_t acc = 0;
    bool any = false;
    for_kept(runs.ts, runs.bounds[r], runs.bounds[r + 1], [&](std::size_t i) {
      if (val && !val->is_valid(i)) return;
      const std::int64_t x = v[i];
      if (is_datetime && x == core::NaT) return;
      if (!any) {
        acc = x;
      } else if (agg == Agg::Sum) {
        acc = static_cast<std::int64_t>(static_cast<std::uint64_t>(acc) + static_cast<std::uint64_t>(x));
      } else if (agg == Agg::Max ? x > acc : x < acc) {
        acc = x;
      }
      any = true;
    });
    out[r] = any ? acc : (is_datetime ? core::NaT : 0);
    present[r] = any;
    all_present = all_present && any;
  }
  if (is_datetime) return Column::datetime(std::move(out));
  return Column::i64_with(std::move(out), all_present ? core::Validity()
                                                      : core::Validity::from_valid_iter(present.size(), present));
}

Column reduce_column(const Column& c, const Runs& runs, Agg agg) {
  if (const auto* f = c.get_if<core::F64Col>()) return reduce_f64(f->values.view(), runs, agg);
  if (const auto* i = c.get_if<core::I64Col>())
    return reduce_i64(i->values.view(), i->validity.is_present() ? &i->validity : nullptr, false, runs, agg);
  if (const auto* d = c.get_if<core::DatetimeCol>()) return reduce_i64(d->values.view(), nullptr, true, runs, agg);
  throw PelmoError::type("cannot " + std::string(agg_name(agg)) + " a " + core::dtype_str(c.dtype()) + " column");
}

// One bar per run of rows, in run order.
DataFrame aggregate_runs(const DataFrame& rows, const core::DatetimeLabels& labels, std::span<const std::size_t> bounds,
                         const AggSpec& aggs, TimeFrame tf) {
  const Runs runs{labels.labels.data(), bounds};
  const std::size_t n = runs.size();
  RowVec<std::size_t> firsts(n), lasts(n);
  RowVec<std::int64_t> starts(n);
  core::TzCache zone(labels.tz);
  for (std::size_t r = 0; r < n; ++r) {
    std::size_t first = bounds[r];
    const std::size_t end = bounds[r + 1];
    while (first + 1 < end && runs.ts[first] == runs.ts[first + 1]) ++first;
    firsts[r] = first;
    lasts[r] = end - 1;
    starts[r] = period_label(tf, runs.ts[first], zone);
  }
  const auto& names = rows.names();
  std::vector<Column> cols;
  cols.reserve(rows.width());
  for (std::size_t c = 0; c < rows.width(); ++c) {
    const Column& col = rows.column_at(c);
    const Agg agg = aggs.agg_for(names[c]);
    if (agg == Agg::First) cols.push_back(col.take(firsts));
    else if (agg == Agg::Last) cols.push_back(col.take(lasts));
    else cols.push_back(reduce_column(col, runs, agg));
  }
  core::Index index = core::Index::datetime(std::move(starts), labels.tz);
  index.set_name(rows.index().name());
  return DataFrame::same_schema(rows, std::move(cols), std::move(index));
}

// Splits non-decreasing instants into runs of one period. The period key is a
// function of the local wall-clock second, and each fixed interval is a fixed
// range of local seconds, so a row whose local second lies in the current
// range shares its period without computing a key. For months and
// years the range is the local day, and the key is compared when the day
// changes. Local time steps back at the end of daylight saving time; a row
// outside the range is then keyed afresh, as any other.
class PeriodWalk {
 public:
  PeriodWalk(TimeFrame tf, core::TzCache& zone) : tf_(tf), zone_(zone) {}

  // Whether the instant opens a new run; the first call opens the first.
  bool starts_run(std::int64_t ns) {
    const std::int64_t s = core::datetime::floor_div(ns, 1'000'000'000);
    const std::int64_t local = s + zone_.offset_at_sec(s);
    if (local >= lo_ && local < hi_) return false;
    if (tf_.is_calendar()) {
      lo_ = core::datetime::floor_div(local, kSecsPerDay) * kSecsPerDay;
      hi_ = lo_ + kSecsPerDay;
    } else {
      lo_ = tf_.period_start_local(local);
      hi_ = lo_ + tf_.seconds();
    }
    const bool first = !started_;
    started_ = true;
    if (!tf_.is_calendar()) return !first;
    const std::int64_t key = tf_.unify_tz(ns, zone_);
    const bool changed = first || key != key_;
    key_ = key;
    return changed && !first;
  }

 private:
  static constexpr std::int64_t kSecsPerDay = 86'400;
  TimeFrame tf_;
  core::TzCache& zone_;
  std::int64_t lo_ = 1, hi_ = 0;  // the current range of local seconds
  std::int64_t key_ = 0;
  bool started_ = false;
};

}  // namespace

DataFrame aggregate_rows(const DataFrame& rows, std::size_t start, std::size_t end, const AggSpec& aggs,
                         TimeFrame tf) {
  const auto* labels = datetime_labels(rows);
  if (labels == nullptr) throw PelmoError::value("cumulation period must have a DatetimeIndex");
  const std::size_t bounds[2] = {start, end};
  return aggregate_runs(rows, *labels, bounds, aggs, tf);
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
  PeriodWalk walk(tf_, zone);
  walk.starts_run(ts[0]);
  std::vector<std::size_t> bounds{0};
  for (std::size_t i = 1; i < ts.size(); ++i) {
    // Equal neighbours share a period without a lookup.
    if (ts[i] != ts[i - 1] && walk.starts_run(ts[i])) bounds.push_back(i);
  }
  const std::size_t open = bounds.back();
  if (bounds.size() > 1) {
    DataFrame bars = aggregate_runs(combined, *labels, bounds, aggs_, tf_);
    if (finished_) finished_->append(bars); else finished_ = std::move(bars);
  }
  forming_ = open == 0 ? std::move(combined) : combined.slice(open, combined.height());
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
