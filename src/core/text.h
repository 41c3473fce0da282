#pragma once
// Text helpers shared by every package: numbers as the system writes them,
// debug quoting of user text, and Unicode white-space trimming.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmo::core {

// Fewest significant digits that read back as the same value, laid out
// positionally and never with an exponent: "3", "1.5", "3000000000", "-0",
// "NaN", "inf", "-inf".
std::string format_f64(double v);
std::string format_f32(float v);
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);

// A user's text between double quotes with \" \\ \t \r \n \0 escaped and
// other control or invisible characters as \u{hex}; a byte that is not
// UTF-8 as \xhh.
std::string debug_quote(std::string_view s);
void append_debug_quoted(std::string& out, std::string_view s);

// Equal texts when ASCII letters are compared without case.
inline bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// True for the 25 code points of Unicode White_Space.
bool is_unicode_white_space(char32_t c) noexcept;
namespace detail {
std::string_view trim_ws_decoded(std::string_view s) noexcept;
}
// The text without Unicode white space at either end (a view into s).
// Printable ASCII at both ends is never white space: such a text is
// returned without decoding anything.
inline std::string_view trim_ws(std::string_view s) noexcept {
  const auto printable = [](char c) { return static_cast<unsigned char>(c) - 0x21u < 0x5Eu; };
  if (!s.empty() && printable(s.front()) && printable(s.back())) return s;
  return detail::trim_ws_decoded(s);
}

// Whether the bytes are valid UTF-8 (overlong forms, surrogates and values
// past U+10FFFF refused): 32 bytes per step where the processor has AVX2.
// With `ascii`, also whether every byte is below 0x80.
bool is_utf8(std::string_view s, bool* ascii = nullptr) noexcept;
// The offset of the first byte that does not begin or continue a valid
// UTF-8 sequence, or none; one byte at a time past ASCII (use is_utf8 first
// on long texts).
std::optional<std::size_t> invalid_utf8_at(std::string_view s) noexcept;

// Decodes one UTF-8 scalar starting at s[i]; invalid bytes decode as U+FFFD
// with a length of 1.
char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t& len) noexcept;
void append_utf8(std::string& out, char32_t c);

}  // namespace pelmo::core
