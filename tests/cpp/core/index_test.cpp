// Row index: construction from columns, row selection, growth, label search,
// ordering and equality.
#include "core/index.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "test_util.h"

using namespace pelmo;
using namespace pelmo::core;

using namespace testutil;

namespace {

// Only a PelmoError is caught, so any other exception escapes and fails the test. kind is written
// on a throw alone and otherwise keeps the caller's value, so a caller has to compare the text
// too: "<no error>" is what shows that f returned normally.
std::string error_text(const std::function<void()>& f, ErrorKind* kind = nullptr) {
  try {
    f();
  } catch (const PelmoError& e) {
    if (kind) *kind = e.kind();
    return e.text();
  }
  return "<no error>";
}

// Range, int and datetime labels all come back as plain int64 values, so equal results here do not
// prove equal kinds. Tests that care about the kind check it separately.
RowVec<std::int64_t> labels(const Index& ix) { return ix.kind().to_i64_labels(); }

// For string indexes alone: std::get throws std::bad_variant_access when a label holds an int64.
std::vector<std::string> texts(const Index& ix) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < ix.len(); ++i) out.push_back(std::get<std::string>(ix.label_at(i)));
  return out;
}

// ix is taken by value, so the name goes onto a copy and the caller's index, which may be const,
// keeps its own.
Index named(Index ix, std::string name) {
  ix.set_name(std::move(name));
  return ix;
}

}  // namespace

TEST(Index, FromColumnKindsAndRefusals) {
  const std::string na_i64 =
      "cannot use a int64 column containing pelmo.NA as an index (a missing label has no int64 representation); drop "
      "or fill the NA rows first";
  const std::string dup_str =
      "cannot use a str column with duplicate labels as an index (label access assumes unique labels)";
  struct Case {
    const char* what;
    Column col;
    ErrorKind kind;
    std::string message;
  };
  // Two refusal kinds are pinned: Value when the dtype would do but the labels do not, Type when
  // the dtype itself cannot serve. The float, bool and int32 columns hold one present label each,
  // so nothing but their dtype can cause the refusal.
  const Case cases[] = {
      // The missing check comes first even when the present labels repeat.
      {"int64 with NA and repeats", Column::i64_with({1, 1, 0}, valid({1, 1, 0})), ErrorKind::Value, na_i64},
      {"int64 repeats", Column::i64({3, 1, 3}), ErrorKind::Value,
       "cannot use a int64 column with duplicate labels as an index (label access assumes unique labels)"},
      {"str with NA", Column::str_with({"a", ""}, valid({1, 0})), ErrorKind::Value,
       "cannot use a str column containing pelmo.NA as an index (a missing label has no str representation); drop or "
       "fill the NA rows first"},
      {"str repeats", Column::str_with({"a", "b", "a"}, Validity()), ErrorKind::Value, dup_str},
      {"float64", Column::f64({1.0}), ErrorKind::Type,
       "cannot use a float64 column as an index (only datetime / int64 / string)"},
      {"float32", Column::f32({1.0f}), ErrorKind::Type,
       "cannot use a float32 column as an index (only datetime / int64 / string)"},
      {"bool", Column::bool_({1}), ErrorKind::Type, "cannot use a bool column as an index (only datetime / int64 / string)"},
      {"int32", Column::i32({1}), ErrorKind::Type, "cannot use a int32 column as an index (only datetime / int64 / string)"},
  };
  // kind is declared inside the loop so that a value left by one case cannot satisfy the next. The
  // text check comes with it because a call that does not throw leaves kind value-initialised.
  for (const auto& c : cases) {
    ErrorKind kind{};
    EXPECT_EQ(error_text([&] { Index::from_column_tz(c.col, Tz{}); }, &kind), c.message) << c.what;
    EXPECT_EQ(kind, c.kind) << c.what;
  }

  // Labels keep their column order: 5, -1, 7 is neither sorted nor free of negatives, and nothing
  // is rearranged.
  Index i = Index::from_column_tz(Column::i64({5, -1, 7}), Tz{});
  EXPECT_TRUE(i.kind().is_int());
  EXPECT_FALSE(i.name().has_value());
  EXPECT_EQ(labels(i), (RowVec<std::int64_t>{5, -1, 7}));

  Index s = Index::from_column_tz(Column::str_with({"b", "a", "ab"}, Validity()), Tz{});
  EXPECT_TRUE(s.kind().is_str());
  EXPECT_EQ(texts(s), (std::vector<std::string>{"b", "a", "ab"}));

  // Datetime labels are taken as they are: NaT and repeats allowed.
  Index d = Index::from_column_tz(Column::datetime({NaT, 5, 5}), Tz::utc());
  ASSERT_TRUE(d.kind().is_datetime());
  EXPECT_EQ(labels(d), (RowVec<std::int64_t>{NaT, 5, 5}));
  EXPECT_EQ(*d.tz(), Tz::utc());
}

TEST(Index, TakeAndSlice) {
  const Index r = named(Index::range(10), "t");
  const std::size_t p012[] = {0, 1, 2};
  // Taking rows 0, 1, 2 gives the very labels of range(3), yet the result is an Int index. The
  // inequality below rests on that kind alone, since both sides are named "t" and have the same
  // labels.
  Index t = r.take(p012);
  EXPECT_TRUE(t.kind().is_int());
  EXPECT_EQ(labels(t), (RowVec<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(t.name(), std::optional<std::string>("t"));
  EXPECT_FALSE(t == named(Index::range(3), "t"));

  struct Case {
    std::size_t start, end;
    bool range;
    RowVec<std::int64_t> labels;
  };
  // A slice of a range stays a range only when it starts at 0, as a range counts from 0. Rows 3 to
  // 5 need stored labels 3, 4, 5. The two empty slices differ in the same way: 0..0 is a range,
  // while 5..5 is an Int index with no labels.
  const Case cases[] = {
      {0, 4, true, {0, 1, 2, 3}}, {3, 6, false, {3, 4, 5}}, {5, 5, false, {}}, {0, 0, true, {}}};
  for (const auto& c : cases) {
    Index s = r.slice(c.start, c.end);
    EXPECT_EQ(s.kind().is_range(), c.range) << c.start << ".." << c.end;
    EXPECT_EQ(labels(s), c.labels) << c.start << ".." << c.end;
    EXPECT_EQ(s.name(), std::optional<std::string>("t"));
  }

  const Index d = Index::datetime({10, 20, NaT, 40}, Tz::fixed(3600));
  // Positions may come in any order and may repeat: rows 3, 1, 1 give 40, 20, 20. A datetime index
  // may hold the repeated 20, and its zone goes along with the labels.
  const std::size_t p31[] = {3, 1, 1};
  Index dt = d.take(p31);
  EXPECT_EQ(labels(dt), (RowVec<std::int64_t>{40, 20, 20}));
  EXPECT_EQ(*dt.tz(), Tz::fixed(3600));
  EXPECT_EQ(labels(d.slice(1, 3)), (RowVec<std::int64_t>{20, NaT}));

  const Index s = Index::strs({"x", "yy", "", "z"});
  const std::size_t p20[] = {2, 0};
  EXPECT_EQ(texts(s.take(p20)), (std::vector<std::string>{"", "x"}));
  EXPECT_EQ(texts(s.slice(1, 4)), (std::vector<std::string>{"yy", "", "z"}));
  EXPECT_EQ(texts(s.slice(2, 2)), (std::vector<std::string>{}));

  // take_range equals the take of its rows for every kind and length, the
  // long cuts sharing integer and datetime labels, the short ones copying.
  const Index kinds[] = {r, named(Index::ints({5, -1, 7, 3, 9, 2, 8, 0}), "i"), d, s};
  // Both ends run up to len(), so the empty cut behind the last row is covered too. Equality also
  // compares kinds, hence take_range(0, 3) of the range must be an Int index as take makes it,
  // although slice(0, 3) would remain a range.
  for (const Index& ix : kinds)
    for (std::size_t a = 0; a <= ix.len(); ++a)
      for (std::size_t b = a; b <= ix.len(); ++b) {
        RowVec<std::size_t> rows(b - a);
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = a + i;
        EXPECT_TRUE(ix.take_range(a, b) == ix.take(rows)) << a << ".." << b;
      }
}

TEST(Index, ExtendByKindPair) {
  const Tz z = Tz::fixed(-7200);
  struct Case {
    const char* what;
    Index receiver, other;
    int kind;  // 0 Range, 1 Int, 2 Datetime
    RowVec<std::int64_t> labels;
  };
  // A range appended to a range or an int index continues from the last label instead of adding
  // its own: {7, 9} with range(2) gives 10 and 11. With no last label it starts at 0. After a
  // datetime index the range's own 0 and 1 are added. Mixed pairs end as Int, even when the
  // appended index is empty, and only datetime with datetime stays Datetime.
  const Case cases[] = {
      {"range+range", Index::range(3), Index::range(2), 0, {0, 1, 2, 3, 4}},
      {"range+int", Index::range(2), Index::ints({9, 8}), 1, {0, 1, 9, 8}},
      {"range+datetime", Index::range(2), Index::datetime({100}, z), 1, {0, 1, 100}},
      {"empty int+range", Index::ints({}), Index::range(2), 1, {0, 1}},
      {"int+range", Index::ints({7, 9}), Index::range(2), 1, {7, 9, 10, 11}},
      {"int+int", Index::ints({7}), Index::ints({1, 2}), 1, {7, 1, 2}},
      {"int+datetime", Index::ints({7}), Index::datetime({5}, z), 1, {7, 5}},
      {"datetime+range", Index::datetime({50, 60}, z), Index::range(2), 1, {50, 60, 0, 1}},
      {"datetime+int", Index::datetime({50}, z), Index::ints({3}), 1, {50, 3}},
      {"datetime+datetime", Index::datetime({50}, z), Index::datetime({70, NaT}, Tz::utc()), 2, {50, 70, NaT}},
      {"range+empty int", Index::range(2), Index::ints({}), 1, {0, 1}},
  };
  for (const auto& c : cases) {
    // Both sides get a name, so the check below can tell keeping the receiver's name from taking
    // over the other one.
    Index ix = named(c.receiver, "keep");
    ix.extend(named(c.other, "ignored"));
    // The kind is read as the position of the active alternative in the variant behind data(), so
    // reordering those alternatives changes the numbers that this table expects.
    EXPECT_EQ(static_cast<int>(ix.kind().data().index()), c.kind) << c.what;
    EXPECT_EQ(labels(ix), c.labels) << c.what;
    EXPECT_EQ(ix.name(), std::optional<std::string>("keep")) << c.what;
    if (c.kind == 2) {
      EXPECT_EQ(*ix.tz(), z) << c.what;  // the receiver's zone
    }
  }

  // Wrapping continuation past the largest label instead of overflowing.
  Index top = Index::ints({std::numeric_limits<std::int64_t>::max()});
  // The next label would be the maximum plus 1, which is undefined behaviour as signed arithmetic.
  // The expected result is the minimum, as two's complement wrapping gives.
  top.extend(Index::range(1));
  EXPECT_EQ(labels(top)[1], std::numeric_limits<std::int64_t>::min());

  Index s = Index::strs({"a"});
  s.extend(Index::strs({"bc", ""}));
  EXPECT_EQ(texts(s), (std::vector<std::string>{"a", "bc", ""}));

  // A string index joins only a string index, whichever side it is on; the
  // receiver is left as it was.
  const std::string msg = "cannot append a string index to a non-string index";
  // The refusal goes by kind and not by content: the last pair is refused although its string
  // index is empty and would add no label. The message is the same whichever side holds the
  // strings.
  const std::pair<Index, Index> refused[] = {{Index::strs({"a"}), Index::range(1)},
                                             {Index::strs({"a"}), Index::ints({1})},
                                             {Index::range(2), Index::strs({"a"})},
                                             {Index::datetime({1}, z), Index::strs({})}};
  for (const auto& [a, b] : refused) {
    // r is a working copy, so a is still there to compare with after the refused call.
    Index r = a;
    ErrorKind kind{};
    EXPECT_EQ(error_text([&] { r.extend(b); }, &kind), msg);
    EXPECT_EQ(kind, ErrorKind::Shape);
    EXPECT_TRUE(r == a);
  }
}

TEST(Index, ExtendGrowsInPlaceAndKeepsEarlierCopies) {
  Index ix = Index::ints({1, 2, 3});
  const Index before = ix;  // shares the label buffer
  // The append must not show through the shared buffer: before still has to end at its third
  // label, although ix has moved on to four.
  ix.extend(Index::ints({4}));
  EXPECT_EQ(labels(before), (RowVec<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(labels(ix), (RowVec<std::int64_t>{1, 2, 3, 4}));
  // Repeated single appends reuse one growing buffer.
  for (int i = 0; i < 100; ++i) ix.extend(Index::ints({100 + i}));
  // After the first loop the last label is 199, so each range(1) adds the last label plus 1, from
  // 200 up to 299. None of them repeats a held label, which an int index would refuse. The length
  // is 4 + 100 + 100 = 204.
  for (int i = 0; i < 100; ++i) ix.extend(Index::range(1));
  EXPECT_EQ(ix.len(), 204u);
  EXPECT_EQ(labels(before), (RowVec<std::int64_t>{1, 2, 3}));

  // Self-extension reads the labels as they were.
  Index self = Index::datetime({1, 2}, Tz::utc());
  // Receiver and argument are the same object here, so growing the buffer must not disturb the
  // labels still to be read. A datetime index is used because an int or string index would refuse
  // its own labels as repeats.
  self.extend(self);
  EXPECT_EQ(labels(self), (RowVec<std::int64_t>{1, 2, 1, 2}));
}

// Int and Str indexes, and ranges that become Int, refuse a label they
// already hold or that repeats among the new ones, and are then unchanged;
// datetime receivers are not checked.
TEST(Index, ExtendRefusesRepeatedLabels) {
  const std::string tail = ": the index already holds it (label access assumes unique labels)";
  struct Case {
    const char* what;
    Index receiver, other;
    // The label as the message prints it: in double quotes for a string, bare for an integer. An
    // empty text therefore stays free to mark the accepted cases.
    const char* label;  // "" when accepted
  };
  const Tz z = Tz::utc();
  // For an appended range the continued labels are the ones checked. {5, 3} with range(3) would
  // add 4, 5, 6 and fails on 5, while {3, 5} adds 6, 7, 8 and passes. {0, 7} as instants accepts a
  // second 0 from range(1), because the check depends on the receiver's kind before the append,
  // even though the result becomes an Int index.
  const Case cases[] = {
      {"str", Index::strs({"a", "b"}), Index::strs({"b"}), "\"b\""},
      {"str among new", Index::strs({"a"}), Index::strs({"c", "c"}), "\"c\""},
      {"str self", Index::strs({"a"}), Index::strs({"a"}), "\"a\""},
      {"int", Index::ints({5, 3}), Index::ints({3}), "3"},
      {"int continued by a range", Index::ints({5, 3}), Index::range(3), "5"},
      {"int then instants", Index::ints({9}), Index::datetime({9}, z), "9"},
      {"range then a held int", Index::range(3), Index::ints({2}), "2"},
      {"range then ints repeating", Index::range(3), Index::ints({7, 7}), "7"},
      {"range then a held instant", Index::range(3), Index::datetime({0}, z), "0"},
      {"range then new ints", Index::range(3), Index::ints({3, -1}), ""},
      {"instants then a range", Index::datetime({0, 7}, z), Index::range(1), ""},
      {"str new", Index::strs({"a"}), Index::strs({"b", ""}), ""},
      {"int continued", Index::ints({3, 5}), Index::range(3), ""},
      {"range then range", Index::range(3), Index::range(3), ""},
      {"instants repeat", Index::datetime({4, 4}, z), Index::datetime({4}, z), ""},
  };
  for (const auto& c : cases) {
    Index ix = c.receiver;
    ErrorKind kind{};
    const std::string error = error_text([&] { ix.extend(c.other); }, &kind);
    if (*c.label == '\0') {
      EXPECT_EQ(error, "<no error>") << c.what;
      // Accepted cases check the length alone; the order and values of joined labels are covered
      // by the kind-pair table above.
      EXPECT_EQ(ix.len(), c.receiver.len() + c.other.len()) << c.what;
    } else {
      EXPECT_EQ(error, std::string("cannot append label ") + c.label + tail) << c.what;
      EXPECT_EQ(kind, ErrorKind::Value) << c.what;
      // For the range receivers this also shows that a refusal leaves them ranges: equality tells
      // a range from an int index with the same labels, so a conversion done before the check
      // would fail here.
      EXPECT_TRUE(ix == c.receiver) << c.what;
    }
  }
}

// The hash of labels follows each copy's own labels: copies that grew apart,
// and refusals that took their entries back.
TEST(Index, LabelHashFollowsEachCopy) {
  Index a = Index::strs({"a", "b"});
  a.extend(Index::strs({"c"}));
  Index b = a;  // shares the labels and their hash
  // a enters "d" while b may still share the hash with it. The same append to b has to succeed,
  // because an entry made for a says nothing about b's own labels.
  a.extend(Index::strs({"d"}));
  b.extend(Index::strs({"d"}));  // b never held "d"
  b.extend(Index::strs({"e"}));
  EXPECT_EQ(error_text([&] { a.extend(Index::strs({"d"})); }), "cannot append label \"d\": the index already holds it (label access assumes unique labels)");
  // By now b has entered "e" as well, so this is the same check the other way round: a must not be
  // refused for a label that b alone holds.
  a.extend(Index::strs({"e"}));
  EXPECT_EQ(texts(a), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(texts(b), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // A refusal takes back the labels it entered.
  EXPECT_NE(error_text([&] { a.extend(Index::strs({"x", "y", "x"})); }), "<no error>");
  // The refused call had met "x" and "y" as new labels before the second "x" stopped it. Had
  // either entry stayed in the hash, this append or the next would be refused as a repeat. With
  // both accepted the length is 5 + 2 = 7.
  a.extend(Index::strs({"x"}));
  a.extend(Index::strs({"y"}));
  EXPECT_EQ(a.len(), 7u);
  Index n = Index::ints({1});
  // Here the clash is with the label 1 that is already held, found after 2 and 3 were passed. Both
  // must be free again for the append that follows.
  EXPECT_NE(error_text([&] { n.extend(Index::ints({2, 3, 1})); }), "<no error>");
  n.extend(Index::ints({2, 3}));
  EXPECT_EQ(labels(n), (RowVec<std::int64_t>{1, 2, 3}));
  // A copy cut shorter (a slice) starts its own hash.
  Index cut = a.slice(0, 2);
  // The source a still holds "c" at position 2, but the cut ends before it. Consulting a's hash
  // without regard to the cut would wrongly refuse this label.
  cut.extend(Index::strs({"c"}));
  EXPECT_EQ(texts(cut), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Index, LabelAtAndPositionOf) {
  const Index r = Index::range(5);
  EXPECT_EQ(r.label_at(3), Label(std::int64_t{3}));
  // In a range the label is its own position, so 4 is found at 4, while 5 and -1 lie outside 0 to
  // 4. A string key is not converted to a number: "1" finds nothing.
  EXPECT_EQ(r.position_of(Label(std::int64_t{4})), std::optional<std::size_t>(4));
  EXPECT_EQ(r.position_of(Label(std::int64_t{5})), std::nullopt);
  EXPECT_EQ(r.position_of(Label(std::int64_t{-1})), std::nullopt);
  EXPECT_EQ(r.position_of(Label(std::string("1"))), std::nullopt);

  // ints() accepts repeated labels, unlike from_column_tz, so a lookup needs a rule for them: the
  // lowest position wins. strs() behaves the same way further down.
  const Index i = Index::ints({4, 7, 4});
  EXPECT_EQ(i.position_of(Label(std::int64_t{4})), std::optional<std::size_t>(0));  // first match
  EXPECT_EQ(i.position_of(Label(std::string("4"))), std::nullopt);

  const Index d = Index::datetime({NaT, 9}, Tz{});
  // A missing instant is still a label: label_at hands out NaT as an int64 value, and does not
  // report it as absent.
  EXPECT_EQ(d.label_at(0), Label(NaT));
  EXPECT_EQ(d.position_of(Label(std::int64_t{9})), std::optional<std::size_t>(1));
  EXPECT_EQ(d.position_of(Label(std::string("9"))), std::nullopt);

  const Index s = Index::strs({"a", "b", "a"});
  EXPECT_EQ(s.label_at(1), Label(std::string("b")));
  EXPECT_EQ(s.position_of(Label(std::string("a"))), std::optional<std::size_t>(0));
  EXPECT_EQ(s.position_of(Label(std::string("A"))), std::nullopt);
  EXPECT_EQ(s.position_of(Label(std::int64_t{0})), std::nullopt);
}

TEST(Index, LabelSlice) {
  using L = std::optional<Label>;
  // Builds the int64 alternative in place inside the optional, so the variant's own choice of
  // alternative plays no part.
  auto I = [](std::int64_t v) { return std::make_optional<Label>(std::in_place_type<std::int64_t>, v); };
  auto S = [](const char* v) { return L(Label(std::string(v))); };
  struct Case {
    const char* what;
    Index ix;
    L start, end;
    std::size_t lo, hi;
  };
  const Index tens = Index::ints({10, 20, 30});
  // lo is the first position whose label is at least start, and hi is one past the last position
  // whose label is at most end, never below lo. For 25 to 15 over 10, 20, 30, lo is 2 and hi would
  // be 1, so it is raised to 2. In the unsorted 5, 1, 9, 2 with 3 to 4, label 5 gives lo 0 and the
  // final 2 gives hi 4. A bound of the other label type counts as not given.
  const Case cases[] = {
      {"inner", tens, I(15), I(25), 1, 2},
      {"start past all", tens, I(35), std::nullopt, 3, 3},
      {"end before all", tens, std::nullopt, I(5), 0, 0},
      {"crossed", tens, I(25), I(15), 2, 2},
      {"open", tens, std::nullopt, std::nullopt, 0, 3},
      {"inclusive ends", tens, I(10), I(30), 0, 3},
      {"other label type is open", tens, S("a"), I(20), 0, 2},
      {"range", Index::range(10), I(3), I(5), 3, 6},
      {"range negative start", Index::range(4), I(-7), I(1), 0, 2},
      {"datetime", Index::datetime({100, 200, 300}, Tz{}), I(200), I(1000), 1, 3},
      {"str by bytes", Index::strs({"B", "a", "ab", "b"}), S("a"), S("ab"), 1, 3},
      {"str prefix first", Index::strs({"a", "ab", "b"}), S("ab"), std::nullopt, 1, 3},
      {"str int bound open", Index::strs({"a", "b"}), I(1), S("a"), 0, 1},
      // Unsorted labels: still fully defined by the two scans.
      {"unsorted", Index::ints({5, 1, 9, 2}), I(3), I(4), 0, 4},
      {"unsorted, end below the tail", Index::ints({5, 1, 9, 2}), I(3), I(1), 0, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ix.label_slice(c.start, c.end), std::make_pair(c.lo, c.hi)) << c.what;
  }
}

TEST(Index, ArgsortIsStableWithNatLast) {
  using V = RowVec<std::size_t>;
  // The argument true means ascending. Descending is not the ascending result reversed: that would
  // give 2, 0, 1, whereas the equal labels at 0 and 2 must keep their original order.
  EXPECT_EQ(Index::ints({2, 1, 2}).argsort(false), (V{0, 2, 1}));
  EXPECT_EQ(Index::ints({2, 1, 2}).argsort(true), (V{1, 0, 2}));
  EXPECT_EQ(Index::range(3).argsort(true), (V{0, 1, 2}));
  EXPECT_EQ(Index::range(3).argsort(false), (V{2, 1, 0}));
  const Index d = Index::datetime({NaT, 5, NaT, -3}, Tz{});
  // NaT rows go last in both directions and keep their own order, 0 before 2. Only the present
  // labels 5 and -3 change places.
  EXPECT_EQ(d.argsort(true), (V{3, 1, 0, 2}));
  EXPECT_EQ(d.argsort(false), (V{1, 3, 0, 2}));
  // Bytes order: "B" (0x42) before "a", a text before its extensions.
  const Index s = Index::strs({"a", "B", "ab", "a", "\xc3\xa9"});
  // The last text starts with byte 0xc3, which sorts after the ASCII letters only when bytes
  // compare as unsigned; as signed chars it would come first. The two "a" rows stay in the order
  // 0, 3 both ways.
  EXPECT_EQ(s.argsort(true), (V{1, 0, 3, 2, 4}));
  EXPECT_EQ(s.argsort(false), (V{4, 2, 0, 3, 1}));
  EXPECT_EQ(Index::range(0).argsort(true), V{});
}

TEST(Index, ToColumnAndEquality) {
  EXPECT_TRUE(Index::range(3).to_column().equals(Column::i64({0, 1, 2})));
  EXPECT_TRUE(Index::ints({4, 5}).to_column().equals(Column::i64({4, 5})));
  Column dc = Index::datetime({NaT, 7}, Tz::utc()).to_column();
  // The zone stays behind: the column made from a UTC index equals one built from the instants
  // alone.
  EXPECT_TRUE(dc.equals(Column::datetime({NaT, 7})));
  EXPECT_EQ(dc.null_count(), 1u);  // NaT is the datetime column's own missing value
  Column sc = Index::strs({"p", "q"}).to_column();
  EXPECT_TRUE(sc.equals(Column::str_with({"p", "q"}, Validity())));
  // Every label is present, so the column carries no validity at all, instead of one with all bits
  // set.
  EXPECT_EQ(sc.validity()->is_absent(), true);

  EXPECT_TRUE(Index::range(3) == Index::range(3));
  // Equality covers kind, name, labels and, for datetimes, the zone. The pairs below mostly vary
  // one of these at a time, so a failure points to the part that was ignored.
  EXPECT_FALSE(Index::range(3) == Index::ints({0, 1, 2}));
  EXPECT_FALSE(Index::range(3) == Index::range(4));
  EXPECT_FALSE(named(Index::range(3), "a") == Index::range(3));
  EXPECT_FALSE(named(Index::ints({1}), "a") == named(Index::ints({1}), "b"));
  EXPECT_TRUE(named(Index::ints({1}), "a") == named(Index::ints({1}), "a"));
  EXPECT_FALSE(Index::datetime({1}, Tz::utc()) == Index::datetime({1}, Tz{}));
  EXPECT_TRUE(Index::datetime({1}, Tz::fixed(60)) == Index::datetime({1}, Tz::fixed(60)));
  EXPECT_FALSE(Index::datetime({1}, Tz{}) == Index::ints({1}));
  EXPECT_TRUE(Index::strs({"a", ""}) == Index::strs({"a", ""}));
  EXPECT_FALSE(Index::strs({"a", ""}) == Index::strs({"a", "b"}));
  EXPECT_FALSE(Index::strs({"a"}) == Index::strs({"a", "b"}));
}

TEST(IndexLookup, BisectsAscendingLabelsAndScansOthers) {
  struct Case {
    const char* what;
    RowVec<std::int64_t> labels;
    std::int64_t key;
    std::optional<std::size_t> want;
    bool ascends;
  };
  // Equal neighbours still count as ascending, and so does an empty index. In 1, 2, 2, 2, 3 a
  // plain bisection for 2 could stop at the middle, position 2; the answer must be 1, the first
  // match, as a scan from the front would give.
  const Case cases[] = {
      {"first of equal labels", {1, 2, 2, 2, 3}, 2, 1, true},
      {"absent inside", {1, 3, 5}, 4, std::nullopt, true},
      {"absent past the end", {1, 3, 5}, 9, std::nullopt, true},
      {"NaT first", {kI64Min, 0, 7}, kI64Min, 0, true},
      {"unsorted: first match", {5, 2, 9, 2}, 2, 1, false},
      {"unsorted: absent", {5, 2, 9, 2}, 3, std::nullopt, false},
      {"empty", {}, 0, std::nullopt, true},
  };
  for (const Case& c : cases) {
    // Each row runs as an int and as a datetime index, since both must give the same answers for
    // the same int64 labels.
    for (const Index& ix : {Index::ints(c.labels), Index::datetime(c.labels, Tz::utc())}) {
      EXPECT_EQ(ix.labels_ascend(), c.ascends) << c.what;
      EXPECT_EQ(ix.position_of(Label(c.key)), c.want) << c.what;
      EXPECT_EQ(ix.position_of(Label(std::string("2"))), std::nullopt) << c.what;
    }
  }
  // False does not mean out of order here: both indexes are sorted, but neither is reported as
  // ascending. Callers must not read false as proof of unsorted labels.
  EXPECT_FALSE(Index::strs({"a", "b"}).labels_ascend());
  EXPECT_FALSE(Index::range(3).labels_ascend());
}

TEST(IndexLookup, ExtendForgetsTheOrder) {
  Index ix = Index::ints({1, 2, 3});
  // Asking before the append matters: it gives the index an answer that the append then makes
  // wrong.
  ASSERT_TRUE(ix.labels_ascend());
  const Index before = ix;  // a copy keeps its own (still true) answer
  // The labels become 1, 2, 3, 0. If the earlier answer survived, bisecting for 0 would look
  // towards the front and miss it at position 3.
  ix.extend(Index::ints({0}));
  EXPECT_FALSE(ix.labels_ascend());
  EXPECT_EQ(ix.position_of(Label(std::int64_t{0})), std::optional<std::size_t>(3));
  EXPECT_TRUE(before.labels_ascend());
  EXPECT_EQ(before.position_of(Label(std::int64_t{0})), std::nullopt);
  ix = before;
  EXPECT_TRUE(ix.labels_ascend());
}

// Lookups from a position (a windowed frame's visible rows) agree with the
// same lookup over the cut index, shifted by the cut, for ascending labels
// (bisection) and unsorted ones (scans) alike.
TEST(IndexLookup, FromAPositionMatchesTheCutIndex) {
  using L = std::optional<Label>;
  // The pairs 3, 3 and 8, 8 let a cut fall between equal labels: from position 2 the first 3 is at
  // 2, not at 1.
  const RowVec<std::int64_t> sorted = {1, 3, 3, 5, 8, 8, 9, 12};
  const RowVec<std::int64_t> unsorted = {7, 3, 9, 1, 3, 12, 5, 8};
  const Index kinds[] = {Index::range(8),        Index::ints(sorted),   Index::ints(unsorted),
                         Index::datetime(sorted, Tz::utc()), Index::datetime(unsorted, Tz::utc())};
  // No bound, a low one, two that meet repeated labels, one absent from both label lists and one
  // beyond every label.
  const L bounds[] = {std::nullopt, L(Label(std::int64_t{0})), L(Label(std::int64_t{3})), L(Label(std::int64_t{6})),
                      L(Label(std::int64_t{8})), L(Label(std::int64_t{20}))};
  for (const Index& ix : kinds) {
    for (std::size_t from = 0; from <= ix.len(); ++from) {
      // The cut starts at position 0 again, so its answers need from added. For a range with from
      // above 0 the cut is an Int index, so range lookups are checked against a search of stored
      // labels. At from == len() the cut is empty.
      const Index cut = ix.slice(from, ix.len());
      for (std::int64_t key = -1; key <= 13; ++key) {
        const auto got = ix.position_of(Label(key), from);
        const auto want = cut.position_of(Label(key));
        EXPECT_EQ(got, want ? std::optional<std::size_t>(*want + from) : std::nullopt) << from << " " << key;
      }
      for (const L& a : bounds)
        for (const L& b : bounds) {
          const auto [lo, hi] = cut.label_slice(a, b);
          // Open and empty results shift as well. For the sorted labels from 2, with no start and
          // end 3, the cut gives 0 and 1, so 2 and 3 are expected.
          EXPECT_EQ(ix.label_slice(a, b, from), std::make_pair(lo + from, hi + from)) << from;
        }
      for (std::int64_t lo = -1; lo <= 13; lo += 2)
        for (std::int64_t hi = lo; hi <= 14; hi += 3) {
          // The reference is a plain scan with lo included and hi excluded, giving positions in
          // ascending order and counted in the whole index. The inner loop starts at hi == lo, so
          // empty windows are tested too.
          RowVec<std::size_t> want;
          for (std::size_t i = from; i < ix.len(); ++i) {
            const auto v = std::get<std::int64_t>(ix.label_at(i));
            if (v >= lo && v < hi) want.push_back(i);
          }
          EXPECT_EQ(ix.positions_within(lo, hi, from), want) << from << " [" << lo << ", " << hi << ")";
        }
    }
  }
  // The position counts from the start of the whole index: the second "a" is reported at 2, not at
  // 1 as seen from the starting row.
  EXPECT_EQ(Index::strs({"a", "b", "a"}).position_of(Label(std::string("a")), 1), std::optional<std::size_t>(2));
  // Integer windows match nothing in a string index; the call returns an empty list and does not
  // refuse.
  EXPECT_EQ(Index::strs({"a"}).positions_within(0, 5), RowVec<std::size_t>{});
}
