// Windows that never lose a row (expanding, or longer than the rows so far):
// a row's value depends on the rows up to it only, whatever the input's
// length, and stays exact to a few units in the last place on data far from
// zero, also where the rows are built from blocks.
#include "compute/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "core/rowvec.h"
#include "test_rng.h"

namespace w = pelmo::compute::window;
using pelmo::core::RowVec;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using test_rng::Rng;

// 1e6 + 0.01 * N(0, 1), with a few missing rows when asked; or with
// exponential noise, whose skewness and excess kurtosis are far from 0.
RowVec<double> offset_data(std::size_t n, std::uint64_t seed, bool missing, bool exponential = false) {
  Rng rng{seed};
  RowVec<double> v(n);
  for (auto& x : v) {
    const double noise = exponential ? -std::log(rng.open_unit()) : rng.normal();
    x = missing && rng.next() % 10 == 0 ? kNaN : 1e6 + 0.01 * noise;
  }
  return v;
}

// Signed 256-bit integers, two's complement: enough for exact power sums of
// 30-bit integers up to the fourth power over tens of thousands of rows.
struct I256 {
  std::array<std::uint64_t, 4> w{};
  static I256 of(std::int64_t x) {
    I256 r;
    const std::uint64_t fill = x < 0 ? ~std::uint64_t{0} : 0;
    r.w = {static_cast<std::uint64_t>(x), fill, fill, fill};
    return r;
  }
  bool neg() const { return (w[3] >> 63) != 0; }
  friend I256 operator+(const I256& a, const I256& b) {
    I256 r;
    unsigned __int128 carry = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned __int128 s = static_cast<unsigned __int128>(a.w[i]) + b.w[i] + carry;
      r.w[i] = static_cast<std::uint64_t>(s);
      carry = s >> 64;
    }
    return r;
  }
  I256 operator-() const {
    I256 r;
    for (int i = 0; i < 4; ++i) r.w[i] = ~w[i];
    return r + of(1);
  }
  friend I256 operator-(const I256& a, const I256& b) { return a + (-b); }
  friend I256 operator*(const I256& a, const I256& b) {
    const I256 x = a.neg() ? -a : a, y = b.neg() ? -b : b;
    I256 r;
    for (int i = 0; i < 4; ++i) {
      unsigned __int128 carry = 0;
      for (int j = 0; i + j < 4; ++j) {
        const unsigned __int128 p = static_cast<unsigned __int128>(x.w[i]) * y.w[j] + r.w[i + j] + carry;
        r.w[i + j] = static_cast<std::uint64_t>(p);
        carry = p >> 64;
      }
    }
    return a.neg() != b.neg() ? -r : r;
  }
  long double to_ld() const {
    const I256 m = neg() ? -*this : *this;
    long double r = 0;
    for (int i = 3; i >= 0; --i) r = r * 0x1p64L + static_cast<long double>(m.w[i]);
    return neg() ? -r : r;
  }
};

// Exact central moments of the rows so far: every value is x0 + y * 2^-e
// with y an integer (offset data within one binade), so power sums of y are
// exact integers and so are k^(p-1) times the central sums of powers p.
struct ExactMoments {
  ExactMoments(double first, double two_to_e) : x0(first), scale(two_to_e) {}
  double x0;
  double scale;  // 2^e
  std::int64_t k = 0;
  I256 p1, p2, p3, p4;

  void add(double x) {
    const double d = (x - x0) * scale;  // exact: same binade, and an integer
    const auto y = static_cast<std::int64_t>(d);
    EXPECT_EQ(static_cast<double>(y), d);
    const I256 a = I256::of(y), a2 = a * a;
    p1 = p1 + a;
    p2 = p2 + a2;
    p3 = p3 + a2 * a;
    p4 = p4 + a2 * a2;
    ++k;
  }
  // Central sums as long doubles, in units of 2^-e.
  long double m2() const {
    const I256 K = I256::of(k);
    return (K * p2 - p1 * p1).to_ld() / static_cast<long double>(k);
  }
  long double m3() const {
    const I256 K = I256::of(k);
    return (K * K * p3 - I256::of(3) * K * p1 * p2 + I256::of(2) * p1 * p1 * p1).to_ld() /
           (static_cast<long double>(k) * static_cast<long double>(k));
  }
  long double m4() const {
    const I256 K = I256::of(k);
    const I256 s = K * K * K * p4 - I256::of(4) * K * K * p1 * p3 + I256::of(6) * K * p1 * p1 * p2 -
                   I256::of(3) * p1 * p1 * p1 * p1;
    const long double kl = static_cast<long double>(k);
    return s.to_ld() / (kl * kl * kl);
  }
  double var() const {
    return static_cast<double>(m2() / static_cast<long double>(k - 1) / (static_cast<long double>(scale) * scale));
  }
  double skew() const {
    const long double kl = static_cast<long double>(k), a = m2() / kl, b = m3() / kl;
    return static_cast<double>(sqrtl((kl - 1) * kl) / (kl - 2) * b / powl(a, 1.5L));
  }
  double kurt() const {
    const long double kl = static_cast<long double>(k), a = m2() / kl, b = m4() / kl;
    return static_cast<double>((kl - 1) * ((kl + 1) * b / (a * a) - 3 * (kl - 1)) / ((kl - 2) * (kl - 3)));
  }
};

double rel(double got, double want) { return std::fabs(got - want) / std::fabs(want); }

}  // namespace

// The first k rows of an input of n > k rows equal those of the input cut to
// k rows, bit for bit, for k on both sides of the end of the first block,
// whose rows take two passes over their part (row 32), of later block edges
// (every 32 rows) and of the edges of groups of blocks (every 4096 rows).
TEST(WindowGrowing, RowsDependOnlyOnTheRowsUpToThem) {
  const std::size_t n = 8192 + 32 * 3;
  for (bool missing : {false, true}) {
    const RowVec<double> x = offset_data(n, 7, missing);
    RowVec<double> y(n);
    for (std::size_t i = 0; i < n; ++i) y[i] = std::isnan(x[i]) ? 1.0 : 2.0 * x[i] + std::sin(double(i));
    y[5] = kNaN;
    using Fn = RowVec<double> (*)(std::span<const double>, std::span<const double>, std::uint64_t);
    struct Stat {
      const char* name;
      Fn fn;
    };
    const Stat stats[] = {
        {"var", [](auto v, auto, std::uint64_t win) { return w::var(v, win, 2, 1); }},
        {"std", [](auto v, auto, std::uint64_t win) { return w::std(v, win, 1, 0); }},
        {"sem", [](auto v, auto, std::uint64_t win) { return w::sem(v, win, 1, 1); }},
        {"skew", [](auto v, auto, std::uint64_t win) { return w::skew(v, win, 1); }},
        {"kurt", [](auto v, auto, std::uint64_t win) { return w::kurt(v, win, 1); }},
        {"cov", [](auto v, auto u, std::uint64_t win) { return w::cov(v, u, win, 1, 1); }},
        {"corr", [](auto v, auto u, std::uint64_t win) { return w::corr(v, u, win, 1); }},
    };
    for (const auto& st : stats) {
      const auto whole = st.fn(x, y, w::kExpanding);
      // A window longer than every input is the same window.
      const auto long_window = st.fn(x, y, std::uint64_t{1} << 40);
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(whole[i]), std::bit_cast<std::uint64_t>(long_window[i]))
            << st.name << " row " << i;
      for (std::size_t k : {2u, 5u, 31u, 32u, 33u, 1023u, 1024u, 1025u, 1030u, 1055u, 1056u, 1057u, 4095u, 4096u, 4097u, 8191u, 8192u, 8193u, 8250u}) {
        const std::span<const double> cx(x.data(), k), cy(y.data(), k);
        const auto cut = st.fn(cx, cy, w::kExpanding);
        for (std::size_t i = 0; i < k; ++i)
          ASSERT_EQ(std::bit_cast<std::uint64_t>(cut[i]), std::bit_cast<std::uint64_t>(whole[i]))
              << st.name << " cut to " << k << " rows, row " << i << (missing ? " with missing rows" : "");
        // A rolling window as long as the cut input: every row but the
        // last (a full window) never lost a row either.
        const auto rolling = st.fn(cx, cy, k);
        for (std::size_t i = 0; i + 1 < k; ++i)
          ASSERT_EQ(std::bit_cast<std::uint64_t>(rolling[i]), std::bit_cast<std::uint64_t>(whole[i]))
              << st.name << " window " << k << ", row " << i;
      }
      // A rolling window longer than the switch: the rows before it is full
      // are those of the expanding window; a full window is the window's own
      // two passes, as the last row of the window's rows on their own.
      const std::uint64_t win = 2000;
      const auto rolling = st.fn(x, y, win);
      for (std::size_t i = 0; i < n; ++i) {
        if (i + 1 < win) {
          ASSERT_EQ(std::bit_cast<std::uint64_t>(rolling[i]), std::bit_cast<std::uint64_t>(whole[i]))
              << st.name << " window " << win << ", row " << i;
        } else if (i % 997 == 0 || i + 1 == win || i + 1 == n) {
          const std::size_t lo = i + 1 - win;
          const auto own = st.fn(std::span<const double>(x.data() + lo, win), std::span<const double>(y.data() + lo, win), win);
          ASSERT_EQ(std::bit_cast<std::uint64_t>(rolling[i]), std::bit_cast<std::uint64_t>(own[win - 1]))
              << st.name << " window " << win << ", row " << i;
        }
      }
    }
  }
}

// Against exact arithmetic on 1e6 + 0.01 x noise, every row: the block means
// are carried with their corrections, so the merges lose nothing to the
// offset, where two passes over each row's values in row order kept the
// rounding of the mean (a skewness and kurtosis about 1e-6 off here). Normal
// noise has a skewness and excess kurtosis near 0, so those are checked on
// exponential noise.
TEST(WindowGrowing, ExactOnOffsetData) {
  const std::size_t n = 20000;
  for (bool exponential : {false, true}) {
    const RowVec<double> x = offset_data(n, 11, false, exponential);
    const auto var = w::var(x, w::kExpanding, 1, 1);
    const auto skew = w::skew(x, w::kExpanding, 1);
    const auto kurt = w::kurt(x, w::kExpanding, 1);
    ExactMoments ex{x[0], 0x1p33};
    for (std::size_t i = 0; i < n; ++i) {
      ex.add(x[i]);
      if (i < 4) continue;
      const std::string ctx = std::string(exponential ? "exponential" : "normal") + " noise, row " + std::to_string(i);
      ASSERT_LT(rel(var[i], ex.var()), 1e-14) << "var, " << ctx;
      if (!exponential) continue;
      ASSERT_LT(rel(skew[i], ex.skew()), 1e-12) << "skew, " << ctx;
      ASSERT_LT(rel(kurt[i], ex.kurt()), 1e-12) << "kurt, " << ctx;
    }
  }
}

// Rows whose squares leave the doubles are formed again at the scale of
// their own deviations, not of the column's: values near 1e-160 moving by
// 1e-163 (and a few missing), then a tick of 1 at row 1200 and values near
// 1e-298 before row 600 in a second column. Before the tick every row reads,
// bit for bit, what the same rows read scaled by 2^540, where nothing leaves
// the doubles (scaling by a power of two is exact), and the rows before it
// are those of the column cut there.
TEST(WindowGrowing, RowsFormedAgainAtTheScaleOfTheirOwnDeviations) {
  const std::size_t n = 1300, tick = 1200;
  Rng rng{17};
  RowVec<double> x(n);
  double step = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    step += rng.next() % 2 == 0 ? 1.0 : -1.0;
    x[i] = i % 97 == 5 ? kNaN : 1e-160 + step * 1e-163;
  }
  x[tick] = 1.0;
  using Fn = RowVec<double> (*)(std::span<const double>);
  struct Stat {
    const char* name;
    Fn fn;
    int power;  // of the scale in the statistic
  };
  const Stat stats[] = {
      {"var", [](std::span<const double> v) { return w::var(v, w::kExpanding, 1, 1); }, 2},
      {"std", [](std::span<const double> v) { return w::std(v, w::kExpanding, 1, 1); }, 1},
      {"sem", [](std::span<const double> v) { return w::sem(v, std::uint64_t{1} << 40, 2, 0); }, 1},
      {"skew", [](std::span<const double> v) { return w::skew(v, w::kExpanding, 1); }, 0},
      {"kurt", [](std::span<const double> v) { return w::kurt(v, w::kExpanding, 1); }, 0},
  };
  RowVec<double> up(tick);
  for (std::size_t i = 0; i < tick; ++i) up[i] = std::ldexp(x[i], 540);
  for (const auto& st : stats) {
    const auto whole = st.fn(x);
    const auto scaled = st.fn(up);
    const auto cut = st.fn(std::span<const double>(x.data(), 1100));
    for (std::size_t i = 0; i < tick; ++i) {
      const double want = std::ldexp(scaled[i], -540 * st.power);
      if (st.power == 0) {
        // Skewness and kurtosis take powers and roots of their own: within
        // their rounding.
        ASSERT_EQ(std::isnan(whole[i]), std::isnan(want)) << st.name << " row " << i;
        if (!std::isnan(want)) {
          ASSERT_LE(std::fabs(whole[i] - want), 1e-13 * std::max(1.0, std::fabs(want))) << st.name << " row " << i;
        }
      } else if (std::isnan(want) || std::fabs(want) >= 0x1p-1022) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(whole[i]), std::bit_cast<std::uint64_t>(want)) << st.name << " row " << i;
      }
      if (i < 1100) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(whole[i]), std::bit_cast<std::uint64_t>(cut[i])) << st.name << " row " << i;
      }
    }
  }
}
