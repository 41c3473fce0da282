// The pattern table and the measures of one candle.
#include "compute/indicators/candles.h"

#include <array>
#include <cmath>
#include <limits>

#include "compute/indicators/candles_detail.h"

namespace pelmo::compute::indicators::candles {

namespace {

// The name views a string literal, so views of it stay valid for the whole run.
struct Entry {
  std::string_view name;
  CandlePatternDef def;
};

constexpr CandlePatternDef plain(PlainFn fn, std::uint8_t lookback) { return {Plain{fn}, lookback}; }
// The default penetration is stored beside the function, while plain patterns carry none.
constexpr CandlePatternDef pen(PenetrationFn fn, std::uint8_t lookback, double def) {
  return {WithPenetration{fn, def}, lookback};
}

// Sorted by name length: the lookup scans only the names of the asked length.
constexpr std::array<Entry, 61> kTable{{
    {"doji", plain(one_bar::cdl_doji, 10)},
    {"hammer", plain(one_bar::cdl_hammer, 11)},
    {"takuri", plain(one_bar::cdl_takuri, 10)},
    {"harami", plain(two_bar::cdl_harami, 11)},
    {"inneck", plain(two_bar::cdl_inneck, 11)},
    {"onneck", plain(two_bar::cdl_onneck, 11)},
    {"2crows", plain(three_bar::cdl_2crows, 12)},
    {"kicking", plain(two_bar::cdl_kicking, 11)},
    {"3inside", plain(three_bar::cdl_3inside, 12)},
    {"tristar", plain(three_bar::cdl_tristar, 12)},
    {"mathold", pen(multi_bar::cdl_mathold, 14, 0.5)},
    {"hikkake", plain(multi_bar::cdl_hikkake, 5)},
    {"marubozu", plain(one_bar::cdl_marubozu, 10)},
    {"longline", plain(one_bar::cdl_longline, 10)},
    {"highwave", plain(one_bar::cdl_highwave, 10)},
    {"belthold", plain(one_bar::cdl_belthold, 10)},
    {"piercing", plain(two_bar::cdl_piercing, 11)},
    {"dojistar", plain(two_bar::cdl_dojistar, 11)},
    {"3outside", plain(three_bar::cdl_3outside, 3)},
    {"shortline", plain(one_bar::cdl_shortline, 10)},
    {"engulfing", plain(two_bar::cdl_engulfing, 2)},
    {"thrusting", plain(two_bar::cdl_thrusting, 11)},
    {"tasukigap", plain(three_bar::cdl_tasukigap, 7)},
    {"breakaway", plain(multi_bar::cdl_breakaway, 14)},
    {"hangingman", plain(one_bar::cdl_hangingman, 11)},
    {"hikkakemod", plain(multi_bar::cdl_hikkakemod, 10)},
    {"spinningtop", plain(one_bar::cdl_spinningtop, 10)},
    {"rickshawman", plain(one_bar::cdl_rickshawman, 10)},
    {"haramicross", plain(two_bar::cdl_haramicross, 11)},
    {"matchinglow", plain(two_bar::cdl_matchinglow, 6)},
    {"morningstar", pen(three_bar::cdl_morningstar, 12, 0.3)},
    {"eveningstar", pen(three_bar::cdl_eveningstar, 12, 0.3)},
    {"3blackcrows", plain(three_bar::cdl_3blackcrows, 13)},
    {"3linestrike", plain(multi_bar::cdl_3linestrike, 8)},
    {"shootingstar", plain(one_bar::cdl_shootingstar, 11)},
    {"homingpigeon", plain(two_bar::cdl_homingpigeon, 11)},
    {"advanceblock", plain(three_bar::cdl_advanceblock, 12)},
    {"unique3river", plain(three_bar::cdl_unique3river, 12)},
    {"ladderbottom", plain(multi_bar::cdl_ladderbottom, 14)},
    {"dragonflydoji", plain(one_bar::cdl_dragonflydoji, 10)},
    {"counterattack", plain(two_bar::cdl_counterattack, 11)},
    {"abandonedbaby", pen(three_bar::cdl_abandonedbaby, 12, 0.3)},
    {"sticksandwich", plain(three_bar::cdl_sticksandwich, 7)},
    {"3starsinsouth", plain(three_bar::cdl_3starsinsouth, 12)},
    {"gravestonedoji", plain(one_bar::cdl_gravestonedoji, 10)},
    {"longleggeddoji", plain(one_bar::cdl_longleggeddoji, 10)},
    {"invertedhammer", plain(one_bar::cdl_invertedhammer, 11)},
    {"darkcloudcover", pen(two_bar::cdl_darkcloudcover, 11, 0.5)},
    {"3whitesoldiers", plain(three_bar::cdl_3whitesoldiers, 12)},
    {"stalledpattern", plain(three_bar::cdl_stalledpattern, 12)},
    {"closingmarubozu", plain(one_bar::cdl_closingmarubozu, 10)},
    {"kickingbylength", plain(two_bar::cdl_kickingbylength, 11)},
    {"separatinglines", plain(two_bar::cdl_separatinglines, 11)},
    {"morningdojistar", pen(three_bar::cdl_morningdojistar, 12, 0.3)},
    {"eveningdojistar", pen(three_bar::cdl_eveningdojistar, 12, 0.3)},
    {"upsidegap2crows", plain(three_bar::cdl_upsidegap2crows, 12)},
    {"identical3crows", plain(three_bar::cdl_identical3crows, 12)},
    {"gapsidesidewhite", plain(three_bar::cdl_gapsidesidewhite, 7)},
    {"concealbabyswall", plain(multi_bar::cdl_concealbabyswall, 13)},
    {"risefall3methods", plain(multi_bar::cdl_risefall3methods, 14)},
    {"xsidegap3methods", plain(multi_bar::cdl_xsidegap3methods, 2)},
}};

// Sizes kFirst and bounds the lookup, so it has to equal the length of the longest name;
// sorted_by_length checks this.
constexpr std::size_t kMaxLen = 16;

// first[len] .. first[len + 1] are the entries whose names have len bytes.
constexpr std::array<std::uint8_t, kMaxLen + 2> kFirst = [] {
  // One slot beyond kMaxLen + 1 entries, so that names of the greatest length also have an end to
  // read at f[len + 1].
  std::array<std::uint8_t, kMaxLen + 2> f{};
  std::size_t e = 0;
  // e is not reset between lengths, which works only on a sorted table. "doji" alone has 4 bytes,
  // so f[4] = 0 and f[5] = 1; no name has 5, so f[6] = 1 as well and that range is empty; the six
  // names of 6 bytes make f[7] = 7.
  for (std::size_t len = 0; len <= kMaxLen + 1; ++len) {
    while (e < kTable.size() && kTable[e].name.size() < len) ++e;
    // The index fits in a byte as long as the table has at most 255 entries; the last slot holds
    // the table size, 61.
    f[len] = static_cast<std::uint8_t>(e);
  }
  return f;
}();

// An entry out of order would fall outside the range of its length and never be found, so a bad
// insertion has to stop the build.
constexpr bool sorted_by_length() {
  for (std::size_t e = 1; e < kTable.size(); ++e)
    if (kTable[e - 1].name.size() > kTable[e].name.size()) return false;
  // The last name is the longest once the order holds, so this ties kMaxLen to the table in both
  // directions.
  return kTable.back().name.size() == kMaxLen;
}
static_assert(sorted_by_length());

// Built from kTable, so the list keeps the table's order and cannot drift from it. It has static
// storage, which lets candle_pattern_names return a span of it.
constexpr std::array<std::string_view, 61> kNames = [] {
  std::array<std::string_view, 61> a{};
  for (std::size_t e = 0; e < kTable.size(); ++e) a[e] = kTable[e].name;
  return a;
}();

// Columns may differ in length: a row past the end of one reads as NaN, as does an index that
// wrapped below zero.
double at(std::span<const double> x, std::size_t j) {
  return j < x.size() ? x[j] : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

std::optional<CandlePatternDef> candle_pattern(std::string_view name) {
  // Has to come before kFirst is indexed, since a longer name would read past its end.
  if (name.size() > kMaxLen) return std::nullopt;
  // An empty name gets the range 0 to 0 and so finds nothing; a name of 7 bytes is compared with
  // five entries, 7 to 11.
  for (std::size_t e = kFirst[name.size()]; e < kFirst[name.size() + 1]; ++e)
    if (kTable[e].name == name) return kTable[e].def;
  return std::nullopt;
}

std::span<const std::string_view> candle_pattern_names() { return kNames; }

// The size of candle j by the chosen measure. With open 10, close 12, high 15 and low 9, RealBody
// gives 2 and HighLow gives 6. The differences of high and low are signed, so a high below the low
// gives a negative HighLow.
double range(CandleRange range, std::span<const double> open, std::span<const double> high,
             std::span<const double> low, std::span<const double> close, std::size_t j) {
  const double o = at(open, j), c = at(close, j);
  switch (range) {
    case CandleRange::RealBody:
      return std::fabs(c - o);
    case CandleRange::HighLow:
      return at(high, j) - at(low, j);
    case CandleRange::Shadows:
      // Two distances are added here, one above the body and one below it, which is why
      // candle_average halves this measure.
      return (at(high, j) - detail::top_of(o, c)) + (detail::bottom_of(o, c) - at(low, j));
  }
  // Reached only for a value that is none of the enumerators.
  return std::numeric_limits<double>::quiet_NaN();
}

double uppershadow(std::span<const double> open, std::span<const double> high, std::span<const double> close,
                   std::size_t j) {
  return at(high, j) - detail::top_of(at(open, j), at(close, j));
}

// The threshold a candle is compared with: the mean range of the setting.period candles before j,
// scaled by the factor. Candle j itself is left out, so an unusual candle does not raise its own
// threshold.
double candle_average(const CandleSetting& setting, std::span<const double> open, std::span<const double> high,
                      std::span<const double> low, std::span<const double> close, std::size_t j) {
  const double d = setting.range == CandleRange::Shadows ? 2.0 : 1.0;
  // With no period there is nothing to average, so candle j's own range is scaled instead; this
  // also avoids a division by zero below.
  if (setting.period == 0) return (range(setting.range, open, high, low, close, j) * setting.factor) / d;
  // Too few earlier candles give 0 rather than NaN, and the test keeps j - setting.period from
  // wrapping below zero.
  if (j < setting.period) return 0.0;
  double s = 0.0;
  // Summed afresh from the oldest row on each call, so a NaN range affects only the averages whose
  // period covers it.
  for (std::size_t k = j - setting.period; k < j; ++k) s = s + range(setting.range, open, high, low, close, k);
  // Ten HighLow ranges adding up to 20 with a factor of 0.5 give 20 / 10 * 0.5 / 1 = 1; with
  // Shadows the same total gives 0.5.
  return ((s / static_cast<double>(setting.period)) * setting.factor) / d;
}

}  // namespace pelmo::compute::indicators::candles
