/*
 * Writes floats as positional decimals, validates, decodes and encodes UTF-8, and builds quoting
 * and white-space trimming on top of the decoder. Validation goes through is_utf8, which picks a
 * 32-byte AVX2 routine at run time or falls back to the scalar scan in invalid_utf8_at. Quoting
 * and trimming instead walk the text with decode_utf8, whose reported length moves them forward
 * and marks bytes that do not decode. The only state kept between calls is the cached processor
 * check.
 */
#include "core/text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
// Needs GCC-style target attributes and builtins, which let single functions use AVX2 without
// building the whole program for it; other builds use the scalar code.
#define PELMO_X86_SIMD 1
#endif

namespace pelmo::core {

namespace {

// Templated so that to_chars sees the caller's own type: 0.1f gives "0.1", while widening it to
// double first would give 0.10000000149011612.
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
  // Both zeros compare equal to 0, so only signbit can tell -0 apart.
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
  // The view is not null-terminated, which atoi needs, hence the temporary string.
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // Scientific form has one digit before its point, hence the + 1. With n digits there are three
  // layouts: 0.05 is 5e-02, so point is -1 and one zero follows "0."; 3e+09 has point 10 and n 1,
  // so nine zeros are appended; 1.2345e+03 has point 4 and n 5, giving 1234.5.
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

#ifdef PELMO_X86_SIMD
namespace {

// Validation by three table lookups per byte pair (the high and low nibbles
// of the previous byte, the high nibble of the current one), whose AND
// names the defect, plus a check that the second and third continuation
// bytes of 3- and 4-byte sequences are exactly where they must be.
constexpr std::uint8_t kTooShort = 1 << 0;    // lead then no continuation
constexpr std::uint8_t kTooLong = 1 << 1;     // ASCII then a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;   // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;    // F4 90..BF, F5.. 90..BF
constexpr std::uint8_t kSurrogate = 1 << 4;   // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;   // C0, C1
// Shares bit 6 with kOverlong4 because eight bits must hold nine names. Both need a second byte of
// 80..8F, and the low nibble of the lead keeps them apart: 0 for F0, 5 and up for F5 onwards.
constexpr std::uint8_t kTooLarge1000 = 1 << 6;  // F5.. 80..8F
constexpr std::uint8_t kOverlong4 = 1 << 6;   // F0 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;    // continuation after continuation
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

// The shuffle indexes within each 128-bit half, so the table is copied into both. Indexes must be
// 0 to 15, since a set top bit would yield zero instead of an entry.
__attribute__((target("avx2"))) inline __m256i lookup(const std::uint8_t (&t)[16], __m256i nibbles) {
  const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
  return _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(half), nibbles);
}

// The bytes of `in` shifted up by N, with the last N bytes of `prev` below.
template <int N>
__attribute__((target("avx2"))) inline __m256i shifted(__m256i in, __m256i prev) {
  // alignr also works per 128-bit half. The permute first builds the high half of prev followed by
  // the low half of in, so that bytes carry across the middle and from the previous block.
  return _mm256_alignr_epi8(in, _mm256_permute2x128_si256(prev, in, 0x21), 16 - N);
}

// Carried from block to block: error only gathers bits and is tested once at the end, and
// prev_incomplete is nonzero when the last block ended inside a sequence.
struct Utf8State {
  __m256i error, prev, prev_incomplete;
};

__attribute__((target("avx2"))) inline void utf8_step(Utf8State& st, __m256i in) {
  // A defect bit survives only if all three tables set it. For E0 80, entry E here, entry 0 of
  // kByte1Low and entry 8 of kByte2High share just kOverlong3.
  static constexpr std::uint8_t kByte1High[16] = {
      kTooLong,  kTooLong,  kTooLong,  kTooLong,  kTooLong,  kTooLong,  kTooLong,  kTooLong,
      kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
      kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
  // The low nibble says nothing about the kCarry defects, so each entry lets them through for the
  // other two tables to decide.
  static constexpr std::uint8_t kByte1Low[16] = {
      kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
      kCarry | kTooLarge, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000 | kSurrogate, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000};
  static constexpr std::uint8_t kByte2High[16] = {
      kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
      kTooShort, kTooShort, kTooShort, kTooShort};
  // An all-ASCII block cannot continue a sequence, so one left open by the previous block becomes
  // an error here.
  if (_mm256_movemask_epi8(in) == 0) {
    st.error = _mm256_or_si256(st.error, st.prev_incomplete);
    st.prev_incomplete = _mm256_setzero_si256();
    st.prev = in;
    return;
  }
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const __m256i prev1 = shifted<1>(in, st.prev);
  // There is no per-byte shift, so the 16-bit shift drags in bits of the neighbouring byte and the
  // mask removes them.
  const __m256i special =
      _mm256_and_si256(_mm256_and_si256(lookup(kByte1High, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low4)),
                                        lookup(kByte1Low, _mm256_and_si256(prev1, low4))),
                       lookup(kByte2High, _mm256_and_si256(_mm256_srli_epi16(in, 4), low4)));
  // Saturating subtraction leaves the top bit set only for bytes from E0 up (E0 - 60 = 80, DF - 60
  // = 7F). The next line does the same from F0 up, three bytes back.
  const __m256i third = _mm256_subs_epu8(shifted<2>(in, st.prev), _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(shifted<3>(in, st.prev), _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i must23 = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  // kTwoConts is the same bit, 0x80, as must23, so XOR clears it where a continuation is required
  // and sets an error when only one side has it. In E2 82 AC the last byte has both and cancels;
  // in C3 A9 A9 it has only kTwoConts.
  st.error = _mm256_or_si256(st.error, _mm256_xor_si256(must23, special));
  // A block ending in a lead byte whose sequence it cannot hold.
  const __m256i max_tail = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                            -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xEF),
                                            static_cast<char>(0xDF), static_cast<char>(0xBF));
  // Nonzero if the last byte is C0 or more, the one before E0 or more, or the one before that F0
  // or more. It is read only when an ASCII block or the end of input follows; otherwise the next
  // step checks the sequence through prev.
  st.prev_incomplete = _mm256_subs_epu8(in, max_tail);
  st.prev = in;
}

__attribute__((target("avx2"))) bool is_utf8_avx2(const unsigned char* p, std::size_t n, bool* ascii) {
  // A zero prev acts as ASCII before the text, so a leading continuation byte is caught as
  // kTooLong.
  Utf8State st{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  int high = 0;
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const auto* q = reinterpret_cast<const __m256i*>(p + i);
    const __m256i a = _mm256_loadu_si256(q), b = _mm256_loadu_si256(q + 1);
    const __m256i c = _mm256_loadu_si256(q + 2), d = _mm256_loadu_si256(q + 3);
    if (_mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d))) == 0) {
      // 128 ASCII bytes: they close nothing that was left open.
      st.error = _mm256_or_si256(st.error, st.prev_incomplete);
      st.prev_incomplete = _mm256_setzero_si256();
      st.prev = d;
      continue;
    }
    high = 1;
    utf8_step(st, a);
    utf8_step(st, b);
    utf8_step(st, c);
    utf8_step(st, d);
  }
  for (; i + 32 <= n; i += 32) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    high |= _mm256_movemask_epi8(in);
    utf8_step(st, in);
  }
  if (i < n) {
    // The tail padded with zero bytes, which end any sequence left open.
    alignas(32) unsigned char tail[32] = {};
    std::memcpy(tail, p + i, n - i);
    const __m256i in = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
    high |= _mm256_movemask_epi8(in);
    utf8_step(st, in);
  }
  if (ascii != nullptr) *ascii = high == 0;
  // When n is a multiple of 32 no padded tail runs, so a sequence cut off at the very end shows
  // only in prev_incomplete. Empty input leaves everything zero and passes.
  const __m256i error = _mm256_or_si256(st.error, st.prev_incomplete);
  return _mm256_testz_si256(error, error) != 0;
}

bool has_avx2() {
  // Initialised once, on the first call, and thread-safe as a function-local static.
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
}

}  // namespace
#endif  // PELMO_X86_SIMD

bool is_utf8(std::string_view s, bool* ascii) noexcept {
#ifdef PELMO_X86_SIMD
  // This check must come before the call, because AVX2 instructions fault on a processor without
  // them.
  if (has_avx2()) return is_utf8_avx2(reinterpret_cast<const unsigned char*>(s.data()), s.size(), ascii);
#endif
  if (ascii != nullptr) {
    unsigned char high = 0;
    for (char c : s) high |= static_cast<unsigned char>(c);
    *ascii = high < 0x80;
    // Pure ASCII is already valid UTF-8, so the second scan is skipped.
    if (*ascii) return true;
  }
  return !invalid_utf8_at(s).has_value();
}

std::optional<std::size_t> invalid_utf8_at(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t word;
      // memcpy reads eight bytes at any alignment; the mask then tests all their top bits at once.
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // These bounds apply to the second byte only. E0 and F0 raise lo to refuse overlong forms, ED
    // lowers hi to refuse surrogates, and F4 lowers it to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    // A broken or cut-off sequence is reported at its lead byte: "a" followed by E2 82 returns 1,
    // not 3.
    if (i + len > n) return i;
    if (p[i + 1] < lo || p[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return i;
    i += len;
  }
  return std::nullopt;
}

// Requires i < s.size(), since the first byte is read unchecked; later bytes are bounds-checked by
// cont, which returns the six payload bits or -1.
char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t& len) noexcept {
  auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xc0) == 0x80 ? (b & 0x3f) : -1;
  };
  // Set first so that each failing return moves the caller on by one byte. It also separates a
  // failure from a genuine U+FFFD, which has length 3.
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
    // A smaller value would have fitted in two bytes, so the form is overlong. For comparison, E2
    // 82 AC gives 2000 + 80 + 2C = U+20AC.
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

// Each continuation carries six bits and the lead takes the rest: U+00E9 gives C0 | 3 and 80 | 29,
// that is C3 A9.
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
        // The length test matters: a real U+FFFD in the text has length 3 and is copied as it
        // stands.
        if (c == 0xfffd && len == 1) {
          // A byte that begins no valid UTF-8 sequence.
          constexpr char kHex[] = "0123456789abcdef";
          const auto b = static_cast<unsigned char>(s[i]);
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 15];
        } else if (needs_unicode_escape(c)) {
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
  // Room for the text and its two quotes; escapes may still make it grow.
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

// Trims the front first, so the backward loop stops at b and an all-white text ends as an empty
// view. Undecodable bytes come back as U+FFFD, which is not white space, and so end the trimming.
std::string_view detail::trim_ws_decoded(std::string_view s) noexcept {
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
    // The scalar must end exactly at e; otherwise the tail is malformed and stays. For "x" plus
    // U+3000 (E3 80 80), e is 4, start steps back to 1, and 1 + 3 matches.
    if (start + len != e || !is_unicode_white_space(c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace pelmo::core
