#pragma once
// The sums of sliding windows' deviations and of their squares (the
// variance, the deviation, the Bollinger lines, hv), formed by blocks as
// plain.h forms plain sums, each window about a value near its own mean.
//
// The centre. Every window of a block holds the block's first value k (its
// shift): the walk takes each window's sums about it first. Where a window's
// sums about k lean (k is a bad tick, the first print after a gap, the one
// print at the ask among prints at the bid), the window takes them about its
// other value where those hold (centres.h), and else about the centre of its
// group: the mean of the rows every window of its group holds (centres.h).
// That mean never leans: (m_A - mean)^2 <= (n_B / n_A) var <= 3 var,
// whatever the values, so sums about it lose at most 2 bits, and sums lean
// only where their centre lies more than sqrt(15) deviations from the mean.
// Its rounding does not matter (any double near the mean will do; it lies
// some p ulps of the shared rows' spread from m_A, which counts only for
// ticks some 1e14 times the spread).
//
// The bound. A block forms its windows' sums about three kinds of value at
// most: about k (a pass over the block, with the block before's suffix
// chain formed the block before or on demand), about the other values where
// a window leans, and about its groups' centres where one leans about both.
// No placement of values can ask for a fourth, since sums about a group's
// centre do not lean. Sure blocks (below) form those about their other
// values, or their groups' centres, first, and the others only where their
// windows ask. The sums about k and about the other values are formed once
// a block, by chains that read each row of the block and of the block before
// at most twice each; a group's chains are formed once, whichever block
// asks, and read its p + w - 1 rows once and its p - w + 1 shared rows once
// more for its centre: 2 p reads for w >= floor(3 p / 4) windows, 8 / 3 a
// window for long windows, at most 3 from 6 rows on (a block's windows
// reach three groups at most, its pass the group after them too, and the
// walk keeps four groups' chains: none is dropped before its last window
// has taken its sums). So
// no placement of values makes the walk read its rows more than 2 + 2 + 3
// times (a few more for windows of 2 and 5 rows). Only squares that leave the normal
// doubles (values beyond about 1e150 or spreads below 1e-150, see settle.h)
// are formed again a window at a time.
//
// Bits. A window decides from its own sums about k (or from a test on its
// sums about another value that is sure of that decision,
// takes_other_surely), and its group's centre and sums are formed from its
// own rows by the same additions on every road (group_sums), so the batch,
// every continuation and the one-row step agree bit for bit and no window
// reads a row outside itself. A window whose sums about k do not lean
// (every window of a random walk, but for rare ones) reads the plain sums'
// bits.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "compute/blocks/centres.h"
#include "compute/blocks/deviations.h"
#include "compute/blocks/settle.h"
#include "compute/blocks/zero_rows.h"
#include "compute/window_stand.h"
#include "core/rowvec.h"

namespace pelmo::compute::blocks {

// Where a spread's windows stand: their phase counts a row's position in
// its cycle of blocks, the groups' turn (centres.h).
using SpreadStand = BasicStand<kCycleBlocks>;
using SpreadEnding = BasicEnding<SpreadStand>;

// Asks the memory for rows [from, to] before they are read, where the
// load hands out its rows in place (a hint: no row is read).
template <class Load>
PELMO_ROW_INLINE void prefetch_rows(const Load& load, std::size_t from, std::size_t to) {
  if constexpr (std::is_lvalue_reference_v<decltype(load(from))>) {
    for (std::size_t r = from; r < to; r += 8) __builtin_prefetch(&load(r));
    __builtin_prefetch(&load(to));
  }
}

// The windows of one block that a spread walk hands over: those ending at
// rows [row, row + count), the first at block position `phase` and cycle
// position `cycle` (centres.h), with their sums of deviations (s1) and of
// their squares (s2) about their centre: centre[t], or the block's shift
// where `centre` is null.
struct SpreadRun {
  std::size_t row, count, phase, cycle;
  double shift;
  const double* s1;
  const double* s2;
  const double* centre;
  double centre_at(std::size_t t) const { return centre ? centre[t] : shift; }
};

// The scratch of one spread walk, made in one place: tables of p + 1.
struct SpreadScratch {
  core::RowVec<double> buf;
  double* before_s;   // the block before's suffix sums about this block's shift, [p] = 0
  double* before_q;
  double* next_s;     // this block's, about the next block's shift
  double* next_q;
  double* before_os;  // the block before's chain about this block's other value (centres.h)
  double* before_oq;
  double* next_os;    // this block's, about the next block's
  double* next_oq;
  double* pre_os;     // the block's prefix sums about its other value
  double* pre_oq;
  double* win_s;      // the windows handed over: their sums
  double* win_q;
  double* win_c;      // and their centres (NaN: a window yet to take its group's)
  double* shift_s;    // a sure block's prefix sums about its shift, where it forms them (its pass keeps the last)
  double* shift_q;
  // The chains of the groups a block's pass may reach (its windows reach
  // three at most: a group holds at least p / 2 windows; and the group
  // after them), a window's at its place in its group: suffix, then prefix
  // sums (sums, squares).
  static constexpr std::size_t kGroups = 4;
  double* group[kGroups][4];
  ZeroRows zeros;  // the windows of zeros among those finished (finish_centred)
  GroupCycle groups;  // the groups of a cycle of blocks (centres.h)
  explicit SpreadScratch(std::size_t p) : buf((15 + 4 * kGroups) * (p + 1)), zeros(p), groups(p) {
    double* at = buf.data();
    for (double** t : {&before_s, &before_q, &next_s, &next_q, &before_os, &before_oq, &next_os, &next_oq, &pre_os,
                       &pre_oq, &win_s, &win_q, &win_c, &shift_s, &shift_q})
      *t = at, at += p + 1;
    for (auto& g : group)
      for (double*& t : g) t = at, at += p + 1;
  }
};

// The pick of n leaning windows' centres (finish.cpp, in lanes): window w's sums
// about the shift k (s[w], q[w]) where they do not lean, else those about
// the other value c, o = pre_o[w] + (before_o[w] + v) (v, v2: the deviation
// of the row after c from it, and its square), where those hold
// (other_holds), else marked in centre[w] (NaN) to take its group's.
// Returns whether one is marked.
struct OtherSums {
  const double *pre_s, *pre_q, *before_s, *before_q;
  double v, v2, c, k;
};
bool pick_other(double* s, double* q, double* centre, std::size_t n, const OtherSums& o, const SpreadBounds& b);
// Whether one of n windows' sums (s, q) about its centre leans, a window
// of finite values (finish.cpp, in lanes).
bool any_leaning(const double* s, const double* q, std::size_t n, const SpreadBounds& b);
// One past the last of n such windows that leans, 0 where none does.
std::size_t last_leaning(const double* s, const double* q, std::size_t n, const SpreadBounds& b);
// The windows marked in centre (NaN) among n consecutive ones of a group
// take their sums about its centre (finish.cpp, in lanes): window w's are
// pre[w] + suf[w] (centres.h: group_sums' order).
struct GroupSums {
  const double *pre_s, *pre_q, *suf_s, *suf_q;
  double centre;
};
// Returns how many took them. With `all`, every window takes them.
std::size_t take_group(double* s, double* q, double* centre, std::size_t n, const GroupSums& g, bool all);
// o[0, n) = v (in lanes).
void fill_rows(double* o, std::size_t n, double v);
// Marks which of n windows surely take their other value c, from their
// sums about it (s, q) and dk = k - c (takes_other_surely): centre[w] = c,
// else NaN. Returns whether all do (finish.cpp, in lanes).
bool mark_sure(const double* s, const double* q, double* centre, std::size_t n, double c, double dk,
               const SpreadBounds& b, const SureBounds& sure);
// Marks which of n windows surely take their groups' centres centre[w],
// from their sums about them (s, q): those whose sums about the shift k and
// about their other value (where `other` is not null) surely lean
// (takes_other_surely); the rest NaN. Returns whether all do (finish.cpp,
// in lanes).
bool mark_groups_sure(const double* s, const double* q, double* centre, std::size_t n, double k, const double* other,
                      const SpreadBounds& b, const SureBounds& sure);
// The extremes of n windows' sums (finish.cpp, in lanes; n >= 1).
RunExtremes run_extremes(const double* s, const double* q, std::size_t n, const SpreadBounds& b);
// The windows marked in centre (NaN) among n whose sums about their other
// value c are s, q decide as pick_other does, from their sums about the
// shift k, pre[w] + before[w] (finish.cpp): those about k where
// they do not lean, else those about c where they hold, else they stay
// marked to take their group's. Returns whether one stays marked.
struct ShiftSums {
  const double *pre_s, *pre_q, *before_s, *before_q;
  double k, c;
};
bool pick_unsure(double* s, double* q, double* centre, std::size_t n, const ShiftSums& k, const SpreadBounds& b);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// Calls f with a std::bool_constant for each flag (a loop's variants
// chosen once, outside it).
template <class F>
PELMO_ROW_INLINE void with_tags(F&& f) {
  f();
}
template <class F, class... Flags>
PELMO_ROW_INLINE void with_tags(F&& f, bool flag, Flags... flags) {
  if (flag)
    with_tags([&](auto... tags) { f(std::true_type{}, tags...); }, flags...);
  else
    with_tags([&](auto... tags) { f(std::false_type{}, tags...); }, flags...);
}

// The walk of rows [from, to), `from` at cycle position `phase` (below
// cycle_rows(p), centres.h), its block starting at from - phase % p; rows
// from - p + 1 on are read. Calls done(SpreadRun) for each
// block's windows in row order.
//
// Its cost. A block whose windows do not lean is one pass: its prefix chain
// forwards, and its suffix chain (for the next block) backwards, side by
// side. A block with a leaning window takes the sums about its other value
// and, for the windows where those do not hold, about its groups' centres:
// at most one more pass over its rows and the block before's for the other
// value, one over its own rows for its last two windows' other value, and
// its groups' chains. A pass forms the suffix chains the next block is
// likely to read: about the next block's shift, unless that shift is the
// price of the last shift that leaned and lies far from the mean of the
// last window handed over (bid and ask prints at random); about the next
// block's other value where its shift is likely to lean and that value is
// not (the same chain gives the block's own last two windows theirs), or
// where the block's first window leans (a tick on its first row, a
// session's opening print: the next block is likely to lean too). The next
// block, if its first window leans too, forms its prefix chain about its
// other value: beside its own where the block before's windows leaned past
// its middle, else up to its last leaning window (a gap leans its first
// windows alone). A chain a guess left out is formed where a window asks
// for it (extend_before, other_chains). Where every window of the block
// before took its other value and so does the block's first, the block is
// sure: it forms the sums about its other values alone, in one pass (a
// tick on every block's first row costs about what a plain pass does), and
// those about k only for windows the sure test cannot tell. Likewise where every window of the
// block before took its group's centre and the block's first surely does
// (every centre a block reads is a tick): it forms its groups' chains
// alone (each group's prefix chain writes its windows' sums as it goes,
// beside the suffix chain of the group after it, whose windows read that
// chain when they come), tells runs of windows at once from their sums' extremes
// (run_leans_surely), and forms the sums about k and the other values only
// for windows it cannot tell. A block after one that took mixed roads
// tries the sure roads where its first window leans, told from that
// window's sums about its other value (sure_road: a session's opening print
// at the bid or the ask at random, among clean blocks). Which chains a pass
// forms changes no sum's additions, so no bit.
template <class Load>
class SpreadWalk {
 public:
  SpreadWalk(const Load& load, std::size_t p, SpreadScratch& sc)
      : load_(load), p_(p), bounds_(p), sure_(bounds_), sc_(sc), groups_cycle_(sc.groups) {}

  template <class Done>
  void run(std::size_t from, std::size_t to, std::size_t phase, Done&& done) {
    if (from >= to) return;
    to_ = to;
    const std::size_t j0 = phase % p_;
    std::size_t bs = from - j0;
    cycle_ = phase - j0;
    k_ = shift_of(load_(bs));
    open(bs, j0, from);
    for (std::size_t j = j0;; j = 0) {
      const std::size_t end = std::min(p_, to - bs);
      const bool next = bs + p_ < to;
      const double kn = next ? shift_of(load_(bs + p_)) : 0.0;
      win0_ = j;
      Block blk{bs, j, end, false, false, false, false};
      bool centred = true;
      const bool whole = next && j == 0 && sure_.usable;
      taken_ = 0;
      shift_formed_ = 0;
      group_runs_ = 0;
      shift_run_ = {0, 0};
      if (!(whole && sure_road(blk))) {
        extend_before(bs, j + 1);
        if (next && j == 0) {
          whole_block(blk, kn);
        } else {
          blk.lean = part_block(bs, j, end, next, kn);
          ahead_ = false;
        }
        centred = blk.lean && p_ >= 2;
        long_lean_ = false;
        if (centred) centre_leaning(blk);
        others_ = centred && took_others(blk);
      }
      grouped_ = j == 0 && end == p_ && taken_ == p_;
      // (One call of done: the walk inlines it once.)
      SpreadRun runs[SpreadScratch::kGroups];
      const std::size_t count = runs_of(bs, j, end, centred, runs);
      for (std::size_t r = 0; r < count; ++r) done(runs[r]);
      const SpreadRun& last = runs[count - 1];
      last_window_ = {last.centre_at(last.count - 1), last.s1[last.count - 1], last.s2[last.count - 1]};
      if (!next) break;
      cycle_ = cycle_ + p_ == cycle_rows(p_) ? 0 : cycle_ + p_;
      std::swap(sc_.before_s, sc_.next_s);
      std::swap(sc_.before_q, sc_.next_q);
      std::swap(sc_.before_os, sc_.next_os);
      std::swap(sc_.before_oq, sc_.next_oq);
      sc_.before_s[p_] = sc_.before_q[p_] = 0.0;
      before_low_ = next_low_;
      bs += p_;
      prefix_ = {};
      k_ = kn;
    }
  }

 private:
  using Pair = double __attribute__((vector_size(16)));

  // A block's windows [j, end) of the block at bs, and which chains about
  // its other value are formed: `own`, the block before's suffix chain
  // (its prefix chain is then formed by the pass where `own_formed`, else
  // by own_prefix); `late`, its chain for its last two windows (the suffix
  // chain about the next block's other value, the same value).
  struct Block {
    std::size_t bs, j, end;
    bool lean, own, late, own_formed;
  };

  double at(std::size_t row) const { return load_(row); }

  // The runs of windows [j, end) a block hands over. A sure block of groups
  // whose windows are all sure hands them over a run about one centre at a
  // time, that centre as the run's shift: the finish reads a run's shift as
  // every window's centre, as it reads win_c. A block whose leaning windows
  // took other centres hands the windows between them that kept the shift
  // (shift_run_) over as a run about it, the rest with their centres in
  // win_c; else the block's windows are one run.
  std::size_t runs_of(std::size_t bs, std::size_t j, std::size_t end, bool centred, SpreadRun* runs) const {
    const auto run = [&](std::size_t from, std::size_t to, double centre, bool each) {
      const std::size_t w = from - win0_;
      return SpreadRun{bs + from, to - from, from, cycle_ + from, centre, sc_.win_s + w, sc_.win_q + w,
                       each ? sc_.win_c + w : nullptr};
    };
    if (group_runs_ != 0) {
      for (std::size_t r = 0; r < group_runs_; ++r) {
        const GroupRun& g = group_run_[r];
        runs[r] = run(g.from, g.to, g.centre, false);
      }
      return group_runs_;
    }
    if (!centred || shift_run_.from >= shift_run_.to) {
      runs[0] = run(j, end, k_, centred);
      return 1;
    }
    std::size_t n = 0;
    if (j < shift_run_.from) runs[n++] = run(j, shift_run_.from, k_, true);
    runs[n++] = run(shift_run_.from, shift_run_.to, k_, false);
    if (shift_run_.to < end) runs[n++] = run(shift_run_.to, end, k_, true);
    return n;
  }

  // The block before's suffix chain from position p-1 down to j+1, and the
  // block's rows before `from`.
  void open(std::size_t bs, std::size_t j, std::size_t from) {
    Deviations<double> suffix;
    sc_.before_s[p_] = sc_.before_q[p_] = 0.0;
    for (std::size_t m = p_ - 1; m > j; --m) {
      suffix.add(at(bs - p_ + m), k_);
      sc_.before_s[m] = suffix.s;
      sc_.before_q[m] = suffix.q;
    }
    before_low_ = j + 1;
    for (std::size_t t = 0; bs + t < from; ++t) add_prefix(bs, t);
  }
  // The block before's suffix chain about the shift down to position m:
  // where a sure block (below) left it unformed or formed in part, the
  // chain goes on from where it stands, by the same additions.
  void extend_before(std::size_t bs, std::size_t m) {
    if (before_low_ <= m) return;
    Deviations<double> suffix{sc_.before_s[before_low_], sc_.before_q[before_low_]};
    for (std::size_t pos = before_low_; pos-- > m;) {
      suffix.add(at(bs - p_ + pos), k_);
      sc_.before_s[pos] = suffix.s;
      sc_.before_q[pos] = suffix.q;
    }
    before_low_ = m;
  }

  PELMO_ROW_INLINE void add_prefix(std::size_t bs, std::size_t t) { prefix_.add(at(bs + t), k_); }

  // The window at position t from its prefix sums about the shift.
  PELMO_ROW_INLINE void window(std::size_t t, const Deviations<double>& prefix) {
    const Deviations<double> w = prefix.with({sc_.before_s[t + 1], sc_.before_q[t + 1]});
    sc_.win_s[t - win0_] = w.s;
    sc_.win_q[t - win0_] = w.q;
  }
  // Whether one of the block's windows [j, end) leans (after its pass: the
  // test runs lanes wide, not in the pass's chain).
  bool leaning_in(std::size_t j, std::size_t end) const {
    return any_leaning(sc_.win_s + (j - win0_), sc_.win_q + (j - win0_), end - j, bounds_);
  }

  // A whole block followed by another, its chains chosen by whether its
  // first window leans (see the class's note).
  void whole_block(Block& blk, double kn) {
    const Deviations<double> w0 = first_about_shift(blk.bs);
    const bool lean0 = leans(w0.s, w0.q, bounds_) & finite_sums(w0.s) & has_other(p_);
    // The suffix chains the next block is likely to read (see the class's
    // note; a walk's drift over a block makes the last window alone a poor
    // judge of the next shift), the one about its other value also for the
    // block's own last two windows where its first leans.
    if (lean0) leaned_ = k_;
    const bool next = !leans_again(kn);
    blk.own = lean0 && ahead_;
    blk.late = lean0 || (!next && has_other(p_) && !leans_again(at(blk.bs + p_ - 2)));
    ahead_ = blk.late;
    // The prefix chain about the other value rides in the pass where the
    // block before's windows leaned to past its middle; else the windows
    // that lean form it up to the last of them (own_prefix).
    blk.own_formed = blk.own && long_lean_;
    using T = std::true_type;
    using F = std::false_type;
    if (!blk.late && next)  // (every block of a random walk but for rare ones)
      pass(blk.bs, kn, F{}, F{}, T{});
    else
      rare_pass(blk, kn, next);
    blk.lean = lean0 || leaning_in(0, p_);
  }

  // The passes of the other blocks, kept out of the walk's loop (inlined,
  // their variants would crowd the plain pass out of the compiler's view).
  __attribute__((noinline)) void rare_pass(const Block& blk, double kn, bool next) {
    using T = std::true_type;
    using F = std::false_type;
    if (!blk.late)
      pass(blk.bs, kn, F{}, F{}, F{});
    else
      with_tags([&](auto own, auto next_tag) { pass(blk.bs, kn, own, T{}, next_tag); }, blk.own_formed, next);
  }
  // The pass over a whole block: its prefix chain forwards (about the shift
  // and, with kOwn, its other value c), its suffix chain backwards (about
  // the next block's shift, kept with kNext, and, with kAhead, the next
  // block's other value, whose chain starts at position p - 2), side by
  // side.
  template <class Own, class Ahead, class Next>
  void pass(std::size_t bs, double kn, Own, Ahead, Next) {
    constexpr bool kOwn = Own::value, kAhead = Ahead::value, kNext = Next::value;
    using P = std::conditional_t<kOwn, Pair, double>;
    using S = std::conditional_t<kAhead, Pair, double>;
    const Load load = load_;
    const P about = lanes_of<P>(k_, kOwn ? load(bs - 2) : 0.0);
    const S about_next = lanes_of<S>(kn, kAhead ? load(bs + p_ - 2) : 0.0);
    Deviations<P> prefix;
    Deviations<S> suffix;
    const auto step = [&](std::size_t t, auto first) __attribute__((always_inline)) {
      const double x = load(bs + t);
      prefix.add(lanes_of<P>(x, x), about);
      window(t, lane0(prefix));
      if constexpr (kOwn) {
        sc_.pre_os[t] = prefix.s[1];
        sc_.pre_oq[t] = prefix.q[1];
      }
      const double y = load(bs + p_ - 1 - t);
      if constexpr (kAhead) {
        // The other value's chain leaves out position p - 1 (the first step).
        const Pair d = Pair{y, y} - about_next;
        if constexpr (decltype(first)::value)
          suffix.add_deviation(Pair{d[0], 0.0});
        else
          suffix.add_deviation(d);
        sc_.next_os[p_ - 1 - t] = suffix.s[1];
        sc_.next_oq[p_ - 1 - t] = suffix.q[1];
      } else {
        suffix.add(y, about_next);
      }
      if constexpr (kNext) {
        const Deviations<double> next = lane0(suffix);
        sc_.next_s[p_ - 1 - t] = next.s;
        sc_.next_q[p_ - 1 - t] = next.q;
      }
    };
    step(0, std::true_type{});
    for (std::size_t t = 1; t < p_; ++t) step(t, std::false_type{});
    prefix_ = lane0(prefix);
    next_low_ = kNext ? 0 : p_;
  }
  template <class T>
  static PELMO_ROW_INLINE T lanes_of(double a, double b) {
    if constexpr (std::is_same_v<T, Pair>) {
      return Pair{a, b};
    } else {
      (void)b;
      return a;
    }
  }
  template <class T>
  static PELMO_ROW_INLINE Deviations<double> lane0(const Deviations<T>& d) {
    if constexpr (std::is_same_v<T, Pair>) {
      return {d.s[0], d.q[0]};
    } else {
      return d;
    }
  }

  // Whether a whole block, with another after it, took one of the sure
  // roads below. The block before's roads foretell the block's: where it
  // took its other value (or its group's centre) on every window, the
  // block tries that road first. Else, where the block's first window
  // leans about the shift, that window tells which road to try: its other
  // value where it surely takes it, else its group's centre where its sums
  // about the other value do not hold (the block before's chain about the
  // other value, formed here where the block before did not form it, is
  // what the road every leaning block takes reads). An other value at the
  // shift's very price leans as the shift does: the block tries its
  // groups' centres without that chain (prices at two levels, a session's
  // opening and closing prints at the ask). But where the last
  // block whose windows leaned leaned first and then not (lean_stops_: a
  // walk that opens some blocks a dollar up), the block's are likely to as
  // well: they would ask for their sums about the shift after all, and the
  // block takes the road of every leaning block. Which road a block tries
  // changes no window's decision, only which sums are formed first.
  bool sure_road(const Block& blk) {
    // (A shift near the mean of the last window handed over likely holds:
    // the block takes the road of every block.)
    if (ahead_ && others_ && far_from_last_window()) return sure_block(blk);
    if (grouped_ && far_from_last_window()) return sure_group_block(blk);
    if (lean_stops_ || !has_other(p_)) return false;
    const std::size_t bs = blk.bs;
    const bool other = at(bs - 2) != k_;
    // Where the block before's chain about the shift is yet to be formed
    // and the shift lies far from the mean of the block before's last
    // window, the sure roads are tried first: they form that chain only
    // for the windows they cannot tell. (A guess: the sure roads tell their
    // windows surely, and where they do not take the block, the block
    // goes on as below.)
    if (before_low_ > 1 && far_from_last_window() && (other ? sure_about_others(blk) : sure_group_block(blk)))
      return true;
    extend_before(bs, 1);
    const Deviations<double> w0 = first_about_shift(bs);
    if (!(leans(w0.s, w0.q, bounds_) && finite_sums(w0.s))) return false;
    if (other) {
      if (sure_about_others(blk)) return true;
      const Deviations<double> o = first_about_other(bs);
      if (other_holds(w0.q, o.s, o.q, bounds_)) return false;
    }
    return sure_group_block(blk);
  }
  // sure_block, the block before's chain about the other value formed
  // first where the block before did not form it.
  bool sure_about_others(const Block& blk) {
    if (!ahead_) other_chains(blk.bs, 0, 0);  // the block before's chain alone
    ahead_ = true;
    return sure_block(blk);
  }
  // Whether the shift lies more than sqrt(15) deviations (where sums lean)
  // from the mean of the last window handed over (NaN sums say no).
  bool far_from_last_window() const { return likely_leans(k_); }
  // Whether sums about x would likely lean: x lies more than sqrt(15)
  // deviations from the mean of the last window handed over (a guess,
  // which chooses chains, never a window's sums).
  bool likely_leans(double x) const {
    const double pf = bounds_.pf, mean = last_window_.centre + last_window_.s / pf;
    const double d = x - mean;
    return d * d > 15.0 * ((last_window_.q - last_window_.s * last_window_.s / pf) / pf);
  }
  // Likewise, and x is the price of the last shift that leaned.
  bool leans_again(double x) const {
    return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(leaned_) && likely_leans(x);
  }
  // The block's first window's sums about its shift, as the pass forms
  // them (the block before's chain about the shift formed down to 1).
  Deviations<double> first_about_shift(std::size_t bs) const {
    Deviations<double> first;
    first.add(at(bs), k_);
    return first.with({sc_.before_s[1], sc_.before_q[1]});
  }
  // The block's first window's sums about its other value (the row two
  // before it), as pick_other forms them.
  Deviations<double> first_about_other(std::size_t bs) const {
    const double c = at(bs - 2), v = at(bs - 1) - c;
    Deviations<double> own;
    own.add(at(bs), c);
    return {own.s + (sc_.before_os[1] + v), own.q + (sc_.before_oq[1] + v * v)};
  }
  // A sure block: a whole block, with another after it, whose block before's
  // chain about this block's other value is formed (ahead_: the block
  // before formed it, or sure_road here), and whose own first window surely
  // takes its other value. Its pass forms the sums about the other values
  // (see the class's note), and each window is told by takes_other_surely;
  // the windows it cannot tell take their sums about the shift, formed then
  // over the rows they need, and decide as every road does. Returns false,
  // having read three rows, where the block's first window is not sure.
  bool sure_block(const Block& blk) {
    const std::size_t bs = blk.bs, early = p_ - 2;
    const double c = at(bs - 2), v = at(bs - 1) - c, v2 = v * v;
    const Deviations<double> first = first_about_other(bs);
    if (!takes_other_surely(first.s, first.q, k_ - c, bounds_, sure_)) return false;
    leaned_ = k_;
    const double late = at(bs + early);
    // Where the late windows' other value is the shift, they lean about it
    // as about the shift: they will ask for their sums about the shift.
    // The next block's chains are formed as it is likely to ask: about its
    // shift where that likely holds, else about its other value (the late
    // windows') where that does.
    const double kn = shift_of(at(bs + p_));
    const bool shift = late == k_, next = !likely_leans(kn), keep = !next && !leans_again(late);
    using T = std::true_type;
    using F = std::false_type;
    if (next)  // (then the chain about the next block's other value is not kept)
      with_tags([&](auto shift_tag) { pass_about_others(bs, c, v, v2, late, kn, shift_tag, T{}, F{}); }, shift);
    else
      with_tags([&](auto shift_tag, auto keep_tag) { pass_about_others(bs, c, v, v2, late, kn, shift_tag, F{}, keep_tag); },
                shift, keep);
    const Deviations<double> chain{sc_.next_os[0], sc_.next_oq[0]};
    bool all = early_sure(c, early);
    for (std::size_t t = early; t < p_; ++t) {
      Deviations<double> w = chain;
      w.add(at(late_extra_row(bs, t, p_)), late);
      const bool sure = takes_other_surely(w.s, w.q, k_ - late, bounds_, sure_);
      sc_.win_s[t] = w.s;
      sc_.win_q[t] = w.q;
      sc_.win_c[t] = sure ? late : kNeedsGroup;
      all &= sure;
    }
    ahead_ = keep;
    others_ = all;
    long_lean_ = true;
    lean_stops_ = false;
    if (!next) next_low_ = p_;
    if (!all) decide_unsure(bs, c, late);
    return true;
  }
  // Whether a sure block's windows before `early` all surely take their
  // other value c (marked in win_c as mark_sure marks them). They are told
  // whole by their sums' extremes where those tell them (as the sure blocks
  // of groups tell their runs), else one by one. Where the extremes did not
  // tell a sure block's windows (a walk whose bad ticks lean its windows to
  // different degrees), the next kSkipExtremes sure blocks tell theirs one
  // by one at once.
  bool early_sure(double c, std::size_t early) {
    if (skip_extremes_ == 0) {
      const RunExtremes x = run_extremes(sc_.win_s, sc_.win_q, early, bounds_);
      if (run_leans_surely(x, k_ - c, bounds_, sure_)) {
        fill_rows(sc_.win_c, early, c);
        return true;
      }
      skip_extremes_ = kSkipExtremes;
    } else {
      --skip_extremes_;
    }
    return mark_sure(sc_.win_s, sc_.win_q, sc_.win_c, early, c, k_ - c, bounds_, sure_);
  }
  // A sure block of groups: a whole block, with another after it, whose
  // block before took its group's centre on every window (grouped_), or
  // whose first window's sums about its shift lean and those about its
  // other value do not hold (sure_road), and whose own first window surely
  // takes its group's centre: its sums about its shift and about
  // its other value surely lean (takes_other_surely, told from its sums
  // about its group's centre). Its pass forms the sums about its groups'
  // centres alone, each window is told alike, and the windows it cannot
  // tell take their sums about the shift and the other value, formed then
  // over the rows they need, and decide as every road does. Returns false,
  // having formed its first window's group sums (kept for the walk), where
  // the first window is not sure.
  bool sure_group_block(const Block& blk) {
    const std::size_t bs = blk.bs;
    GroupsTold told{0.0, 0.0, p_};
    if (has_other(p_)) {
      const double early = at(bs - 2), late = at(bs + p_ - 2);
      // (Where the two are one, the runs need not part at p - 2.)
      const bool one = std::bit_cast<std::uint64_t>(early) == std::bit_cast<std::uint64_t>(late);
      told = {early, late, one ? p_ : p_ - 2};
    }
    sc_.win_c[0] = kNeedsGroup;
    take_groups(bs, 0, 1);
    group_run_[0] = {0, 1, sc_.win_c[0]};
    group_runs_ = 1;
    if (!groups_sure(told, 0, 1)) {
      taken_ = 0;
      group_runs_ = 0;
      return false;
    }
    take_groups_in_pass(bs, 1, p_);
    const bool all = groups_sure(told, 1, p_);
    const bool before_formed = ahead_;
    ahead_ = false;
    others_ = false;
    long_lean_ = false;
    lean_stops_ = false;
    next_low_ = p_;
    taken_ = p_;
    if (!all) {
      write_run_centres(told, p_);
      group_runs_ = 0;
      decide_unsure_groups(bs, told.early, told.late, before_formed);
    }
    return true;
  }
  // What a sure block of groups tells its windows against: the other value
  // of its first windows (early) and of its last (late, from first_late
  // on; p where the period leaves no other value, and then neither is
  // read, or where the two are one); and how far the runs' centres are
  // written to win_c.
  struct GroupsTold {
    double early, late;
    std::size_t first_late;
    std::size_t written = 0;
  };
  // Windows told whole by their run's extremes get no centre in win_c: the
  // runs' centres are written there (up to `to`) only before a run is told
  // a window at a time, or the windows not told are decided, which read
  // them.
  void write_run_centres(GroupsTold& told, std::size_t to) {
    for (std::size_t r = 0; r < group_runs_; ++r) {
      const GroupRun& run = group_run_[r];
      const std::size_t a = std::max(run.from, told.written), e = std::min(run.to, to);
      if (a < e) fill_rows(sc_.win_c + a, e - a, run.centre);
    }
    told.written = std::max(told.written, to);
  }
  // Whether the windows [lo, hi) about the centre c, with the other value
  // `other` (or none), are all sure. A run of them is told whole first (its
  // extremes), a window at a time where that does not tell it.
  bool run_sure(GroupsTold& told, std::size_t lo, std::size_t hi, double c, const double* other) {
    const RunExtremes x = run_extremes(sc_.win_s + lo, sc_.win_q + lo, hi - lo, bounds_);
    if (run_leans_surely(x, k_ - c, bounds_, sure_) && (!other || run_leans_surely(x, *other - c, bounds_, sure_)))
      return true;
    write_run_centres(told, hi);
    return mark_groups_sure(sc_.win_s + lo, sc_.win_q + lo, sc_.win_c + lo, hi - lo, k_, other, bounds_, sure_);
  }
  // Whether the windows [lo, hi) are all sure, told in runs of one centre
  // and one other value (at most kSureRun windows each).
  bool groups_sure(GroupsTold& told, std::size_t lo, std::size_t hi) {
    bool all = true;
    std::size_t r = 0;
    while (lo < hi) {
      while (group_run_[r].to <= lo) ++r;
      const bool ahead = lo < told.first_late;
      const double* other = !has_other(p_) ? nullptr : ahead ? &told.early : &told.late;
      const std::size_t end = std::min({hi, ahead ? told.first_late : hi, lo + kSureRun, group_run_[r].to});
      all &= run_sure(told, lo, end, group_run_[r].centre, other);
      lo = end;
    }
    return all;
  }
  // The first and last of the windows a sure block could not tell
  // (marked), with their sums about the shift formed: the block before's
  // chain down to the first, the block's prefix chain (shift_s, shift_q)
  // up to the last.
  std::pair<std::size_t, std::size_t> shift_sums_of_marked(std::size_t bs) {
    const double* const centre = sc_.win_c;
    std::size_t lo = 0, hi = p_ - 1;
    while (centre[lo] == centre[lo]) ++lo;
    while (centre[hi] == centre[hi]) --hi;
    extend_before(bs, lo + 1);
    // (Going on from the last sums the block's pass formed, by the same
    // additions; from the block's first row where a window before those
    // asks.)
    const std::size_t from = lo + 1 < shift_formed_ ? 0 : shift_formed_;
    Deviations<double> prefix = from ? Deviations<double>{sc_.shift_s[from - 1], sc_.shift_q[from - 1]}
                                     : Deviations<double>{};
    for (std::size_t t = from; t <= hi; ++t) {
      prefix.add(at(bs + t), k_);
      sc_.shift_s[t] = prefix.s;
      sc_.shift_q[t] = prefix.q;
    }
    return {lo, hi};
  }
  // The windows of a sure block of groups it could not tell (marked,
  // their sums about their groups' centres kept): the last two first from
  // their sums about their other value alone (late_sure), then those left
  // from their sums about the shift and the other value (the block
  // before's chain about the other value where `before_formed` says it
  // holds it already), and the decision every road makes.
  void decide_unsure_groups(std::size_t bs, double early, double late, bool before_formed) {
    double* const centre = sc_.win_c;
    const std::size_t first_late = has_other(p_) ? p_ - 2 : p_;
    Deviations<double> late_sums;
    if (first_late < p_ && (is_nan(centre[first_late]) || is_nan(centre[p_ - 1]))) {
      late_sums = next_other_chain(bs, late);
      if (!late_sure(bs, late, late_sums) && std::none_of(centre, centre + first_late, is_nan)) return;
    }
    const auto [lo, hi] = shift_sums_of_marked(bs);
    if (lo < first_late) {
      const std::size_t end = std::min(hi + 1, first_late);
      if (before_formed)
        own_prefix(bs, end);
      else
        other_chains(bs, lo, end);
    }
    const double v = has_other(p_) ? at(bs - 1) - early : 0.0, v2 = v * v;
    for (std::size_t t = lo; t <= hi; ++t) {
      if (centre[t] == centre[t]) continue;
      const Deviations<double> a{sc_.shift_s[t] + sc_.before_s[t + 1], sc_.shift_q[t] + sc_.before_q[t + 1]};
      if (!(leans(a.s, a.q, bounds_) && finite_sums(a.s))) {
        take(t, a, k_);
        --taken_;
        lean_stops_ = true;
        continue;
      }
      if (has_other(p_)) {
        Deviations<double> o;
        double c = early;
        if (t < first_late) {
          o = {sc_.pre_os[t] + (sc_.before_os[t + 1] + v), sc_.pre_oq[t] + (sc_.before_oq[t + 1] + v2)};
        } else {
          o = late_sums;
          o.add(at(late_extra_row(bs, t, p_)), late);
          c = late;
        }
        if (other_holds(a.q, o.s, o.q, bounds_)) {
          take(t, o, c);
          --taken_;
          continue;
        }
      }
      centre[t] = chains_of(groups_cycle_.at(bs + t, cycle_ + t)).centre;
    }
  }

  // The block's suffix chain about its value at p - 2 (late: the next
  // block's other value), from p - 2 down to 0, as the pass forms it
  // (next_os, next_oq; it leaves out p - 1), by late_chain's additions. The
  // next block reads it as its block before's chain (ahead_). Returns its
  // sums.
  Deviations<double> next_other_chain(std::size_t bs, double late) {
    double *const next_os = sc_.next_os, *const next_oq = sc_.next_oq;
    const Load load = load_;
    Deviations<double> chain;
    next_os[p_ - 1] = next_oq[p_ - 1] = 0.0;
    for (std::size_t m = p_ - 1; m-- > 0;) {
      chain.add(load(bs + m), late);
      next_os[m] = chain.s;
      next_oq[m] = chain.q;
    }
    ahead_ = true;
    return chain;
  }
  // The marked windows at p - 2 and p - 1 of a sure block of groups that
  // surely take their other value (the block's value at p - 2, `late`,
  // whose chain late_chain forms) take their sums about it, told from those
  // sums alone, before any sums about the shift are formed: where prices
  // sit at two levels, a block whose early windows take their groups'
  // centres often takes its late value on its last two. Returns whether
  // one of them stays marked.
  bool late_sure(std::size_t bs, double late, const Deviations<double>& chain) {
    bool left = false;
    for (std::size_t t = p_ - 2; t < p_; ++t) {
      if (!is_nan(sc_.win_c[t])) continue;
      Deviations<double> w = chain;
      w.add(at(late_extra_row(bs, t, p_)), late);
      if (takes_other_surely(w.s, w.q, k_ - late, bounds_, sure_)) {
        take(t, w, late);
        --taken_;
      } else {
        left = true;
      }
    }
    return left;
  }
  static bool is_nan(double x) { return x != x; }

  // Whether every window of a block took its sums about its other value.
  bool took_others(const Block& blk) const {
    if (blk.j != 0 || blk.end != p_ || !has_other(p_) || shift_run_.from < shift_run_.to) return false;
    const double early = at(blk.bs - 2), late = at(blk.bs + p_ - 2);
    for (std::size_t t = 0; t < p_; ++t)
      if (!(sc_.win_c[t] == (t + 2 < p_ ? early : late))) return false;
    return true;
  }

  // The pass of a sure block: its prefix chain about its other value c, each
  // early window's sums from it (as pick_other forms them), and its suffix
  // chain about the next block's other value (its value at p - 2, the late
  // windows' too), side by side. With kShift, its prefix chain about its
  // shift rides beside (its last sums in shift_s, shift_q: for windows it
  // may not tell);
  // with kNext, its suffix chain about the next block's shift (next_s,
  // next_q: for a next block that takes the road of every leaning block).
  // With kKeep, its chain about the next block's other value is kept
  // whole (next_os, next_oq: for a next block that takes it), else only its
  // last sums (the late windows').
  template <class Shift, class Next, class Keep>
  void pass_about_others(std::size_t bs, double c, double v, double v2, double late, double kn, Shift, Next, Keep) {
    constexpr bool kShift = Shift::value, kNext = Next::value, kKeep = Keep::value;
    using P = std::conditional_t<kShift, Pair, double>;
    using S = std::conditional_t<kNext, Pair, double>;
    const Load load = load_;
    double *const win_s = sc_.win_s, *const win_q = sc_.win_q, *const next_os = sc_.next_os,
                  *const next_oq = sc_.next_oq, *const shift_s = sc_.shift_s, *const shift_q = sc_.shift_q,
                  *const next_s = sc_.next_s, *const next_q = sc_.next_q;
    const double *const before_os = sc_.before_os, *const before_oq = sc_.before_oq;
    const std::size_t early = p_ - 2, last = p_ - 1;
    const P about = lanes_of<P>(c, k_);
    const S about_next = lanes_of<S>(late, kn);
    Deviations<P> prefix;
    Deviations<S> suffix;
    const auto add_suffix = [&](std::size_t m, auto at_end) __attribute__((always_inline)) {
      const double y = load(bs + m);
      suffix.add(lanes_of<S>(y, y), about_next);
      if constexpr (kKeep || decltype(at_end)::value) {
        next_os[m] = lane0(suffix).s;
        next_oq[m] = lane0(suffix).q;
      }
      if constexpr (kNext) {
        next_s[m] = suffix.s[1];
        next_q[m] = suffix.q[1];
      }
    };
    // The chain about the next block's other value leaves out position p - 1.
    if constexpr (kNext) {
      suffix.add_deviation(Pair{0.0, load(bs + last) - kn});
      next_s[last] = suffix.s[1];
      next_q[last] = suffix.q[1];
    } else {
      suffix.add_deviation(0.0);
    }
    if constexpr (kKeep) {
      next_os[last] = lane0(suffix).s;
      next_oq[last] = lane0(suffix).q;
    }
    for (std::size_t t = 0; t < early; ++t) {
      const double x = load(bs + t);
      prefix.add(lanes_of<P>(x, x), about);
      win_s[t] = lane0(prefix).s + (before_os[t + 1] + v);
      win_q[t] = lane0(prefix).q + (before_oq[t + 1] + v2);
      add_suffix(last - 1 - t, std::false_type{});
    }
    add_suffix(0, std::true_type{});
    // (Only the last of the prefix sums about the shift is kept: the late
    // windows go on from it; an early window not told forms them again.)
    if constexpr (kShift) {
      shift_s[early - 1] = prefix.s[1];
      shift_q[early - 1] = prefix.q[1];
      shift_formed_ = early;
    }
    if constexpr (kNext) next_low_ = 0;
  }

  // The windows of a sure block it could not tell (marked): their sums
  // about the shift (the block before's chain down to the first of them,
  // the block's prefix chain up to the last), the decision, and their
  // groups' where they take those.
  void decide_unsure(std::size_t bs, double c, double late) {
    const auto [lo, hi] = shift_sums_of_marked(bs);
    const std::size_t early = std::clamp(p_ - 2, lo, hi + 1);
    const auto pick = [&](std::size_t from, std::size_t to, double other) {
      const ShiftSums k{sc_.shift_s + from, sc_.shift_q + from, sc_.before_s + from + 1, sc_.before_q + from + 1, k_,
                        other};
      return from < to && pick_unsure(sc_.win_s + from, sc_.win_q + from, sc_.win_c + from, to - from, k, bounds_);
    };
    const bool left = pick(lo, early, c) | pick(early, hi + 1, late);
    lean_stops_ = std::find(sc_.win_c + lo, sc_.win_c + hi + 1, k_) != sc_.win_c + hi + 1;
    if (left) take_groups(bs, lo, hi + 1);
  }

  // The windows at positions [j, end) of a block, then (where a block
  // follows) its suffix chain about kn.
  bool part_block(std::size_t bs, std::size_t j, std::size_t end, bool next, double kn) {
    for (std::size_t t = j; t < end; ++t) {
      add_prefix(bs, t);
      window(t, prefix_);
    }
    if (next) {
      Deviations<double> suffix;
      for (std::size_t m = p_ - 1; m > 0; --m) {
        suffix.add(at(bs + m), kn);
        sc_.next_s[m] = suffix.s;
        sc_.next_q[m] = suffix.q;
      }
      next_low_ = 1;
    }
    return leaning_in(j, end);
  }

  // The windows whose sums about the shift lean take those about their
  // other value where they hold, the others those about their group's
  // centre (centres.h); win_c says each window's centre.
  void centre_leaning(const Block& blk) {
    bool need = !has_other(p_);
    // pick_early says the centre of each window before p - 2 up to the
    // last that leans; the rest start at the shift. Those before p - 2 are
    // handed over as a run about it (shift_run_), with no centre written.
    const std::size_t early = has_other(p_) ? std::clamp(p_ - 2, blk.j, blk.end) : blk.j;
    const std::size_t w = blk.j - win0_;
    const std::size_t last = blk.j + last_leaning(sc_.win_s + w, sc_.win_q + w, early - blk.j, bounds_);
    long_lean_ = 2 * last > p_;
    if (last > blk.j) lean_stops_ = last < early;
    std::fill(sc_.win_c + (early - win0_), sc_.win_c + (blk.end - win0_), k_);
    shift_run_ = {last, early};
    if (has_other(p_)) {
      if (last > blk.j) {
        if (blk.own) {
          if (!blk.own_formed) own_prefix(blk.bs, last);
        } else {
          other_chains(blk.bs, blk.j, last);
        }
        need |= pick_early(blk.bs, blk.j, last);
      }
      if (blk.end > p_ - 2) need |= pick_late(blk, std::max(blk.j, p_ - 2));
    } else {
      for (std::size_t t = blk.j; t < blk.end; ++t)
        if (leaning(t)) sc_.win_c[t - win0_] = kNeedsGroup;
    }
    if (need) {
      take_groups(blk.bs, blk.j, last);
      take_groups(blk.bs, early, blk.end);
    }
  }
  // A whole block's prefix chain about its other value c (the row two
  // before it), up to position `end`: the windows before it that lean take
  // their sums about c from it, where those hold.
  void own_prefix(std::size_t bs, std::size_t end) {
    const double c = at(bs - 2);
    Deviations<double> prefix;
    for (std::size_t t = 0; t < end; ++t) {
      prefix.add(at(bs + t), c);
      sc_.pre_os[t] = prefix.s;
      sc_.pre_oq[t] = prefix.q;
    }
  }
  static constexpr double kNeedsGroup = std::numeric_limits<double>::quiet_NaN();
  // The sure blocks that tell their windows one by one after one whose
  // extremes did not tell them.
  static constexpr std::size_t kSkipExtremes = 8;
  // The windows a sure block of groups tells at once, at most.
  static constexpr std::size_t kSureRun = 256;

  // One pass over the block before's rows (from p-2 down to j+1) and the
  // block's (0 up to end-1), about the block's other value (pick_early adds
  // the block before's p - 1), the two chains side by side.
  void other_chains(std::size_t bs, std::size_t j, std::size_t end) {
    const double c = at(bs - 2);
    double *const before_os = sc_.before_os, *const before_oq = sc_.before_oq, *const pre_os = sc_.pre_os,
                  *const pre_oq = sc_.pre_oq;
    const Load load = load_;
    Deviations<double> suffix, prefix;
    const std::size_t before = p_ - 1 - j;
    const auto add_before = [&](std::size_t u) __attribute__((always_inline)) {
      suffix.add(load(bs - 1 - u), c);
      before_os[p_ - 1 - u] = suffix.s;
      before_oq[p_ - 1 - u] = suffix.q;
    };
    const auto add_own = [&](std::size_t u) __attribute__((always_inline)) {
      prefix.add(load(bs + u), c);
      pre_os[u] = prefix.s;
      pre_oq[u] = prefix.q;
    };
    const std::size_t both = std::min(before, end);
    std::size_t u = 1;
    for (; u < both; ++u) {
      add_before(u);
      add_own(u - 1);
    }
    for (std::size_t v = u; v < before; ++v) add_before(v);
    for (std::size_t v = u - 1; v < end; ++v) add_own(v);
  }

  // The chains of one group (centres.h), formed as far as its windows have
  // asked: each row of the group is added once, whichever block asks.
  struct GroupChains {
    bool used = false;
    bool centred = true;  // its centre is formed
    Group group{0, 0};
    double centre = 0.0;
    std::size_t back = 0;   // rows the suffix chain has added, from the anchor down
    std::size_t ahead = 0;  // prefix sums formed, [0] = 0; stored but where a sure block's pass
                            // took its windows' sums from them (no later window reads those)
    Deviations<double> suffix, prefix;
  };
  // (With `later`, a group new to the walk is returned without its centre,
  // for a chain to form beside it: backlog_beside_centre.)
  GroupChains& chains_of(const Group& g, bool later = false) {
    std::size_t pick = 0;
    for (std::size_t l = 0; l < SpreadScratch::kGroups; ++l) {
      if (groups_[l].used && groups_[l].group.anchor == g.anchor) return groups_[l];
      if (!groups_[l].used || (groups_[pick].used && groups_[l].group.anchor < groups_[pick].group.anchor)) pick = l;
    }
    GroupChains& gc = groups_[pick];
    gc = GroupChains{};
    gc.used = true;
    gc.group = g;
    gc.centred = !later;
    if (!later) gc.centre = group_centre(load_, p_, g);
    return gc;
  }
  // gc's suffix chain on to place e0 (the rows its window there reads back
  // from the anchor) beside the centre of the group after it (`next`, where
  // chains_of left it to be formed): each waits on its own additions, so
  // side by side they take the time of the longer. (Where gc's prefix chain
  // must catch up as well, extend_group forms both chains, and the centre
  // is formed after.)
  void backlog_beside_centre(GroupChains& gc, double* const* tables, std::size_t e0, GroupChains* next) {
    if (!next || next->centred || std::max<std::size_t>(gc.ahead, 1) < e0) {
      extend_group(gc, tables, e0, e0);
      if (next && !next->centred) next->centre = group_centre(load_, p_, next->group), next->centred = true;
      return;
    }
    if (gc.ahead == 0) tables[2][0] = tables[3][0] = 0.0, gc.ahead = 1;
    const Load load = load_;
    const std::size_t anchor = gc.group.anchor;
    const double c = gc.centre;
    double *const suf_s = tables[0], *const suf_q = tables[1];
    Deviations<double> suffix = gc.suffix;
    std::size_t u = gc.back;
    const std::size_t back = std::max(u, p_ - e0);
    const Group& ng = next->group;
    CentreSum sum = centre_sum_of(load, p_, ng);
    std::size_t r = ng.shared_from(p_) + 1;
    const auto add_back = [&](std::size_t v) __attribute__((always_inline)) {
      suffix.add(load(anchor - v), c);
      suf_s[p_ - 1 - v] = suffix.s;
      suf_q[p_ - 1 - v] = suffix.q;
    };
    for (; u < back && r <= ng.anchor; ++u, ++r) {
      add_back(u);
      sum.add(load(r));
    }
    for (; u < back; ++u) add_back(u);
    for (; r <= ng.anchor; ++r) sum.add(load(r));
    gc.suffix = suffix;
    gc.back = u;
    next->centre = sum.centre(ng, p_);
    next->centred = true;
  }
  // A group's chains, on to the windows at places [e0, e1): the suffix
  // sums of the window at place e are those of rows anchor down to
  // anchor + e - p + 1, its prefix sums those of rows anchor + 1 .. anchor + e.
  // (The chains run in locals: a store to the tables could reach the
  // walk's members as far as the compiler knows.)
  void extend_group(GroupChains& gc, double* const* tables, std::size_t e0, std::size_t e1) {
    const Load load = load_;
    const std::size_t anchor = gc.group.anchor;
    const double c = gc.centre;
    double *const suf_s = tables[0], *const suf_q = tables[1], *const pre_s = tables[2], *const pre_q = tables[3];
    if (gc.ahead == 0) pre_s[0] = pre_q[0] = 0.0, gc.ahead = 1;
    Deviations<double> suffix = gc.suffix, prefix = gc.prefix;
    std::size_t u = gc.back, e = gc.ahead;
    const std::size_t back = std::max(u, p_ - e0), ahead = std::max(e, e1);
    // The two chains side by side. (Rows past the group's last window's
    // place, stored too, are never read.)
    const auto add_back = [&](std::size_t v) __attribute__((always_inline)) {
      suffix.add(load(anchor - v), c);
      suf_s[p_ - 1 - v] = suffix.s;
      suf_q[p_ - 1 - v] = suffix.q;
    };
    const auto add_ahead = [&](std::size_t v) __attribute__((always_inline)) {
      prefix.add(load(anchor + v), c);
      pre_s[v] = prefix.s;
      pre_q[v] = prefix.q;
    };
    for (; u < back && e < ahead; ++u, ++e) {
      add_back(u);
      add_ahead(e);
    }
    for (; u < back; ++u) add_back(u);
    for (; e < ahead; ++e) add_ahead(e);
    gc.suffix = suffix;
    gc.prefix = prefix;
    gc.back = u;
    gc.ahead = e;
  }
  // The marked windows at block positions [lo, hi) of the block at bs take
  // their sums about their groups' centres. A group's chains run as far as
  // its marked windows ask (a later ask goes on from there).
  void take_groups(std::size_t bs, std::size_t lo, std::size_t hi) {
    const double* const centre = sc_.win_c - win0_;
    while (lo < hi) {
      const Group g = groups_cycle_.at(bs + lo, cycle_ + lo);
      const std::size_t end = std::min(hi, g.anchor + g.width - bs);
      std::size_t first = lo, last = end;
      while (first < end && centre[first] == centre[first]) ++first;
      while (last > first && centre[last - 1] == centre[last - 1]) --last;
      if (first < last) {
        GroupChains& gc = chains_of(g);
        double* const* tables = sc_.group[&gc - groups_];
        const std::size_t e0 = bs + first - g.anchor, e1 = bs + last - g.anchor;
        extend_group(gc, tables, e0, e1);
        const GroupSums sums{tables[2] + e0, tables[3] + e0, tables[0] + e0, tables[1] + e0, gc.centre};
        taken_ += take_group(sc_.win_s + (first - win0_), sc_.win_q + (first - win0_), sc_.win_c + (first - win0_),
                             last - first, sums, false);
      }
      lo = end;
    }
  }

  // Every window at block positions [lo, hi) of a whole block takes its
  // sums about its group's centre: each group's prefix chain writes its
  // windows' sums as it goes (what take_group adds from the tables), beside
  // the suffix chain of the group after it, which that group's windows read
  // when they come. (The chains add what extend_group adds, in its order.)
  void take_groups_in_pass(std::size_t bs, std::size_t lo, std::size_t hi) {
    while (lo < hi) {
      const std::size_t place_in_cycle = cycle_ + lo;
      const Group g = groups_cycle_.at(bs + lo, place_in_cycle);
      const std::size_t end = std::min(hi, g.anchor + g.width - bs);
      const std::size_t e0 = bs + lo - g.anchor, e1 = end + bs - g.anchor;
      GroupChains& gc = chains_of(g);
      double* const* tables = sc_.group[&gc - groups_];
      // Windows the prefix chain has passed (as extend_group leaves it:
      // at least its [0]) read its tables; the rest ride its pass, beside
      // the suffix chain of the group after it, whose centre is formed
      // beside this group's suffix chain.
      const std::size_t from = std::min(std::max(std::max<std::size_t>(gc.ahead, 1), e0), e1);
      const std::size_t next_anchor = g.anchor + g.width;
      GroupChains* next = nullptr;
      if (from < e1 && next_anchor < to_) {
        const std::size_t next_place = groups_cycle_.after(place_in_cycle - e0, g.width);
        next = &chains_of(groups_cycle_.at(next_anchor, next_place), true);
        // The rows of the centre after it, which the pass of the next
        // group reads first, before any chain has reached them.
        const Group after =
            groups_cycle_.at(next_anchor + next->group.width, groups_cycle_.after(next_place, next->group.width));
        if (after.anchor < to_) prefetch_rows(load_, after.shared_from(p_), after.anchor);
      }
      backlog_beside_centre(gc, tables, e0, next);
      double *const win_s = sc_.win_s + (lo - win0_), *const win_q = sc_.win_q + (lo - win0_);
      if (from > e0) {
        const GroupSums sums{tables[2] + e0, tables[3] + e0, tables[0] + e0, tables[1] + e0, gc.centre};
        take_group(win_s, win_q, sc_.win_c + (lo - win0_), from - e0, sums, true);
      }
      if (from < e1) prefix_in_pass(gc, tables, next, from, e1, win_s + (from - e0), win_q + (from - e0));
      add_group_run(lo, end, gc.centre);
      taken_ += end - lo;
      lo = end;
    }
  }
  // Windows [from, to) about centre c, after the runs so far (one run
  // where the run before ends there about the same centre, bit for bit).
  void add_group_run(std::size_t from, std::size_t to, double c) {
    GroupRun& last = group_run_[group_runs_ - 1];
    if (last.to == from && std::bit_cast<std::uint64_t>(last.centre) == std::bit_cast<std::uint64_t>(c))
      last.to = to;
    else
      group_run_[group_runs_++] = {from, to, c};
  }
  // A group's prefix chain over places [from, e1), each window's sums (at
  // win_s[e - from], win_q[e - from]) its prefix sums plus its suffix sums,
  // beside the suffix chain of `next` (where the walk reaches that group).
  // Its prefix sums are not stored: no later window reads them.
  void prefix_in_pass(GroupChains& gc, double* const* tables, GroupChains* next, std::size_t from, std::size_t e1,
                      double* win_s, double* win_q) {
    const Load load = load_;
    const std::size_t anchor = gc.group.anchor;
    const double c = gc.centre;
    const double *const suf_s = tables[0], *const suf_q = tables[1];
    Deviations<double> prefix = gc.prefix;
    std::size_t e = from;
    const auto add_ahead = [&](std::size_t v) __attribute__((always_inline)) {
      prefix.add(load(anchor + v), c);
      win_s[v - from] = prefix.s + suf_s[v];
      win_q[v - from] = prefix.q + suf_q[v];
    };
    if (next) {
      double* const* next_tables = sc_.group[next - groups_];
      double *const next_s = next_tables[0], *const next_q = next_tables[1];
      const std::size_t next_anchor = next->group.anchor;
      const double next_c = next->centre;
      Deviations<double> suffix = next->suffix;
      std::size_t u = next->back;
      for (const std::size_t both = std::min(e1 - e, p_ - u); e < from + both; ++e, ++u) {
        add_ahead(e);
        suffix.add(load(next_anchor - u), next_c);
        next_s[p_ - 1 - u] = suffix.s;
        next_q[p_ - 1 - u] = suffix.q;
      }
      next->suffix = suffix;
      next->back = u;
    }
    for (; e < e1; ++e) add_ahead(e);
    gc.prefix = prefix;
    gc.ahead = e1;
  }

  // Whether the window at position t leans about the shift (of finite values).
  PELMO_ROW_INLINE bool leaning(std::size_t t) const {
    const double s = sc_.win_s[t - win0_], q = sc_.win_q[t - win0_];
    return leans(s, q, bounds_) & finite_sums(s);
  }
  PELMO_ROW_INLINE void take(std::size_t t, const Deviations<double>& d, double centre) {
    sc_.win_s[t - win0_] = d.s;
    sc_.win_q[t - win0_] = d.q;
    sc_.win_c[t - win0_] = centre;
  }

  // The windows at positions [lo, hi), all before p - 2, whose other value
  // c lies two rows before the block (bs - 1 is the row after it): a leaning
  // one takes its sums about c where they hold, else is marked to take its
  // group's. Returns whether one is marked.
  bool pick_early(std::size_t bs, std::size_t lo, std::size_t hi) {
    const double c = at(bs - 2), v = at(bs - 1) - c;
    const OtherSums o{sc_.pre_os + lo, sc_.pre_oq + lo, sc_.before_os + lo + 1, sc_.before_oq + lo + 1, v, v * v, c, k_};
    const std::size_t w = lo - win0_;
    return pick_other(sc_.win_s + w, sc_.win_q + w, sc_.win_c + w, hi - lo, o, bounds_);
  }
  // The windows at positions [lo, end) among p-2 and p-1: about the block's
  // value at p - 2 where that holds (its chain, the block's positions p-2
  // down to 0, formed by the block's pass where it formed the next block's
  // suffix chain about that value).
  bool pick_late(const Block& blk, std::size_t lo) {
    bool any = false;
    for (std::size_t t = lo; t < blk.end; ++t) any |= leaning(t);
    if (!any) return false;
    const double c = at(blk.bs + p_ - 2);
    const Deviations<double> chain =
        blk.late ? Deviations<double>{sc_.next_os[0], sc_.next_oq[0]} : late_chain(load_, p_, blk.bs, c);
    bool need = false;
    for (std::size_t t = lo; t < blk.end; ++t) {
      if (!leaning(t)) continue;
      Deviations<double> w = chain;
      w.add(at(late_extra_row(blk.bs, t, p_)), c);
      if (other_holds(sc_.win_q[t - win0_], w.s, w.q, bounds_)) {
        take(t, w, c);
      } else {
        sc_.win_c[t - win0_] = kNeedsGroup;
        need = true;
      }
    }
    return need;
  }

  const Load& load_;
  std::size_t p_;
  SpreadBounds bounds_;
  SureBounds sure_;
  SpreadScratch& sc_;
  const GroupCycle& groups_cycle_;
  double k_ = 0.0;                    // the block's shift
  Deviations<double> prefix_;         // the block's prefix sums about it
  std::size_t win0_ = 0;              // the block position of the first window handed over
  std::size_t cycle_ = 0;             // the block's cycle position (centres.h)
  std::size_t to_ = 0;                // one past the last row the walk reads
  GroupChains groups_[SpreadScratch::kGroups];
  bool ahead_ = false;                // before_os holds the block before's chain about this block's other value
  bool others_ = false;               // every window of the block before took its other value
  bool grouped_ = false;              // every window of the block before took its group's centre
  std::size_t taken_ = 0;             // the block's windows that took their groups' centres
  // A sure block of groups: its runs of windows about one centre (a
  // group's windows; a block's windows reach three groups at most), their
  // centres written in win_c only where a window is told alone. Where
  // every window is sure, the runs are handed over one by one, each about
  // its centre (no store a window for its centre); else group_runs_ = 0.
  struct GroupRun {
    std::size_t from, to;
    double centre;
  };
  GroupRun group_run_[SpreadScratch::kGroups];
  std::size_t group_runs_ = 0;
  // The windows of a block whose leaning windows took other centres that
  // kept their sums about the shift, at block positions [from, to) (all of
  // them from the last leaning one before p - 2 up to p - 2).
  struct Span {
    std::size_t from, to;
  };
  Span shift_run_{0, 0};
  // The sums of the last window handed over, about its centre.
  struct Sums {
    double centre, s, q;
  };
  Sums last_window_{0.0, 0.0, 0.0};
  double leaned_ = std::numeric_limits<double>::quiet_NaN();  // the last shift whose block's first window leaned
  std::size_t skip_extremes_ = 0;     // sure blocks left to tell their windows one by one
  std::size_t shift_formed_ = 0;      // the block's prefix sums about its shift are formed up to here
                                      // (shift_s holds the last of them; shift_sums_of_marked)
  bool long_lean_ = false;            // the block before's windows leaned past its middle
  bool lean_stops_ = false;           // the last block whose windows leaned leaned first, then not
  std::size_t before_low_ = 0;        // before_s holds the block before's chain about the shift down to here
  std::size_t next_low_ = 0;          // and next_s the block's, about the next block's
};

#pragma GCC diagnostic pop

template <class Load, class Done>
void walk_spread(const Load& load, std::size_t p, std::size_t from, std::size_t to, std::size_t phase,
                 SpreadScratch& sc, Done&& done) {
  SpreadWalk<Load>(load, p, sc).run(from, to, phase, done);
}

// The spread of the one window ending at row i (at cycle position
// `cycle`), from the sums the walk takes it about, formed as the walk forms
// them (rows i - p + 1 .. i are read): for a continuation that steps one
// row at a time. `grouped`: on entry, whether to try the window's group's
// centre first (the last window took it: a tick on every block's
// centres); on return, whether this window took it. Tried first, the
// group's sums are taken only where they tell surely that the sums about
// the shift and the other value lean (both_lean_surely), as the walk's sure
// blocks tell them; else the step goes on as without the hint: the same
// bits either way. (Always inlined, with the chains below: spread_at_rows
// runs them with the processor's widest loads.)
template <class Load>
PELMO_ROW_INLINE Spread spread_at(const Load& load, std::size_t p, std::size_t i, std::size_t cycle, bool& grouped) {
  const SpreadBounds b(p);
  const std::size_t phase = cycle % p;
  const double k = shift_of(load(i - phase));
  const auto finish = [&](const Centred& w, bool one_pass, bool nonzero) {
    if (square_sums_hold(w.s2, w.centre, b.most) || !finite_sums(w.s1) ||
        (zero_candidate(w.centre, w.s1, w.s2) && (one_pass ? !nonzero : ZeroRows(p).all_zero(load, i))))
      return Spread{mean_of(w.centre, w.s1, b.pf), variance_of(w.s1, w.s2, b.pf), 0};
    return spread_of(settle(load, p, i, cycle, b), b.pf);
  };
  const SureBounds sure(b);
  if (grouped && p >= 2 && sure.usable) {
    const Group g = group_at(p, i, cycle);
    const double c = group_centre(load, p, g);
    const Centred w = group_sums(load, p, i, g, c);
    const bool told = has_other(p) ? both_lean_surely(w.s1, w.s2, k - c, load(other_row(i - phase, phase, p)) - c,
                                                      b, sure)
                                   : takes_other_surely(w.s1, w.s2, k - c, b, sure);
    if (told) return finish(w, false, true);
  }
  grouped = false;
  bool nonzero = true;  // (told by the one pass; else asked where it counts)
  const bool one_pass = has_other(p) && early_other(phase, p);
  Centred w;
  if (one_pass) {
    // Most windows: the sums about the shift and the other value in one
    // pass, their group's only where both lean.
    const auto [shift, other] = shift_and_other(load, p, i, phase, k, load(other_row(i - phase, phase, p)), nonzero);
    w = shift;
    if (leans(w.s1, w.s2, b) && finite_sums(w.s1)) {
      grouped = !other_holds(w.s2, other.s1, other.s2, b);
      w = grouped ? group_centred(load, p, i, cycle) : other;
    }
  } else {
    w = sums_about(load, p, i, phase, k, 0);
    if (p >= 2 && leans(w.s1, w.s2, b) && finite_sums(w.s1)) {
      w = late_leaning_window(load, p, i, cycle, w, b);
      grouped = w.centre != (has_other(p) ? load(other_row(i - phase, phase, p)) : k);
    }
  }
  return finish(w, one_pass, nonzero);
}
template <class Load>
PELMO_ROW_INLINE Spread spread_at(const Load& load, std::size_t p, std::size_t i, std::size_t cycle) {
  bool grouped = false;
  return spread_at(load, p, i, cycle, grouped);
}

// Finishes a run: finish(run) writes the rows of a run and says whether a
// window of it may not hold its squares (finish.h). Where one does, each
// such window of finite values is settled (settle.h) and handed to
// again(t, w) for the run's t-th row; windows of zeros keep their sums
// (zero_rows.h), a stretch of them passed over as one.
template <class Load, class Finish, class Again>
void finish_centred(const Load& load, std::size_t p, const SpreadRun& run, const SpreadBounds& b, SpreadScratch& sc,
                    Finish&& finish, Again&& again) {
  if (!finish(run)) return;
  ZeroRows& zeros = sc.zeros;
  for (std::size_t t = 0; t < run.count;) {
    const double c = run.centre_at(t), s1 = run.s1[t], s2 = run.s2[t];
    if (square_sums_hold(s2, c, b.most) || !finite_sums(s1)) {
      ++t;
    } else if (zero_candidate(c, s1, s2) && zeros.all_zero(load, run.row + t)) {
      t = zeros.zeros_until(load, run.row + run.count) - run.row;
    } else {
      again(t, settle(load, p, run.row + t, run.cycle + t, b));
      ++t;
    }
  }
}
template <class Load, class Finish, class Again>
void finish_spreads(const Load& load, std::size_t p, const SpreadRun& run, const SpreadBounds& b, SpreadScratch& sc,
                    Finish&& finish, Again&& again) {
  finish_centred(load, p, run, b, sc, finish,
                 [&](std::size_t t, const Centred& w) { again(t, spread_of(w, b.pf)); });
}

}  // namespace pelmo::compute::blocks
