#include "core/text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace pelmo::core {

namespace {

template <class F>
void append_float(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // The shortest round-trip digits come from the scientific form; the
  // decimal point is then placed by hand so no exponent is ever written.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  char digits[64];
  std::size_t nd = 0;
  std::size_t e = sci.find('e');
  for (; i < e; ++i)
    if (sci[i] != '.') digits[nd++] = sci[i];
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  long point = static_cast<long>(exp) + 1;  // digits before the decimal point
  long n = static_cast<long>(nd);
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, nd);
  } else if (point >= n) {
    out.append(digits, nd);
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits + point, static_cast<std::size_t>(n - point));
  }
}

// Characters that the debug form writes as \u{...}: control characters,
// separators and invisible format characters.
bool needs_unicode_escape(char32_t c) noexcept {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  switch (c) {
    case 0xad:
    case 0x61c:
    case 0x6dd:
    case 0x70f:
    case 0x180e:
    case 0xfeff:
    case 0xfffe:
    case 0xffff:
      return true;
    default:
      break;
  }
  if (c >= 0x600 && c <= 0x605) return true;
  if (c >= 0x200b && c <= 0x200f) return true;
  if (c >= 0x2028 && c <= 0x202e) return true;
  if (c >= 0x2060 && c <= 0x206f) return true;
  if (c >= 0xfff9 && c <= 0xfffb) return true;
  if (c >= 0xd800 && c <= 0xdfff) return true;
  return false;
}

}  // namespace

void append_f64(std::string& out, double v) { append_float(out, v); }
void append_f32(std::string& out, float v) { append_float(out, v); }

std::string format_f64(double v) {
  std::string s;
  append_float(s, v);
  return s;
}

std::string format_f32(float v) {
  std::string s;
  append_float(s, v);
  return s;
}

char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t& len) noexcept {
  auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xc0) == 0x80 ? (b & 0x3f) : -1;
  };
  len = 1;
  if (b0 < 0x80) return b0;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    int c1 = cont(1);
    if (c1 < 0) return 0xfffd;
    len = 2;
    return (char32_t(b0 & 0x1f) << 6) | char32_t(c1);
  }
  if (b0 >= 0xe0 && b0 <= 0xef) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return 0xfffd;
    char32_t c = (char32_t(b0 & 0x0f) << 12) | (char32_t(c1) << 6) | char32_t(c2);
    if (c < 0x800) return 0xfffd;
    len = 3;
    return c;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return 0xfffd;
    char32_t c = (char32_t(b0 & 0x07) << 18) | (char32_t(c1) << 12) | (char32_t(c2) << 6) | char32_t(c3);
    if (c < 0x10000 || c > 0x10ffff) return 0xfffd;
    len = 4;
    return c;
  }
  return 0xfffd;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

void append_debug_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    char32_t c = decode_utf8(s, i, len);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (needs_unicode_escape(c)) {
          char hex[16];
          auto r = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(c), 16);
          out += "\\u{";
          out.append(hex, static_cast<std::size_t>(r.ptr - hex));
          out += '}';
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
}

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_debug_quoted(out, s);
  return out;
}

bool is_unicode_white_space(char32_t c) noexcept {
  if (c >= 0x09 && c <= 0x0d) return true;
  if (c >= 0x2000 && c <= 0x200a) return true;
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string_view trim_ws(std::string_view s) noexcept {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t len;
    char32_t c = decode_utf8(s, b, len);
    if (!is_unicode_white_space(c)) break;
    b += len;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last scalar.
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80 && e - start < 4) --start;
    std::size_t len;
    char32_t c = decode_utf8(s, start, len);
    if (start + len != e || !is_unicode_white_space(c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace pelmo::core
