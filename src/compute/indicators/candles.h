#pragma once
// Candlestick patterns: the pattern table, the measures of one candle and
// the 61 recognisers.
//
// Every recogniser reads open, high, low and close at the bar indices of
// close and returns a vector as long as close: NaN over the pattern's
// warm-up (all NaN when close holds no more bars than the warm-up), then
// 0, +-100, +-80 (weaker engulfing and harami forms) or +-200 (hikkake
// confirmations) on every later bar. An open, high or low shorter than close
// is read as missing past its end. The averages the tests compare with are
// formed from each window's own ranges by a fixed arithmetic (see
// detail::Total), which is part of the result: changing it can move a mark
// at a boundary.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "core/rowvec.h"

namespace pelmo::compute::indicators::candles {

// What a setting averages over its bars.
enum class CandleRange : std::uint8_t {
  RealBody = 0,  // |close - open|
  HighLow = 1,   // high - low
  Shadows = 2,   // upper shadow + lower shadow
};

// An average of `range` over the `period` bars before a bar (period 0: the
// bar itself), times `factor`.
struct CandleSetting {
  std::size_t period;
  double factor;
  CandleRange range;
};

inline constexpr CandleSetting long_body{10, 1.0, CandleRange::RealBody};
inline constexpr CandleSetting short_body{10, 1.0, CandleRange::RealBody};
inline constexpr CandleSetting doji_body{10, 0.1, CandleRange::HighLow};
inline constexpr CandleSetting very_short_shadow{10, 0.1, CandleRange::HighLow};
inline constexpr CandleSetting short_shadow{10, 1.0, CandleRange::Shadows};
inline constexpr CandleSetting long_shadow{0, 1.0, CandleRange::RealBody};
inline constexpr CandleSetting very_long_shadow{0, 2.0, CandleRange::RealBody};
inline constexpr CandleSetting near{5, 0.2, CandleRange::HighLow};
inline constexpr CandleSetting far{5, 0.6, CandleRange::HighLow};
inline constexpr CandleSetting equal{5, 0.05, CandleRange::HighLow};

using PlainFn = core::RowVec<double> (*)(std::span<const double> open, std::span<const double> high,
                                         std::span<const double> low, std::span<const double> close);
using PenetrationFn = core::RowVec<double> (*)(std::span<const double> open, std::span<const double> high,
                                               std::span<const double> low, std::span<const double> close,
                                               double penetration);

// A pattern over the four prices only.
struct Plain {
  PlainFn fn;
};
// A pattern that also takes a penetration factor (applied as given).
struct WithPenetration {
  PenetrationFn fn;
  double default_penetration;
};
using CandlePatternKind = std::variant<Plain, WithPenetration>;

struct CandlePatternDef {
  CandlePatternKind kind;
  std::uint8_t lookback;  // leading bars without a value (2 to 14)
};

// The table entry of a pattern name (exact bytes, case included); nothing
// for any other text. Allocates nothing.
std::optional<CandlePatternDef> candle_pattern(std::string_view name);

// The 61 pattern names in lookup order (by length, then table order).
std::span<const std::string_view> candle_pattern_names();

// The range of bar j (NaN when j lies past the end of a price it reads).
double range(CandleRange range, std::span<const double> open, std::span<const double> high,
             std::span<const double> low, std::span<const double> close, std::size_t j);
// high(j) - max(open(j), close(j)), the larger taken from the present one.
double uppershadow(std::span<const double> open, std::span<const double> high, std::span<const double> close,
                   std::size_t j);
// The setting's average at bar j summed afresh over its window (0.0 when
// fewer than `period` bars precede j).
double candle_average(const CandleSetting& setting, std::span<const double> open, std::span<const double> high,
                      std::span<const double> low, std::span<const double> close, std::size_t j);

#define PELMO_CDL_PLAIN(name)                                                                              \
  core::RowVec<double> cdl_##name(std::span<const double> open, std::span<const double> high,              \
                                  std::span<const double> low, std::span<const double> close)
#define PELMO_CDL_PEN(name)                                                                                \
  core::RowVec<double> cdl_##name(std::span<const double> open, std::span<const double> high,              \
                                  std::span<const double> low, std::span<const double> close,              \
                                  double penetration)

namespace one_bar {
PELMO_CDL_PLAIN(doji);
PELMO_CDL_PLAIN(marubozu);
PELMO_CDL_PLAIN(closingmarubozu);
PELMO_CDL_PLAIN(longline);
PELMO_CDL_PLAIN(shortline);
PELMO_CDL_PLAIN(highwave);
PELMO_CDL_PLAIN(spinningtop);
PELMO_CDL_PLAIN(dragonflydoji);
PELMO_CDL_PLAIN(gravestonedoji);
PELMO_CDL_PLAIN(longleggeddoji);
PELMO_CDL_PLAIN(rickshawman);
PELMO_CDL_PLAIN(belthold);
PELMO_CDL_PLAIN(hammer);
PELMO_CDL_PLAIN(hangingman);
PELMO_CDL_PLAIN(invertedhammer);
PELMO_CDL_PLAIN(shootingstar);
PELMO_CDL_PLAIN(takuri);
}  // namespace one_bar

namespace two_bar {
PELMO_CDL_PLAIN(engulfing);
PELMO_CDL_PEN(darkcloudcover);
PELMO_CDL_PLAIN(harami);
PELMO_CDL_PLAIN(haramicross);
PELMO_CDL_PLAIN(piercing);
PELMO_CDL_PLAIN(dojistar);
PELMO_CDL_PLAIN(homingpigeon);
PELMO_CDL_PLAIN(matchinglow);
PELMO_CDL_PLAIN(inneck);
PELMO_CDL_PLAIN(onneck);
PELMO_CDL_PLAIN(thrusting);
PELMO_CDL_PLAIN(kicking);
PELMO_CDL_PLAIN(kickingbylength);
PELMO_CDL_PLAIN(separatinglines);
PELMO_CDL_PLAIN(counterattack);
}  // namespace two_bar

namespace three_bar {
PELMO_CDL_PEN(morningstar);
PELMO_CDL_PEN(eveningstar);
PELMO_CDL_PEN(morningdojistar);
PELMO_CDL_PEN(eveningdojistar);
PELMO_CDL_PEN(abandonedbaby);
PELMO_CDL_PLAIN(3inside);
PELMO_CDL_PLAIN(3outside);
PELMO_CDL_PLAIN(3whitesoldiers);
PELMO_CDL_PLAIN(3blackcrows);
PELMO_CDL_PLAIN(2crows);
PELMO_CDL_PLAIN(upsidegap2crows);
PELMO_CDL_PLAIN(advanceblock);
PELMO_CDL_PLAIN(stalledpattern);
PELMO_CDL_PLAIN(identical3crows);
PELMO_CDL_PLAIN(sticksandwich);
PELMO_CDL_PLAIN(tristar);
PELMO_CDL_PLAIN(unique3river);
PELMO_CDL_PLAIN(gapsidesidewhite);
PELMO_CDL_PLAIN(tasukigap);
PELMO_CDL_PLAIN(3starsinsouth);
}  // namespace three_bar

namespace multi_bar {
PELMO_CDL_PLAIN(3linestrike);
PELMO_CDL_PLAIN(breakaway);
PELMO_CDL_PLAIN(concealbabyswall);
PELMO_CDL_PLAIN(hikkake);
PELMO_CDL_PLAIN(hikkakemod);
PELMO_CDL_PLAIN(ladderbottom);
PELMO_CDL_PEN(mathold);
PELMO_CDL_PLAIN(risefall3methods);
PELMO_CDL_PLAIN(xsidegap3methods);
}  // namespace multi_bar

#undef PELMO_CDL_PLAIN
#undef PELMO_CDL_PEN

}  // namespace pelmo::compute::indicators::candles
