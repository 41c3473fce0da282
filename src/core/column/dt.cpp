// Kernels of the datetime accessor. Every element is read on the UTC scale
// with floored divisions (-1 ns is 1969-12-31 23:59:59.999999999); the dtype
// and the operation are decided once per call, the row loops hold only
// integer arithmetic.

#include "core/column/dt.h"

#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "core/bits.h"
#include "core/strbuf.h"
#include "core/text.h"

namespace pelmo::core::dt {

namespace dtm = core::datetime;

std::span<const std::int64_t> instants(const Column& column) {
  const auto* c = column.get_if<DatetimeCol>();
  if (c == nullptr) throw PelmoError::type("expected a datetime64[ns] column, got " + dtype_str(column.dtype()));
  return c->values.view();
}

Validity nat_validity(std::span<const std::int64_t> v) {
  const std::size_t n = v.size();
  Bitmap b;
  b.bit_len = n;
  b.words.resize(Bitmap::words_for(n));
  for (std::size_t w = 0; w * 64 < n; ++w) {
    const std::size_t base = w * 64, end = n - base < 64 ? n - base : 64;
    std::uint64_t word = 0;
    for (std::size_t j = 0; j < end; ++j) word |= static_cast<std::uint64_t>(v[base + j] != NaT) << j;
    b.words[w] = word;
  }
  if (popcount_words(b.words.data(), b.words.size()) == n) return Validity();
  return Validity::from_bitmap(std::move(b));
}

namespace {

// A bool column of test(date) for every element, false under NaT.
template <class F>
Column map_dates_bool(const Column& column, F test) {
  const std::span<const std::int64_t> v = instants(column);
  RowVec<std::uint8_t> out(v.size());
  const DateMemo date;
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] != NaT && test(date(dtm::read_utc(v[i]).day));
  return Column::bool_with(std::move(out), nat_validity(v));
}

// A str column of names[index(reading)] for every element, empty under NaT.
// The name of each element is found first, so the text is sized once; then
// each name is written as one fixed-size copy from a padded table (the
// bytes have room past their end for the last one).
template <std::size_t K, class F>
Column map_names(const Column& column, const char* const (&names)[K], F index) {
  constexpr std::size_t kPad = 16;
  static_assert(K < 255);
  struct Padded {
    char text[kPad] = {};
    std::uint8_t len = 0;
  };
  std::array<Padded, K + 1> table{};  // the last entry: the empty text of NaT
  for (std::size_t k = 0; k < K; ++k) {
    const std::string_view name(names[k]);
    name.copy(table[k].text, kPad);
    table[k].len = static_cast<std::uint8_t>(name.size());
  }
  const std::span<const std::int64_t> v = instants(column);
  const std::size_t n = v.size();
  RowVec<std::uint8_t> which(n);
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = v[i] == NaT ? K : static_cast<std::size_t>(index(dtm::read_utc(v[i])));
    which[i] = static_cast<std::uint8_t>(k);
    total += table[k].len;
  }
  RowVec<std::int64_t> offsets(n + 1);
  RowVec<std::uint8_t> bytes(total + kPad);
  std::size_t at = 0;
  offsets[0] = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Padded& p = table[which[i]];
    std::memcpy(bytes.data() + at, p.text, kPad);
    at += p.len;
    offsets[i + 1] = static_cast<std::int64_t>(at);
  }
  bytes.resize(total);
  return Column(StrCol{nat_validity(v), StrBuffer(Buffer<std::int64_t>(std::move(offsets)),
                                                  Buffer<std::uint8_t>(std::move(bytes)))});
}

}  // namespace

Column predicate(const Column& column, Predicate which) {
  using dtm::YearMonthDay;
  const auto month_end = [](const YearMonthDay& d) { return d.day == dtm::days_in_month(d.year, d.month); };
  switch (which) {
    case Predicate::MonthStart:
      return map_dates_bool(column, [](const YearMonthDay& d) { return d.day == 1; });
    case Predicate::MonthEnd:
      return map_dates_bool(column, month_end);
    case Predicate::QuarterStart:
      return map_dates_bool(column, [](const YearMonthDay& d) { return d.day == 1 && d.month % 3 == 1; });
    case Predicate::QuarterEnd:
      return map_dates_bool(column, [&](const YearMonthDay& d) { return d.month % 3 == 0 && month_end(d); });
    case Predicate::YearStart:
      return map_dates_bool(column, [](const YearMonthDay& d) { return d.month == 1 && d.day == 1; });
    case Predicate::YearEnd:
      return map_dates_bool(column, [](const YearMonthDay& d) { return d.month == 12 && d.day == 31; });
    case Predicate::LeapYear:
      break;
  }
  return map_dates_bool(column, [](const YearMonthDay& d) { return dtm::is_leap_year(d.year); });
}

Column day_names(const Column& column) {
  return map_names(column, dtm::kDayNames, [](const dtm::UtcReading& r) { return dtm::iso_weekday(r.day) - 1; });
}

Column month_names(const Column& column) {
  const DateMemo date;
  return map_names(column, dtm::kMonthNames, [&](const dtm::UtcReading& r) { return date(r.day).month - 1; });
}

// ---- rounding ---------------------------------------------------------------

namespace {

constexpr std::uint64_t kBias = std::uint64_t{1} << 63;

std::uint64_t mul_high(std::uint64_t a, std::uint64_t b) noexcept {
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(a) * b) >> 64);
}

// Floor division by a fixed positive step through a multiplier computed once
// (division by invariant integers, the round-up method): one multiplication
// per element instead of a division. Signed values are biased by 2^63 into
// unsigned ones, and the bias's own quotient and remainder are taken back
// out.
class StepDivider {
 public:
  explicit StepDivider(std::int64_t step) : s_(static_cast<std::uint64_t>(step)) {
    const int l = s_ == 1 ? 0 : 64 - __builtin_clzll(s_ - 1);  // ceil(log2 s) <= 63
    magic_ = static_cast<std::uint64_t>(((static_cast<unsigned __int128>((std::uint64_t{1} << l) - s_) << 64) / s_) +
                                        1);
    sh1_ = l > 0 ? 1 : 0;
    sh2_ = l > 0 ? l - 1 : 0;
    bias_q_ = kBias / s_;
    bias_r_ = kBias % s_;
  }
  std::uint64_t step() const noexcept { return s_; }

  // x = q * s + rem with 0 <= rem < s; `biased` is x + 2^63, q is returned
  // modulo 2^64.
  void divide(std::uint64_t biased, std::uint64_t& q, std::uint64_t& rem) const noexcept {
    const std::uint64_t t = mul_high(magic_, biased);
    const std::uint64_t qu = (t + ((biased - t) >> sh1_)) >> sh2_;
    const std::uint64_t ru = biased - qu * s_;
    const bool borrow = ru < bias_r_;
    q = qu - bias_q_ - borrow;
    rem = ru - bias_r_ + (borrow ? s_ : 0);
  }

 private:
  std::uint64_t s_, magic_ = 0, bias_q_ = 0, bias_r_ = 0;
  int sh1_ = 0, sh2_ = 0;
};

// Works on biased values, where NaT is 0 and the range is 1 .. 2^64 - 1: the
// multiple below x is x - rem, valid when above 0; one step up is valid when
// it does not wrap.
template <dtm::Rounding How>
bool round_rows(std::span<const std::int64_t> v, std::int64_t* out, const StepDivider& d) {
  const std::uint64_t s = d.step();
  bool bad = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::uint64_t u = static_cast<std::uint64_t>(v[i]) ^ kBias;
    std::uint64_t q = 0, rem = 0;
    d.divide(u, q, rem);
    const std::uint64_t down = u - rem;
    bool up = false;
    if constexpr (How == dtm::Rounding::Ceil) {
      up = rem != 0;
    } else if constexpr (How == dtm::Rounding::Round) {
      up = rem > s - rem || (rem == s - rem && (q & 1) != 0);
    }
    const std::uint64_t r = down + (up ? s : 0);
    const bool fails = u <= rem || (up && r < down);
    bad |= u != 0 && fails;
    out[i] = u == 0 ? NaT : static_cast<std::int64_t>(r ^ kBias);
  }
  return !bad;
}

}  // namespace

std::optional<Column> round(const Column& column, std::int64_t step, dtm::Rounding how) {
  const std::span<const std::int64_t> v = instants(column);
  if (step <= 0) throw PelmoError::value("rounding step must be positive");
  const StepDivider d(step);
  RowVec<std::int64_t> out(v.size());
  bool ok = false;
  switch (how) {
    case dtm::Rounding::Floor:
      ok = round_rows<dtm::Rounding::Floor>(v, out.data(), d);
      break;
    case dtm::Rounding::Ceil:
      ok = round_rows<dtm::Rounding::Ceil>(v, out.data(), d);
      break;
    case dtm::Rounding::Round:
      ok = round_rows<dtm::Rounding::Round>(v, out.data(), d);
      break;
  }
  if (!ok) return std::nullopt;
  return Column::datetime(std::move(out));
}

// ---- text -------------------------------------------------------------------

Column strftime(const Column& column, std::string_view fmt) {
  const std::span<const std::int64_t> v = instants(column);
  auto pattern = dtm::compile_strftime(fmt);
  if (pattern && dtm::has_zone_items(*pattern)) pattern.reset();
  TzCache zone(Tz::naive());
  StrBuilder b(v.size(), v.size() * (fmt.size() + 8));
  std::string text;
  for (const std::int64_t x : v) {
    if (x == NaT) {
      b.push({});
      continue;
    }
    if (!pattern) throw PelmoError::value("invalid strftime format " + debug_quote(fmt));
    text.clear();
    dtm::append_strftime(text, *pattern, x, zone);
    b.push(text);
  }
  return Column(StrCol{nat_validity(v), std::move(b).finish()});
}

std::array<Column, 3> isocalendar(const Column& column) {
  const std::span<const std::int64_t> v = instants(column);
  const std::size_t n = v.size();
  RowVec<std::int64_t> year(n), week(n), day(n);
  const DayMemo<dtm::IsoWeekDate, dtm::iso_calendar_days> iso_of;
  for (std::size_t i = 0; i < n; ++i) {
    if (v[i] == NaT) {
      year[i] = week[i] = day[i] = 0;
      continue;
    }
    const dtm::IsoWeekDate& iso = iso_of(dtm::read_utc(v[i]).day);
    year[i] = iso.year;
    week[i] = iso.week;
    day[i] = iso.weekday;
  }
  const Validity valid = nat_validity(v);
  return {Column::i64_with(std::move(year), valid), Column::i64_with(std::move(week), valid),
          Column::i64_with(std::move(day), valid)};
}

}  // namespace pelmo::core::dt
