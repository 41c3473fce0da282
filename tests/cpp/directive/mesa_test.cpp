// The MESA average of the typed averages (code 7): its smoother is formed
// from its own four inputs at each bar, so a bad tick leaves nothing once
// the recursion has forgotten it, a shift of every input moves the average
// by the shift, and every continuation gives the batch's bits.

#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include "compute/indicators/hilbert.h"
#include "directive/exec.h"
#include "exec_test_util.h"

namespace {

using namespace etest;
namespace exec = pelmo::directive::exec;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

Vec walk(std::size_t n, std::uint64_t seed, double level = 100.0) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> step(0.0, 1.1);
  Vec v(n);
  double x = level;
  for (auto& e : v) e = x += step(rng);
  return v;
}

std::size_t same_from(std::span<const double> a, std::span<const double> b) {
  std::size_t k = a.size();
  while (k > 0 && std::bit_cast<std::uint64_t>(a[k - 1]) == std::bit_cast<std::uint64_t>(b[k - 1])) --k;
  return k;
}

}  // namespace

TEST(MesaAverage, BadTickLeavesNoTrace) {
  const Vec clean = walk(24000, 3);
  Vec bad = clean;
  bad[1000] = 1e12;
  const Vec a = exec::ma_typed(clean, 9, 7), b = exec::ma_typed(bad, 9, 7);
  EXPECT_GT(same_from(a, b), 1000u);
  EXPECT_LE(same_from(a, b), 21000u);
  EXPECT_TRUE(same_bits(*exec::mesa_final_state(bad), *exec::mesa_final_state(clean)));
}

// Integer inputs shift exactly: the average moves by the shift within the
// rounding of the shifted values, once the start from 0 has faded. A walk
// of fractional inputs shifted by 1e6 stays within 1e-8 of its spread.
TEST(MesaAverage, ShiftOfEveryInput) {
  Vec ints = walk(3000, 5);
  for (double& v : ints) v = std::round(v);
  const Vec frac = walk(3000, 6);
  struct Case {
    const Vec* x;
    double shift, tol;
  };
  const Case cases[] = {{&ints, 1e6, 8 * 2.220446049250313e-16 * 1e6}, {&frac, 1e6, 0.0}, {&frac, 60000.0, 0.0}};
  for (const Case& c : cases) {
    Vec moved = *c.x;
    for (double& v : moved) v += c.shift;
    const Vec a = exec::ma_typed(*c.x, 9, 7), b = exec::ma_typed(moved, 9, 7);
    double lo = a[1500], hi = a[1500];
    for (std::size_t t = 1500; t < a.size(); ++t) lo = std::min(lo, a[t]), hi = std::max(hi, a[t]);
    const double tol = c.tol > 0 ? c.tol : 1e-8 * (hi - lo);
    for (std::size_t t = 1500; t < a.size(); ++t) ASSERT_NEAR(b[t], a[t] + c.shift, tol) << c.shift << " " << t;
  }
}

// The continuation and the in-place step of the live plan from random split
// points (inside the first twelve bars too), over a bad tick, a level of
// 1e6, a missing input (which ends the line for good, also when it is read
// again as one of the smoother's inputs) and inputs that start late (the
// line starts at the first defined one).
TEST(MesaAverage, EveryFormContinuesTheBatchFromRandomSplits) {
  std::mt19937_64 rng(7);
  Vec ticked = walk(600, 8);
  ticked[300] = 1e12;
  Vec holed = walk(600, 9, 1e6);
  holed[250] = NaN;
  Vec infinite = walk(600, 10);
  infinite[250] = std::numeric_limits<double>::infinity();
  Vec late = walk(600, 13);
  for (std::size_t i = 0; i < 40; ++i) late[i] = NaN;
  for (const Vec& x : {ticked, holed, infinite, walk(600, 11, 60000.0), late}) {
    const Vec b = exec::ma_typed(x, 9, 7);
    const auto full = exec::mesa_final_state(x);
    ASSERT_TRUE(full.has_value());
    ASSERT_EQ(full->size(), exec::kMesaStateLen);
    std::uniform_int_distribution<std::size_t> at(0, x.size() - 1);
    for (int k = 0; k < 12; ++k) {
      const std::size_t s = k < 4 ? std::size_t{0} + static_cast<std::size_t>(k) * 7 : at(rng);
      SCOPED_TRACE(s);
      const auto st = exec::mesa_final_state(std::span<const double>(x).first(s));
      ASSERT_TRUE(st.has_value());
      const auto r = exec::mesa_resume(x, s, *st);
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(same_bits(r->values, std::span<const double>(b).subspan(s)));
      EXPECT_TRUE(same_bits(r->state, *full));
      Vec own = *st;
      for (std::size_t i = s; i < x.size(); ++i) {
        const auto v = exec::mesa_step_in_place(x, i, own);
        ASSERT_TRUE(v.has_value());
        ASSERT_EQ(std::bit_cast<std::uint64_t>(*v), std::bit_cast<std::uint64_t>(b[i])) << i;
      }
      EXPECT_TRUE(same_bits(own, *full));
    }
    if (std::isnan(x[250])) {
      for (std::size_t t = 250; t < b.size(); ++t) ASSERT_TRUE(std::isnan(b[t])) << t;
    }
  }
  // The count of bars is kept at 32 or 33 by its parity past the first value;
  // a state that no save gave, or a continuation without the nine inputs
  // the detrender reads, gives none.
  const Vec x = walk(100, 14);
  const auto st = *exec::mesa_final_state(std::span<const double>(x).first(60));
  EXPECT_EQ(st[0], 32.0);
  EXPECT_EQ((*exec::mesa_final_state(std::span<const double>(x).first(61)))[0], 33.0);
  EXPECT_EQ((*exec::mesa_final_state(std::span<const double>(x).first(5)))[0], 5.0);
  EXPECT_FALSE(exec::mesa_resume(x, 8, st));
  for (const auto& [at, v] : {std::pair{0, 34.0}, std::pair{0, 2.5}, std::pair{1, 0.5}, std::pair{35, 3.0}}) {
    Vec bad = st;
    bad[static_cast<std::size_t>(at)] = v;
    EXPECT_FALSE(exec::mesa_resume(x, 60, bad)) << at;
  }
}

// An input that holds still but for its last digits (as a stochastic line
// pinned at 100 does, 100 and the float below it in turn) reads as one that
// holds still exactly: the cycle's in-phase part is those digits only, or
// both parts are, and gives no phase, so the averages are those of the exact
// stretches within their rounding, where a phase picked by the digits' signs
// moved them by several points. Stretches of a few bars and a long one at
// the end, for the MESA average of the typed averages and the mama command's
// two lines.
TEST(MesaAverage, AStretchStillButForItsLastDigitsHasNoPhase) {
  const double below = std::nextafter(100.0, 0.0);
  Vec exact = walk(700, 12, 50.0), noisy;
  for (const auto& [from, to] : {std::pair<std::size_t, std::size_t>{200, 206}, {300, 309}, {400, 412}, {500, 516},
                                 {560, 700}})
    for (std::size_t t = from; t < to; ++t) exact[t] = 100.0;
  noisy = exact;
  for (std::size_t t = 0; t < noisy.size(); ++t)
    if (noisy[t] == 100.0 && t % 3 == 1) noisy[t] = below;
  namespace ht = pelmo::compute::indicators::hilbert;
  const std::pair<const char*, Vec (*)(const Vec&)> lines[] = {
      {"typed", [](const Vec& x) { return exec::ma_typed(x, 9, 7); }},
      {"mama", [](const Vec& x) { return ht::mama_line(x, false, 0.5, 0.05); }},
      {"fama", [](const Vec& x) { return ht::mama_line(x, true, 0.5, 0.05); }},
  };
  for (const auto& [name, line] : lines) {
    const Vec a = line(exact), b = line(noisy);
    for (std::size_t t = 32; t < a.size(); ++t) ASSERT_NEAR(b[t], a[t], 1e-9) << name << " " << t;
  }
}
