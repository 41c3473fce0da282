#include "arrow/export.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "arrow/error.h"
#include "core/bits.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pelmo::arrow {

namespace {

// Where a zero-size buffer points: consumers differ on whether a null pointer
// is allowed there, so none is handed out. Also the one-entry [0] offsets of a
// string column without offsets.
alignas(64) constexpr std::int64_t kZeros[8] = {};

ArrowBuffer empty_buffer() { return {kZeros, 0, {}}; }

// A fresh bit buffer of n bits, every byte written (bits past n zero).
struct BitBuffer {
  std::shared_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
};

BitBuffer new_bits(std::size_t n) {
  const std::size_t size = (n + 7) / 8;
  BitBuffer b{std::shared_ptr<std::uint8_t[]>(new std::uint8_t[std::max<std::size_t>(size, 1)]), size};
  return b;
}

ArrowBuffer as_arrow(BitBuffer&& b) {
  if (b.size == 0) return empty_buffer();
  const void* data = b.bytes.get();
  return {data, b.size, KeepAlive{std::shared_ptr<const void>(std::move(b.bytes))}};
}

// The first row at which `missing` holds, or n. Scans in blocks without
// branching inside a block, so the compiler can vectorise it.
template <class T, class Missing>
std::size_t first_missing(const T* v, std::size_t n, Missing missing) {
  constexpr std::size_t kBlock = 256;
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    bool any = false;
    for (std::size_t j = 0; j < kBlock; ++j) any |= missing(v[i + j]);
    if (any) break;
  }
  for (; i < n; ++i) {
    if (missing(v[i])) return i;
  }
  return n;
}

// NaN scans with the baseline's unordered compare: one OR per pair of values,
// a test per block (the generic loop above is not vectorised at -O2).
#if defined(__SSE2__)
std::size_t first_nan(const double* v, std::size_t n) {
  constexpr std::size_t kBlock = 256;
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    __m128d a0 = _mm_setzero_pd(), a1 = _mm_setzero_pd();
    for (std::size_t j = 0; j < kBlock; j += 4) {
      const __m128d x = _mm_loadu_pd(v + i + j);
      const __m128d y = _mm_loadu_pd(v + i + j + 2);
      a0 = _mm_or_pd(a0, _mm_cmpunord_pd(x, x));
      a1 = _mm_or_pd(a1, _mm_cmpunord_pd(y, y));
    }
    if (_mm_movemask_pd(_mm_or_pd(a0, a1)) != 0) break;
  }
  for (; i < n; ++i) {
    if (v[i] != v[i]) return i;
  }
  return n;
}

std::size_t first_nan(const float* v, std::size_t n) {
  constexpr std::size_t kBlock = 512;
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps();
    for (std::size_t j = 0; j < kBlock; j += 8) {
      const __m128 x = _mm_loadu_ps(v + i + j);
      const __m128 y = _mm_loadu_ps(v + i + j + 4);
      a0 = _mm_or_ps(a0, _mm_cmpunord_ps(x, x));
      a1 = _mm_or_ps(a1, _mm_cmpunord_ps(y, y));
    }
    if (_mm_movemask_ps(_mm_or_ps(a0, a1)) != 0) break;
  }
  for (; i < n; ++i) {
    if (v[i] != v[i]) return i;
  }
  return n;
}
#else
std::size_t first_nan(const double* v, std::size_t n) {
  return first_missing(v, n, [](double x) { return x != x; });
}
std::size_t first_nan(const float* v, std::size_t n) {
  return first_missing(v, n, [](float x) { return x != x; });
}
#endif

// The validity bitmap of values whose missing rows `missing` tells, and its
// null count; none when no row is missing (one read pass, no write).
template <class T, class Missing>
std::optional<NullBuffer> bitmap_of_values(const T* v, std::size_t n, Missing missing) {
  std::size_t first;
  if constexpr (std::is_floating_point_v<T>) {
    first = first_nan(v, n);
  } else {
    first = first_missing(v, n, missing);
  }
  if (first == n) return std::nullopt;
  BitBuffer bits = new_bits(n);
  std::uint8_t* out = bits.bytes.get();
  const std::size_t start_byte = first / 8;
  std::memset(out, 0xFF, start_byte);
  for (std::size_t byte = start_byte; byte < bits.size; ++byte) {
    const std::size_t base = byte * 8;
    const std::size_t end = std::min<std::size_t>(8, n - base);
    std::uint8_t b = 0;
    for (std::size_t j = 0; j < end; ++j) b |= static_cast<std::uint8_t>(!missing(v[base + j])) << j;
    out[byte] = b;
  }
  const std::size_t nulls = n - core::popcount_bytes(out, bits.size);
  return NullBuffer{as_arrow(std::move(bits)), static_cast<std::int64_t>(nulls)};
}

ArrayData make(const char* format, std::size_t n, std::optional<NullBuffer> nulls, std::vector<ArrowBuffer> buffers) {
  ArrayData d;
  d.format = format;
  d.length = static_cast<std::int64_t>(n);
  if (nulls) {
    d.null_count = nulls->null_count;
    d.validity = std::move(nulls->bits);
  }
  d.buffers = std::move(buffers);
  return d;
}

}  // namespace

template <class T>
ArrowBuffer arrow_buffer_of(const core::Buffer<T>& buffer) {
  auto pinned = buffer.pin();
  if (pinned.values.empty()) return empty_buffer();
  return {pinned.values.data(), pinned.values.size() * sizeof(T), KeepAlive{std::move(pinned.owner)}};
}

template ArrowBuffer arrow_buffer_of(const core::Buffer<double>&);
template ArrowBuffer arrow_buffer_of(const core::Buffer<float>&);
template ArrowBuffer arrow_buffer_of(const core::Buffer<std::int64_t>&);
template ArrowBuffer arrow_buffer_of(const core::Buffer<std::int32_t>&);
template ArrowBuffer arrow_buffer_of(const core::Buffer<std::uint8_t>&);

std::optional<NullBuffer> null_buffer_of(const core::Validity& validity, std::size_t n) {
  if (validity.is_absent()) return std::nullopt;
  const auto pinned = validity.pin();
  BitBuffer bits = new_bits(n);
  std::uint8_t* out = bits.bytes.get();
  // Words hold row i in bit i % 64 of word i / 64: on a little-endian machine
  // their bytes are the Arrow layout already.
  static_assert(std::endian::native == std::endian::little);
  std::memcpy(out, pinned.words.data(), bits.size);
  if (n % 8 != 0) out[bits.size - 1] &= static_cast<std::uint8_t>((1u << (n % 8)) - 1);
  const std::size_t set = core::popcount_bytes(out, bits.size);
  return NullBuffer{as_arrow(std::move(bits)), static_cast<std::int64_t>(n - set)};
}

const char* arrow_format(core::DType dtype) noexcept {
  switch (dtype) {
    case core::DType::F64: return "g";
    case core::DType::F32: return "f";
    case core::DType::Bool: return "b";
    case core::DType::I64: return "l";
    case core::DType::I32: return "i";
    case core::DType::Datetime: return "tsn:";
    case core::DType::Str: return "U";
  }
  return "";
}

ArrayData column_to_arrow(const core::Column& column) {
  const std::size_t n = column.len();
  return column.visit([n](const auto& c) -> ArrayData {
    using C = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<C, core::F64Col>) {
      auto nulls = bitmap_of_values(c.values.data(), n, [](double x) { return x != x; });
      return make("g", n, std::move(nulls), {arrow_buffer_of(c.values)});
    } else if constexpr (std::is_same_v<C, core::F32Col>) {
      auto nulls = bitmap_of_values(c.values.data(), n, [](float x) { return x != x; });
      return make("f", n, std::move(nulls), {arrow_buffer_of(c.values)});
    } else if constexpr (std::is_same_v<C, core::DatetimeCol>) {
      auto nulls = bitmap_of_values(c.values.data(), n,
                                    [](std::int64_t x) { return x == std::numeric_limits<std::int64_t>::min(); });
      return make("tsn:", n, std::move(nulls), {arrow_buffer_of(c.values)});
    } else if constexpr (std::is_same_v<C, core::BoolCol>) {
      BitBuffer bits = new_bits(n);
      std::uint8_t* out = bits.bytes.get();
      const std::uint8_t* v = c.values.data();
      for (std::size_t byte = 0; byte < bits.size; ++byte) {
        const std::size_t base = byte * 8;
        const std::size_t end = std::min<std::size_t>(8, n - base);
        std::uint8_t b = 0;
        for (std::size_t j = 0; j < end; ++j) b |= static_cast<std::uint8_t>(v[base + j] != 0) << j;
        out[byte] = b;
      }
      return make("b", n, null_buffer_of(c.validity, n), {as_arrow(std::move(bits))});
    } else if constexpr (std::is_same_v<C, core::I64Col>) {
      return make("l", n, null_buffer_of(c.validity, n), {arrow_buffer_of(c.values)});
    } else if constexpr (std::is_same_v<C, core::I32Col>) {
      return make("i", n, null_buffer_of(c.validity, n), {arrow_buffer_of(c.values)});
    } else {
      static_assert(std::is_same_v<C, core::StrCol>);
      const std::size_t rows = c.values.size();
      // Storage of no strings may hold no offsets at all; Arrow wants one.
      ArrowBuffer offsets = c.values.offsets.size() == 0 ? ArrowBuffer{kZeros, sizeof(std::int64_t), {}}
                                                         : arrow_buffer_of(c.values.offsets);
      // Only the bytes the offsets reach belong to the array.
      ArrowBuffer bytes = arrow_buffer_of(c.values.bytes);
      return make("U", rows, null_buffer_of(c.validity, rows), {std::move(offsets), std::move(bytes)});
    }
  });
}

// ---- C structs

namespace {

struct ArrayPrivate {
  std::vector<const void*> buffer_ptrs;
  std::vector<KeepAlive> keeps;
  std::vector<ArrowArray*> children;
};

void release_array(ArrowArray* array) {
  if (array == nullptr || array->release == nullptr) return;
  auto* p = static_cast<ArrayPrivate*>(array->private_data);
  for (ArrowArray* child : p->children) {
    // A consumer may have moved a child out (its release then null).
    if (child->release != nullptr) child->release(child);
    delete child;
  }
  delete p;
  array->release = nullptr;
}

ArrowArray array_from_private(std::unique_ptr<ArrayPrivate> p, std::int64_t length, std::int64_t null_count) {
  ArrowArray a{};
  a.length = length;
  a.null_count = null_count;
  a.offset = 0;
  a.n_buffers = static_cast<std::int64_t>(p->buffer_ptrs.size());
  a.n_children = static_cast<std::int64_t>(p->children.size());
  a.buffers = p->buffer_ptrs.data();
  a.children = p->children.empty() ? nullptr : p->children.data();
  a.dictionary = nullptr;
  a.release = &release_array;
  a.private_data = p.release();
  return a;
}

struct SchemaPrivate {
  std::string format;
  std::string name;
  bool named = false;
  std::vector<ArrowSchema*> children;
};

void release_schema(ArrowSchema* schema) {
  if (schema == nullptr || schema->release == nullptr) return;
  auto* p = static_cast<SchemaPrivate*>(schema->private_data);
  for (ArrowSchema* child : p->children) {
    if (child->release != nullptr) child->release(child);
    delete child;
  }
  delete p;
  schema->release = nullptr;
}

ArrowSchema schema_from_private(std::unique_ptr<SchemaPrivate> p, std::int64_t flags) {
  ArrowSchema s{};
  s.format = p->format.c_str();
  s.name = p->named ? p->name.c_str() : nullptr;
  s.metadata = nullptr;
  s.flags = flags;
  s.n_children = static_cast<std::int64_t>(p->children.size());
  s.children = p->children.empty() ? nullptr : p->children.data();
  s.dictionary = nullptr;
  s.release = &release_schema;
  s.private_data = p.release();
  return s;
}

// Owns a child struct until it is linked into its parent.
template <class T, void (*Release)(T*)>
struct ChildGuard {
  T* ptr = new T{};
  ~ChildGuard() {
    if (ptr != nullptr) {
      Release(ptr);
      delete ptr;
    }
  }
  T* take() { return std::exchange(ptr, nullptr); }
};

struct StreamPrivate {
  std::vector<std::string> names;
  std::vector<ArrayData> columns;
  std::int64_t length = 0;
  bool done = false;
  std::string last_error;
};

ArrowSchema stream_schema(const StreamPrivate& s) {
  auto p = std::make_unique<SchemaPrivate>();
  p->format = "+s";
  p->name = "";
  p->named = true;
  p->children.reserve(s.columns.size());
  try {
    for (std::size_t i = 0; i < s.columns.size(); ++i) {
      auto child = std::make_unique<SchemaPrivate>();
      child->format = s.columns[i].format;
      child->name = s.names[i];
      child->named = true;
      ChildGuard<ArrowSchema, release_schema> slot;
      *slot.ptr = schema_from_private(std::move(child), ARROW_FLAG_NULLABLE);
      p->children.push_back(slot.ptr);
      slot.take();
    }
  } catch (...) {
    for (ArrowSchema* child : p->children) {
      release_schema(child);
      delete child;
    }
    throw;
  }
  return schema_from_private(std::move(p), 0);
}

ArrowArray stream_batch(const StreamPrivate& s) {
  auto p = std::make_unique<ArrayPrivate>();
  p->buffer_ptrs.push_back(nullptr);  // a batch has no nulls of its own
  p->children.reserve(s.columns.size());
  try {
    for (const ArrayData& column : s.columns) {
      ChildGuard<ArrowArray, release_array> slot;
      *slot.ptr = export_array(column);
      p->children.push_back(slot.ptr);
      slot.take();
    }
  } catch (...) {
    for (ArrowArray* child : p->children) {
      release_array(child);
      delete child;
    }
    throw;
  }
  return array_from_private(std::move(p), s.length, 0);
}

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  auto* s = static_cast<StreamPrivate*>(stream->private_data);
  try {
    *out = stream_schema(*s);
    return 0;
  } catch (const std::bad_alloc&) {
    s->last_error = "out of memory";
    return ENOMEM;
  }
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto* s = static_cast<StreamPrivate*>(stream->private_data);
  try {
    if (s->done) {
      *out = ArrowArray{};
      out->release = nullptr;  // the end of the stream
      return 0;
    }
    *out = stream_batch(*s);
    s->done = true;
    return 0;
  } catch (const std::bad_alloc&) {
    s->last_error = "out of memory";
    return ENOMEM;
  }
}

const char* stream_last_error(ArrowArrayStream* stream) {
  auto* s = static_cast<StreamPrivate*>(stream->private_data);
  return s->last_error.empty() ? nullptr : s->last_error.c_str();
}

void release_stream(ArrowArrayStream* stream) {
  if (stream == nullptr || stream->release == nullptr) return;
  delete static_cast<StreamPrivate*>(stream->private_data);
  stream->release = nullptr;
}

}  // namespace

ArrowArray export_array(ArrayData data) {
  auto p = std::make_unique<ArrayPrivate>();
  p->buffer_ptrs.reserve(1 + data.buffers.size());
  p->keeps.reserve(1 + data.buffers.size());
  if (data.validity) {
    p->buffer_ptrs.push_back(data.validity->data);
    p->keeps.push_back(std::move(data.validity->keep));
  } else {
    p->buffer_ptrs.push_back(nullptr);
  }
  for (ArrowBuffer& b : data.buffers) {
    p->buffer_ptrs.push_back(b.data);
    p->keeps.push_back(std::move(b.keep));
  }
  return array_from_private(std::move(p), data.length, data.null_count);
}

ArrowSchema export_type(const char* format) {
  auto p = std::make_unique<SchemaPrivate>();
  p->format = format;
  return schema_from_private(std::move(p), 0);
}

ArrowArrayStream export_stream(std::span<const std::string> names, std::vector<ArrayData> columns) {
  if (columns.empty()) throw ArrowError::invalid("must either specify a row count or at least one column");
  const std::int64_t length = columns.front().length;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (names[i].find('\0') != std::string::npos) {
      throw ArrowError::invalid("column name at position " + std::to_string(i) +
                                " contains a NUL byte, which an Arrow C schema cannot carry");
    }
    if (columns[i].length != length) {
      throw ArrowError::invalid("all columns in a record batch must have the same length");
    }
  }
  auto p = std::make_unique<StreamPrivate>();
  p->names.assign(names.begin(), names.end());
  p->columns = std::move(columns);
  p->length = length;
  ArrowArrayStream s{};
  s.get_schema = &stream_get_schema;
  s.get_next = &stream_get_next;
  s.get_last_error = &stream_last_error;
  s.release = &release_stream;
  s.private_data = p.release();
  return s;
}

}  // namespace pelmo::arrow
