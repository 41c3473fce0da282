#pragma once
// Where a series of block-summed windows stands after any number of rows:
// the state a continuation of it starts from.
//
// Windows of p rows whose blocks start at a row of the series (its origin)
// need, to go on from a row, how many rows they have taken since the origin
// (up to p - 1 rows the first window has not filled yet; more than p tell
// nothing) and the position of the next row in its block (window_blocks.h).
// One float holds both: the position once p rows have been taken, else -1
// less the rows taken. It holds no row number, so rows cut from the front of
// a frame change nothing; and once the windows have filled it is the bare
// phase that a continuation from a full window has always kept.
//
// The weighted averages take their origin at the first present row of their
// input, and a missing value after it ends them for good (their sums would
// carry it). Their float is -1 before that row (a running series has taken
// that row), NaN once a missing value has ended them, else the stand from
// that row.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/numeric.h"

namespace pelmo::compute::blocks {

// kCycle > 1: the phase counts the next row's position in a cycle of
// kCycle blocks, for windows whose blocks take turns (the spreads' groups,
// blocks/centres.h; a block's position is phase % p), and the stand keeps
// a hint for the one-row step (whether its last window took its group's
// centre: where to look first), saved as kCycle p more. A hint changes no
// value, only the order the step tries its sums in.
template <std::size_t kCycle>
struct BasicStand {
  std::size_t seen = 0;   // rows taken since the origin, at most p
  std::size_t phase = 0;  // the next row's position in its cycle of blocks (seen while seen < p)
  bool hint = false;

  // A saved stand read back; none unless a whole number in [-p, kCycle p),
  // or [-p, 2 kCycle p) with a hint.
  static std::optional<BasicStand> read(double saved, std::size_t p) {
    std::uint64_t n = 0;
    if (p == 0) return std::nullopt;
    if (saved >= 0.0) {
      if (!core::whole_u64(saved, n)) return std::nullopt;
      const std::uint64_t turns = n / kCycle / p;
      if (turns >= (kCycle > 1 ? 2u : 1u)) return std::nullopt;
      return BasicStand{p, n - turns * kCycle * p, turns != 0};
    }
    if (!core::whole_u64(-saved, n) || n > p) return std::nullopt;
    return BasicStand{n - 1, n - 1};
  }

  double saved(std::size_t p) const {
    if (seen < p) return -1.0 - static_cast<double>(seen);
    return static_cast<double>(phase) + (hint ? static_cast<double>(kCycle * p) : 0.0);
  }

  // Where it stands `rows` rows later.
  BasicStand after(std::size_t rows, std::size_t p) const {
    const std::size_t m = kCycle * p, r = rows < m ? rows : rows % m;
    return BasicStand{rows >= p - seen ? p : seen + rows, phase >= m - r ? phase - (m - r) : phase + r, hint};
  }

  // Where it stands one row later: after(1, p) without its division.
  BasicStand next(std::size_t p) const {
    return BasicStand{seen + 1 >= p ? p : seen + 1, phase + 1 >= kCycle * p ? 0 : phase + 1, hint};
  }

  // The rows before the next one that its window there reads.
  std::size_t back(std::size_t p) const { return std::min(seen, p - 1); }

  // The rows from the next one on whose windows have not filled.
  std::size_t lead(std::size_t p) const { return seen + 1 < p ? p - 1 - seen : 0; }
};
using Stand = BasicStand<1>;

// The windows ending at rows [start, n) of a series that stood at `at`
// before row start, to out[0 ..): NaN where the first window has not
// filled, then rows(from, phase, o) forms the windows ending at rows
// [from, n), the first at block position `phase`, to o[0 ..). Rows from
// start - at.back(p) on are read. Returns where it stands after row n - 1.
template <class At, class Rows>
At stand_rows(std::size_t p, std::size_t start, std::size_t n, At at, double* out, Rows&& rows) {
  const std::size_t lead = std::min(at.lead(p), n - start);
  std::fill(out, out + lead, std::numeric_limits<double>::quiet_NaN());
  if (start + lead < n) rows(start + lead, at.after(lead, p).phase, out + lead);
  return at.after(n - start, p);
}

// A series whose windows start at row 0 and which a missing value ends for
// good: its stand, none once ended (saved as NaN).
template <class At>
struct BasicEnding {
  std::optional<At> at = At{};

  static std::optional<BasicEnding> read(double saved, std::size_t p) {
    if (std::isnan(saved)) return BasicEnding{std::nullopt};
    const auto at = At::read(saved, p);
    if (!at) return std::nullopt;
    return BasicEnding{at};
  }

  double saved(std::size_t p) const { return at ? at->saved(p) : std::numeric_limits<double>::quiet_NaN(); }

  // The rows before the next one that it reads.
  std::size_t back(std::size_t p) const { return at ? at->back(p) : 0; }
};
using Ending = BasicEnding<Stand>;

// A series with the first-present rule: before its input's first present
// row, running with a stand from it, or ended by a missing value after it.
struct Lead {
  enum class Kind : unsigned char { Before, Running, Ended };
  Kind kind = Kind::Before;
  Stand at{};

  static std::optional<Lead> read(double saved, std::size_t p) {
    if (std::isnan(saved)) return Lead{Kind::Ended, {}};
    if (saved == -1.0) return Lead{Kind::Before, {}};
    const auto at = Stand::read(saved, p);
    if (!at) return std::nullopt;
    return Lead{Kind::Running, *at};
  }

  double saved(std::size_t p) const {
    switch (kind) {
      case Kind::Before: return -1.0;
      case Kind::Ended: return std::numeric_limits<double>::quiet_NaN();
      default: return at.saved(p);
    }
  }

  // The rows before the next one that it reads.
  std::size_t back(std::size_t p) const { return kind == Kind::Running ? at.back(p) : 0; }
};

// The windows ending at rows [start, n) of `x` (n its length) of a series
// with the first-present rule that stood at `lead` before row start, to
// out[0 ..): NaN before the first present row, over the rest of the first
// window and once a missing value has ended it; rows(from, phase, o) forms
// the windows ending at rows [from, n), the first at block position `phase`
// (blocks from the first present row), to o[0 ..) and returns the first
// row of [from, n) whose input is missing (n when none): the values from
// there on are NaN. Rows from start - lead.back(p) on are read. Returns
// where it stands after row n - 1.
template <class Rows>
Lead lead_rows(std::span<const double> x, std::size_t p, std::size_t start, Lead lead, double* out, Rows&& rows) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  const std::size_t n = x.size();
  std::size_t j = start;
  const auto ended = [&](std::size_t from) {
    std::fill(out + (from - start), out + (n - start), nan);
    return Lead{Lead::Kind::Ended, {}};
  };
  if (lead.kind == Lead::Kind::Ended) return ended(start);
  if (lead.kind == Lead::Kind::Before) {
    while (j < n && std::isnan(x[j])) out[j++ - start] = nan;
    if (j == n) return lead;
    lead = Lead{Lead::Kind::Running, Stand{}};
  }
  // The rest of the first window: a missing value there ends the series.
  const std::size_t warm = std::min(lead.at.lead(p), n - j);
  for (std::size_t k = j; k < j + warm; ++k) {
    if (std::isnan(x[k])) return ended(k);
    out[k - start] = nan;
  }
  const Stand from = lead.at.after(warm, p);
  if (j + warm < n) {
    const std::size_t k = rows(j + warm, from.phase, out + (j + warm - start));
    if (k < n) return ended(k);
  }
  return Lead{Lead::Kind::Running, lead.at.after(n - j, p)};
}

// Where the missing values lie among rows [from, n) of a series, read once,
// so that many first-present series move over those rows without reading
// them again (lead_skip).
class Missing {
 public:
  Missing(std::span<const double> x, std::size_t from) : from_(std::min(from, x.size())), n_(x.size()) {
    for (std::size_t r = n_; r-- > from_;)
      if (std::isnan(x[r])) {
        last_ = r;
        break;
      }
    if (last_ == kNone) return;
    next_.resize(last_ + 1 - from_);
    std::size_t next = last_ + 1;
    for (std::size_t r = last_ + 1; r-- > from_;) {
      if (!std::isnan(x[r])) next = r;
      next_[r - from_] = next;
    }
  }

  // The row after the last.
  std::size_t end() const noexcept { return n_; }
  // The first present row at or after r (from <= r <= n); n when none.
  std::size_t first_present(std::size_t r) const noexcept {
    if (last_ == kNone || r > last_) return r;
    const std::size_t k = next_[r - from_];
    return k;
  }
  // Whether a row of [r, n) is missing.
  bool any_from(std::size_t r) const noexcept { return last_ != kNone && last_ >= r; }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::size_t from_, n_;
  std::size_t last_ = kNone;       // the last missing row
  std::vector<std::size_t> next_;  // rows from..last: the first present row at or after each
};

// Where a series with the first-present rule that stood at `lead` before
// row `from` stands after rows [from, n) (those `missing` has read), as
// lead_rows leaves it, without forming its windows.
inline Lead lead_skip(Lead lead, std::size_t p, std::size_t from, const Missing& missing) {
  if (lead.kind == Lead::Kind::Ended) return lead;
  std::size_t j = from;
  if (lead.kind == Lead::Kind::Before) {
    j = missing.first_present(from);
    if (j >= missing.end()) return lead;
    lead = Lead{Lead::Kind::Running, Stand{}};
  }
  if (missing.any_from(j)) return Lead{Lead::Kind::Ended, {}};
  return Lead{Lead::Kind::Running, lead.at.after(missing.end() - j, p)};
}

}  // namespace pelmo::compute::blocks
