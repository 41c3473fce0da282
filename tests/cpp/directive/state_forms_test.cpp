// Every command with a state form, with arguments drawn over their valid
// range, continues with the batch's bits: over bars with missing and
// infinite values in any column, from any row (none, inside the warm-up,
// later), over only the rows its reach asks for (as a windowed frame keeps
// them), in one piece or several; and it gives the batch's state.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "directive/exec.h"
#include "directive/exec_resume/forms.h"
#include "directive/parser.h"
#include "directive/spec.h"
#include "directive/stringify.h"
#include "resume_test_util.h"

namespace {

namespace dir = pelmo::directive;
using dir::ArgBound;
using rtest::DataFrame;
using rtest::kNaN;
using rtest::Ohlcv;
using rtest::Vec;

// ---- the bars ------------------------------------------------------------------

// Prices on a grid of cents with stretches that do not move, volumes with
// zeros among them.
Ohlcv walk(std::size_t n, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> step(-40, 40), wick(0, 29), vol(0, 49);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double still = std::array{0.0, 0.3, 0.7}[rng() % 3];
  Ohlcv b{Vec(n), Vec(n), Vec(n), Vec(n), Vec(n)};
  long cents = 10000;
  for (std::size_t i = 0; i < n; ++i) {
    const long open = cents;
    if (u(rng) >= still) cents += step(rng);
    b.o[i] = static_cast<double>(open) / 100.0;
    b.c[i] = static_cast<double>(cents) / 100.0;
    b.h[i] = static_cast<double>(std::max(open, cents) + wick(rng)) / 100.0;
    b.l[i] = static_cast<double>(std::min(open, cents) - wick(rng)) / 100.0;
    b.v[i] = vol(rng) * 100.0;
  }
  return b;
}

Vec& column(Ohlcv& b, std::size_t k) { return k == 0 ? b.o : k == 1 ? b.h : k == 2 ? b.l : k == 3 ? b.c : b.v; }

// Something wrong with some bars, drawn at random: missing values in one
// column (the first bar, one bar, a run as long as a window or longer, the
// column starting late), an infinite tick, a bar missing in every column,
// bars without a trade (every price the last close, no volume).
void spoil(Ohlcv& b, std::mt19937_64& rng) {
  const std::size_t n = b.c.size();
  const std::size_t col = rng() % 5;
  const std::size_t at = rng() % 4 == 0 ? 0 : rng() % n;
  const std::size_t len = std::array<std::size_t, 4>{1, 1 + rng() % 25, 1 + rng() % n, 1 + rng() % 40}[rng() % 4];
  const std::size_t end = std::min(n, at + len);
  switch (rng() % 7) {
    case 0:
    case 1:
      for (std::size_t i = at; i < end; ++i) column(b, col)[i] = kNaN;
      break;
    case 2:  // starts late
      for (std::size_t i = 0; i < std::min(n, len); ++i) column(b, col)[i] = kNaN;
      break;
    case 3: column(b, col)[at] = std::numeric_limits<double>::infinity(); break;
    case 4: column(b, col)[at] = -std::numeric_limits<double>::infinity(); break;
    case 5:
      for (std::size_t k = 0; k < 5; ++k) column(b, k)[at] = kNaN;
      break;
    default: {
      const double last = b.c[at > 0 ? at - 1 : at];
      for (std::size_t i = at; i < end; ++i) {
        b.o[i] = b.h[i] = b.l[i] = b.c[i] = last;
        b.v[i] = kNaN;
      }
    }
  }
}

// ---- the texts -------------------------------------------------------------------

// Periods: the least ones often, any other up to 30.
std::uint64_t period(std::uint64_t lo, std::uint64_t hi, std::mt19937_64& rng) {
  const std::uint64_t top = std::min(hi, lo + 30);
  if (rng() % 3 == 0) return std::min(lo + rng() % 2, top);
  return lo + rng() % (top - lo + 1);
}

std::string number(double lo, double hi, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(lo, hi);
  const double x = std::round(u(rng) * 1000.0) / 1000.0;
  std::string s = std::to_string(std::clamp(x, lo, hi));
  return s;
}

// An argument drawn by its rule; empty for a text argument (its default).
std::string argument(const ArgBound& b, std::mt19937_64& rng) {
  switch (b.kind) {
    case ArgBound::Kind::UsizeMin: return std::to_string(period(b.ulo, b.ulo + 30, rng));
    case ArgBound::Kind::UsizeRange: return std::to_string(period(b.ulo, b.uhi, rng));
    case ArgBound::Kind::I64OneOf: return std::to_string(b.one_of[rng() % b.one_of.size()]);
    case ArgBound::Kind::I64Min: return std::to_string(b.imin + static_cast<std::int64_t>(rng() % 30));
    case ArgBound::Kind::Finite: return number(-4.0, 4.0, rng);
    case ArgBound::Kind::F64Min: return number(b.flo, b.flo + 3.0, rng);
    case ArgBound::Kind::F64Above: return number(b.flo + 0.001, b.flo + 6.0, rng);
    case ArgBound::Kind::F64Range: return number(b.flo, b.fhi, rng);
    default: return {};
  }
}

// Inputs of the commands that read one besides their defaults, for the
// d-th draw: mavp's periods many, one, or two in runs.
std::string inputs_of(std::string_view name, std::size_t d) {
  if (name == "repeat") return "@(close>open)";
  if (name == "correl" || name == "beta") return "@high,low";
  if (name == "mavp") return std::array{"@close,(volume/500)", "@close,(close*0+7)", "@close,((close>100)*5+2)"}[d % 3];
  return {};
}

// `draws` texts of every output of the table (patterns included), each with
// its arguments drawn (or left at their defaults now and then).
std::vector<std::string> texts(std::size_t draws, std::mt19937_64& rng) {
  std::vector<std::string> out;
  const auto add = [&](std::string head, const dir::CommandSpec& spec, std::string_view name) {
    for (std::size_t d = 0; d < draws; ++d) {
      std::vector<std::string> args;
      for (const auto& a : spec.args) {
        const bool required = a.default_.kind == dir::ArgDefault::Kind::Required;
        std::string s = required || rng() % 3 != 0 ? argument(a.bound, rng) : std::string();
        args.push_back(s);
      }
      while (!args.empty() && args.back().empty()) args.pop_back();
      std::string text = head;
      for (std::size_t i = 0; i < args.size(); ++i) text += (i == 0 ? ":" : ",") + args[i];
      out.push_back(text + inputs_of(name, d));
    }
  };
  for (const auto& c : dir::spec::catalogue())
    for (const auto& o : c.outputs)
      add(std::string(c.name) + (o.sub ? "." + std::string(*o.sub) : ""), o.spec, c.name);
  for (const auto& p : dir::spec::pattern_catalogue()) add("style." + std::string(p.name), p.spec, "style");
  // mavp over ranges its drawn arguments seldom give: a period that no row
  // picks for a while, then picked; the simple average over more periods
  // than the other types keep states of.
  for (const char* code : {"0", "1", "2", "5"})
    for (std::size_t d = 0; d < 3; ++d) out.push_back(std::string("mavp:2,30,") + code + inputs_of("mavp", d));
  for (std::size_t d = 0; d < 3; ++d) out.push_back("mavp:2,3000" + inputs_of("mavp", d));
  out.push_back("mavp:1,65535" + inputs_of("mavp", 2));
  // The other types over ranges whose states only a frame that trims keeps.
  for (std::size_t code = 1; code <= 8; ++code)
    out.push_back("mavp:2,600," + std::to_string(code) + inputs_of("mavp", code));
  out.push_back("mavp:1,2000,4" + inputs_of("mavp", 0));
  return out;
}

::testing::AssertionResult same_state(std::span<const double> got, std::span<const double> want) {
  return rtest::same(got, want);
}

// A command's tree, its view (which reads the tree) and its state form.
struct Formed {
  dir::NodePtr tree;
  std::optional<dir::CommandView> view;
  std::optional<dir::exec_resume::Form> form;
  bool ok() const { return view.has_value() && form.has_value(); }
};

Formed formed(const std::string& text) {
  Formed c{dir::parser::parse(text), std::nullopt, std::nullopt};
  c.view = dir::as_command(*c.tree);
  if (c.view) c.form = dir::exec_resume::form_of(*c.view);
  return c;
}

TEST(StateForms, ContinueWithTheBatchsBitsFromAnyRow) {
  // As on a windowed frame, where every form keeps its state.
  const dir::initial_state::TrimmingFrame trims(true);
  std::mt19937_64 rng(20261214);
  std::size_t checked = 0;
  for (const std::string& text : texts(4, rng)) {
    dir::NodePtr tree;
    try {
      tree = dir::parser::parse(text);
    } catch (const pelmo::PelmoError&) {
      continue;  // arguments the binder refuses together
    }
    const auto view = dir::as_command(*tree);
    if (!view) continue;
    const auto form = dir::exec_resume::form_of(*view);
    if (!form) continue;
    const std::string canon = dir::stringify::stringify(*tree);
    for (int k = 0; k < 6; ++k) {
      const std::size_t n = 20 + rng() % 100;
      Ohlcv b = walk(n, rng);
      for (std::size_t e = rng() % 4; e > 0; --e) spoil(b, rng);
      const DataFrame f = rtest::frame_of(b);
      SCOPED_TRACE(canon + ", bars " + std::to_string(k) + " of " + std::to_string(n));
      Vec want;
      try {
        // Marks (bool columns) read as 1 and 0, as a form gives them.
        const pelmo::core::Column col = dir::exec::execute(f, *tree);
        want.resize(col.len());
        for (std::size_t i = 0; i < col.len(); ++i) want[i] = col.is_valid(i) ? col.get_f64(i) : kNaN;
      } catch (const pelmo::PelmoError&) {
        break;  // arguments the binder refuses together
      }
      const auto whole = form->with_state(f, *view);
      ASSERT_TRUE(rtest::same(whole.values, want));
      ASSERT_TRUE(whole.state.has_value());
      ASSERT_TRUE(dir::exec_resume::fits_layout(*form, whole.state->size()));
      std::set<std::size_t> splits{0, 1, 2, n};
      for (int i = 0; i < 3; ++i) splits.insert(rng() % (n + 1));
      for (const std::size_t s : splits) {
        SCOPED_TRACE("from row " + std::to_string(s));
        const auto head = form->with_state(f.slice_data(0, s), *view);
        ASSERT_TRUE(rtest::same(head.values, Vec(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(s))));
        ASSERT_TRUE(head.state.has_value());
        // Only the rows its reach asks for, the ones before cut.
        const std::size_t lo = s - std::min(s, form->reach);
        const DataFrame kept = f.slice_data(lo, n);
        const auto r = form->resume(kept, *view, *head.state, s - lo, lo);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(rtest::same(r->values, Vec(want.begin() + static_cast<std::ptrdiff_t>(s), want.end())));
        EXPECT_TRUE(same_state(r->state, *whole.state));
        // In two pieces, the second from the state the first left.
        if (s < n) {
          const std::size_t m = s + 1 + rng() % (n - s);
          const auto a = form->resume(f.slice_data(0, m), *view, *head.state, s, 0);
          ASSERT_TRUE(a.has_value());
          const auto c = form->resume(f, *view, a->state, m, 0);
          ASSERT_TRUE(c.has_value());
          EXPECT_TRUE(rtest::same(c->values, Vec(want.begin() + static_cast<std::ptrdiff_t>(m), want.end())));
          EXPECT_TRUE(same_state(c->state, *whole.state));
        }
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 0u);
}

// mavp over averages whose windows stand by the count of rows (the simple,
// weighted and triangular ones) keeps a state over any range where no frame
// trims, where the others keep none beyond 512 periods: the periods no row
// picks move on by their stand alone.
TEST(StateForms, MavpOverStandingAveragesKeepsItsStateOverWideRanges) {
  std::mt19937_64 rng(82);
  const DataFrame f = rtest::frame_of(walk(700, rng));
  for (const char* text : {"mavp:2,600,2@close,(volume/500)", "mavp:1,3000,5@close,((close>100)*900+2)",
                           "mavp:2,20000,2@close,(volume/500)", "mavp:1,100000,5@close,(volume/500)",
                           "mavp:1,100000@close,(volume/500)", "mavp:2,600,1@close,(volume/500)"}) {
    SCOPED_TRACE(text);
    const Formed c = formed(text);
    ASSERT_TRUE(c.ok());
    const auto& [tree, view, form] = c;
    const pelmo::core::Column col = dir::exec::execute(f, *tree);
    const auto plain = form->with_state(f, *view);
    EXPECT_TRUE(rtest::same(plain.values, Vec(col.get_if<pelmo::core::F64Col>()->values.view().begin(),
                                              col.get_if<pelmo::core::F64Col>()->values.view().end())));
    // The exponential average steps every period: none kept over 600.
    EXPECT_EQ(plain.state.has_value(), std::string_view(text).find(",1@") == std::string_view::npos);
  }
}

// mavp over more periods than its state is worth forming keeps none where
// no frame trims (its column is then recomputed from the frame's rows), and
// every started period's on a frame that trims.
TEST(StateForms, WideMavpKeepsItsStateOnlyWhereTheFrameTrims) {
  std::mt19937_64 rng(81);
  const DataFrame f = rtest::frame_of(walk(700, rng));
  for (const char* text : {"mavp:2,600,1@close,(volume/500)", "mavp:1,1000,8@close,(volume/500)",
                           "mavp:1,70000,4@close,(volume/500)"}) {
    SCOPED_TRACE(text);
    const Formed c = formed(text);
    ASSERT_TRUE(c.ok());
    const auto& [tree, view, form] = c;
    const pelmo::core::Column col = dir::exec::execute(f, *tree);
    const Vec want(col.get_if<pelmo::core::F64Col>()->values.view().begin(),
                   col.get_if<pelmo::core::F64Col>()->values.view().end());
    const auto plain = form->with_state(f, *view);
    EXPECT_TRUE(rtest::same(plain.values, want));
    EXPECT_FALSE(plain.state.has_value());
    const dir::initial_state::TrimmingFrame trims(true);
    const auto kept = form->with_state(f, *view);
    EXPECT_TRUE(rtest::same(kept.values, want));
    ASSERT_TRUE(kept.state.has_value());
    EXPECT_TRUE(dir::exec_resume::fits_layout(*form, kept.state->size()));
    // The periods started so far, a few floats each: no more than the rows.
    EXPECT_LE(kept.state->size(), 1 + 16 * (f.height() + 1));
  }
}

// A composite over a long window keeps the inputs its averages read back,
// no more than the rows it has seen (and stochrsi's %K, over more RSI values
// than a state carries, forms them again from the RSI's state at the
// window's start): it continues with the batch's bits from rows before,
// inside and after the first window.
TEST(StateForms, CompositesOverLongWindowsKeepNoMoreThanTheirRows) {
  constexpr std::size_t kLong = 70'000;
  const std::string texts[] = {
      "stoch.d:5,3,0,70000,0", "stoch.d:4,2,1,70001,2", "stochrsi.d:6,4,70000,5",
      "macdext.signal:5,1,9,0,70000,0", "macdext.histogram:4,3,8,2,70000,2",
      // The RSI values of a %K window formed again; then %D carried, or
      // formed again from %K's state in turn.
      "stochrsi.k:5,70000", "stochrsi.d:4,70000,3,1", "stochrsi.d:6,70001,70000,0",
  };
  std::mt19937_64 rng(7);
  const std::size_t n = kLong + 90;
  // Spoiled bars; clean ones, whose values run on to the last row; closes
  // that start late.
  std::vector<Ohlcv> bars(3, walk(n, rng));
  for (int e = 0; e < 3; ++e) spoil(bars[0], rng);
  std::fill(bars[2].c.begin(), bars[2].c.begin() + 40, kNaN);
  for (std::size_t k = 0; k < bars.size(); ++k) {
    const DataFrame f = rtest::frame_of(bars[k]);
    for (const std::string& text : texts) {
      SCOPED_TRACE(text + " over bars " + std::to_string(k));
      const Formed c = formed(text);
      ASSERT_TRUE(c.ok());
      const auto& [tree, view, form] = c;
      const pelmo::core::Column col = dir::exec::execute(f, *tree);
      Vec want(col.len());
      for (std::size_t i = 0; i < col.len(); ++i) want[i] = col.is_valid(i) ? col.get_f64(i) : kNaN;
      // Over clean bars every window but the last text's fits the frame.
      if (k == 1 && text != std::end(texts)[-1]) {
        EXPECT_FALSE(std::isnan(want.back()));
      }
      const auto whole = form->with_state(f, *view);
      ASSERT_TRUE(rtest::same(whole.values, want));
      ASSERT_TRUE(whole.state.has_value());
      ASSERT_TRUE(dir::exec_resume::fits_layout(*form, whole.state->size()));
      for (const std::size_t s : {std::size_t{0}, std::size_t{3}, kLong - 2, kLong + 1, kLong + 40, n - 1}) {
        SCOPED_TRACE("from row " + std::to_string(s));
        const auto head = form->with_state(f.slice_data(0, s), *view);
        ASSERT_TRUE(head.state.has_value());
        EXPECT_LE(head.state->size(), 2 * s + 64);  // two windows at most
        const std::size_t lo = s - std::min(s, form->reach);
        const auto r = form->resume(f.slice_data(lo, n), *view, *head.state, s - lo, lo);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(rtest::same(r->values, Vec(want.begin() + static_cast<std::ptrdiff_t>(s), want.end())));
        EXPECT_TRUE(same_state(r->state, *whole.state));
      }
    }
  }
}

}  // namespace
