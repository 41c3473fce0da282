#pragma once
// Directive columns of a frame, without the interpreter: a text key turned
// into a stored column (computed, cached and recorded on first read), and
// the refresh that brings stale cached columns up to date after appends.
//
// Errors leave as RoutedError: the core error together with the mapping the
// binding layer applies to it. Parsing and evaluating a directive is the
// directive route (a syntax fault, a missing input column, a bad operand are
// the directive's fault); reading and writing the stored columns is the plain
// route (a missing stored column is a KeyError, a dtype clash a TypeError).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/column.h"
#include "core/dataframe.h"
#include "core/error.h"
#include "core/rowvec.h"
#include "directive/types.h"
#include "stream/frame.h"

namespace pelmo::stream {

enum class ErrorRoute : std::uint8_t {
  Plain,      // KeyError, TypeError, ValueError by kind
  Directive,  // syntax faults and the directive's own value and column faults
};

class RoutedError : public std::exception {
 public:
  RoutedError(PelmoError error, ErrorRoute route) : error_(std::move(error)), route_(route) {}
  const PelmoError& error() const noexcept { return error_; }
  ErrorRoute route() const noexcept { return route_; }
  const char* what() const noexcept override { return error_.what(); }

 private:
  PelmoError error_;
  ErrorRoute route_;
};

// Runs `body`, sending its core errors out on `route`.
template <class Body>
decltype(auto) on_route(ErrorRoute route, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const PelmoError& e) {
    throw RoutedError(e, route);
  }
}

// A tree is simple when it is a bare name or a command whose inputs are all
// empty: it reads only the frame's default columns, never a cached column.
bool is_simple(const directive::Node& tree) noexcept;

// The columns a cut left behind of cached directive columns (the frame's
// dropped records): plain data that no directive reads as a column. A name
// in an expression that is one of them denotes the command, as on a fresh
// frame, which has no such column; the user never made it.
using LeftBehind = std::span<const PyDataFrame::DroppedRecord>;

// Brings stale cached directive columns up to date in place: every stale one
// without a name, else only the record of exactly that name (nothing for a
// plain column, a current one or an unknown name). `forming` says that the
// frame's last row is a forming time-frame period, whose value is computed
// from the state after the last closed period without advancing it. The
// first error ends the call; columns refreshed before it stay refreshed and
// the failing one stays stale. `trims` says that the frame trims rows from
// its front (a windowed one): the states formed on the way know it
// (directive::initial_state::TrimmingFrame); the compiled road forms none.
void refresh_computed(core::DataFrame& frame, bool forming, std::optional<std::string_view> name = std::nullopt,
                      bool trims = false, LeftBehind left = {});

struct Materialized {
  std::string name;     // the stored name: the key itself, or the canonical text
  core::Column column;  // all physical rows, buffers shared with the frame
};

// A new directive's column computed over the frame, not stored yet: its
// values, the record's parts, and the frame height it was computed at.
struct Prepared {
  core::Column column;
  std::optional<core::RowVec<double>> state;
  std::size_t lookback = 0;
  std::size_t reach = 0;
  std::size_t height = 0;
  // The values hold the closed rows and a padded forming row, which the
  // refresh writes once the column is stored.
  bool forming_row = false;
};

// What a text key denotes: the name of a column the frame has (the key
// itself, or the directive's canonical text), or a new directive's name
// with its column prepared. Changes nothing; parse and evaluation errors
// leave on the directive route.
struct Resolved {
  std::string name;
  std::optional<Prepared> made;
};
Resolved resolve_key(const core::DataFrame& frame, bool forming, std::string_view key, bool trims, LeftBehind left);
// Stores a prepared column under `name` with its record, and writes its
// forming row.
void store_prepared(core::DataFrame& frame, bool forming, const std::string& name, Prepared made, bool trims,
                    LeftBehind left);

// The column a text key denotes, up to date: a column of exactly that name
// (refreshed when it is a stale cached column), else the directive's column
// under its canonical text, computed and recorded on first read. A failing
// new directive leaves the frame unchanged.
Materialized materialize_refresh(core::DataFrame& frame, bool forming, std::string_view key, bool trims = false,
                                 LeftBehind left = {});

// Whether the frame's last row is a forming time-frame period: its
// time-frame state holds the raw finer bars folded into that row.
inline bool has_forming_period(const PyDataFrame& frame) noexcept {
  return frame.tf && frame.tf->base && frame.tf->base->height() > 0;
}

// The two operations above on a frame object's value.
void refresh_computed(PyDataFrame& frame, std::optional<std::string_view> name = std::nullopt);
// The refresh of one record the caller found in the frame's record map:
// refresh_computed(frame, its name) without looking it up again.
void refresh_record(PyDataFrame& frame, core::ComputedMap::value_type& record);
Materialized materialize_refresh(PyDataFrame& frame, std::string_view key);
// The columns of several keys, in their order, as materialize_refresh gives
// each; but every key is resolved and every new directive computed before
// anything is stored or refreshed, so that a refused key leaves the frame
// as it was.
std::vector<Materialized> materialize_all(PyDataFrame& frame, std::span<const std::string> keys);

// The frame restricted to its plain (not cached) columns, buffers shared,
// without the columns `left` names.
core::DataFrame plain_view(const core::DataFrame& frame, LeftBehind left = {});

// Whether the tree names one of the columns `left` names.
bool names_left_behind(const directive::Node& tree, LeftBehind left) noexcept;

}  // namespace pelmo::stream
