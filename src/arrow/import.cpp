#include "arrow/import.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "arrow/error.h"
#include "core/bits.h"
#include "core/column/ops.h"
#include "core/strbuf.h"
#include "core/text.h"

namespace pelmo::arrow {

namespace {

using core::Column;
using core::RowVec;

constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();
constexpr int kMaxDepth = 8;

[[noreturn]] void bad(const std::string& defect) { throw ArrowError::invalid(defect); }

// ---- types

enum class Id {
  Null, Bool, Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float16, Float32, Float64,
  Utf8, LargeUtf8, Utf8View, Binary, LargeBinary, BinaryView, FixedSizeBinary, Decimal128, Decimal256,
  Date32, Date64, Time32, Time64, Timestamp, Duration, Interval, List, LargeList, ListView, LargeListView,
  FixedSizeList, Struct, Map, Union, RunEndEncoded, Dictionary,
};

struct Type {
  Id id = Id::Null;
  int unit = 0;        // time units: 0 s, 1 ms, 2 us, 3 ns; intervals: 0 months, 1 day-time, 2 month-day-nano
  int precision = 0;   // decimals
  int scale = 0;       // decimals
  std::int64_t size = 0;  // fixed sizes
  std::vector<std::pair<std::string, Type>> children;  // nested types, for their names only
  std::shared_ptr<Type> key;    // dictionary keys
  std::shared_ptr<Type> value;  // dictionary values
  bool nullable = true;
};

const char* unit_name(int u) {
  static const char* const names[] = {"Second", "Millisecond", "Microsecond", "Nanosecond"};
  return names[u];
}

std::string debug(const Type& t, int depth = 0) {
  static const char* const plain[] = {
      "Null", "Boolean", "Int8", "UInt8", "Int16", "UInt16", "Int32", "UInt32", "Int64", "UInt64", "Float16",
      "Float32", "Float64", "Utf8", "LargeUtf8", "Utf8View", "Binary", "LargeBinary", "BinaryView"};
  if (static_cast<int>(t.id) <= static_cast<int>(Id::BinaryView)) return plain[static_cast<int>(t.id)];
  const auto kids = [&](const char* name) {
    std::string s = std::string(name) + "(";
    if (depth >= 3) return s + "...)";
    for (std::size_t i = 0; i < t.children.size(); ++i) {
      if (i != 0) s += ", ";
      if (t.id == Id::Struct || t.id == Id::Union) s += t.children[i].first + ": ";
      s += debug(t.children[i].second, depth + 1);
    }
    return s + ")";
  };
  switch (t.id) {
    case Id::FixedSizeBinary: return "FixedSizeBinary(" + std::to_string(t.size) + ")";
    case Id::Decimal128: return "Decimal128(" + std::to_string(t.precision) + ", " + std::to_string(t.scale) + ")";
    case Id::Decimal256: return "Decimal256(" + std::to_string(t.precision) + ", " + std::to_string(t.scale) + ")";
    case Id::Date32: return "Date32";
    case Id::Date64: return "Date64";
    case Id::Time32: return std::string("Time32(") + unit_name(t.unit) + ")";
    case Id::Time64: return std::string("Time64(") + unit_name(t.unit) + ")";
    case Id::Timestamp: return std::string("Timestamp(") + unit_name(t.unit) + ", None)";
    case Id::Duration: return std::string("Duration(") + unit_name(t.unit) + ")";
    case Id::Interval: {
      static const char* const units[] = {"YearMonth", "DayTime", "MonthDayNano"};
      return std::string("Interval(") + units[t.unit] + ")";
    }
    case Id::List: return kids("List");
    case Id::LargeList: return kids("LargeList");
    case Id::ListView: return kids("ListView");
    case Id::LargeListView: return kids("LargeListView");
    case Id::FixedSizeList: return kids("FixedSizeList");
    case Id::Struct: return kids("Struct");
    case Id::Map: return kids("Map");
    case Id::Union: return kids("Union");
    case Id::RunEndEncoded: return kids("RunEndEncoded");
    case Id::Dictionary:
      return "Dictionary(" + debug(*t.key, depth + 1) + ", " + debug(*t.value, depth + 1) + ")";
    default: return "Unknown";
  }
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  std::int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

int time_unit(char c) {
  switch (c) {
    case 's': return 0;
    case 'm': return 1;
    case 'u': return 2;
    case 'n': return 3;
    default: return -1;
  }
}

Type parse_schema(const ArrowSchema* s, int depth);

Type parse_format(std::string_view f, const ArrowSchema* s, int depth) {
  const auto malformed = [&]() -> Type { bad("unknown or malformed format " + core::debug_quote(f)); };
  Type t;
  if (f.size() == 1) {
    switch (f[0]) {
      case 'n': t.id = Id::Null; return t;
      case 'b': t.id = Id::Bool; return t;
      case 'c': t.id = Id::Int8; return t;
      case 'C': t.id = Id::UInt8; return t;
      case 's': t.id = Id::Int16; return t;
      case 'S': t.id = Id::UInt16; return t;
      case 'i': t.id = Id::Int32; return t;
      case 'I': t.id = Id::UInt32; return t;
      case 'l': t.id = Id::Int64; return t;
      case 'L': t.id = Id::UInt64; return t;
      case 'e': t.id = Id::Float16; return t;
      case 'f': t.id = Id::Float32; return t;
      case 'g': t.id = Id::Float64; return t;
      case 'z': t.id = Id::Binary; return t;
      case 'Z': t.id = Id::LargeBinary; return t;
      case 'u': t.id = Id::Utf8; return t;
      case 'U': t.id = Id::LargeUtf8; return t;
      default: return malformed();
    }
  }
  if (f == "vz") { t.id = Id::BinaryView; return t; }
  if (f == "vu") { t.id = Id::Utf8View; return t; }
  if (f.starts_with("d:")) {
    std::string_view rest = f.substr(2);
    std::vector<std::int64_t> parts;
    while (true) {
      const auto comma = rest.find(',');
      const auto n = parse_int(rest.substr(0, comma));
      if (!n) return malformed();
      parts.push_back(*n);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    if (parts.size() < 2 || parts.size() > 3 || parts[0] < 1 || parts[0] > 76 || parts[1] < -76 || parts[1] > 76)
      return malformed();
    const std::int64_t bits = parts.size() == 3 ? parts[2] : 128;
    if (bits != 128 && bits != 256) return malformed();
    t.id = bits == 128 ? Id::Decimal128 : Id::Decimal256;
    t.precision = static_cast<int>(parts[0]);
    t.scale = static_cast<int>(parts[1]);
    return t;
  }
  if (f.starts_with("w:") || f.starts_with("+w:")) {
    const auto n = parse_int(f.substr(f[0] == '+' ? 3 : 2));
    if (!n || *n < 0) return malformed();
    t.id = f[0] == '+' ? Id::FixedSizeList : Id::FixedSizeBinary;
    t.size = *n;
  } else if (f == "tdD") {
    t.id = Id::Date32;
  } else if (f == "tdm") {
    t.id = Id::Date64;
  } else if (f.size() == 3 && f.starts_with("tt") && time_unit(f[2]) >= 0) {
    t.id = (f[2] == 's' || f[2] == 'm') ? Id::Time32 : Id::Time64;
    t.unit = time_unit(f[2]);
  } else if (f.size() >= 4 && f.starts_with("ts") && time_unit(f[2]) >= 0 && f[3] == ':') {
    t.id = Id::Timestamp;  // the zone text is never read
    t.unit = time_unit(f[2]);
  } else if (f.size() == 3 && f.starts_with("tD") && time_unit(f[2]) >= 0) {
    t.id = Id::Duration;
    t.unit = time_unit(f[2]);
  } else if (f == "tiM" || f == "tiD" || f == "tin") {
    t.id = Id::Interval;
    t.unit = f[2] == 'M' ? 0 : f[2] == 'D' ? 1 : 2;
  } else if (f == "+l") {
    t.id = Id::List;
  } else if (f == "+L") {
    t.id = Id::LargeList;
  } else if (f == "+vl") {
    t.id = Id::ListView;
  } else if (f == "+vL") {
    t.id = Id::LargeListView;
  } else if (f == "+s") {
    t.id = Id::Struct;
  } else if (f == "+m") {
    t.id = Id::Map;
  } else if (f.starts_with("+ud:") || f.starts_with("+us:")) {
    t.id = Id::Union;
  } else if (f == "+r") {
    t.id = Id::RunEndEncoded;
  } else {
    return malformed();
  }
  if (f[0] == '+') {
    // Nested: the children only name the type in a refusal.
    for (std::int64_t i = 0; i < s->n_children; ++i) {
      const ArrowSchema* c = s->children[i];
      if (depth + 1 >= kMaxDepth) {
        t.children.emplace_back("...", Type{});
        break;
      }
      t.children.emplace_back(c->name != nullptr ? c->name : "", parse_schema(c, depth + 1));
    }
  }
  return t;
}

// Reads a schema node: released, null or malformed parts refused.
Type parse_schema(const ArrowSchema* s, int depth) {
  if (s == nullptr) bad("null schema");
  if (s->release == nullptr) bad("the schema is released");
  if (s->format == nullptr) bad("schema format is null");
  if (s->n_children < 0) bad("negative n_children in schema");
  if (s->n_children > 0 && s->children == nullptr) bad("schema children array is null");
  for (std::int64_t i = 0; i < s->n_children; ++i) {
    if (s->children[i] == nullptr) bad("schema child " + std::to_string(i) + " is null");
  }
  const std::string_view format(s->format);
  Type t = parse_format(format, s, depth);
  if (format[0] != '+' && s->n_children != 0) bad("children on a flat type " + core::debug_quote(format));
  t.nullable = (s->flags & ARROW_FLAG_NULLABLE) != 0;
  if (s->dictionary != nullptr) {
    if (depth + 1 >= kMaxDepth) bad("dictionary nested too deep");
    Type dict;
    dict.id = Id::Dictionary;
    dict.nullable = t.nullable;
    dict.key = std::make_shared<Type>(std::move(t));
    dict.value = std::make_shared<Type>(parse_schema(s->dictionary, depth + 1));
    const Id k = dict.key->id;
    if (!(k == Id::Int8 || k == Id::UInt8 || k == Id::Int16 || k == Id::UInt16 || k == Id::Int32 ||
          k == Id::UInt32 || k == Id::Int64 || k == Id::UInt64)) {
      bad("dictionary keys of type " + debug(*dict.key) + " are not integers");
    }
    return dict;
  }
  return t;
}

// The type of columns this type makes, or the refusal naming it.
core::DType column_dtype(const Type& t) {
  switch (t.id) {
    case Id::Null: case Id::Float64: case Id::Decimal128: case Id::Decimal256: return core::DType::F64;
    case Id::Float32: return core::DType::F32;
    case Id::Bool: return core::DType::Bool;
    case Id::Int32: return core::DType::I32;
    case Id::Int8: case Id::UInt8: case Id::Int16: case Id::UInt16: case Id::UInt32: case Id::Int64:
    case Id::UInt64:
      return core::DType::I64;
    case Id::Timestamp: case Id::Date32: case Id::Date64: return core::DType::Datetime;
    case Id::Utf8: case Id::LargeUtf8: case Id::Utf8View: return core::DType::Str;
    case Id::Dictionary:
      if (t.value->id == Id::Dictionary) {
        throw ArrowError::not_implemented("pelmo cannot import an Arrow " + debug(t) + " column");
      }
      return column_dtype(*t.value);
    default:
      throw ArrowError::not_implemented("pelmo cannot import an Arrow " + debug(t) + " column");
  }
}

// ---- array checks

// A window of rows of one array node: `offset` is absolute in its buffers.
struct View {
  const ArrowArray* a = nullptr;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

bool bit(const void* bitmap, std::int64_t i) {
  return (static_cast<const std::uint8_t*>(bitmap)[i >> 3] >> (i & 7)) & 1;
}

std::int64_t count_nulls(const void* bitmap, std::int64_t offset, std::int64_t length) {
  if (bitmap == nullptr) return 0;
  std::int64_t set = 0;
  std::int64_t i = offset;
  const std::int64_t end = offset + length;
  for (; i < end && (i & 7) != 0; ++i) set += bit(bitmap, i);
  const std::int64_t whole = (end - i) / 8;  // whole bytes from a byte boundary
  set += static_cast<std::int64_t>(
      core::popcount_bytes(static_cast<const std::uint8_t*>(bitmap) + (i >> 3), static_cast<std::size_t>(whole)));
  i += whole * 8;
  for (; i < end; ++i) set += bit(bitmap, i);
  return length - set;
}

// The key at row i (a checked key type) as a signed value, or none past the
// signed range.
std::optional<std::int64_t> key_at(const void* values, Id id, std::int64_t i) {
  switch (id) {
    case Id::Int8: return static_cast<const std::int8_t*>(values)[i];
    case Id::UInt8: return static_cast<const std::uint8_t*>(values)[i];
    case Id::Int16: { std::int16_t v; std::memcpy(&v, static_cast<const char*>(values) + 2 * i, 2); return v; }
    case Id::UInt16: { std::uint16_t v; std::memcpy(&v, static_cast<const char*>(values) + 2 * i, 2); return v; }
    case Id::Int32: { std::int32_t v; std::memcpy(&v, static_cast<const char*>(values) + 4 * i, 4); return v; }
    case Id::UInt32: { std::uint32_t v; std::memcpy(&v, static_cast<const char*>(values) + 4 * i, 4); return v; }
    case Id::Int64: { std::int64_t v; std::memcpy(&v, static_cast<const char*>(values) + 8 * i, 8); return v; }
    default: {
      std::uint64_t v;
      std::memcpy(&v, static_cast<const char*>(values) + 8 * i, 8);
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(v);
    }
  }
}

template <class O>
O load(const void* base, std::int64_t i) {
  O v;
  std::memcpy(&v, static_cast<const char*>(base) + static_cast<std::size_t>(i) * sizeof(O), sizeof(O));
  return v;
}

// Checks one array node against its (accepted) type over its own rows.
void check_node(const ArrowArray* a, const Type& t, int depth) {
  if (a == nullptr) bad("null array");
  if (a->release == nullptr) bad("the array is released");
  if (a->length < 0) bad("negative length " + std::to_string(a->length));
  if (a->offset < 0) bad("negative offset " + std::to_string(a->offset));
  if (a->length > std::numeric_limits<std::int64_t>::max() - a->offset - 1) bad("offset + length overflows");
  if (a->null_count < -1 || a->null_count > a->length) {
    bad("null_count " + std::to_string(a->null_count) + " outside -1.." + std::to_string(a->length));
  }
  if (a->n_children < 0) bad("negative n_children");
  if (a->n_children != 0) bad("children on a flat type");
  if ((t.id == Id::Dictionary) != (a->dictionary != nullptr)) bad("a dictionary on only one of schema and array");
  const Id id = t.id == Id::Dictionary ? t.key->id : t.id;
  std::int64_t want = 2;
  if (id == Id::Null) want = 0;
  if (id == Id::Utf8 || id == Id::LargeUtf8) want = 3;
  if (id == Id::Utf8View) {
    if (a->n_buffers < 3) bad("n_buffers " + std::to_string(a->n_buffers) + " below 3 for a view array");
    want = a->n_buffers;
  }
  if (a->n_buffers != want) {
    bad("n_buffers " + std::to_string(a->n_buffers) + " where the type has " + std::to_string(want));
  }
  if (want == 0) return;  // Null: no buffers, every row null
  if (a->buffers == nullptr) bad("buffers array is null");
  const std::int64_t end = a->offset + a->length;
  const void* validity = a->buffers[0];
  if (validity == nullptr && a->null_count > 0) bad("null_count > 0 without a validity bitmap");
  if (validity != nullptr && a->length > 0) {
    const std::int64_t nulls = count_nulls(validity, a->offset, a->length);
    if (a->null_count >= 0 && nulls != a->null_count) {
      bad("null_count " + std::to_string(a->null_count) + " but the bitmap holds " + std::to_string(nulls) +
          " nulls");
    }
  }
  const auto present = [&](std::int64_t i) { return validity == nullptr || bit(validity, i); };
  const void* values = a->buffers[1];
  if (id == Id::Bool) {
    if (values == nullptr && end > 0) bad("null value buffer");
  } else if (id == Id::Utf8 || id == Id::LargeUtf8) {
    if (values == nullptr) {
      if (a->length != 0) bad("null offsets buffer");
      return;
    }
    const bool large = id == Id::LargeUtf8;
    std::int64_t prev = 0;
    for (std::int64_t i = a->offset; i <= end; ++i) {
      const std::int64_t o = large ? load<std::int64_t>(values, i) : load<std::int32_t>(values, i);
      if (o < 0) bad("negative string offset " + std::to_string(o) + " at " + std::to_string(i));
      if (i > a->offset && o < prev) bad("decreasing string offsets at " + std::to_string(i));
      prev = o;
    }
    const std::int64_t first =
        large ? load<std::int64_t>(values, a->offset) : load<std::int32_t>(values, a->offset);
    if (a->buffers[2] == nullptr && prev - first > 0) bad("null string bytes buffer");
  } else if (id == Id::Utf8View) {
    if (values == nullptr && a->length > 0) bad("null views buffer");
    const std::int64_t k = a->n_buffers - 3;
    const void* sizes = a->buffers[a->n_buffers - 1];
    if (k > 0 && sizes == nullptr) bad("null variadic sizes buffer");
    for (std::int64_t b = 0; b < k; ++b) {
      if (load<std::int64_t>(sizes, b) < 0) bad("negative variadic buffer size");
    }
    for (std::int64_t i = a->offset; i < end; ++i) {
      if (!present(i)) continue;
      const char* view = static_cast<const char*>(values) + 16 * i;
      std::int32_t len, index, off;
      std::memcpy(&len, view, 4);
      if (len < 0) bad("negative view length at " + std::to_string(i));
      if (len <= 12) continue;
      std::memcpy(&index, view + 8, 4);
      std::memcpy(&off, view + 12, 4);
      if (index < 0 || index >= k) bad("view buffer index " + std::to_string(index) + " out of range");
      if (off < 0) bad("negative view offset at " + std::to_string(i));
      if (static_cast<std::int64_t>(off) + len > load<std::int64_t>(sizes, index)) {
        bad("view at " + std::to_string(i) + " runs past its buffer");
      }
      if (a->buffers[2 + index] == nullptr) bad("null view data buffer");
    }
  } else {
    if (values == nullptr && end > 0) bad("null value buffer");
  }
  if (t.id == Id::Dictionary) {
    if (depth + 1 >= kMaxDepth) bad("dictionary nested too deep");
    check_node(a->dictionary, *t.value, depth + 1);
    const std::int64_t size = a->dictionary->length;
    for (std::int64_t i = a->offset; i < end; ++i) {
      if (!present(i)) continue;
      const auto key = key_at(values, id, i);
      if (!key || *key < 0 || *key >= size) bad("dictionary key out of range at " + std::to_string(i));
    }
  }
}

// ---- string contents

// The bytes of row i of a string array whose offsets and views are checked.
std::string_view string_at(const ArrowArray* a, Id id, std::int64_t i) {
  if (id == Id::Utf8View) {
    const char* view = static_cast<const char*>(a->buffers[1]) + 16 * i;
    std::int32_t len, index, off;
    std::memcpy(&len, view, 4);
    if (len <= 12) return {view + 4, static_cast<std::size_t>(len)};
    std::memcpy(&index, view + 8, 4);
    std::memcpy(&off, view + 12, 4);
    return {static_cast<const char*>(a->buffers[2 + index]) + off, static_cast<std::size_t>(len)};
  }
  const void* offsets = a->buffers[1];
  const bool large = id == Id::LargeUtf8;
  const std::int64_t b = large ? load<std::int64_t>(offsets, i) : load<std::int32_t>(offsets, i);
  const std::int64_t e = large ? load<std::int64_t>(offsets, i + 1) : load<std::int32_t>(offsets, i + 1);
  return {static_cast<const char*>(a->buffers[2]) + b, static_cast<std::size_t>(e - b)};
}

// The first of rows [offset, offset + length) of a string array that is
// present and not valid UTF-8, as a position from `offset`; none when all
// are valid. Contiguous bytes are validated whole first: valid, with every
// string starting on a character, settles it at once.
std::optional<std::int64_t> first_invalid_string(const ArrowArray* a, Id id, std::int64_t offset,
                                                 std::int64_t length) {
  if (length == 0) return std::nullopt;
  const void* validity = a->buffers[0];
  if (id == Id::Utf8View) {
    // Inline strings by their 12 bytes OR-ed together (padding included: a
    // high bit there only sends the array to the row-by-row check), the
    // others by their own bytes.
    std::uint64_t inline_bits = 0;
    bool settled = true;
    const char* views = static_cast<const char*>(a->buffers[1]);
    for (std::int64_t i = offset; i < offset + length && settled; ++i) {
      if (validity != nullptr && !bit(validity, i)) continue;
      const char* view = views + 16 * i;
      std::int32_t len;
      std::memcpy(&len, view, 4);
      if (len <= 12) {
        std::uint64_t lo;
        std::uint32_t hi;
        std::memcpy(&lo, view + 4, 8);
        std::memcpy(&hi, view + 12, 4);
        inline_bits |= lo | hi;
      } else {
        const std::string_view text = string_at(a, id, i);
        settled = core::is_utf8(text);
      }
    }
    if (settled && (inline_bits & 0x8080808080808080ull) == 0) return std::nullopt;
  } else {
    if (a->buffers[1] == nullptr) return std::nullopt;
    const bool large = id == Id::LargeUtf8;
    const auto at = [&](std::int64_t i) -> std::int64_t {
      return large ? load<std::int64_t>(a->buffers[1], i) : load<std::int32_t>(a->buffers[1], i);
    };
    const std::int64_t first = at(offset), last = at(offset + length);
    const char* bytes = static_cast<const char*>(a->buffers[2]);
    bool ascii = false;
    if (core::is_utf8(std::string_view(bytes + first, static_cast<std::size_t>(last - first)), &ascii)) {
      if (ascii) return std::nullopt;
      bool split = false;  // a string that starts inside a character
      for (std::int64_t i = offset + 1; i < offset + length; ++i) {
        const std::int64_t o = at(i);
        split |= o < last && (static_cast<unsigned char>(bytes[o < last ? o : first]) & 0xC0) == 0x80;
      }
      if (!split) return std::nullopt;
    }
  }
  for (std::int64_t i = offset; i < offset + length; ++i) {
    if (validity != nullptr && !bit(validity, i)) continue;
    if (core::invalid_utf8_at(string_at(a, id, i))) return i - offset;
  }
  return std::nullopt;
}

// Refuses text that is not UTF-8 in rows [offset, offset + length) of a
// checked node (a string array, or a dictionary of strings through the
// rows whose keys reach a bad value), naming the row as `first_row` plus
// its position.
void check_strings(const ArrowArray* a, const Type& t, std::int64_t offset, std::int64_t length,
                   std::int64_t first_row) {
  const auto refuse = [&](std::int64_t i) { bad("invalid UTF-8 in the string at row " + std::to_string(first_row + i)); };
  if (t.id == Id::Utf8 || t.id == Id::LargeUtf8 || t.id == Id::Utf8View) {
    if (const auto i = first_invalid_string(a, t.id, offset, length)) refuse(*i);
    return;
  }
  if (t.id != Id::Dictionary) return;
  const Id vid = t.value->id;
  if (vid != Id::Utf8 && vid != Id::LargeUtf8 && vid != Id::Utf8View) return;
  const ArrowArray* d = a->dictionary;
  if (!first_invalid_string(d, vid, d->offset, d->length)) return;
  // Only the values that some present row takes reach the column.
  std::vector<std::uint8_t> invalid(static_cast<std::size_t>(d->length));
  for (std::int64_t k = 0; k < d->length; ++k) {
    const bool present = d->buffers[0] == nullptr || bit(d->buffers[0], d->offset + k);
    invalid[static_cast<std::size_t>(k)] = present && core::invalid_utf8_at(string_at(d, vid, d->offset + k));
  }
  const void* validity = a->buffers[0];
  for (std::int64_t i = 0; i < length; ++i) {
    const std::int64_t r = offset + i;
    if (validity != nullptr && !bit(validity, r)) continue;
    if (invalid[static_cast<std::size_t>(*key_at(a->buffers[1], t.key->id, r))]) refuse(i);
  }
}

// ---- conversion

// Keeps `root` (the taken-over struct) alive behind a borrowed buffer.
std::shared_ptr<void> hold(const std::shared_ptr<ImportedArray>& root) {
  return std::make_shared<Hold>(Hold{root});
}

template <class T>
bool aligned(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) % alignof(T) == 0;
}

// The values of rows [v.offset, v.offset + n) as a buffer: borrowed when
// aligned, else copied.
template <class T>
core::Buffer<T> values_buffer(const void* base, std::int64_t offset, std::int64_t n,
                              const std::shared_ptr<ImportedArray>& root) {
  if (n == 0) return core::Buffer<T>(RowVec<T>());
  const char* p = static_cast<const char*>(base) + static_cast<std::size_t>(offset) * sizeof(T);
  if (aligned<T>(p)) return core::Buffer<T>::foreign(reinterpret_cast<const T*>(p), static_cast<std::size_t>(n), hold(root));
  RowVec<T> copy(static_cast<std::size_t>(n));
  std::memcpy(copy.data(), p, static_cast<std::size_t>(n) * sizeof(T));
  return core::Buffer<T>(std::move(copy));
}

template <class F>
RowVec<std::int64_t> datetimes(const View& v, F&& convert) {
  const void* validity = v.a->buffers[0];
  RowVec<std::int64_t> out(static_cast<std::size_t>(v.length));
  for (std::int64_t i = 0; i < v.length; ++i) {
    const std::int64_t r = v.offset + i;
    out[static_cast<std::size_t>(i)] = (validity != nullptr && !bit(validity, r)) ? kNaT : convert(r);
  }
  return out;
}

std::int64_t scaled(std::int64_t x, std::int64_t factor) {
  std::int64_t out;
  if (__builtin_mul_overflow(x, factor, &out) || out == kNaT) return kNaT;
  return out;
}

double pow10(int s) {
  double result = 1.0, base = 10.0;
  for (unsigned e = static_cast<unsigned>(s < 0 ? -s : s); e != 0; e >>= 1) {
    if (e & 1) result *= base;
    base *= base;
  }
  return s < 0 ? 1.0 / result : result;
}

// A two's-complement integer of `words` little-endian 64-bit words as the
// nearest double.
double wide_to_double(const std::uint64_t* w, int words) {
  const bool negative = (w[words - 1] >> 63) != 0;
  std::uint64_t m[4];
  std::uint64_t carry = 1;
  for (int i = 0; i < words; ++i) {
    m[i] = negative ? ~w[i] + carry : w[i];
    if (negative) carry = (m[i] == 0 && carry == 1) ? 1 : 0;
  }
  int top = words - 1;
  while (top > 0 && m[top] == 0) --top;
  if (top == 0) return negative ? -static_cast<double>(m[0]) : static_cast<double>(m[0]);
  // The 64 bits below the highest set bit, the rest as a sticky bit: one
  // rounding, to nearest.
  const int lead = std::countl_zero(m[top]);
  std::uint64_t hi = lead == 0 ? m[top] : (m[top] << lead) | (m[top - 1] >> (64 - lead));
  bool sticky = lead != 0 && (m[top - 1] << lead) != 0;
  for (int i = top - 2; i >= 0 && !sticky; --i) sticky = m[i] != 0;
  if (sticky) hi |= 1;
  const double mag = std::ldexp(static_cast<double>(hi), 64 * top - lead);
  return negative ? -mag : mag;
}

Column convert(const View& v, const Type& t, const std::shared_ptr<ImportedArray>& root);

Column strings(const View& v, bool large, const std::shared_ptr<ImportedArray>& root) {
  const std::size_t n = static_cast<std::size_t>(v.length);
  core::Validity validity = validity_of(static_cast<const std::uint8_t*>(v.a->buffers[0]),
                                        static_cast<std::size_t>(v.offset), n);
  const void* offsets = v.a->buffers[1];
  if (offsets == nullptr) return Column(core::StrCol{std::move(validity), core::StrBuffer::empty_strings(0)});
  const auto at = [&](std::int64_t i) -> std::int64_t {
    return large ? load<std::int64_t>(offsets, i) : load<std::int32_t>(offsets, i);
  };
  const std::int64_t first = at(v.offset);
  const std::int64_t last = at(v.offset + v.length);
  const auto* bytes = static_cast<const std::uint8_t*>(v.a->buffers[2]);
  core::Buffer<std::uint8_t> b = last - first == 0
                                     ? core::Buffer<std::uint8_t>(RowVec<std::uint8_t>())
                                     : core::Buffer<std::uint8_t>::foreign(bytes + first,
                                                                           static_cast<std::size_t>(last - first),
                                                                           hold(root));
  core::Buffer<std::int64_t> o;
  const char* where = static_cast<const char*>(offsets) + static_cast<std::size_t>(v.offset) * 8;
  if (large && first == 0 && aligned<std::int64_t>(where)) {
    o = core::Buffer<std::int64_t>::foreign(reinterpret_cast<const std::int64_t*>(where), n + 1, hold(root));
  } else {
    RowVec<std::int64_t> re(n + 1);
    for (std::size_t i = 0; i <= n; ++i) re[i] = at(v.offset + static_cast<std::int64_t>(i)) - first;
    o = core::Buffer<std::int64_t>(std::move(re));
  }
  return Column(core::StrCol{std::move(validity), core::StrBuffer(std::move(o), std::move(b))});
}

Column string_views(const View& v) {
  const std::size_t n = static_cast<std::size_t>(v.length);
  const void* validity = v.a->buffers[0];
  const auto* views = static_cast<const char*>(v.a->buffers[1]);
  core::StrBuilder out(n);
  for (std::int64_t i = v.offset; i < v.offset + v.length; ++i) {
    if (validity != nullptr && !bit(validity, i)) {
      out.push({});
      continue;
    }
    const char* view = views + 16 * i;
    std::int32_t len, index, off;
    std::memcpy(&len, view, 4);
    if (len <= 12) {
      out.push(std::string_view(view + 4, static_cast<std::size_t>(len)));
    } else {
      std::memcpy(&index, view + 8, 4);
      std::memcpy(&off, view + 12, 4);
      out.push(std::string_view(static_cast<const char*>(v.a->buffers[2 + index]) + off, static_cast<std::size_t>(len)));
    }
  }
  return Column(core::StrCol{validity_of(static_cast<const std::uint8_t*>(validity),
                                         static_cast<std::size_t>(v.offset), n),
                             std::move(out).finish()});
}

Column convert(const View& v, const Type& t, const std::shared_ptr<ImportedArray>& root) {
  const std::size_t n = static_cast<std::size_t>(v.length);
  const ArrowArray* a = v.a;
  const auto* bitmap = t.id == Id::Null ? nullptr : static_cast<const std::uint8_t*>(a->buffers[0]);
  const auto validity = [&] { return validity_of(bitmap, static_cast<std::size_t>(v.offset), n); };
  const bool no_nulls = bitmap == nullptr || count_nulls(bitmap, v.offset, v.length) == 0;
  const void* values = t.id == Id::Null ? nullptr : a->buffers[1];
  const auto widen = [&](auto tag) {
    using S = decltype(tag);
    RowVec<std::int64_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int64_t>(load<S>(values, v.offset + static_cast<std::int64_t>(i)));
    return Column::i64_with(std::move(out), validity());
  };
  switch (t.id) {
    case Id::Null: return Column::f64(RowVec<double>(n, std::numeric_limits<double>::quiet_NaN()));
    case Id::Bool: {
      RowVec<std::uint8_t> out(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = bit(values, v.offset + static_cast<std::int64_t>(i));
      return Column::bool_with(std::move(out), validity());
    }
    case Id::Int8: return widen(std::int8_t{});
    case Id::UInt8: return widen(std::uint8_t{});
    case Id::Int16: return widen(std::int16_t{});
    case Id::UInt16: return widen(std::uint16_t{});
    case Id::UInt32: return widen(std::uint32_t{});
    case Id::UInt64: {
      RowVec<std::int64_t> out(n);
      for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t r = v.offset + static_cast<std::int64_t>(i);
        const auto x = load<std::uint64_t>(values, r);
        if (x > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
            (bitmap == nullptr || bit(bitmap, r))) {
          throw ArrowError::invalid("Arrow UInt64 value " + std::to_string(x) +
                                    " exceeds i64::MAX; pelmo has no unsigned 64-bit column dtype \u2014 narrow "
                                    "it upstream first");
        }
        out[i] = static_cast<std::int64_t>(x);
      }
      return Column::i64_with(std::move(out), validity());
    }
    case Id::Int32:
      return Column(core::I32Col{validity(), values_buffer<std::int32_t>(values, v.offset, v.length, root)});
    case Id::Int64:
      return Column(core::I64Col{validity(), values_buffer<std::int64_t>(values, v.offset, v.length, root)});
    case Id::Float32:
    case Id::Float64: {
      const auto floats = [&](auto tag) -> Column {
        using F = decltype(tag);
        core::Buffer<F> buf;
        if (no_nulls) {
          buf = values_buffer<F>(values, v.offset, v.length, root);
        } else {
          // Copy every value, then write NaN over the null rows: one bitmap
          // byte covers eight rows, most of them present.
          RowVec<F> out(n);
          std::memcpy(out.data(), static_cast<const char*>(values) + static_cast<std::size_t>(v.offset) * sizeof(F),
                      n * sizeof(F));
          const F nan = std::numeric_limits<F>::quiet_NaN();
          std::size_t i = 0;
          for (; i < n && (v.offset + static_cast<std::int64_t>(i)) % 8 != 0; ++i) {
            if (!bit(bitmap, v.offset + static_cast<std::int64_t>(i))) out[i] = nan;
          }
          for (; i + 8 <= n; i += 8) {
            const std::uint8_t b = bitmap[(v.offset + static_cast<std::int64_t>(i)) / 8];
            if (b == 0xFF) continue;
            for (std::size_t j = 0; j < 8; ++j) {
              if (!((b >> j) & 1)) out[i + j] = nan;
            }
          }
          for (; i < n; ++i) {
            if (!bit(bitmap, v.offset + static_cast<std::int64_t>(i))) out[i] = nan;
          }
          buf = core::Buffer<F>(std::move(out));
        }
        if constexpr (std::is_same_v<F, float>) return Column(core::F32Col{std::move(buf)});
        else return Column(core::F64Col{std::move(buf)});
      };
      return t.id == Id::Float32 ? floats(float{}) : floats(double{});
    }
    case Id::Timestamp: {
      if (t.unit == 3) {
        if (no_nulls) return Column(core::DatetimeCol{values_buffer<std::int64_t>(values, v.offset, v.length, root)});
        return Column::datetime(datetimes(v, [&](std::int64_t r) { return load<std::int64_t>(values, r); }));
      }
      const std::int64_t factor = t.unit == 0 ? 1'000'000'000 : t.unit == 1 ? 1'000'000 : 1'000;
      return Column::datetime(datetimes(v, [&](std::int64_t r) { return scaled(load<std::int64_t>(values, r), factor); }));
    }
    case Id::Date32:
      return Column::datetime(datetimes(v, [&](std::int64_t r) {
        return scaled(load<std::int32_t>(values, r), 86'400'000'000'000);
      }));
    case Id::Date64:
      return Column::datetime(datetimes(v, [&](std::int64_t r) { return scaled(load<std::int64_t>(values, r), 1'000'000); }));
    case Id::Utf8: return strings(v, false, root);
    case Id::LargeUtf8: return strings(v, true, root);
    case Id::Utf8View: return string_views(v);
    case Id::Decimal128:
    case Id::Decimal256: {
      const int words = t.id == Id::Decimal128 ? 2 : 4;
      const double divisor = pow10(t.scale);
      RowVec<double> out(n);
      for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t r = v.offset + static_cast<std::int64_t>(i);
        if (bitmap != nullptr && !bit(bitmap, r)) {
          out[i] = std::numeric_limits<double>::quiet_NaN();
          continue;
        }
        std::uint64_t w[4];
        std::memcpy(w, static_cast<const char*>(values) + static_cast<std::size_t>(r) * 8 * words, 8 * words);
        out[i] = wide_to_double(w, words) / divisor;
      }
      return Column::f64(std::move(out));
    }
    case Id::Dictionary: {
      const ArrowArray* d = a->dictionary;
      const Column dict = convert(View{d, d->offset, d->length}, *t.value, root);
      std::vector<std::optional<std::size_t>> positions(n);
      for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t r = v.offset + static_cast<std::int64_t>(i);
        if (bitmap != nullptr && !bit(bitmap, r)) continue;
        positions[i] = static_cast<std::size_t>(*key_at(values, t.key->id, r));
      }
      return core::take_optional(dict, positions);
    }
    default: throw ArrowError::not_implemented("pelmo cannot import an Arrow " + debug(t) + " column");
  }
}

// Releases a struct the callback filled, unless it failed.
struct SchemaOut {
  ArrowSchema s{};
  ~SchemaOut() {
    if (s.release != nullptr) s.release(&s);
  }
};

struct StreamHold {
  ArrowArrayStream s;
  ~StreamHold() {
    if (s.release != nullptr) s.release(&s);
  }
};

std::string last_error(ArrowArrayStream& s, const char* what, int rc) {
  const char* text = s.get_last_error != nullptr ? s.get_last_error(&s) : nullptr;
  if (text != nullptr) return std::string(what) + " failed: " + text;
  return std::string(what) + " failed with code " + std::to_string(rc);
}

// The parts of one column in stream order as one column, sized once (a
// single part is used as it is, still borrowing).
Column join(std::vector<Column> parts) {
  if (parts.size() == 1) return std::move(parts.front());
  std::size_t total = 0;
  bool validity = false;
  for (const Column& p : parts) {
    total += p.len();
    validity = validity || (p.validity() != nullptr && p.validity()->is_present());
  }
  return parts.front().visit([&](const auto& first) -> Column {
    using C = std::decay_t<decltype(first)>;
    if constexpr (std::is_same_v<C, core::StrCol>) {
      Column joined = std::move(parts.front());
      for (std::size_t j = 1; j < parts.size(); ++j) joined.append(parts[j]);
      return joined;
    } else {
      using T = std::decay_t<decltype(first.values[0])>;
      RowVec<T> values(total);
      std::size_t at = 0;
      for (const Column& p : parts) {
        const auto& v = std::get<C>(p.data()).values;
        if (v.size() != 0) std::memcpy(values.data() + at, v.data(), v.size() * sizeof(T));
        at += v.size();
      }
      if constexpr (requires { first.validity; }) {
        core::Validity joined_validity;
        if (validity) {
          core::Bitmap b;
          b.bit_len = total;
          b.words.assign(core::Bitmap::words_for(total), 0);
          std::size_t row = 0;
          for (const Column& p : parts) {
            for (std::size_t r = 0; r < p.len(); ++r, ++row) {
              if (p.is_valid(r)) b.set_bit(row);
            }
          }
          joined_validity = core::Validity::from_bitmap(std::move(b));
        }
        return Column(C{std::move(joined_validity), core::Buffer<T>(std::move(values))});
      } else {
        return Column(C{core::Buffer<T>(std::move(values))});
      }
    }
  });
}

}  // namespace

ArrowArray take_over(ArrowArray& source) noexcept {
  ArrowArray out = source;
  source.release = nullptr;
  return out;
}

ArrowArrayStream take_over(ArrowArrayStream& source) noexcept {
  ArrowArrayStream out = source;
  source.release = nullptr;
  return out;
}

core::Validity validity_of(const std::uint8_t* bitmap, std::size_t bit_offset, std::size_t n) {
  if (bitmap == nullptr || n == 0) return core::Validity();
  core::Bitmap b;
  b.bit_len = n;
  b.words.assign(core::Bitmap::words_for(n), 0);
  if (bit_offset % 8 == 0) {
    std::memcpy(b.words.data(), bitmap + bit_offset / 8, (n + 7) / 8);
    if (n % 64 != 0) b.words.back() &= (std::uint64_t{1} << (n % 64)) - 1;
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      if (bit(bitmap, static_cast<std::int64_t>(bit_offset + i))) b.set_bit(i);
    }
  }
  return core::Validity::from_bitmap(std::move(b));
}

core::Column column_from_c_capsules(ArrowArray array, const ArrowSchema& schema) {
  auto root = std::make_shared<ImportedArray>(array);  // released on every path from here
  if (schema.release == nullptr) bad("the schema is released");
  const Type t = parse_schema(&schema, 0);
  (void)column_dtype(t);
  check_node(&root->raw, t, 0);
  check_strings(&root->raw, t, root->raw.offset, root->raw.length, 0);
  return convert(View{&root->raw, root->raw.offset, root->raw.length}, t, root);
}

ImportedColumns columns_from_stream(ArrowArrayStream stream) {
  StreamHold held{stream};
  ArrowArrayStream& s = held.s;
  if (s.release == nullptr) bad("the stream is released");
  if (s.get_schema == nullptr || s.get_next == nullptr) bad("the stream has null callbacks");
  SchemaOut schema;
  if (const int rc = s.get_schema(&s, &schema.s); rc != 0) {
    schema.s.release = nullptr;  // a failed call's struct is not ours
    bad(last_error(s, "get_schema", rc));
  }
  if (schema.s.release == nullptr) bad("get_schema gave a released schema");
  if (schema.s.format == nullptr || std::string_view(schema.s.format) != "+s") {
    bad("the stream's schema is not a struct");
  }
  (void)parse_schema(&schema.s, 0);  // the whole tree, checked
  ImportedColumns out;
  std::vector<Type> fields;
  const std::int64_t k = schema.s.n_children;
  for (std::int64_t i = 0; i < k; ++i) {
    const ArrowSchema* c = schema.s.children[i];
    out.names.emplace_back(c->name != nullptr ? c->name : "");
    fields.push_back(parse_schema(c, 1));
  }
  const auto field_error = [&](std::int64_t i, const ArrowError& e) -> ArrowError {
    const std::string text = e.what();
    const std::string_view prefix = "Invalid argument error: ";
    if (e.kind() != ArrowError::Kind::InvalidArgument) return e;
    return ArrowError::invalid("field " + core::debug_quote(out.names[static_cast<std::size_t>(i)]) + ": " +
                               text.substr(prefix.size()));
  };

  // Read every batch first (the stream is released when this returns).
  std::vector<std::shared_ptr<ImportedArray>> batches;
  std::int64_t rows_before = 0;
  while (true) {
    ArrowArray next{};
    if (const int rc = s.get_next(&s, &next); rc != 0) bad(last_error(s, "get_next", rc));
    if (next.release == nullptr) break;
    auto batch = std::make_shared<ImportedArray>(next);
    const ArrowArray& b = batch->raw;
    if (b.length < 0 || b.offset < 0 || b.length > std::numeric_limits<std::int64_t>::max() - b.offset - 1) {
      bad("batch length or offset out of range");
    }
    if (b.n_children != k) {
      bad("batch has " + std::to_string(b.n_children) + " children where the schema has " + std::to_string(k));
    }
    if (k > 0 && b.children == nullptr) bad("batch children array is null");
    if (b.null_count > 0) bad("a record batch has top-level nulls");
    if (b.n_buffers >= 1 && b.buffers != nullptr && b.buffers[0] != nullptr &&
        count_nulls(b.buffers[0], b.offset, b.length) != 0) {
      bad("a record batch has top-level nulls");
    }
    for (std::int64_t i = 0; i < k; ++i) {
      try {
        const ArrowArray* c = b.children[i];
        if (c == nullptr) bad("null child array");
        (void)column_dtype(fields[static_cast<std::size_t>(i)]);
        check_node(c, fields[static_cast<std::size_t>(i)], 1);
        if (c->length < b.offset + b.length) bad("child shorter than the batch's offset + length");
        const Type& f = fields[static_cast<std::size_t>(i)];
        if (!f.nullable && f.id != Id::Null && c->buffers[0] != nullptr &&
            count_nulls(c->buffers[0], c->offset + b.offset, b.length) != 0) {
          bad("non-nullable field holds nulls");
        }
        check_strings(c, f, c->offset + b.offset, b.length, rows_before);
      } catch (const ArrowError& e) {
        throw field_error(i, e);
      }
    }
    rows_before += b.length;
    batches.push_back(std::move(batch));
  }

  out.columns.reserve(static_cast<std::size_t>(k));
  for (std::int64_t i = 0; i < k; ++i) {
    const Type& f = fields[static_cast<std::size_t>(i)];
    try {
      const core::DType dtype = column_dtype(f);
      if (batches.empty()) {
        out.columns.push_back(Column::na_of(dtype, 0));
        continue;
      }
      std::vector<Column> parts;
      parts.reserve(batches.size());
      for (std::size_t j = 0; j < batches.size(); ++j) {
        const ArrowArray& b = batches[j]->raw;
        const ArrowArray* c = b.children[i];
        parts.push_back(convert(View{c, c->offset + b.offset, b.length}, f, batches[j]));
      }
      out.columns.push_back(join(std::move(parts)));
    } catch (const ArrowError& e) {
      throw field_error(i, e);
    }
  }
  return out;
}

}  // namespace pelmo::arrow
