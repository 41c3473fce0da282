/*
 * Supplies the spelling and precedence that canonical directive text is built from. Both operator
 * lookups depend on the numeric order or grouping of BinOp, and bound arguments append their
 * tokens to a caller's buffer, with doubles going through the same number writer as literals.
 */
#include "directive/types.h"

#include <charconv>
#include <cmath>

#include "core/text.h"

namespace pelmo::directive {

int binop_class(BinOp op) noexcept {
  switch (op) {
    case BinOp::And:
    case BinOp::Or:
    case BinOp::Xor:
      return 1;
    case BinOp::Add:
    case BinOp::Sub:
      return 3;
    case BinOp::Mul:
    case BinOp::Div:
      return 4;
    // The comparisons and crossings share class 2, between the logical operators and + -.
    default:
      return 2;
  }
}

std::string_view binop_text(BinOp op) noexcept {
  static constexpr std::string_view kText[] = {"<",  "<=", "==", "!=", ">=", ">", "//", "\\\\",
                                                "><", "+",  "-",  "*",  "/",  "&", "|",  "^"};
  // Indexed by enumerator value, so the table must keep BinOp's order; the mask keeps the index
  // within the 16 entries.
  return kText[static_cast<std::uint8_t>(op) & 15];
}

void append_number(std::string& out, double v) {
  if (std::isinf(v)) {
    // 1 followed by 309 zeros exceeds the largest double, so it reads back as
    // infinity; "inf" would read back as a name.
    if (v < 0) out += '-';
    out += '1';
    out.append(309, '0');
    return;
  }
  constexpr double kTwo63 = 9223372036854775808.0;
  // 14.0 leaves no remainder and prints as "14"; 0.5 does not, and NaN fails the comparison, so
  // both reach append_f64. The strict 2^63 limit keeps the cast below defined.
  if (v - std::trunc(v) == 0 && std::fabs(v) < kTwo63) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
    out.append(buf, res.ptr);
    return;
  }
  core::append_f64(out, v);
}

void ArgValue::append_token(std::string& out) const {
  switch (kind()) {
    case Kind::Usize: {
      // An unsigned 64-bit value needs at most 20 digits, so to_chars cannot run out of room.
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, std::get<std::uint64_t>(*this));
      out.append(buf, res.ptr);
      break;
    }
    case Kind::I64: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, std::get<std::int64_t>(*this));
      out.append(buf, res.ptr);
      break;
    }
    case Kind::F64:
      append_number(out, std::get<double>(*this));
      break;
    case Kind::Str:
      // Text goes out verbatim, without quotes or escaping.
      out += std::get<std::string>(*this);
      break;
  }
}

std::string ArgValue::to_token() const {
  std::string s;
  append_token(s);
  return s;
}

}  // namespace pelmo::directive
