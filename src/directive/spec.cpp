/*
 * Answers what arguments and input series an indicator command takes, from compile-time tables,
 * and turns argument text into typed values. A name goes through normalize, a written sub-command
 * through canon_sub, and the two results into command_spec, which finds the output's row or, under
 * "style", the candle pattern's data. The argument specs it returns pair a default, read through
 * value or append_token, with a bound whose bind checks text and whose rule_text words the
 * requirement. Rows are found by position, so kTable must keep the order of spec::kCommandNames; a
 * static_assert enforces that. The catalogue functions walk the same data to list it.
 */
#include "directive/spec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "compute/indicators/candles.h"
#include "core/fxhash.h"
#include "core/text.h"
#include "directive/detail.h"

namespace pelmo::directive {

// ---------------------------------------------------------------------------
// Argument defaults and bounds

std::optional<ArgValue> ArgDefault::value() const {
  // Stays empty for Required, which is how a caller learns that the argument has no default. The
  // alternative is picked by index, not by type: 0 unsigned, 1 signed, 2 double, 3 text. These are
  // the indices ArgBound::bind uses too, so a defaulted and a written argument hold the same
  // alternative; change them together.
  std::optional<ArgValue> v;
  switch (kind) {
    case Kind::Required:
      break;
    case Kind::Usize:
      v.emplace(std::in_place_index<0>, usize);
      break;
    case Kind::F64:
      v.emplace(std::in_place_index<2>, f64);
      break;
    case Kind::I64:
      v.emplace(std::in_place_index<1>, i64);
      break;
    case Kind::Str:
      v.emplace(std::in_place_index<3>, str);
      break;
  }
  return v;
}

// Appends the default in the form a user would write it. A false return means there is no default
// and leaves out untouched; an empty text default returns true although nothing is appended, so
// test the result rather than the length of out.
bool ArgDefault::append_token(std::string& out) const {
  // Room for the longest 64-bit integer: 18446744073709551615 and -9223372036854775808 both take
  // 20 characters. to_chars therefore cannot run out of space, and its error code goes unread.
  char buf[24];
  switch (kind) {
    case Kind::Required:
      return false;
    case Kind::Usize:
      out.append(buf, std::to_chars(buf, buf + sizeof buf, usize).ptr);
      return true;
    case Kind::F64:
      append_number(out, f64);
      return true;
    case Kind::I64:
      out.append(buf, std::to_chars(buf, buf + sizeof buf, i64).ptr);
      return true;
    case Kind::Str:
      out += str;
      return true;
  }
  // Reached only when kind holds none of the values listed above, since every case returns.
  return false;
}

namespace {

// Folds the letters of a only, so b must be given in lower case: ("INF", "inf") matches, ("inf",
// "INF") does not. It avoids the C locale, and bytes outside A-Z compare as they are.
bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A bound value built in place inside its optional.
template <std::size_t I, class T>
std::optional<ArgValue> bound_value(T&& v) {
  // Naming the index stops the variant from choosing an alternative by conversion, which matters
  // with three numeric types side by side.
  return std::optional<ArgValue>(std::in_place, std::in_place_index<I>, std::forward<T>(v));
}

// Signed integer: optional "+" or "-", then one or more digits.
bool read_signed(std::string_view text, std::int64_t& out) noexcept {
  // std::from_chars accepts a leading minus but no plus, so the plus is dropped here. The second
  // test is needed because "+-5" would otherwise become "-5" and be read as a valid number.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return false;
  }
  // digits is a second view used for checking; text keeps its minus so that from_chars sees the
  // whole number. That lets -9223372036854775808 through, whose magnitude alone would not fit.
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits)
    if (!detail::is_digit(c)) return false;
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  // Fails on overflow, where from_chars reports result_out_of_range, as well as on text it did not
  // consume to the end.
  return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

// Float: optional sign, then digits with an optional point and fraction (a
// digit on at least one side) and an optional exponent, or one of the words
// inf, infinity, nan in any letter case.
bool read_float(std::string_view text, double& out) noexcept {
  // The sign is taken off first and put back at the end, so the word tests and the digit scan work
  // on unsigned text. A second sign, as in "+-1", is then neither a digit nor a point and is
  // refused.
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (ascii_iequal(text, "inf") || ascii_iequal(text, "infinity")) {
    out = neg ? -INFINITY : INFINITY;
    return true;
  }
  // The sign is dropped for nan: "-nan" and "nan" give the same value. Infinities and nan do parse
  // here; it is ArgBound::bind that turns them away.
  if (ascii_iequal(text, "nan")) {
    out = NAN;
    return true;
  }
  std::size_t i = 0, n = text.size();
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < n && detail::is_digit(text[i])) ++i, ++int_digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && detail::is_digit(text[i])) ++i, ++frac_digits;
  }
  // Accepts "5." and ".5" but not a lone ".", nor an exponent without a mantissa such as "e3".
  if (int_digits + frac_digits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && detail::is_digit(text[i])) ++i, ++exp_digits;
    // An exponent mark must be followed by a digit, so "1e" and "1e+" fail instead of being read
    // as 1.
    if (exp_digits == 0) return false;
  }
  // Leftover characters fail the whole text, for example the "x" of "1.5x". The conversion below
  // thus sees nothing but a complete unsigned decimal.
  if (i != n) return false;
  double v = detail::decimal_value(text);
  // "-.5e2" arrives here as ".5e2" with neg set: 0.5 times 100 is 50, and out becomes -50.
  out = neg ? -v : v;
  return true;
}

}  // namespace

// Gives the typed value, or nothing when the text is malformed or breaks the bound. The two
// failures are not told apart; rule_text supplies one wording that covers both.
std::optional<ArgValue> ArgBound::bind(std::string_view text) const {
  switch (kind) {
    case Kind::UsizeMin:
    case Kind::UsizeRange: {
      std::uint64_t v;
      if (!detail::read_unsigned(text, v)) return std::nullopt;
      // uhi counts for UsizeRange alone. With limits 1 and 100000, "1" and "100000" bind while "0"
      // and "100001" do not: both ends are included.
      if (v < ulo || (kind == Kind::UsizeRange && v > uhi)) return std::nullopt;
      return bound_value<0>(v);
    }
    case Kind::I64OneOf:
    case Kind::I64Min: {
      std::int64_t v;
      if (!read_signed(text, v)) return std::nullopt;
      if (kind == Kind::I64Min) {
        if (v < imin) return std::nullopt;
      } else {
        bool member = false;
        // An empty one_of list accepts nothing, because member then stays false.
        for (auto m : one_of) member = member || m == v;
        if (!member) return std::nullopt;
      }
      return bound_value<1>(v);
    }
    case Kind::Finite:
    case Kind::F64Min:
    case Kind::F64Above:
    case Kind::F64Range: {
      double v;
      // The finiteness test comes before the choice of bound, so "inf" and "nan" are refused by
      // all four float kinds, including F64Min and F64Above, which have no upper limit of their
      // own.
      if (!read_float(text, v) || !std::isfinite(v)) return std::nullopt;
      if (kind == Kind::F64Min && !(v >= flo)) return std::nullopt;
      // Strict, unlike F64Min: with flo at 0, F64Above refuses "0" while F64Min takes it.
      if (kind == Kind::F64Above && !(v > flo)) return std::nullopt;
      if (kind == Kind::F64Range && !(v >= flo && v <= fhi)) return std::nullopt;
      if (v == 0) v = 0;  // "-0" binds as 0, so both spellings name one column
      return bound_value<2>(v);
    }
    case Kind::Text:
      // Any text binds, the empty one included. This is why rule_text has no wording for this
      // kind.
      return bound_value<3>(text);
  }
  return std::nullopt;
}

// Words the condition that bind tests, for use in an error message; a change to a comparison there
// needs the same change here. The range 0 to 8 reads "must be an integer in [0, 8]", and the list
// -1, 1 reads "must be one of -1 / 1".
std::string ArgBound::rule_text() const {
  switch (kind) {
    case Kind::UsizeMin:
      return "must be an integer >= " + std::to_string(ulo);
    case Kind::UsizeRange:
      return "must be an integer in [" + std::to_string(ulo) + ", " + std::to_string(uhi) + "]";
    case Kind::I64OneOf: {
      std::string s = "must be one of ";
      for (std::size_t i = 0; i < one_of.size(); ++i) {
        if (i) s += " / ";
        s += std::to_string(one_of[i]);
      }
      return s;
    }
    case Kind::I64Min:
      return "must be an integer >= " + std::to_string(imin);
    case Kind::Finite:
      return "must be a finite number";
    case Kind::F64Min:
      return "must be a finite number >= " + core::format_f64(flo);
    case Kind::F64Above:
      return "must be a finite number > " + core::format_f64(flo);
    case Kind::F64Range:
      return "must be a number in [" + core::format_f64(flo) + ", " + core::format_f64(fhi) + "]";
    case Kind::Text:
      return {};
  }
  return {};
}

// ---------------------------------------------------------------------------
// The table

namespace {

// The helpers below take the bound first and the default last: u(1, 12) is an optional integer of
// at least 1 that is 12 when omitted, and frange(0, 100, 50) runs from 0 to 100 with 50 as
// default. Swapped numbers still compile, so check the order when adding a row. req has no default
// and makes the argument mandatory.
constexpr ArgSpec req(std::uint64_t min) { return {ArgDefault::required(), ArgBound::usize_min(min)}; }
constexpr ArgSpec u(std::uint64_t min, std::uint64_t def) { return {ArgDefault::of_usize(def), ArgBound::usize_min(min)}; }
// An optional integer from 0 to 8 that is 0 when left out; it usually follows a length in the
// lists below.
constexpr ArgSpec matype() { return {ArgDefault::of_usize(0), ArgBound::usize_range(0, 8)}; }
constexpr ArgSpec urange_req(std::uint64_t lo, std::uint64_t hi) {
  return {ArgDefault::required(), ArgBound::usize_range(lo, hi)};
}
constexpr ArgSpec fin(double def) { return {ArgDefault::of_f64(def), ArgBound::finite()}; }
constexpr ArgSpec fmin(double min, double def) { return {ArgDefault::of_f64(def), ArgBound::f64_min(min)}; }
constexpr ArgSpec fabove(double min, double def) { return {ArgDefault::of_f64(def), ArgBound::f64_above(min)}; }
constexpr ArgSpec frange(double lo, double hi, double def) {
  return {ArgDefault::of_f64(def), ArgBound::f64_range(lo, hi)};
}
constexpr ArgSpec text(std::string_view def) { return {ArgDefault::of_str(def), ArgBound::text()}; }
constexpr ArgSpec imin(std::int64_t min, std::int64_t def) { return {ArgDefault::of_i64(def), ArgBound::i64_min(min)}; }

// The values the second argument of "increase" accepts. bind tests for equality with one of them,
// so "0" is refused although it lies between the two, and rule_text prints them in this order.
constexpr std::int64_t kDirections[] = {-1, 1};

using Args = std::span<const ArgSpec>;
// In the A_REQ lists the digit is the smallest value allowed, not the number of arguments: A_REQ4
// is one mandatory integer of at least 4. In the A_U lists it is the default instead: A_U9 is one
// optional integer, minimum 1, default 9.
constexpr ArgSpec A_REQ1[] = {req(1)};
constexpr ArgSpec A_REQ2[] = {req(2)};
constexpr ArgSpec A_REQ3[] = {req(3)};
constexpr ArgSpec A_REQ4[] = {req(4)};
constexpr Args A_NONE{};
constexpr ArgSpec A_MA[] = {req(1), matype()};
constexpr ArgSpec A_APO[] = {u(1, 12), u(1, 26), matype()};
// The primary output takes four arguments; the variant below adds a length and a type for the
// histogram and signal outputs. The leading four have to stay the same in both lists for one
// prefix to mean the same thing on every output.
constexpr ArgSpec A_MACDEXT[] = {u(1, 12), matype(), u(1, 26), matype()};
constexpr ArgSpec A_MACDEXT_SIG[] = {u(1, 12), matype(), u(1, 26), matype(), u(1, 9), matype()};
constexpr ArgSpec A_U9[] = {u(1, 9)};
constexpr ArgSpec A_T3[] = {req(1), frange(0, 1, 0.7)};
constexpr ArgSpec A_MAVP[] = {urange_req(1, 100000), urange_req(1, 100000), matype()};
constexpr ArgSpec A_SAR[] = {fmin(0, 0.02), fmin(0, 0.2)};
constexpr ArgSpec A_SAREXT[] = {fin(0),        fmin(0, 0),    fmin(0, 0.02), fmin(0, 0.02),
                                fmin(0, 0.2),  fmin(0, 0.02), fmin(0, 0.02), fmin(0, 0.2)};
constexpr ArgSpec A_U20[] = {u(1, 20)};
constexpr ArgSpec A_MACD[] = {u(1, 12), u(1, 26)};
constexpr ArgSpec A_MACD_SIG[] = {u(1, 12), u(1, 26), u(1, 9)};
constexpr ArgSpec A_BOLL_BAND[] = {u(1, 20), fin(2)};
// The d and j outputs have one more length than k, so the 0 to 100 argument is fourth here and
// third in the list below. The same three numbers therefore bind differently: in "9,3,3" the last
// one is a length for d but the 0 to 100 value for k.
constexpr ArgSpec A_KDJ_DJ[] = {u(1, 9), u(1, 3), u(1, 3), frange(0, 100, 50)};
constexpr ArgSpec A_KDJ_K[] = {u(1, 9), u(1, 3), frange(0, 100, 50)};
constexpr ArgSpec A_BBI[] = {u(1, 3), u(1, 6), u(1, 12), u(1, 24)};
constexpr ArgSpec A_U12[] = {u(1, 12)};
constexpr ArgSpec A_U25[] = {u(1, 25)};
constexpr ArgSpec A_U13[] = {u(1, 13)};
constexpr ArgSpec A_TSI[] = {u(1, 25), u(1, 13)};
constexpr ArgSpec A_CRSI[] = {u(1, 3), u(1, 2), u(1, 100)};
constexpr ArgSpec A_U6[] = {u(1, 6)};
constexpr ArgSpec A_DMA[] = {u(1, 10), u(1, 50)};
constexpr ArgSpec A_DMA_AMA[] = {u(1, 10), u(1, 50), u(1, 10)};
constexpr ArgSpec A_U14[] = {u(1, 14)};
constexpr ArgSpec A_U26[] = {u(1, 26)};
constexpr ArgSpec A_COPPOCK[] = {u(1, 10), u(1, 14), u(1, 11)};
constexpr ArgSpec A_U10[] = {u(1, 10)};
constexpr ArgSpec A_U24[] = {u(1, 24)};
constexpr ArgSpec A_KELT_BAND[] = {u(1, 20), u(1, 10), fin(2)};
constexpr ArgSpec A_STOCHMOM[] = {u(1, 10), u(1, 3), u(1, 3)};
constexpr ArgSpec A_TTM[] = {u(1, 20), fin(2), fin(1.5)};
constexpr ArgSpec A_ICHI[] = {u(1, 9), u(1, 26), u(1, 52)};
constexpr ArgSpec A_ASI[] = {fabove(0, 3)};
constexpr ArgSpec A_SUPERTREND[] = {u(1, 10), fin(3)};
// The last argument is signed, so it binds as alternative 1 of the variant, not 0 like the first.
// The middle one is free text and is not checked by its bound.
constexpr ArgSpec A_HV[] = {req(2), text("1d"), imin(1, 252)};
// The second argument is written out by hand because no helper above builds a one-of bound.
constexpr ArgSpec A_INCREASE[] = {u(1, 1), {ArgDefault::of_i64(1), ArgBound::i64_one_of(kDirections)}};
constexpr ArgSpec A_U1[] = {u(1, 1)};
constexpr ArgSpec A_CHANGE[] = {u(2, 2)};
constexpr ArgSpec A_ULTOSC[] = {u(1, 7), u(1, 14), u(1, 28)};
constexpr ArgSpec A_STOCH[] = {u(1, 5), u(1, 3), matype(), u(1, 3), matype()};
constexpr ArgSpec A_STOCHF[] = {u(1, 5), u(1, 3), matype()};
constexpr ArgSpec A_STOCHRSI[] = {u(1, 14), u(1, 5), u(1, 3), matype()};
constexpr ArgSpec A_STDDEV[] = {req(2), fin(1)};
constexpr ArgSpec A_QUANTILE[] = {req(2), frange(0, 1, 0.5)};
constexpr ArgSpec A_ALMA[] = {req(1), frange(0, 1, 0.85), fabove(0, 6)};
constexpr ArgSpec A_PIVOT[] = {req(1), req(1)};
constexpr ArgSpec A_ADOSC[] = {u(1, 3), u(1, 10)};
constexpr ArgSpec A_MAMA[] = {frange(0.01, 0.99, 0.5), frange(0.01, 0.99, 0.05)};

using Series = std::span<const std::string_view>;
// Names of the default input columns. Rows keep spans over these arrays, and command_spec hands
// the spans on, so the arrays need static lifetime. Their length matters too: inputs_read returns
// it for most commands.
constexpr std::string_view S_C[] = {"close"};
constexpr std::string_view S_H[] = {"high"};
constexpr std::string_view S_L[] = {"low"};
constexpr std::string_view S_HL[] = {"high", "low"};
constexpr std::string_view S_HLC[] = {"high", "low", "close"};
constexpr std::string_view S_HLCV[] = {"high", "low", "close", "volume"};
constexpr std::string_view S_HLV[] = {"high", "low", "volume"};
constexpr std::string_view S_CV[] = {"close", "volume"};
constexpr std::string_view S_OC[] = {"open", "close"};
constexpr std::string_view S_OHL[] = {"open", "high", "low"};
constexpr std::string_view S_OHLC[] = {"open", "high", "low", "close"};
constexpr std::string_view S_OHLCV[] = {"open", "high", "low", "close", "volume"};
// Used by "repeat", whose input has no default column. inputs_read counts that input separately,
// since the size of this span is 0.
constexpr Series S_NONE{};

// One output of a command: the primary one, or a canonical sub-command.
struct OutputRow {
  // Decides how the row is matched: a primary row answers a request without a sub-command and
  // leaves sub empty. Lookups test this flag before the name, so an empty sub-command that was
  // actually written does not select the primary output.
  bool primary;
  std::string_view sub;
  Args args;
  Series series;
};

// A written sub-command text and the output it names.
struct AliasRow {
  std::string_view alias;
  // When set, the alias stands for the output without a sub-command, and target is empty and
  // unread.
  bool primary;
  std::string_view target;
};

// The outputs and alternative spellings of one command. A command need not have a primary output:
// "kdj" lists just d, j and k, so command_spec finds nothing for it without a sub-command.
struct CommandRow {
  std::span<const OutputRow> outputs;
  std::span<const AliasRow> aliases;
};

constexpr OutputRow prim(Args a, Series s) { return {true, {}, a, s}; }
constexpr OutputRow out(std::string_view sub, Args a, Series s) { return {false, sub, a, s}; }
constexpr AliasRow to_prim(std::string_view alias) { return {alias, true, {}}; }
constexpr AliasRow to_sub(std::string_view alias, std::string_view target) { return {alias, false, target}; }

// Single-output commands share their rows.
constexpr OutputRow O_REQ1_C[] = {prim(A_REQ1, S_C)};
constexpr OutputRow O_REQ1_HL[] = {prim(A_REQ1, S_HL)};
constexpr OutputRow O_REQ1_HLC[] = {prim(A_REQ1, S_HLC)};
constexpr OutputRow O_REQ2_C[] = {prim(A_REQ2, S_C)};
constexpr OutputRow O_REQ2_HL[] = {prim(A_REQ2, S_HL)};
constexpr OutputRow O_NONE_C[] = {prim(A_NONE, S_C)};
constexpr OutputRow O_NONE_CV[] = {prim(A_NONE, S_CV)};
constexpr OutputRow O_NONE_HLC[] = {prim(A_NONE, S_HLC)};
constexpr OutputRow O_NONE_HLCV[] = {prim(A_NONE, S_HLCV)};
constexpr OutputRow O_NONE_OHLC[] = {prim(A_NONE, S_OHLC)};

constexpr OutputRow O_MA[] = {prim(A_MA, S_C)};
constexpr OutputRow O_APO[] = {prim(A_APO, S_C)};
constexpr OutputRow O_MACDEXT[] = {prim(A_MACDEXT, S_C), out("histogram", A_MACDEXT_SIG, S_C),
                                   out("signal", A_MACDEXT_SIG, S_C)};
constexpr OutputRow O_MACDFIX[] = {prim(A_NONE, S_C), out("histogram", A_U9, S_C), out("signal", A_U9, S_C)};
constexpr OutputRow O_T3[] = {prim(A_T3, S_C)};
constexpr OutputRow O_MAVP[] = {prim(A_MAVP, S_C)};
constexpr OutputRow O_SAR[] = {prim(A_SAR, S_HL)};
constexpr OutputRow O_SAREXT[] = {prim(A_SAREXT, S_HL)};
// Outputs of one command may read different columns: the primary output uses close, the two bands
// use high and low.
constexpr OutputRow O_ACCBANDS[] = {prim(A_U20, S_C), out("lower", A_U20, S_HL), out("upper", A_U20, S_HL)};
constexpr OutputRow O_MACD[] = {prim(A_MACD, S_C), out("histogram", A_MACD_SIG, S_C), out("signal", A_MACD_SIG, S_C)};
constexpr OutputRow O_BOLL[] = {prim(A_U20, S_C), out("lower", A_BOLL_BAND, S_C), out("upper", A_BOLL_BAND, S_C)};
constexpr OutputRow O_U20_C[] = {prim(A_U20, S_C)};
constexpr OutputRow O_KDJ[] = {out("d", A_KDJ_DJ, S_HLC), out("j", A_KDJ_DJ, S_HLC), out("k", A_KDJ_K, S_HLC)};
constexpr OutputRow O_BBI[] = {prim(A_BBI, S_C)};
constexpr OutputRow O_PSY[] = {prim(A_U12, S_C)};
constexpr OutputRow O_CMF[] = {prim(A_U20, S_HLCV)};
constexpr OutputRow O_EMV[] = {prim(A_REQ1, S_HLV)};
constexpr OutputRow O_MASS[] = {prim(A_U25, S_HL)};
constexpr OutputRow O_EFI[] = {prim(A_U13, S_CV)};
constexpr OutputRow O_TSI[] = {prim(A_TSI, S_C)};
constexpr OutputRow O_CRSI[] = {prim(A_CRSI, S_C)};
constexpr OutputRow O_BIAS[] = {prim(A_U6, S_C)};
constexpr OutputRow O_DMA[] = {prim(A_DMA, S_C), out("ama", A_DMA_AMA, S_C)};
constexpr OutputRow O_VORTEX[] = {out("minus", A_U14, S_HLC), out("plus", A_U14, S_HLC)};
constexpr OutputRow O_BRAR[] = {out("ar", A_U26, S_OHL), out("br", A_U26, S_HLC)};
constexpr OutputRow O_VR[] = {prim(A_U26, S_CV)};
constexpr OutputRow O_COPPOCK[] = {prim(A_COPPOCK, S_C)};
constexpr OutputRow O_RVI[] = {prim(A_U10, S_OHLC), out("signal", A_U10, S_OHLC)};
constexpr OutputRow O_DKX[] = {prim(A_NONE, S_OHLC), out("ma", A_U10, S_OHLC)};
constexpr OutputRow O_WVAD[] = {prim(A_U24, S_OHLCV)};
constexpr OutputRow O_CDP[] = {prim(A_NONE, S_HLC), out("ah", A_NONE, S_HLC), out("al", A_NONE, S_HLC),
                               out("nh", A_NONE, S_HLC), out("nl", A_NONE, S_HLC)};
constexpr OutputRow O_MIKE[] = {out("midr", A_REQ1, S_HLC),    out("mids", A_REQ1, S_HLC),
                                out("strongr", A_REQ1, S_HLC), out("strongs", A_REQ1, S_HLC),
                                out("weakr", A_REQ1, S_HLC),   out("weaks", A_REQ1, S_HLC)};
constexpr OutputRow O_KELTNER[] = {prim(A_U20, S_C), out("lower", A_KELT_BAND, S_HLC),
                                   out("upper", A_KELT_BAND, S_HLC)};
constexpr OutputRow O_STOCHMOM[] = {prim(A_STOCHMOM, S_HLC), out("signal", A_STOCHMOM, S_HLC)};
constexpr OutputRow O_TTM[] = {prim(A_TTM, S_HLC), out("on", A_TTM, S_HLC)};
constexpr OutputRow O_PIVOTS[] = {prim(A_NONE, S_HLC),    out("r1", A_NONE, S_HLC), out("r2", A_NONE, S_HLC),
                                  out("r3", A_NONE, S_HLC), out("s1", A_NONE, S_HLC), out("s2", A_NONE, S_HLC),
                                  out("s3", A_NONE, S_HLC)};
constexpr OutputRow O_ICHIMOKU[] = {out("chikou", A_ICHI, S_HLC), out("kijun", A_ICHI, S_HLC),
                                    out("senkou_a", A_ICHI, S_HLC), out("senkou_b", A_ICHI, S_HLC),
                                    out("tenkan", A_ICHI, S_HLC)};
constexpr OutputRow O_ASI[] = {prim(A_ASI, S_OHLC)};
constexpr OutputRow O_SUPERTREND[] = {prim(A_SUPERTREND, S_HLC), out("direction", A_SUPERTREND, S_HLC)};
constexpr OutputRow O_LLV[] = {prim(A_REQ1, S_L)};
constexpr OutputRow O_HHV[] = {prim(A_REQ1, S_H)};
constexpr OutputRow O_DONCHIAN[] = {prim(A_REQ1, S_HL), out("lower", A_REQ1, S_L), out("upper", A_REQ1, S_H)};
constexpr OutputRow O_HV[] = {prim(A_HV, S_C)};
constexpr OutputRow O_INCREASE[] = {prim(A_INCREASE, S_C)};
// The two outputs of "style" that are fixed rows. Candle patterns are not listed here;
// command_spec and inputs_read handle them once these rows have failed to match.
constexpr OutputRow O_STYLE[] = {out("bearish", A_NONE, S_OC), out("bullish", A_NONE, S_OC)};
constexpr OutputRow O_REPEAT[] = {prim(A_U1, S_NONE)};
constexpr OutputRow O_CHANGE[] = {prim(A_CHANGE, S_C)};
constexpr OutputRow O_CCI[] = {prim(A_REQ2, S_HLC)};
constexpr OutputRow O_IMI[] = {prim(A_REQ1, S_OC)};
constexpr OutputRow O_MFI[] = {prim(A_REQ1, S_HLCV)};
constexpr OutputRow O_ULTOSC[] = {prim(A_ULTOSC, S_HLC)};
constexpr OutputRow O_STOCH[] = {out("d", A_STOCH, S_HLC), out("k", A_STOCH, S_HLC)};
constexpr OutputRow O_STOCHF[] = {out("d", A_STOCHF, S_HLC), out("k", A_STOCHF, S_HLC)};
constexpr OutputRow O_STOCHRSI[] = {out("d", A_STOCHRSI, S_C), out("k", A_STOCHRSI, S_C)};
constexpr OutputRow O_AROON[] = {out("down", A_REQ2, S_HL), out("up", A_REQ2, S_HL)};
constexpr OutputRow O_MINMAX[] = {out("max", A_REQ1, S_C), out("min", A_REQ1, S_C)};
constexpr OutputRow O_STDDEV[] = {prim(A_STDDEV, S_C)};
constexpr OutputRow O_QUANTILE[] = {prim(A_QUANTILE, S_C)};
constexpr OutputRow O_SKEW[] = {prim(A_REQ3, S_C)};
constexpr OutputRow O_KURT[] = {prim(A_REQ4, S_C)};
constexpr OutputRow O_VWMA[] = {prim(A_REQ1, S_CV)};
constexpr OutputRow O_ALMA[] = {prim(A_ALMA, S_C)};
constexpr OutputRow O_KCW[] = {prim(A_KELT_BAND, S_HLC)};
constexpr OutputRow O_PIVOTHIGH[] = {prim(A_PIVOT, S_H)};
constexpr OutputRow O_PIVOTLOW[] = {prim(A_PIVOT, S_L)};
constexpr OutputRow O_ADOSC[] = {prim(A_ADOSC, S_HLCV)};
constexpr OutputRow O_MEDPRICE[] = {prim(A_NONE, S_HL)};
constexpr OutputRow O_HT_PHASOR[] = {prim(A_NONE, S_C), out("quadrature", A_NONE, S_C)};
constexpr OutputRow O_HT_SINE[] = {prim(A_NONE, S_C), out("leadsine", A_NONE, S_C)};
constexpr OutputRow O_MAMA[] = {prim(A_MAMA, S_C), out("fama", A_MAMA, S_C)};

constexpr std::span<const AliasRow> NO_ALIASES{};
// Shared by "macd", "macdext" and "macdfix", so each target must exist as an output in all three.
// Note that the alias "macd" names the histogram, while the primary output is reached with "dif"
// or no sub-command.
constexpr AliasRow L_MACD[] = {to_prim("dif"), to_sub("h", "histogram"), to_sub("macd", "histogram"),
                               to_sub("dea", "signal"), to_sub("s", "signal")};
// Shared by "accbands", "boll", "keltner" and "donchian"; all four have a primary output plus
// lower and upper. A command without one of these cannot use this list.
constexpr AliasRow L_BANDS[] = {to_prim("m"), to_prim("middle"), to_sub("l", "lower"), to_sub("u", "upper")};
constexpr AliasRow L_DMA[] = {to_prim("ddd")};
// Aliases are local to their command: "m" is minus here but the primary output in the list for
// bands, just as "d" is direction for "supertrend" and down for "aroon".
constexpr AliasRow L_VORTEX[] = {to_sub("m", "minus"), to_sub("p", "plus")};
constexpr AliasRow L_PIVOTS[] = {to_prim("p"), to_prim("pp")};
constexpr AliasRow L_ICHIMOKU[] = {to_sub("lagging", "chikou"), to_sub("base", "kijun"),
                                   to_sub("span_a", "senkou_a"), to_sub("span_b", "senkou_b"),
                                   to_sub("conversion", "tenkan")};
constexpr AliasRow L_SUPERTREND[] = {to_prim("line"), to_sub("d", "direction"), to_sub("trend", "direction")};
constexpr AliasRow L_STOCH[] = {to_sub("slowd", "d"), to_sub("slowk", "k")};
constexpr AliasRow L_STOCHF[] = {to_sub("fastd", "d"), to_sub("fastk", "k")};
constexpr AliasRow L_AROON[] = {to_sub("d", "down"), to_sub("u", "up")};
constexpr AliasRow L_HT_PHASOR[] = {to_prim("i"), to_prim("inphase"), to_sub("q", "quadrature"),
                                    to_sub("quad", "quadrature")};
constexpr AliasRow L_HT_SINE[] = {to_prim("sine"), to_sub("lead", "leadsine")};
constexpr AliasRow L_MAMA[] = {to_prim("mama")};

struct Entry {
  std::string_view name;
  CommandRow row;
};

// The position of an entry is the command's id, so a new command goes at the same place here and
// in spec::kCommandNames. Too many entries do not compile; too few leave trailing ones with an
// empty name, which names_match compares as well.
constexpr Entry kTable[spec::kCommandCount] = {
    {"ma", {O_MA, NO_ALIASES}},
    {"ema", {O_REQ1_C, NO_ALIASES}},
    {"smma", {O_REQ1_C, NO_ALIASES}},
    {"apo", {O_APO, NO_ALIASES}},
    {"ppo", {O_APO, NO_ALIASES}},
    {"macdext", {O_MACDEXT, L_MACD}},
    {"macdfix", {O_MACDFIX, L_MACD}},
    {"wma", {O_REQ1_C, NO_ALIASES}},
    {"dema", {O_REQ1_C, NO_ALIASES}},
    {"tema", {O_REQ1_C, NO_ALIASES}},
    {"trima", {O_REQ1_C, NO_ALIASES}},
    {"t3", {O_T3, NO_ALIASES}},
    {"kama", {O_REQ1_C, NO_ALIASES}},
    {"mavp", {O_MAVP, NO_ALIASES}},
    {"sar", {O_SAR, NO_ALIASES}},
    {"sarext", {O_SAREXT, NO_ALIASES}},
    {"accbands", {O_ACCBANDS, L_BANDS}},
    {"macd", {O_MACD, L_MACD}},
    {"boll", {O_BOLL, L_BANDS}},
    {"bbw", {O_U20_C, NO_ALIASES}},
    {"rsv", {O_REQ1_HLC, NO_ALIASES}},
    {"kdj", {O_KDJ, NO_ALIASES}},
    {"rsi", {O_REQ1_C, NO_ALIASES}},
    {"bbi", {O_BBI, NO_ALIASES}},
    {"psy", {O_PSY, NO_ALIASES}},
    {"pvt", {O_NONE_CV, NO_ALIASES}},
    {"nvi", {O_NONE_CV, NO_ALIASES}},
    {"pvi", {O_NONE_CV, NO_ALIASES}},
    {"dpo", {O_REQ1_C, NO_ALIASES}},
    {"cmf", {O_CMF, NO_ALIASES}},
    {"chop", {O_REQ1_HLC, NO_ALIASES}},
    {"kst", {O_NONE_C, NO_ALIASES}},
    {"emv", {O_EMV, NO_ALIASES}},
    {"mass_index", {O_MASS, NO_ALIASES}},
    {"efi", {O_EFI, NO_ALIASES}},
    {"tsi", {O_TSI, NO_ALIASES}},
    {"crsi", {O_CRSI, NO_ALIASES}},
    {"bias", {O_BIAS, NO_ALIASES}},
    {"dma", {O_DMA, L_DMA}},
    {"vortex", {O_VORTEX, L_VORTEX}},
    {"brar", {O_BRAR, NO_ALIASES}},
    {"vr", {O_VR, NO_ALIASES}},
    {"coppock", {O_COPPOCK, NO_ALIASES}},
    {"relative_vigor", {O_RVI, NO_ALIASES}},
    {"dkx", {O_DKX, NO_ALIASES}},
    {"wvad", {O_WVAD, NO_ALIASES}},
    {"cdp", {O_CDP, NO_ALIASES}},
    {"mike", {O_MIKE, NO_ALIASES}},
    {"keltner", {O_KELTNER, L_BANDS}},
    {"stoch_momentum", {O_STOCHMOM, NO_ALIASES}},
    {"ttm_squeeze", {O_TTM, NO_ALIASES}},
    {"pivot_points", {O_PIVOTS, L_PIVOTS}},
    {"ichimoku", {O_ICHIMOKU, L_ICHIMOKU}},
    {"wad", {O_NONE_HLC, NO_ALIASES}},
    {"asi", {O_ASI, NO_ALIASES}},
    {"supertrend", {O_SUPERTREND, L_SUPERTREND}},
    {"tr", {O_NONE_HLC, NO_ALIASES}},
    {"atr", {O_REQ1_HLC, NO_ALIASES}},
    {"llv", {O_LLV, NO_ALIASES}},
    {"hhv", {O_HHV, NO_ALIASES}},
    {"donchian", {O_DONCHIAN, L_BANDS}},
    {"hv", {O_HV, NO_ALIASES}},
    {"increase", {O_INCREASE, NO_ALIASES}},
    {"style", {O_STYLE, NO_ALIASES}},
    {"repeat", {O_REPEAT, NO_ALIASES}},
    {"change", {O_CHANGE, NO_ALIASES}},
    {"mom", {O_REQ1_C, NO_ALIASES}},
    {"roc", {O_REQ1_C, NO_ALIASES}},
    {"rocp", {O_REQ1_C, NO_ALIASES}},
    {"rocr", {O_REQ1_C, NO_ALIASES}},
    {"rocr100", {O_REQ1_C, NO_ALIASES}},
    {"willr", {O_REQ1_HLC, NO_ALIASES}},
    {"cmo", {O_REQ1_C, NO_ALIASES}},
    {"cci", {O_CCI, NO_ALIASES}},
    {"trix", {O_REQ1_C, NO_ALIASES}},
    {"imi", {O_IMI, NO_ALIASES}},
    {"mfi", {O_MFI, NO_ALIASES}},
    {"ultosc", {O_ULTOSC, NO_ALIASES}},
    {"stoch", {O_STOCH, L_STOCH}},
    {"stochf", {O_STOCHF, L_STOCHF}},
    {"stochrsi", {O_STOCHRSI, L_STOCHF}},
    {"plus_dm", {O_REQ1_HL, NO_ALIASES}},
    {"minus_dm", {O_REQ1_HL, NO_ALIASES}},
    {"plus_di", {O_REQ1_HLC, NO_ALIASES}},
    {"minus_di", {O_REQ1_HLC, NO_ALIASES}},
    {"dx", {O_REQ1_HLC, NO_ALIASES}},
    {"adx", {O_REQ1_HLC, NO_ALIASES}},
    {"adxr", {O_REQ1_HLC, NO_ALIASES}},
    {"aroon", {O_AROON, L_AROON}},
    {"aroonosc", {O_REQ2_HL, NO_ALIASES}},
    {"sum", {O_REQ1_C, NO_ALIASES}},
    {"maxindex", {O_REQ1_C, NO_ALIASES}},
    {"minindex", {O_REQ1_C, NO_ALIASES}},
    {"minmax", {O_MINMAX, NO_ALIASES}},
    {"minmaxindex", {O_MINMAX, NO_ALIASES}},
    {"natr", {O_REQ1_HLC, NO_ALIASES}},
    {"bop", {O_NONE_OHLC, NO_ALIASES}},
    {"midpoint", {O_REQ1_C, NO_ALIASES}},
    {"midprice", {O_REQ1_HL, NO_ALIASES}},
    {"linearreg", {O_REQ2_C, NO_ALIASES}},
    {"linearreg_slope", {O_REQ2_C, NO_ALIASES}},
    {"linearreg_intercept", {O_REQ2_C, NO_ALIASES}},
    {"linearreg_angle", {O_REQ2_C, NO_ALIASES}},
    {"tsf", {O_REQ2_C, NO_ALIASES}},
    {"var", {O_REQ2_C, NO_ALIASES}},
    {"stddev", {O_STDDEV, NO_ALIASES}},
    {"correl", {O_REQ2_C, NO_ALIASES}},
    {"beta", {O_REQ2_C, NO_ALIASES}},
    {"median", {O_REQ2_C, NO_ALIASES}},
    {"quantile", {O_QUANTILE, NO_ALIASES}},
    {"rank", {O_REQ2_C, NO_ALIASES}},
    {"skew", {O_SKEW, NO_ALIASES}},
    {"kurt", {O_KURT, NO_ALIASES}},
    {"sem", {O_REQ2_C, NO_ALIASES}},
    {"vwma", {O_VWMA, NO_ALIASES}},
    {"alma", {O_ALMA, NO_ALIASES}},
    {"hma", {O_REQ1_C, NO_ALIASES}},
    {"swma", {O_NONE_C, NO_ALIASES}},
    {"cog", {O_REQ2_C, NO_ALIASES}},
    {"dev", {O_REQ2_C, NO_ALIASES}},
    {"rci", {O_REQ2_C, NO_ALIASES}},
    {"iii", {O_NONE_HLCV, NO_ALIASES}},
    {"kcw", {O_KCW, NO_ALIASES}},
    {"mode", {O_REQ2_C, NO_ALIASES}},
    {"pivothigh", {O_PIVOTHIGH, NO_ALIASES}},
    {"pivotlow", {O_PIVOTLOW, NO_ALIASES}},
    {"obv", {O_NONE_CV, NO_ALIASES}},
    {"ad", {O_NONE_HLCV, NO_ALIASES}},
    {"adosc", {O_ADOSC, NO_ALIASES}},
    {"avgprice", {O_NONE_OHLC, NO_ALIASES}},
    {"medprice", {O_MEDPRICE, NO_ALIASES}},
    {"typprice", {O_NONE_HLC, NO_ALIASES}},
    {"wclprice", {O_NONE_HLC, NO_ALIASES}},
    {"ht_dcperiod", {O_NONE_C, NO_ALIASES}},
    {"ht_dcphase", {O_NONE_C, NO_ALIASES}},
    {"ht_phasor", {O_HT_PHASOR, L_HT_PHASOR}},
    {"ht_sine", {O_HT_SINE, L_HT_SINE}},
    {"ht_trendline", {O_NONE_C, NO_ALIASES}},
    {"ht_trendmode", {O_NONE_C, NO_ALIASES}},
    {"mama", {O_MAMA, L_MAMA}},
};

// Compares both lists position by position at compile time. Ids computed from the name list are
// used beside indices into kTable, so a single swapped pair would give one command the arguments
// and columns of another.
constexpr bool names_match() {
  for (std::size_t i = 0; i < spec::kCommandCount; ++i)
    if (kTable[i].name != spec::kCommandNames[i]) return false;
  return true;
}
static_assert(names_match());

constexpr std::size_t kStyle = spec::command_id("style");

// Null for an unknown name. Otherwise the pointer refers to the constant table and stays valid for
// the whole run.
const CommandRow* row_of(std::string_view name) noexcept {
  auto idx = spec::command_index(name);
  return idx ? &kTable[*idx].row : nullptr;
}

}  // namespace

namespace spec {

// Expects a name that normalize has already handled: "cdl", for instance, is not in the table and
// is found only after it has become "style".
std::optional<std::size_t> command_index(std::string_view name) noexcept {
  using Map = std::unordered_map<std::string_view, std::size_t, core::FxStrHash, core::StrEq>;
  // Built once, on the first call, and read-only afterwards; the language makes that
  // initialization safe between threads. The keys are views of the table's string literals, so
  // nothing is copied and nothing can dangle.
  static const Map map = [] {
    Map m;
    m.reserve(kCommandCount * 2);
    for (std::size_t i = 0; i < kCommandCount; ++i) m.emplace(kTable[i].name, i);
    return m;
  }();
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// Lower-cases a command name and maps "cdl", in any letter case, to "style". The result may view a
// literal, the caller's own text or scratch, so both arguments must outlive it and scratch must
// not be changed while it is in use.
std::string_view normalize(std::string_view name, std::string& scratch) {
  if (name.size() == 3 && ascii_iequal(name, "cdl")) return "style";
  // Looks for the first capital. Without one the input is returned as it is, with no copy;
  // otherwise the lowering loop goes on from this index, 5 for "stochRSI", since everything before
  // it is already right.
  std::size_t i = 0;
  while (i < name.size() && !(name[i] >= 'A' && name[i] <= 'Z')) ++i;
  if (i == name.size()) return name;
  scratch.assign(name);
  for (; i < scratch.size(); ++i)
    if (scratch[i] >= 'A' && scratch[i] <= 'Z') scratch[i] = static_cast<char>(scratch[i] - 'A' + 'a');
  return scratch;
}

std::string normalize(std::string_view name) {
  std::string scratch;
  // The copy is required: the inner view may point into the local scratch, which ends with this
  // function.
  return std::string(normalize(name, scratch));
}

// Turns a written sub-command into the one the table uses. An empty result means the primary
// output, whether no sub-command was given or an alias of the primary was: for "macd", "dea" gives
// "signal" and "dif" gives nothing.
std::optional<std::string_view> canon_sub(std::string_view name, std::optional<std::string_view> sub) noexcept {
  if (!sub) return std::nullopt;
  if (const CommandRow* row = row_of(name)) {
    for (const auto& a : row->aliases) {
      if (a.alias == *sub) {
        if (a.primary) return std::nullopt;
        return a.target;
      }
    }
  }
  // Canonical names, unknown ones and candle patterns pass through unchanged, so this is no check
  // that the output exists; command_spec decides that. The view returned here is the caller's
  // text, not the table's.
  return sub;
}

// Matches canonical sub-commands only, so canon_sub has to run first: ("macd", "signal") is found,
// ("macd", "dea") is not. An unknown command and an unknown output both give an empty result.
std::optional<CommandSpec> command_spec(std::string_view name, std::optional<std::string_view> sub) {
  auto idx = command_index(name);
  if (!idx) return std::nullopt;
  const CommandRow& row = kTable[*idx].row;
  for (const auto& o : row.outputs) {
    if (sub ? (!o.primary && o.sub == *sub) : o.primary) return CommandSpec{ArgList(o.args), o.series};
  }
  // Comes after the table rows, so "bullish" and "bearish" are answered there and are not looked
  // up as patterns. Without a sub-command "style" has no specification.
  if (*idx == kStyle && sub) {
    auto pattern = detail::pattern_info(*sub);
    if (!pattern) return std::nullopt;
    if (!pattern->has_penetration) return CommandSpec{ArgList(), S_OHLC};
    // Built on the spot because the default differs from pattern to pattern, which no constant row
    // could express. The one argument is optional and must be at least 0.
    return CommandSpec{ArgList(ArgSpec{ArgDefault::of_f64(pattern->default_penetration), ArgBound::f64_min(0)}),
                       S_OHLC};
  }
  return std::nullopt;
}

// Counts the series an output reads, including those the user must supply, which the table does
// not list. Unknown commands give 0.
std::size_t inputs_read(std::string_view name, std::optional<std::string_view> sub) noexcept {
  const auto idx = command_index(name);
  if (!idx) return 0;
  // These commands have to be caught before the table is consulted. The row of "correl" lists
  // close alone and would give 1 instead of 2; that of "repeat" lists nothing and would give 0
  // instead of 1.
  switch (*idx) {
    // A second series with no default column.
    case command_id("correl"):
    case command_id("beta"):
    case command_id("mavp"):
      return 2;
    // Its one series, which has no default column.
    case command_id("repeat"):
      return 1;
    default:
      break;
  }
  for (const auto& o : kTable[*idx].row.outputs)
    if (sub ? (!o.primary && o.sub == *sub) : o.primary) return o.series.size();
  // Any other sub-command of "style" counts as a candle pattern reading open, high, low and close,
  // hence 4. The pattern name is not looked up here; command_spec does that.
  return *idx == kStyle && sub ? std::size(S_OHLC) : 0;
}

// Lists the commands in table order with their outputs, and sorts the aliases of a command under
// the output they lead to. For "style" just the two fixed outputs appear; the patterns come from
// pattern_catalogue.
std::vector<CommandEntry> catalogue() {
  std::vector<CommandEntry> out;
  out.reserve(kCommandCount);
  for (const Entry& e : kTable) {
    CommandEntry& c = out.emplace_back(CommandEntry{e.name, {}});
    c.outputs.reserve(e.row.outputs.size());
    for (const OutputRow& o : e.row.outputs) {
      OutputEntry& entry = c.outputs.emplace_back();
      // Left empty for the primary output, the same convention command_spec and canon_sub follow.
      if (!o.primary) entry.sub = o.sub;
      entry.spec = CommandSpec{ArgList(o.args), o.series};
      for (const AliasRow& a : e.row.aliases)
        if (a.primary == o.primary && (o.primary || a.target == o.sub)) entry.aliases.push_back(a.alias);
    }
  }
  return out;
}

// Takes the names from the candle module and looks each one up under "style", so an entry carries
// the same specification that command_spec gives a directive.
std::vector<PatternEntry> pattern_catalogue() {
  namespace candles = compute::indicators::candles;
  std::vector<PatternEntry> out;
  for (std::string_view name : candles::candle_pattern_names()) {
    // Every name of the pattern table has a specification and an entry.
    out.push_back(PatternEntry{name, *command_spec("style", name), detail::pattern_info(name)->lookback});
  }
  // Orders by name, byte by byte, so the result does not depend on the order in which the candle
  // module lists its patterns.
  std::sort(out.begin(), out.end(), [](const PatternEntry& a, const PatternEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace spec
}  // namespace pelmo::directive
