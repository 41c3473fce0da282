// The per-thread parse cache: hits share one tree, failures are not stored,
// and an insert that finds the cache full empties it first. Each test runs
// on a fresh thread so it starts from an empty cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "directive/parser.h"
#include "directive/stringify.h"
#include "directive_test_util.h"

using namespace pelmo;
using namespace pelmo::directive;
using dtest::error_of;
using dtest::on_fresh_thread;

namespace {

TEST(ParseCache, HitsShareOneTree) {
  on_fresh_thread([] {
    NodePtr a = parser::parse("rsi:14");
    NodePtr b = parser::parse("rsi:14");
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(parser::parse_cache_size(), 1u);
    // Keys are the exact text: these are distinct entries with equal trees.
    NodePtr c = parser::parse("rsi:14 ");
    NodePtr d = parser::parse("RSI:14");
    EXPECT_NE(a.get(), c.get());
    EXPECT_NE(a.get(), d.get());
    EXPECT_TRUE(dtest::equal(*a, *c));
    EXPECT_TRUE(dtest::equal(*a, *d));
    EXPECT_EQ(parser::parse_cache_size(), 3u);
    EXPECT_EQ(stringify::stringify(*d), "rsi:14");
  });
}

TEST(ParseCache, EachThreadHasItsOwn) {
  on_fresh_thread([] {
    NodePtr a = parser::parse("ema:5");
    const Node* other = nullptr;
    on_fresh_thread([&] {
      EXPECT_EQ(parser::parse_cache_size(), 0u);
      other = parser::parse("ema:5").get();  // dropped with that thread's cache
      EXPECT_NE(other, a.get());
    });
    EXPECT_EQ(parser::parse_cache_size(), 1u);
  });
}

TEST(ParseCache, FailuresAreNotStored) {
  on_fresh_thread([] {
    parser::parse("close");
    for (int i = 0; i < 2; ++i) {
      auto e = error_of([] { parser::parse("rsi:"); });
      EXPECT_EQ(e.kind(), ErrorKind::Value);
      EXPECT_EQ(e.text(), "rsi: argument #0 is required");
      auto s = error_of([] { parser::parse("1 +"); });
      EXPECT_EQ(s.kind(), ErrorKind::Syntax);
      EXPECT_EQ(s.text(), "unexpected end of directive (line 1, column 4)");
      // A syntax fault is reported before a binding one.
      EXPECT_EQ(error_of([] { parser::parse("foo:1 +"); }).kind(), ErrorKind::Syntax);
      EXPECT_EQ(parser::parse_cache_size(), 1u);
    }
  });
}

TEST(ParseCache, ClearsWhenAnInsertFindsItFull) {
  on_fresh_thread([] {
    auto key = [](int i) { return "x+" + std::to_string(i); };
    NodePtr first = parser::parse(key(0));
    for (int i = 1; i < 512; ++i) parser::parse(key(i));
    EXPECT_EQ(parser::parse_cache_size(), 512u);
    // A hit never clears, even when full.
    EXPECT_EQ(parser::parse(key(0)).get(), first.get());
    EXPECT_EQ(parser::parse_cache_size(), 512u);
    // The 513th distinct text empties the cache, then is stored alone.
    NodePtr last = parser::parse(key(512));
    EXPECT_EQ(parser::parse_cache_size(), 1u);
    EXPECT_EQ(parser::parse(key(512)).get(), last.get());
    // A tree handed out before the clearing stays valid and unchanged; its
    // text parses again into a new tree.
    EXPECT_EQ(stringify::stringify(*first), "x+0");
    NodePtr again = parser::parse(key(0));
    EXPECT_NE(again.get(), first.get());
    EXPECT_TRUE(dtest::equal(*again, *first));
    EXPECT_EQ(parser::parse_cache_size(), 2u);
  });
}

// A command over `inputs` parenthesised sums, numbered `tag`.
std::string wide(std::size_t inputs, int tag) {
  std::string t = "ma:3@";
  for (std::size_t i = 0; i < inputs; ++i) t += "(close+1),";
  return t + "(close+" + std::to_string(tag) + ")";
}

TEST(ParseCache, BoundedInBytes) {
  on_fresh_thread([] {
    parser::parse("rsi:14");
    const std::size_t small = parser::parse_cache_bytes();
    EXPECT_GT(small, 0u);
    EXPECT_LT(small, 1024u);
    // A text whose entry alone passes the bound is parsed, not kept.
    const std::string big = wide(20000, 0);
    NodePtr a = parser::parse(big);
    NodePtr b = parser::parse(big);
    EXPECT_NE(a.get(), b.get());
    EXPECT_TRUE(dtest::equal(*a, *b));
    EXPECT_EQ(parser::parse_cache_size(), 1u);
    EXPECT_EQ(parser::parse_cache_bytes(), small);
    // Entries of a fraction of the bound: the one that would pass it empties
    // the cache first.
    std::size_t most = 0;
    bool cleared = false;
    for (int i = 0; i < 30 && !cleared; ++i) {
      const std::size_t before = parser::parse_cache_size();
      NodePtr t = parser::parse(wide(3000, i));
      EXPECT_LE(parser::parse_cache_bytes(), parser::kParseCacheBytes);
      most = std::max(most, before + 1);
      cleared = parser::parse_cache_size() == 1;
      if (cleared) {
        EXPECT_GT(before, 1u);
        EXPECT_EQ(parser::parse(wide(3000, i)).get(), t.get());
      }
    }
    EXPECT_TRUE(cleared);
    EXPECT_GT(most, 2u);
  });
}

}  // namespace
