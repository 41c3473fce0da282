// The pattern table and the measures of one candle.
#include "compute/indicators/candles.h"

#include <array>
#include <cmath>
#include <limits>

#include "compute/indicators/candles_detail.h"

namespace pelmo::compute::indicators::candles {

namespace {

struct Entry {
  std::string_view name;
  CandlePatternDef def;
};

constexpr CandlePatternDef plain(PlainFn fn, std::uint8_t lookback) { return {Plain{fn}, lookback}; }
constexpr CandlePatternDef pen(PenetrationFn fn, std::uint8_t lookback, double def) {
  return {WithPenetration{fn, def}, lookback};
}

// Sorted by name length: the lookup scans only the names of the asked length.
constexpr std::array<Entry, 61> kTable{{
    {"doji", plain(nullptr, 10)},
    {"hammer", plain(nullptr, 11)},
    {"takuri", plain(nullptr, 10)},
    {"harami", plain(nullptr, 11)},
    {"inneck", plain(nullptr, 11)},
    {"onneck", plain(nullptr, 11)},
    {"2crows", plain(nullptr, 12)},
    {"kicking", plain(nullptr, 11)},
    {"3inside", plain(nullptr, 12)},
    {"tristar", plain(nullptr, 12)},
    {"mathold", pen(nullptr, 14, 0.5)},
    {"hikkake", plain(nullptr, 5)},
    {"marubozu", plain(nullptr, 10)},
    {"longline", plain(nullptr, 10)},
    {"highwave", plain(nullptr, 10)},
    {"belthold", plain(nullptr, 10)},
    {"piercing", plain(nullptr, 11)},
    {"dojistar", plain(nullptr, 11)},
    {"3outside", plain(nullptr, 3)},
    {"shortline", plain(nullptr, 10)},
    {"engulfing", plain(nullptr, 2)},
    {"thrusting", plain(nullptr, 11)},
    {"tasukigap", plain(nullptr, 7)},
    {"breakaway", plain(nullptr, 14)},
    {"hangingman", plain(nullptr, 11)},
    {"hikkakemod", plain(nullptr, 10)},
    {"spinningtop", plain(nullptr, 10)},
    {"rickshawman", plain(nullptr, 10)},
    {"haramicross", plain(nullptr, 11)},
    {"matchinglow", plain(nullptr, 6)},
    {"morningstar", pen(nullptr, 12, 0.3)},
    {"eveningstar", pen(nullptr, 12, 0.3)},
    {"3blackcrows", plain(nullptr, 13)},
    {"3linestrike", plain(nullptr, 8)},
    {"shootingstar", plain(nullptr, 11)},
    {"homingpigeon", plain(nullptr, 11)},
    {"advanceblock", plain(nullptr, 12)},
    {"unique3river", plain(nullptr, 12)},
    {"ladderbottom", plain(nullptr, 14)},
    {"dragonflydoji", plain(nullptr, 10)},
    {"counterattack", plain(nullptr, 11)},
    {"abandonedbaby", pen(nullptr, 12, 0.3)},
    {"sticksandwich", plain(nullptr, 7)},
    {"3starsinsouth", plain(nullptr, 12)},
    {"gravestonedoji", plain(nullptr, 10)},
    {"longleggeddoji", plain(nullptr, 10)},
    {"invertedhammer", plain(nullptr, 11)},
    {"darkcloudcover", pen(nullptr, 11, 0.5)},
    {"3whitesoldiers", plain(nullptr, 12)},
    {"stalledpattern", plain(nullptr, 12)},
    {"closingmarubozu", plain(nullptr, 10)},
    {"kickingbylength", plain(nullptr, 11)},
    {"separatinglines", plain(nullptr, 11)},
    {"morningdojistar", pen(nullptr, 12, 0.3)},
    {"eveningdojistar", pen(nullptr, 12, 0.3)},
    {"upsidegap2crows", plain(nullptr, 12)},
    {"identical3crows", plain(nullptr, 12)},
    {"gapsidesidewhite", plain(nullptr, 7)},
    {"concealbabyswall", plain(nullptr, 13)},
    {"risefall3methods", plain(nullptr, 14)},
    {"xsidegap3methods", plain(nullptr, 2)},
}};

constexpr std::size_t kMaxLen = 16;

// first[len] .. first[len + 1] are the entries whose names have len bytes.
constexpr std::array<std::uint8_t, kMaxLen + 2> kFirst = [] {
  std::array<std::uint8_t, kMaxLen + 2> f{};
  std::size_t e = 0;
  for (std::size_t len = 0; len <= kMaxLen + 1; ++len) {
    while (e < kTable.size() && kTable[e].name.size() < len) ++e;
    f[len] = static_cast<std::uint8_t>(e);
  }
  return f;
}();

constexpr bool sorted_by_length() {
  for (std::size_t e = 1; e < kTable.size(); ++e)
    if (kTable[e - 1].name.size() > kTable[e].name.size()) return false;
  return kTable.back().name.size() == kMaxLen;
}
static_assert(sorted_by_length());

constexpr std::array<std::string_view, 61> kNames = [] {
  std::array<std::string_view, 61> a{};
  for (std::size_t e = 0; e < kTable.size(); ++e) a[e] = kTable[e].name;
  return a;
}();

double at(std::span<const double> x, std::size_t j) {
  return j < x.size() ? x[j] : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

std::optional<CandlePatternDef> candle_pattern(std::string_view name) {
  if (name.size() > kMaxLen) return std::nullopt;
  for (std::size_t e = kFirst[name.size()]; e < kFirst[name.size() + 1]; ++e)
    if (kTable[e].name == name) return kTable[e].def;
  return std::nullopt;
}

std::span<const std::string_view> candle_pattern_names() { return kNames; }

double range(CandleRange range, std::span<const double> open, std::span<const double> high,
             std::span<const double> low, std::span<const double> close, std::size_t j) {
  const double o = at(open, j), c = at(close, j);
  switch (range) {
    case CandleRange::RealBody:
      return std::fabs(c - o);
    case CandleRange::HighLow:
      return at(high, j) - at(low, j);
    case CandleRange::Shadows:
      return (at(high, j) - detail::top_of(o, c)) + (detail::bottom_of(o, c) - at(low, j));
  }
  return std::numeric_limits<double>::quiet_NaN();
}

double uppershadow(std::span<const double> open, std::span<const double> high, std::span<const double> close,
                   std::size_t j) {
  return at(high, j) - detail::top_of(at(open, j), at(close, j));
}

double candle_average(const CandleSetting& setting, std::span<const double> open, std::span<const double> high,
                      std::span<const double> low, std::span<const double> close, std::size_t j) {
  const double d = setting.range == CandleRange::Shadows ? 2.0 : 1.0;
  if (setting.period == 0) return (range(setting.range, open, high, low, close, j) * setting.factor) / d;
  if (j < setting.period) return 0.0;
  double s = 0.0;
  for (std::size_t k = j - setting.period; k < j; ++k) s = s + range(setting.range, open, high, low, close, k);
  return ((s / static_cast<double>(setting.period)) * setting.factor) / d;
}

namespace detail {

double Prices::fresh(const CandleSetting& s, std::size_t j) const {
  double sum = 0.0;
  for (std::size_t k = j - s.period; k < j; ++k) {
    switch (s.range) {
      case CandleRange::RealBody: sum = sum + body(k); break;
      case CandleRange::HighLow: sum = sum + hl(k); break;
      case CandleRange::Shadows: sum = sum + shadows(k); break;
    }
  }
  const double d = s.range == CandleRange::Shadows ? 2.0 : 1.0;
  return ((sum / static_cast<double>(s.period)) * s.factor) / d;
}

}  // namespace detail

}  // namespace pelmo::compute::indicators::candles
