// Command table: names, normalisation, sub-command aliases, lookups and the
// conversion of written arguments by their bounds.
#include "directive/spec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "directive_test_util.h"

using namespace pelmo::directive;

namespace {

// A command's id is its position in the table, so inserting or moving a name shifts the ids after
// it. The spot checks pin some positions, and the loop then requires both lookups to return the
// position of every name.
TEST(Spec, CommandNames) {
  const auto& names = spec::kCommandNames;
  ASSERT_EQ(names.size(), 140u);
  EXPECT_EQ(names[0], "ma");
  EXPECT_EQ(names[1], "ema");
  EXPECT_EQ(names[2], "smma");
  EXPECT_EQ(names[3], "apo");
  EXPECT_EQ(names[63], "style");
  EXPECT_EQ(names[65], "change");
  EXPECT_EQ(names[66], "mom");
  EXPECT_EQ(names[136], "ht_sine");
  EXPECT_EQ(names[139], "mama");
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(spec::command_index(names[i]), i) << names[i];
    EXPECT_EQ(spec::command_id(names[i]), i);
  }
  // The lookup matches whole names exactly: upper case, a trailing space and the empty string all
  // miss. "cdl" misses too, because turning it into "style" is the work of normalize, which has to
  // run first.
  for (const char* n : {"cdl", "RSI", "doji", "signal", "", "rsi "}) EXPECT_FALSE(spec::command_index(n)) << n;
}

// Letters are lowered one ASCII byte at a time, so the two UTF-8 bytes before the X pass through
// unchanged. "cdl" becomes "style" only as the whole name, in any case: "cdlx" stays as it is.
TEST(Spec, Normalize) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {{"CDL", "style"},  {"Cdl", "style"},   {"cdl", "style"}, {"RSI", "rsi"},
                        {"Ma_5", "ma_5"},  {"cdlx", "cdlx"},   {"style", "style"}, {"\xc3\x89X", "\xc3\x89x"},
                        {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(spec::normalize(c.in), c.out) << c.in;
  // Nothing to change: the input itself comes back.
  std::string scratch;
  std::string_view in = "rsi";
  // Comparing the pointers, not the text, proves that nothing was copied. The view returned here
  // therefore lives only as long as the input does.
  EXPECT_EQ(spec::normalize(in, scratch).data(), in.data());
}

// In the result std::nullopt stands for the command's primary output, so boll's "m" and "middle"
// both lose their sub-command. Aliases belong to one command ("u" means upper for boll but stays
// "u" for macd) and are case-sensitive. Whatever is not an alias comes back as written, even for
// an unknown command, so a returned name is no proof that the output exists.
TEST(Spec, CanonSub) {
  struct Case {
    const char* name;
    std::optional<std::string_view> sub;
    std::optional<std::string_view> out;
  };
  const Case cases[] = {
      {"boll", "u", "upper"},        {"boll", "middle", std::nullopt}, {"boll", "m", std::nullopt},
      {"boll", "U", "U"},            {"boll", "upper", "upper"},       {"macd", "macd", "histogram"},
      {"macd", "dif", std::nullopt}, {"macd", "u", "u"},               {"rsi", "x", "x"},
      {"macd", "", ""},              {"rsi", std::nullopt, std::nullopt}, {"stoch", "slowk", "k"},
      {"stochrsi", "fastd", "d"},    {"ht_sine", "sine", std::nullopt}, {"mama", "mama", std::nullopt},
      {"ichimoku", "lagging", "chikou"}, {"supertrend", "trend", "direction"}, {"nosuch", "u", "u"},
  };
  for (const auto& c : cases) EXPECT_EQ(spec::canon_sub(c.name, c.sub), c.out) << c.name << "." << c.sub.value_or("-");
}

// The lookup takes canonical names only and resolves nothing itself: "RSI", "cdl" and boll's alias
// "u" are refused, though normalize and canon_sub would turn them into names it knows. Callers
// have to apply those two first.
TEST(Spec, CommandSpecLookups) {
  auto kdj = spec::command_spec("kdj", std::nullopt);
  // kdj has no primary output, so it must be asked for by sub-command. Its outputs also differ in
  // their arguments: k takes three and d takes four.
  EXPECT_FALSE(kdj);
  auto k = spec::command_spec("kdj", "k");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->args.size(), 3u);
  EXPECT_EQ(k->args[2].bound.kind, ArgBound::Kind::F64Range);
  EXPECT_EQ(spec::command_spec("kdj", "d")->args.size(), 4u);
  EXPECT_FALSE(spec::command_spec("rsi", "x"));
  auto rsi = spec::command_spec("rsi", std::nullopt);
  ASSERT_TRUE(rsi);
  ASSERT_EQ(rsi->args.size(), 1u);
  EXPECT_EQ(rsi->args[0].default_.kind, ArgDefault::Kind::Required);
  EXPECT_FALSE(spec::command_spec("RSI", std::nullopt));
  EXPECT_FALSE(spec::command_spec("boll", "u"));
  // An empty sub-command is not the same as none: "" is looked up as a name and fails, while
  // std::nullopt asks for the primary output.
  EXPECT_FALSE(spec::command_spec("macd", ""));

  // For style the sub-command is the pattern name, matched in lower case only, and there is no
  // primary output to fall back on. The order of the series matters as well as their number, with
  // open first and close last.
  auto doji = spec::command_spec("style", "doji");
  ASSERT_TRUE(doji);
  EXPECT_TRUE(doji->args.empty());
  ASSERT_EQ(doji->series.size(), 4u);
  EXPECT_EQ(doji->series[0], "open");
  EXPECT_EQ(doji->series[3], "close");
  auto ms = spec::command_spec("style", "morningstar");
  ASSERT_TRUE(ms);
  ASSERT_EQ(ms->args.size(), 1u);
  EXPECT_EQ(ms->args[0].default_.kind, ArgDefault::Kind::F64);
  EXPECT_EQ(ms->args[0].default_.f64, 0.3);
  EXPECT_EQ(ms->args[0].bound.kind, ArgBound::Kind::F64Min);
  EXPECT_EQ(ms->args[0].bound.flo, 0.0);
  EXPECT_EQ(spec::command_spec("style", "darkcloudcover")->args[0].default_.f64, 0.5);
  EXPECT_FALSE(spec::command_spec("style", "nosuchpattern"));
  EXPECT_FALSE(spec::command_spec("style", "Doji"));
  EXPECT_FALSE(spec::command_spec("style", std::nullopt));
  EXPECT_FALSE(spec::command_spec("cdl", "doji"));
  // bullish is also found under style but reads only open and close, so four series cannot be
  // assumed for every sub-command of style.
  auto bull = spec::command_spec("style", "bullish");
  ASSERT_TRUE(bull);
  EXPECT_TRUE(bull->args.empty());
  ASSERT_EQ(bull->series.size(), 2u);
  EXPECT_EQ(bull->series[0], "open");
  EXPECT_EQ(bull->series[1], "close");
  // repeat has a spec but no default series, so its input has to be written in the command.
  EXPECT_TRUE(spec::command_spec("repeat", std::nullopt)->series.empty());
  auto sarext = spec::command_spec("sarext", std::nullopt);
  EXPECT_EQ(sarext->args.size(), 8u);
}

// std::get throws when the variant holds another type, so each line checks the stored type along
// with the value: 9 must be unsigned and -1 signed. A required argument has no value at all.
TEST(Spec, ArgDefaultValue) {
  EXPECT_FALSE(ArgDefault::required().value());
  EXPECT_EQ(std::get<std::uint64_t>(*ArgDefault::of_usize(9).value()), 9u);
  EXPECT_EQ(std::get<double>(*ArgDefault::of_f64(0.7).value()), 0.7);
  EXPECT_EQ(std::get<std::int64_t>(*ArgDefault::of_i64(-1).value()), -1);
  EXPECT_EQ(std::get<std::string>(*ArgDefault::of_str("1d").value()), "1d");
}

// The order matters, since the rule text lists the choices as they stand here: "-1 / 1".
constexpr std::int64_t kDirections[] = {-1, 1};

// One row of the table below: a bound, the written text and the expected result. The two
// constructors let a row end in either an ArgValue or std::nullopt, the latter leaving value empty
// to mean that the text must be refused.
struct BindCase {
  ArgBound bound;
  const char* text;
  std::optional<ArgValue> value;  // none: refused

  BindCase(ArgBound b, const char* t, ArgValue v) : bound(b), text(t) { value.emplace(std::move(v)); }
  BindCase(ArgBound b, const char* t, std::nullopt_t) : bound(b), text(t) {}
};

TEST(Spec, ArgBoundBind) {
  // Integers must fill the whole text: one leading plus and leading zeros pass, while spaces, a
  // decimal point or an exponent do not. 18446744073709551615 is the largest 64-bit unsigned
  // value, and one more is refused instead of wrapping round to 0.
  const ArgBound umin1 = ArgBound::usize_min(1);
  const ArgBound range08 = ArgBound::usize_range(0, 8);
  const ArgBound dir = ArgBound::i64_one_of(kDirections);
  const ArgBound imin1 = ArgBound::i64_min(1);
  // Overflow is refused but underflow gives zero. The whole number decides, not its exponent
  // alone: 0.0001e309 is 1e305 and fits, 0.0001e313 is 1e309 and does not, and 100000e-330 is
  // 1e-325, too small for a double, so it becomes 0. Written infinities and NaN are refused in any
  // spelling.
  const ArgBound fin = ArgBound::finite();
  // The limit itself is allowed here, and "-0" passes because negative zero compares equal to 0.
  // f64_above excludes its limit, so "0" fails there while 1e-300 passes.
  const ArgBound fmin0 = ArgBound::f64_min(0);
  const ArgBound fabove0 = ArgBound::f64_above(0);
  const ArgBound r01 = ArgBound::f64_range(0, 1);
  // Takes any text unchanged, the empty one included.
  const ArgBound text = ArgBound::text();
  using U = std::uint64_t;
  using I = std::int64_t;
  const BindCase cases[] = {
      {umin1, "5", ArgValue(U{5})},
      {umin1, "+5", ArgValue(U{5})},
      {umin1, "007", ArgValue(U{7})},
      {umin1, "18446744073709551615", ArgValue(std::numeric_limits<U>::max())},
      {umin1, "18446744073709551616", std::nullopt},
      {umin1, "0", std::nullopt},
      {umin1, "-5", std::nullopt},
      {umin1, "-0", std::nullopt},
      {umin1, " 5", std::nullopt},
      {umin1, "5 ", std::nullopt},
      {umin1, "5.0", std::nullopt},
      {umin1, "1e3", std::nullopt},
      {umin1, "+", std::nullopt},
      {umin1, "++5", std::nullopt},
      {umin1, "", std::nullopt},
      {range08, "8", ArgValue(U{8})},
      {range08, "0", ArgValue(U{0})},
      {range08, "9", std::nullopt},
      {dir, "-1", ArgValue(I{-1})},
      {dir, "+1", ArgValue(I{1})},
      {dir, "1", ArgValue(I{1})},
      {dir, "0", std::nullopt},
      {dir, "-", std::nullopt},
      {dir, "+-1", std::nullopt},
      {imin1, "9223372036854775807", ArgValue(std::numeric_limits<I>::max())},
      {imin1, "9223372036854775808", std::nullopt},
      {imin1, "0", std::nullopt},
      {r01, "0.7", ArgValue(0.7)},
      {r01, ".7", ArgValue(0.7)},
      {r01, "7e-1", ArgValue(0.7)},
      {r01, "1", ArgValue(1.0)},
      {r01, "1.", ArgValue(1.0)},
      {r01, "1.5", std::nullopt},
      {r01, "nan", std::nullopt},
      {r01, "inf", std::nullopt},
      {fin, "2", ArgValue(2.0)},
      {fin, "-3.5", ArgValue(-3.5)},
      {fin, "1E2", ArgValue(100.0)},
      {fin, "+1e+2", ArgValue(100.0)},
      {fin, "1e-400", ArgValue(0.0)},
      {fin, "1e400", std::nullopt},
      {fin, "0.0001e309", ArgValue(1e305)},
      {fin, "0.0001e313", std::nullopt},
      {fin, "100000e-330", ArgValue(0.0)},
      {fin, "-100000e-330", ArgValue(0.0)},
      {fin, "100000e-310", ArgValue(1e-305)},
      {fin, "inf", std::nullopt},
      {fin, "-Infinity", std::nullopt},
      {fin, "NaN", std::nullopt},
      {fin, "1e", std::nullopt},
      {fin, ".", std::nullopt},
      {fin, "e5", std::nullopt},
      {fin, "0x10", std::nullopt},
      {fin, "1_000", std::nullopt},
      {fin, " 1", std::nullopt},
      {fin, "infinit", std::nullopt},
      {fabove0, "0", std::nullopt},
      {fabove0, "1e-300", ArgValue(1e-300)},
      {fmin0, "0", ArgValue(0.0)},
      {fmin0, "-0", ArgValue(0.0)},
      {fmin0, "-0.1", std::nullopt},
      {text, "1d", ArgValue(std::string("1d"))},
      {text, "", ArgValue(std::string(""))},
      {text, "anything at all", ArgValue(std::string("anything at all"))},
  };
  for (const auto& c : cases) {
    auto got = c.bound.bind(c.text);
    // Must stop the test on a mismatch, since the comparison below dereferences both optionals.
    // When both are empty the refusal was expected and nothing is left to compare.
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.text;
    if (got) {
      EXPECT_TRUE(dtest::equal_arg(*got, *c.value, true)) << c.text;
    }
  }
}

// The wording is compared exactly. Limits print in their shortest form, so 0 and 100 carry no
// decimals while 0.01 keeps its own. Bounds of different kinds can share a text, as usize_min(1)
// and i64_min(1) do.
TEST(Spec, RuleTexts) {
  struct Case {
    ArgBound bound;
    const char* rule;
  };
  const Case cases[] = {
      {ArgBound::usize_min(1), "must be an integer >= 1"},
      {ArgBound::usize_range(0, 8), "must be an integer in [0, 8]"},
      {ArgBound::usize_range(1, 100000), "must be an integer in [1, 100000]"},
      {ArgBound::i64_one_of(kDirections), "must be one of -1 / 1"},
      {ArgBound::i64_min(1), "must be an integer >= 1"},
      {ArgBound::finite(), "must be a finite number"},
      {ArgBound::f64_min(0), "must be a finite number >= 0"},
      {ArgBound::f64_above(0), "must be a finite number > 0"},
      {ArgBound::f64_range(0, 1), "must be a number in [0, 1]"},
      {ArgBound::f64_range(0, 100), "must be a number in [0, 100]"},
      {ArgBound::f64_range(0.01, 0.99), "must be a number in [0.01, 0.99]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bound.rule_text(), c.rule);
}

// Every default is of the kind its bound produces, and every required
// argument is an unsigned size.
TEST(Spec, DefaultsMatchTheirBounds) {
  for (auto name : spec::kCommandNames) {
    // Tries every command with every sub-command listed; pairs that the table lacks are skipped
    // below. A new sub-command with defaults of its own is covered only once it is added to this
    // list.
    for (const char* sub : {"", "d", "k", "j", "signal", "histogram", "upper", "lower", "ama", "minus", "plus",
                            "ar", "br", "ma", "ah", "midr", "on", "r1", "chikou", "direction", "up", "down",
                            "max", "min", "quadrature", "leadsine", "fama", "bullish", "morningstar"}) {
      // The "" entry has to become std::nullopt, because the lookup would refuse an empty
      // sub-command and no primary output would be tested.
      auto cs = spec::command_spec(name, *sub ? std::optional<std::string_view>(sub) : std::nullopt);
      if (!cs) continue;
      for (const auto& a : cs->args) {
        auto v = a.default_.value();
        if (!v) {
          EXPECT_TRUE(a.bound.kind == ArgBound::Kind::UsizeMin || a.bound.kind == ArgBound::Kind::UsizeRange)
              << name;
          continue;
        }
        // Writes the default out as a user would and reads it back through its own bound, which
        // fails if the default lies outside that bound. morningstar's 0.3, for instance, must pass
        // a minimum of 0.
        auto token = v->to_token();
        auto back = a.bound.bind(token);
        ASSERT_TRUE(back) << name << "." << sub << " default " << token;
        // Compares the variant's type, not the value: a default stored as a double must not come
        // back as an integer.
        EXPECT_EQ(back->index(), v->index()) << name;
      }
    }
  }
}

// The catalogue walks the same table the lookups read: each output it lists
// is found by command_spec under its canonical sub-command, each alias it
// lists leads there through canon_sub, and nothing is listed twice.
TEST(Spec, CatalogueAgreesWithLookups) {
  // The sizes are compared first so that b.args can be indexed safely in the loop. Bounds are
  // compared by their rule text and defaults by value.
  auto same_spec = [](const CommandSpec& a, const CommandSpec& b) {
    if (a.args.size() != b.args.size() || !std::equal(a.series.begin(), a.series.end(), b.series.begin(), b.series.end()))
      return false;
    for (std::size_t i = 0; i < a.args.size(); ++i) {
      const ArgSpec &x = a.args[i], &y = b.args[i];
      if (x.default_.value() != y.default_.value() || x.bound.rule_text() != y.bound.rule_text()) return false;
    }
    return true;
  };
  auto cat = spec::catalogue();
  ASSERT_EQ(cat.size(), spec::kCommandCount);
  std::size_t without_primary = 0, outputs = 0, aliases = 0;
  for (std::size_t i = 0; i < cat.size(); ++i) {
    const CommandEntry& c = cat[i];
    EXPECT_EQ(c.name, spec::kCommandNames[i]);
    ASSERT_FALSE(c.outputs.empty()) << c.name;
    // A primary output, where there is one, comes first and has no sub-command, so this adds 1 for
    // each command that lacks one.
    without_primary += c.outputs[0].sub.has_value();
    // Holds canonical names and aliases of one command together, so an alias that repeats another
    // output's name or alias makes insert report a duplicate. The set starts afresh for each
    // command, as names may recur between commands.
    std::set<std::string> written;
    for (const OutputEntry& o : c.outputs) {
      ++outputs;
      auto found = spec::command_spec(c.name, o.sub);
      ASSERT_TRUE(found) << c.name << "." << o.sub.value_or("");
      EXPECT_TRUE(same_spec(*found, o.spec)) << c.name << "." << o.sub.value_or("");
      // A canonical name must map to itself, so applying canon_sub twice does no harm.
      EXPECT_EQ(spec::canon_sub(c.name, o.sub), o.sub);
      if (o.sub) {
        EXPECT_TRUE(written.insert(std::string(*o.sub)).second) << c.name << "." << *o.sub;
      }
      for (auto alias : o.aliases) {
        ++aliases;
        // An alias of the primary output has to resolve to std::nullopt, as macd's "dif" does.
        EXPECT_EQ(spec::canon_sub(c.name, alias), o.sub) << c.name << "." << alias;
        EXPECT_TRUE(written.insert(std::string(alias)).second) << c.name << "." << alias;
      }
    }
  }
  EXPECT_EQ(without_primary, 12u);  // kdj, vortex, brar, mike, ichimoku, style, stoch, ...
  // These totals change whenever an output or alias is added or removed, and have to be updated
  // with the table.
  EXPECT_EQ(outputs, 193u);
  EXPECT_EQ(aliases, 59u);

  // The catalogue is in id order, as checked above, so a command's id indexes it directly.
  const auto& macd = cat[spec::command_id("macd")];
  ASSERT_EQ(macd.outputs.size(), 3u);
  EXPECT_EQ(macd.outputs[0].aliases, (std::vector<std::string_view>{"dif"}));
  EXPECT_EQ(macd.outputs[1].sub, "histogram");
  EXPECT_EQ(macd.outputs[1].aliases, (std::vector<std::string_view>{"h", "macd"}));
  EXPECT_EQ(macd.outputs[2].aliases, (std::vector<std::string_view>{"dea", "s"}));
}

TEST(Spec, PatternCatalogue) {
  auto patterns = spec::pattern_catalogue();
  ASSERT_EQ(patterns.size(), 61u);
  EXPECT_TRUE(std::is_sorted(patterns.begin(), patterns.end(),
                             [](const PatternEntry& a, const PatternEntry& b) { return a.name < b.name; }));
  EXPECT_EQ(patterns.front().name, "2crows");
  EXPECT_EQ(patterns.back().name, "xsidegap3methods");
  std::size_t with_penetration = 0;
  for (const PatternEntry& p : patterns) {
    EXPECT_EQ(p.spec.series.size(), 4u) << p.name;
    // Adds up argument counts, so 7 is the total over all 61 patterns.
    with_penetration += p.spec.args.size();
  }
  EXPECT_EQ(with_penetration, 7u);
  // The name must be in the catalogue, since the iterator found is dereferenced directly. The
  // entry is returned by copy.
  auto find = [&](std::string_view name) {
    return *std::find_if(patterns.begin(), patterns.end(), [&](const PatternEntry& p) { return p.name == name; });
  };
  EXPECT_EQ(find("morningstar").lookback, 12u);
  EXPECT_EQ(find("morningstar").spec.args[0].default_.f64, 0.3);
  EXPECT_EQ(find("engulfing").lookback, 2u);
  EXPECT_TRUE(find("doji").spec.args.empty());
}

}  // namespace
