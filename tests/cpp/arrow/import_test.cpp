/*
 * Drives the Arrow importer with arrays, schemas and streams built by hand, whose array and stream
 * release callbacks count their calls. The importer takes over an array, or a stream with the
 * batches it hands out, and must release what it took exactly once, on success and on refusal; a
 * schema given along with an array stays with the test. Small valid inputs are imported as they
 * are, spoiled to provoke a known message, and mutated at random, where the outcome must be an
 * ArrowError or a column that keeps its layout rules.
 */
#include "arrow/import.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arrow/error.h"
#include "arrow/export.h"
#include "core/column.h"

namespace {

using namespace pelmo;
using core::Column;

// ---- producers built in the test: each struct counts its releases

struct Owner {
  // The array's buffers member points at ptrs, and ptrs at storage, so neither may be changed once
  // the array is handed out.
  std::vector<std::vector<std::uint8_t>> storage;
  std::vector<const void*> ptrs;
  std::unique_ptr<ArrowArray> dictionary;
  // An array and its dictionary or child share one counter, so it adds up the releases of a whole
  // input.
  int* releases = nullptr;
};

void release_made(ArrowArray* a) {
  auto* o = static_cast<Owner*>(a->private_data);
  // Released only if its release is still set: an importer that moved the dictionary out has taken
  // over that duty. The count below is raised before the owner, which holds the counter's address,
  // is deleted.
  if (o->dictionary && o->dictionary->release != nullptr) o->dictionary->release(o->dictionary.get());
  ++*o->releases;
  delete o;
  a->release = nullptr;
}

template <class T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& v) {
  std::vector<std::uint8_t> b(v.size() * sizeof(T) + 64);  // slack: lengths stay within it in the fuzz
  // An empty vector may have a null data pointer, which memcpy must not be given.
  if (!v.empty()) std::memcpy(b.data(), v.data(), v.size() * sizeof(T));
  return b;
}

std::vector<std::uint8_t> bits(const std::vector<int>& present) {
  // Bits are set from the least significant up: 1, 0, 1, 1 gives 0b1101, or 13.
  std::vector<std::uint8_t> b((present.size() + 7) / 8 + 64, 0);
  for (std::size_t i = 0; i < present.size(); ++i)
    if (present[i]) b[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  return b;
}

// An array over `buffers` (an empty vector stands for a null buffer).
ArrowArray make_array(std::int64_t length, std::int64_t null_count, std::vector<std::vector<std::uint8_t>> buffers,
                      int* releases, std::unique_ptr<ArrowArray> dictionary = nullptr) {
  auto* o = new Owner;
  o->storage = std::move(buffers);
  for (auto& b : o->storage) o->ptrs.push_back(b.empty() ? nullptr : b.data());
  o->dictionary = std::move(dictionary);
  o->releases = releases;
  ArrowArray a{};
  a.length = length;
  a.null_count = null_count;
  a.n_buffers = static_cast<std::int64_t>(o->ptrs.size());
  a.buffers = o->ptrs.data();
  a.dictionary = o->dictionary.get();
  a.release = &release_made;
  a.private_data = o;
  return a;
}

// Keeps the strings and child structs that a schema points into; its release is not counted.
struct SchemaOwner {
  std::string format;
  std::unique_ptr<ArrowSchema> dictionary;
  std::vector<std::unique_ptr<ArrowSchema>> children;
  std::vector<ArrowSchema*> child_ptrs;
  std::string name;
};

void release_schema_made(ArrowSchema* s) {
  auto* o = static_cast<SchemaOwner*>(s->private_data);
  if (o->dictionary && o->dictionary->release) o->dictionary->release(o->dictionary.get());
  for (auto& c : o->children)
    if (c->release) c->release(c.get());
  delete o;
  s->release = nullptr;
}

ArrowSchema make_schema(const std::string& format, std::unique_ptr<ArrowSchema> dictionary = nullptr,
                        std::vector<ArrowSchema> children = {}, const std::string& name = "", std::int64_t flags = 2) {
  auto* o = new SchemaOwner;
  o->format = format;
  o->name = name;
  o->dictionary = std::move(dictionary);
  for (auto& c : children) {
    // The flat copy takes over the child, so the caller's copy must not be released. A unique_ptr
    // keeps the child's address fixed while the vector grows.
    o->children.push_back(std::make_unique<ArrowSchema>(c));
    o->child_ptrs.push_back(o->children.back().get());
  }
  ArrowSchema s{};
  s.format = o->format.c_str();
  s.name = o->name.c_str();
  s.flags = flags;
  s.n_children = static_cast<std::int64_t>(o->child_ptrs.size());
  s.children = o->child_ptrs.empty() ? nullptr : o->child_ptrs.data();
  s.dictionary = o->dictionary.get();
  s.release = &release_schema_made;
  s.private_data = o;
  return s;
}

struct SchemaHold {
  ArrowSchema s;
  ~SchemaHold() {
    if (s.release) s.release(&s);
  }
};

// The test's valid inputs, each a fresh array and schema.
struct Input {
  ArrowArray array;
  ArrowSchema schema;
};

// Row 1 is null, so the bitmap and null_count can be made to disagree.
Input int64s(int* r) {
  return {make_array(4, 1, {bits({1, 0, 1, 1}), bytes_of<std::int64_t>({1, 2, 3, 4})}, r), make_schema("l")};
}
// Offsets 0, 1, 3, 6 cut the bytes into "a", "bb" and "ccc".
Input utf8(int* r) {
  return {make_array(3, 0, {{}, bytes_of<std::int32_t>({0, 1, 3, 6}), bytes_of<char>({'a', 'b', 'b', 'c', 'c', 'c'})}, r),
          make_schema("u")};
}
Input views(int* r) {
  // one inline view ("hi") and one in data buffer 0 ("a longer text!", 14 bytes)
  std::vector<std::uint8_t> v(32 + 64, 0);
  // A view takes 16 bytes: a 4-byte length, then either up to 12 bytes of text in place or, for
  // longer text, its first 4 bytes, a data buffer index and an offset. The second view therefore
  // starts at byte 16.
  const std::int32_t l0 = 2, l1 = 14, idx = 0, off = 0;
  std::memcpy(v.data(), &l0, 4);
  std::memcpy(v.data() + 4, "hi", 2);
  std::memcpy(v.data() + 16, &l1, 4);
  std::memcpy(v.data() + 20, "a lo", 4);
  std::memcpy(v.data() + 24, &idx, 4);
  std::memcpy(v.data() + 28, &off, 4);
  const std::string text = "a longer text!";
  std::vector<std::uint8_t> data(text.begin(), text.end());
  // The slack lies past the 14 bytes that the last buffer declares, so a view that runs one byte
  // too far breaks the declared size without leaving the allocation.
  data.resize(data.size() + 64);
  return {make_array(2, 0, {{}, v, data, bytes_of<std::int64_t>({14})}, r), make_schema("vu")};
}
// Keys 1, 0, 1 into "x" and "yy" read as "yy", "x", "yy". Both structs count on r, so a full
// release gives 2.
Input dict(int* r) {
  auto values = std::make_unique<ArrowArray>(
      make_array(2, 0, {{}, bytes_of<std::int32_t>({0, 1, 3}), bytes_of<char>({'x', 'y', 'y'})}, r));
  return {make_array(3, 0, {{}, bytes_of<std::int32_t>({1, 0, 1})}, r, std::move(values)),
          make_schema("i", std::make_unique<ArrowSchema>(make_schema("u")))};
}

// Passes the array on to the importer, so the caller must not release its own copy of the input.
// Success gives an empty string, which holds no expected message, so a wrongly accepted input
// fails the caller's check.
std::string import_error(Input in) {
  SchemaHold schema{in.schema};
  try {
    (void)arrow::column_from_c_capsules(in.array, schema.s);
  } catch (const arrow::ArrowError& e) {
    return e.what();
  }
  return "";
}

// The counts are read after the inner blocks, because a column that borrows its buffers holds the
// release back until it is destroyed.
TEST(ArrowImport, ValidInputs) {
  int r = 0;
  {
    SchemaHold s{make_schema("l")};
    Input in = int64s(&r);
    const void* values = in.array.buffers[1];
    const Column c = arrow::column_from_c_capsules(in.array, in.schema);
    in.schema.release(&in.schema);
    EXPECT_EQ(c.dtype(), core::DType::I64);
    EXPECT_EQ(c.get_if<core::I64Col>()->values.data(), values);  // borrowed
    EXPECT_FALSE(c.is_valid(1));
    EXPECT_EQ(r, 0);  // held by the column
  }
  EXPECT_EQ(r, 1);
  r = 0;
  {
    Input in = dict(&r);
    const Column c = arrow::column_from_c_capsules(in.array, in.schema);
    in.schema.release(&in.schema);
    const auto& s = c.get_if<core::StrCol>()->values;
    EXPECT_EQ(s.get(0), "yy");
    EXPECT_EQ(s.get(1), "x");
  }
  EXPECT_EQ(r, 2);  // the keys and, through them, the dictionary
  r = 0;
  {
    Input in = views(&r);
    const Column c = arrow::column_from_c_capsules(in.array, in.schema);
    in.schema.release(&in.schema);
    EXPECT_EQ(c.get_if<core::StrCol>()->values.get(1), "a longer text!");
  }
  EXPECT_EQ(r, 1);
}

TEST(ArrowImport, BadInputsAreRefusedAndReleasedOnce) {
  struct Case {
    const char* name;
    std::function<Input(int*)> make;
    std::function<void(Input&)> spoil;
    const char* error;  // a piece of the message
  };
  // The index counts 4-byte words. In the views input, words 4, 6 and 7 are the second view's
  // length, buffer index and offset, so offset 1 with length 14 ends at 15, past the declared 14.
  const auto set_i32 = [](Input& in, int buffer, int index, std::int32_t v) {
    std::memcpy(const_cast<void*>(in.array.buffers[buffer]), &v, 0);
    std::memcpy(static_cast<std::uint8_t*>(const_cast<void*>(in.array.buffers[buffer])) + 4 * index, &v, 4);
  };
  // The row in a UTF-8 message is a row of the column, not of the dictionary: the broken
  // dictionary value is entry 0, yet row 1 is reported because its key is 0.
  const Case cases[] = {
      {"format null", int64s, [](Input& in) { in.schema.format = nullptr; }, "format is null"},
      {"format unknown", int64s, [](Input& in) { in.schema.format = "q"; }, "unknown or malformed format \"q\""},
      {"decimal malformed", int64s, [](Input& in) { in.schema.format = "d:x,2"; }, "malformed"},
      {"nested", int64s, [](Input& in) { in.schema.format = "+l"; }, "pelmo cannot import an Arrow List() column"},
      {"float16", int64s, [](Input& in) { in.schema.format = "e"; }, "pelmo cannot import an Arrow Float16 column"},
      {"schema released", int64s, [](Input& in) { in.schema.release(&in.schema); }, "the schema is released"},
      {"negative length", int64s, [](Input& in) { in.array.length = -1; }, "negative length"},
      {"negative offset", int64s, [](Input& in) { in.array.offset = -1; }, "negative offset"},
      {"offset overflow", int64s, [](Input& in) { in.array.offset = std::numeric_limits<std::int64_t>::max() - 1; },
       "overflows"},
      {"null_count low", int64s, [](Input& in) { in.array.null_count = -2; }, "null_count -2"},
      {"null_count high", int64s, [](Input& in) { in.array.null_count = 5; }, "null_count 5"},
      {"no bitmap", int64s, [](Input& in) { in.array.buffers[0] = nullptr; }, "without a validity bitmap"},
      {"nulls miscounted", int64s, [](Input& in) { in.array.null_count = 0; }, "but the bitmap holds 1"},
      {"n_buffers", int64s, [](Input& in) { in.array.n_buffers = 1; }, "n_buffers 1"},
      {"buffers null", int64s, [](Input& in) { in.array.buffers = nullptr; }, "buffers array is null"},
      {"values null", int64s, [](Input& in) { in.array.buffers[1] = nullptr; }, "null value buffer"},
      {"children on flat", int64s, [](Input& in) { in.array.n_children = 1; }, "children on a flat type"},
      {"negative n_children", int64s, [](Input& in) { in.array.n_children = -1; }, "negative n_children"},
      {"dictionary on one side", int64s,
       [](Input& in) { in.array.dictionary = &in.array; }, "a dictionary on only one of schema and array"},
      {"negative offset value", utf8, [&](Input& in) { set_i32(in, 1, 1, -1); }, "negative string offset"},
      {"decreasing offsets", utf8, [&](Input& in) { set_i32(in, 1, 2, 0); }, "decreasing string offsets"},
      {"bytes null", utf8, [](Input& in) { in.array.buffers[2] = nullptr; }, "null string bytes buffer"},
      {"view negative length", views, [&](Input& in) { set_i32(in, 1, 4, -3); }, "negative view length"},
      {"view buffer index", views, [&](Input& in) { set_i32(in, 1, 6, 1); }, "out of range"},
      {"view past buffer", views, [&](Input& in) { set_i32(in, 1, 7, 1); }, "runs past its buffer"},
      {"key too large", dict, [&](Input& in) { set_i32(in, 1, 2, 2); }, "dictionary key out of range"},
      {"key negative", dict, [&](Input& in) { set_i32(in, 1, 0, -1); }, "dictionary key out of range"},
      {"format not utf8", int64s, [](Input& in) { in.schema.format = "\xff"; },
       "unknown or malformed format \"\\xff\""},
      {"string not utf8", utf8, [](Input& in) { static_cast<char*>(const_cast<void*>(in.array.buffers[2]))[2] = '\xc3'; },
       "invalid UTF-8 in the string at row 1"},
      {"string split inside a character", utf8,
       [](Input& in) {
         // Row 0 covers byte 0 alone and row 1 bytes 1 and 2, so a check of the joined bytes as
         // one text would accept them; the string borders have to be checked too.
         auto* b = static_cast<char*>(const_cast<void*>(in.array.buffers[2]));
         b[0] = '\xc3';  // "\xc3" then "\xa9b": valid only read together
         b[1] = '\xa9';
       },
       "invalid UTF-8 in the string at row 0"},
      {"view not utf8", views, [](Input& in) { static_cast<char*>(const_cast<void*>(in.array.buffers[2]))[3] = '\xff'; },
       "invalid UTF-8 in the string at row 1"},
      {"dictionary value not utf8", dict,
       [](Input& in) { static_cast<char*>(const_cast<void*>(in.array.dictionary->buffers[2]))[0] = '\x80'; },
       "invalid UTF-8 in the string at row 1"},
      {"uint64", int64s,
       [](Input& in) {
         in.schema.format = "L";
         // The largest uint64, put in row 0, which is valid, so it cannot be passed over as a
         // null.
         const std::uint64_t big = 18446744073709551615ull;
         std::memcpy(const_cast<void*>(in.array.buffers[1]), &big, 8);
       },
       "Arrow UInt64 value 18446744073709551615 exceeds i64::MAX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int releases = 0;
    Input in = c.make(&releases);
    // Worked out before the spoiling, which may itself set a dictionary pointer; the array made
    // its own dictionary still counts as one.
    const int expected = in.array.dictionary != nullptr && in.schema.dictionary != nullptr ? 2 : 1;
    c.spoil(in);
    const std::string error = import_error(in);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // A refusal must release too: 0 would be a leak, and a second call would delete the owner
    // twice.
    EXPECT_EQ(releases, expected);
  }
}

TEST(ArrowImport, ReleasedArrayIsRefusedUnread) {
  int releases = 0;
  Input in = int64s(&releases);
  // Arrow marks a released struct by a null release, so its other pointers, now dangling, must not
  // be followed.
  in.array.release(&in.array);
  EXPECT_NE(import_error(in).find("the array is released"), std::string::npos);
  EXPECT_EQ(releases, 1);  // by the producer, never again by us
}

// ---- streams

struct FakeStream {
  // Each callback fills the next batch or returns nonzero to fail.
  std::vector<std::function<int(ArrowArray*)>> batches;  // then the end
  bool schema_fails = false;
  std::size_t next = 0;
  int* releases = nullptr;
  std::string error = "producer says no";
};

int fake_schema(ArrowArrayStream* s, ArrowSchema* out) {
  auto* f = static_cast<FakeStream*>(s->private_data);
  // Fails before out is written, so the caller has no schema to release.
  if (f->schema_fails) return 5;
  std::vector<ArrowSchema> kids;
  kids.push_back(make_schema("l", nullptr, {}, "a"));
  *out = make_schema("+s", nullptr, std::move(kids));
  return 0;
}
int fake_next(ArrowArrayStream* s, ArrowArray* out) {
  auto* f = static_cast<FakeStream*>(s->private_data);
  // Success with a null release means the end, and later calls repeat it because next no longer
  // moves.
  if (f->next == f->batches.size()) {
    out->release = nullptr;
    return 0;
  }
  return f->batches[f->next++](out);
}
// The text lives in the FakeStream, so the importer has to copy it before it releases the stream.
const char* fake_error(ArrowArrayStream* s) { return static_cast<FakeStream*>(s->private_data)->error.c_str(); }
void fake_release(ArrowArrayStream* s) {
  auto* f = static_cast<FakeStream*>(s->private_data);
  ++*f->releases;
  delete f;
  s->release = nullptr;
}

// A batch of one int64 child [1, 2, 3] (its parent and child count releases).
std::function<int(ArrowArray*)> good_batch(int* releases) {
  return [releases](ArrowArray* out) {
    auto* o = new Owner;
    o->releases = releases;
    o->ptrs.push_back(nullptr);
    auto child = std::make_unique<ArrowArray>(make_array(3, 0, {{}, bytes_of<std::int64_t>({1, 2, 3})}, releases));
    ArrowArray a{};
    a.length = 3;
    a.n_buffers = 1;
    a.buffers = o->ptrs.data();
    a.n_children = 1;
    // children are owned through the dictionary slot of Owner for simplicity
    o->dictionary = std::move(child);
    auto* holder = new ArrowArray*[1]{o->dictionary.get()};
    o->storage.push_back({});
    a.children = holder;
    a.release = [](ArrowArray* x) {
      delete[] x->children;
      // Releases the child through the Owner unless the importer moved it out and cleared its
      // release; then the child counts when it is released itself. Either way a batch adds 2.
      release_made(x);
    };
    a.private_data = o;
    *out = a;
    return 0;
  };
}

// The stream owns f from here and fake_release deletes it, so f has to come from new and must not
// be used after the import.
ArrowArrayStream fake(FakeStream* f, int* releases) {
  f->releases = releases;
  ArrowArrayStream s{};
  s.get_schema = &fake_schema;
  s.get_next = &fake_next;
  s.get_last_error = &fake_error;
  s.release = &fake_release;
  s.private_data = f;
  return s;
}

TEST(ArrowImport, StreamsJoinBatchesAndFailCleanly) {
  int stream_releases = 0, batch_releases = 0;
  {
    auto* f = new FakeStream;
    f->batches = {good_batch(&batch_releases), good_batch(&batch_releases)};
    const arrow::ImportedColumns out = arrow::columns_from_stream(fake(f, &stream_releases));
    ASSERT_EQ(out.names, std::vector<std::string>{"a"});
    EXPECT_EQ(out.columns[0].len(), 6u);
    // Two batches of 1, 2, 3 are joined, so row 5 is the last row of the second.
    EXPECT_EQ(out.columns[0].get_i64(5), 3);
    EXPECT_EQ(stream_releases, 1);
  }
  EXPECT_EQ(batch_releases, 4);  // two batches, each parent and child

  struct Case {
    const char* name;
    std::function<void(FakeStream&, int*)> setup;
    const char* error;
  };
  // The two later-batch cases fail when batches have already been taken, so the cleanup has to
  // reach those as well as the stream.
  const Case cases[] = {
      {"get_schema fails", [](FakeStream& f, int*) { f.schema_fails = true; }, "get_schema failed: producer says no"},
      {"first get_next fails", [](FakeStream& f, int*) { f.batches = {[](ArrowArray*) { return 5; }}; },
       "get_next failed: producer says no"},
      {"later batch fails",
       [](FakeStream& f, int* r) { f.batches = {good_batch(r), good_batch(r), [](ArrowArray*) { return 5; }}; },
       "get_next failed"},
      {"later batch malformed",
       [](FakeStream& f, int* r) {
         f.batches = {good_batch(r), [r](ArrowArray* out) {
                        good_batch(r)(out);
                        // The children array has one entry only, so the importer has to refuse on
                        // the count before it reads children[1].
                        out->n_children = 2;
                        return 0;
                      }};
       },
       "batch has 2 children where the schema has 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int sr = 0, br = 0;
    auto* f = new FakeStream;
    c.setup(*f, &br);
    try {
      (void)arrow::columns_from_stream(fake(f, &sr));
      ADD_FAILURE() << "no error";
    } catch (const arrow::ArrowError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    EXPECT_EQ(sr, 1);
    EXPECT_EQ(br % 2, 0);  // every batch taken was released, parent and child
  }
  int sr = 0;
  ArrowArrayStream released = fake(new FakeStream, &sr);
  released.release(&released);
  // The private data is already deleted, so the stream has to be refused before its callbacks are
  // called.
  EXPECT_THROW((void)arrow::columns_from_stream(released), arrow::ArrowError);
  EXPECT_EQ(sr, 1);
}

// ---- a bounded fuzz over mutations of valid structs

void check_invariants(const Column& c, std::int64_t length) {
  ASSERT_EQ(c.len(), static_cast<std::size_t>(length));
  if (const auto* s = c.get_if<core::StrCol>()) {
    const auto& o = s->values.offsets;
    // One more offset than rows, even for no rows, so o[0] below exists. Offsets that never fall
    // and end within the bytes keep the strings inside them.
    ASSERT_EQ(o.size(), static_cast<std::size_t>(length) + 1);
    for (std::size_t i = 0; i + 1 < o.size(); ++i) ASSERT_LE(o[i], o[i + 1]);
    ASSERT_GE(o[0], 0);
    ASSERT_LE(static_cast<std::size_t>(o[o.size() - 1]), s->values.bytes.size());
  }
}

TEST(ArrowImport, FuzzedStructsEitherFailOrGiveSoundColumns) {
  // A fixed seed repeats the same sequence of inputs; only the time limit can change how far it
  // gets.
  std::mt19937_64 rng(20261213);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  // The order matters: which indexes both this list and formats, and 3 is taken to be dict.
  const std::function<Input(int*)> makers[] = {int64s, utf8, views, dict};
  // Formats that keep each input's physical layout (or are refused before any
  // buffer is read): a format lying about the layout is a lie about memory
  // sizes, which no consumer can check.
  const std::vector<std::vector<const char*>> formats = {
      {"l", "L", "g", "tsn:", "tdm", "tss:UTC", "i", "I", "f", "tdD", "b", "e", "+s", "zz", "n", "d:5,2"},
      {"u", "e", "+l", "q", "n"},
      {"vu", "e", "vz"},
      {"i", "I", "s", "c", "e", "l"}};
  int runs = 0;
  for (; runs < 20000 && std::chrono::steady_clock::now() < deadline; ++runs) {
    int releases = 0;
    const std::size_t which = rng() % 4;
    Input in = makers[which](&releases);
    const int structs = which == 3 ? 2 : 1;  // a dictionary array is a second struct
    // Kept before the mutations overwrite length and n_buffers, so that later limits follow the
    // memory that is really there.
    const std::int64_t backing = in.array.length;
    const std::int64_t real_buffers = in.array.n_buffers;
    const void** buffers = in.array.buffers;
    const int mutations = 1 + static_cast<int>(rng() % 3);
    for (int m = 0; m < mutations; ++m) {
      switch (rng() % 9) {
        // Runs from -2 to backing + 1. In between, -1 is Arrow's mark for an unknown count; the
        // two ends are impossible counts.
        case 0: in.array.null_count = static_cast<std::int64_t>(rng() % (backing + 4)) - 2; break;
        // At most the real number, since the importer cannot see how long the pointer array is.
        case 1: in.array.n_buffers = static_cast<std::int64_t>(rng() % (real_buffers + 1)); break;
        case 2:
          buffers[rng() % real_buffers] = nullptr;
          break;
        case 3: in.schema.format = formats[which][rng() % formats[which].size()]; break;
        case 4: {  // offset and length within the backing memory
          in.array.offset = static_cast<std::int64_t>(rng() % (backing + 1));
          // Offset plus length stays within backing: with 4 rows and offset 3, the length is 0 or
          // 1.
          in.array.length = static_cast<std::int64_t>(rng() % (backing - in.array.offset + 1));
          break;
        }
        case 5:
        case 6:
        case 7: {  // a 32-bit word of a value buffer: offsets, views, keys
          // An earlier mutation may have nulled this buffer. The values below run from -3 to 5,
          // which gives negative, falling and too large offsets, lengths and keys.
          if (buffers[1] == nullptr) break;
          const std::int32_t v = static_cast<std::int32_t>(rng() % 9) - 3;
          // Writes within the first 32 bytes: more than the 12 bytes of dict keys, but inside the
          // slack that bytes_of adds.
          std::memcpy(static_cast<std::uint8_t*>(const_cast<void*>(buffers[1])) + 4 * (rng() % 8), &v, 4);
          break;
        }
        // A count of 1 comes with a null children pointer, so it must be refused unread.
        default: in.array.n_children = static_cast<std::int64_t>(rng() % 3) - 1; break;
      }
    }
    const std::int64_t length = in.array.length;
    {
    // The inner block destroys the column and the schema before the releases are counted.
    SchemaHold schema{in.schema};
    try {
      const Column c = arrow::column_from_c_capsules(in.array, schema.s);
      check_invariants(c, length);
      // Re-export reads every buffer the column holds.
      arrow::ArrayData d = arrow::column_to_arrow(c);
      ArrowArray out = arrow::export_array(std::move(d));
      out.release(&out);
    } catch (const arrow::ArrowError&) {
    }
    }
    // Holds for accepted and refused inputs alike.
    ASSERT_EQ(releases, structs);
  }
  // Fails if the time limit stopped the loop after so few inputs that the test shows little.
  EXPECT_GT(runs, 1000);
}

}  // namespace
