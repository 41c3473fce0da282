#pragma once
// The command table: the 140 directive commands, each output's arguments with
// their defaults and bounds, its default input columns, the sub-command
// aliases, and the conversion of a written argument by its bound.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "directive/types.h"

namespace pelmo::directive {

// The default of one argument: required, or an unsigned, float, signed or
// text value.
struct ArgDefault {
  enum class Kind : std::uint8_t { Required = 0, Usize = 1, F64 = 2, I64 = 3, Str = 4 };
  Kind kind = Kind::Required;
  std::uint64_t usize = 0;
  double f64 = 0;
  std::int64_t i64 = 0;
  std::string_view str;

  static constexpr ArgDefault required() { return {}; }
  static constexpr ArgDefault of_usize(std::uint64_t v) { return {Kind::Usize, v, 0, 0, {}}; }
  static constexpr ArgDefault of_f64(double v) { return {Kind::F64, 0, v, 0, {}}; }
  static constexpr ArgDefault of_i64(std::int64_t v) { return {Kind::I64, 0, 0, v, {}}; }
  static constexpr ArgDefault of_str(std::string_view v) { return {Kind::Str, 0, 0, 0, v}; }

  // The default as a bound value; none for a required argument.
  std::optional<ArgValue> value() const;
  // Appends the default's token; false (nothing appended) when required.
  bool append_token(std::string& out) const;
};

// The rule a written argument must satisfy, and the value kind it produces.
struct ArgBound {
  enum class Kind : std::uint8_t {
    UsizeMin = 0,
    UsizeRange = 1,
    I64OneOf = 2,
    I64Min = 3,
    Finite = 4,
    F64Min = 5,
    F64Above = 6,
    F64Range = 7,
    Text = 8,
  };
  Kind kind = Kind::Text;
  std::uint64_t ulo = 0, uhi = 0;
  std::int64_t imin = 0;
  double flo = 0, fhi = 0;
  std::span<const std::int64_t> one_of;

  static constexpr ArgBound usize_min(std::uint64_t m) { return {Kind::UsizeMin, m, 0, 0, 0, 0, {}}; }
  static constexpr ArgBound usize_range(std::uint64_t lo, std::uint64_t hi) {
    return {Kind::UsizeRange, lo, hi, 0, 0, 0, {}};
  }
  static constexpr ArgBound i64_one_of(std::span<const std::int64_t> list) {
    return {Kind::I64OneOf, 0, 0, 0, 0, 0, list};
  }
  static constexpr ArgBound i64_min(std::int64_t m) { return {Kind::I64Min, 0, 0, m, 0, 0, {}}; }
  static constexpr ArgBound finite() { return {Kind::Finite, 0, 0, 0, 0, 0, {}}; }
  static constexpr ArgBound f64_min(double m) { return {Kind::F64Min, 0, 0, 0, m, 0, {}}; }
  static constexpr ArgBound f64_above(double m) { return {Kind::F64Above, 0, 0, 0, m, 0, {}}; }
  static constexpr ArgBound f64_range(double lo, double hi) { return {Kind::F64Range, 0, 0, 0, lo, hi, {}}; }
  static constexpr ArgBound text() { return {}; }

  // One written argument as a value, or none when the text breaks the rule
  // (unreadable or out of range alike); the rule is then rule_text().
  std::optional<ArgValue> bind(std::string_view text) const;
  // "must be an integer >= 1", "must be a number in [0.01, 0.99]", ...
  std::string rule_text() const;
};

struct ArgSpec {
  ArgDefault default_;
  ArgBound bound;
};

// The argument specifications of one output: a view of the constant table,
// or one specification held in place (a candlestick pattern's penetration),
// so a lookup allocates nothing and copies little.
class ArgList {
 public:
  ArgList() = default;
  explicit ArgList(std::span<const ArgSpec> table) noexcept : table_(table) {}
  explicit ArgList(const ArgSpec& own) noexcept : own_(own), has_own_(true) {}

  std::size_t size() const noexcept { return has_own_ ? 1 : table_.size(); }
  bool empty() const noexcept { return size() == 0; }
  const ArgSpec* begin() const noexcept { return has_own_ ? &own_ : table_.data(); }
  const ArgSpec* end() const noexcept { return begin() + size(); }
  const ArgSpec& operator[](std::size_t i) const noexcept { return begin()[i]; }

  // The largest number of arguments of any command.
  static constexpr std::size_t kCapacity = 8;

 private:
  std::span<const ArgSpec> table_;
  ArgSpec own_{};
  bool has_own_ = false;
};

// The specification of one command output: its arguments in order and its
// default input columns in input order.
struct CommandSpec {
  ArgList args;
  std::span<const std::string_view> series;
};

// One output of a command as the table lists it: the primary output (no
// sub-command) or a canonical sub-command, the written sub-command texts that
// name it besides the canonical one, and its specification.
struct OutputEntry {
  std::optional<std::string_view> sub;
  std::vector<std::string_view> aliases;
  CommandSpec spec;
};

// One command with its outputs in table order.
struct CommandEntry {
  std::string_view name;
  std::vector<OutputEntry> outputs;
};

// A candlestick pattern that `style` takes as its sub-command.
struct PatternEntry {
  std::string_view name;
  CommandSpec spec;
  std::uint64_t lookback;
};

namespace spec {

inline constexpr std::size_t kCommandCount = 140;

// The command names in catalogue order.
inline constexpr std::array<std::string_view, kCommandCount> kCommandNames = {
    "ma", "ema", "smma", "apo", "ppo", "macdext", "macdfix", "wma", "dema", "tema", "trima", "t3", "kama",
    "mavp", "sar", "sarext", "accbands", "macd", "boll", "bbw", "rsv", "kdj", "rsi", "bbi", "psy", "pvt",
    "nvi", "pvi", "dpo", "cmf", "chop", "kst", "emv", "mass_index", "efi", "tsi", "crsi", "bias", "dma",
    "vortex", "brar", "vr", "coppock", "relative_vigor", "dkx", "wvad", "cdp", "mike", "keltner",
    "stoch_momentum", "ttm_squeeze", "pivot_points", "ichimoku", "wad", "asi", "supertrend", "tr", "atr",
    "llv", "hhv", "donchian", "hv", "increase", "style", "repeat", "change", "mom", "roc", "rocp", "rocr",
    "rocr100", "willr", "cmo", "cci", "trix", "imi", "mfi", "ultosc", "stoch", "stochf", "stochrsi",
    "plus_dm", "minus_dm", "plus_di", "minus_di", "dx", "adx", "adxr", "aroon", "aroonosc", "sum",
    "maxindex", "minindex", "minmax", "minmaxindex", "natr", "bop", "midpoint", "midprice", "linearreg",
    "linearreg_slope", "linearreg_intercept", "linearreg_angle", "tsf", "var", "stddev", "correl", "beta",
    "median", "quantile", "rank", "skew", "kurt", "sem", "vwma", "alma", "hma", "swma", "cog", "dev", "rci",
    "iii", "kcw", "mode", "pivothigh", "pivotlow", "obv", "ad", "adosc", "avgprice", "medprice", "typprice",
    "wclprice", "ht_dcperiod", "ht_dcphase", "ht_phasor", "ht_sine", "ht_trendline", "ht_trendmode", "mama",
};

// Position of a command name in kCommandNames, for compile-time dispatch;
// kCommandCount for a name that is not there.
constexpr std::size_t command_id(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kCommandCount; ++i)
    if (kCommandNames[i] == name) return i;
  return kCommandCount;
}

// Position of a command name (exact, normalised) in kCommandNames.
std::optional<std::size_t> command_index(std::string_view name) noexcept;

// The normalised command name: "cdl" in any letter case becomes "style", any
// other name is ASCII-lower-cased. Returns `name` itself when nothing
// changes, else a view of `scratch`.
std::string_view normalize(std::string_view name, std::string& scratch);
std::string normalize(std::string_view name);

// The canonical sub-command of a normalised command for a written one: none
// when nothing was written or it names the primary output, the canonical name
// for an alias, the written text otherwise. The result views static text or
// `sub`.
std::optional<std::string_view> canon_sub(std::string_view name, std::optional<std::string_view> sub) noexcept;

// The specification of a normalised name and canonical sub-command; none for
// an unknown name or sub-command, or no sub-command where the command has no
// primary output.
std::optional<CommandSpec> command_spec(std::string_view name, std::optional<std::string_view> sub);

// The number of @-inputs a command reads (its default input columns, or the
// series it requires past them); an input past these is never read. 0 for
// an unknown name.
std::size_t inputs_read(std::string_view name, std::optional<std::string_view> sub) noexcept;

// The whole table in catalogue order, for its reference page: every command
// with its outputs and their aliases. The pattern sub-commands of `style` are
// pattern_catalogue().
std::vector<CommandEntry> catalogue();

// The candlestick patterns that `style` accepts, in name order.
std::vector<PatternEntry> pattern_catalogue();

}  // namespace spec
}  // namespace pelmo::directive
