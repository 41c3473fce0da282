/*
 * Evaluates a bound tree by recursion: execute visits a node, evaluates its children and combines
 * their columns, or hands a command to the dispatch chain, which reads its inputs and arguments
 * back through the readers here. Those readers wrap columns in Series, so float64 data is used in
 * place and other numeric data is converted. A per-thread stack holds command inputs evaluated
 * ahead of their command; execute looks there first, and each command cuts the stack back to its
 * starting height when it ends. Time-frame parsing stands apart from all this.
 */
#include "directive/exec.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/overloaded.h"
#include "core/text.h"
#include "directive/bind.h"
#include "directive/spec.h"

namespace pelmo::directive::exec {

using core::Column;
using core::DataFrame;
using ::pelmo::PelmoError;
using core::RowVec;

namespace {

// Bool columns pass as numeric, so the result of a comparison can itself be an operand of
// arithmetic.
bool is_numeric(core::DType d) noexcept { return d != core::DType::Str && d != core::DType::Datetime; }

// An empty name marks an input that was left out; the series readers then fall back to a frame
// column or report the input as missing.
bool is_empty_name(const Node& n) noexcept {
  const auto* name = std::get_if<Name>(&n);
  return name && name->text.empty();
}

std::string arg_debug(const ArgValue& v) {
  // index() selects the label, so the labels must stand in the order of the alternatives of
  // ArgValue.
  static constexpr const char* kKind[] = {"Usize", "I64", "F64", "Str"};
  return std::string(kKind[v.index()]) + "(" + v.to_token() + ")";
}

// The type must match exactly, with no conversion between integer and float arguments. The
// reference returned points into args and is valid only as long as that storage.
template <class T>
const T& arg_of(Args args, std::size_t index, const char* kind) {
  if (index >= args.size()) unreachable(std::string("argument #") + std::to_string(index) + " is not " + kind + ": none");
  if (const T* v = std::get_if<T>(&args[index])) return *v;
  unreachable(std::string("argument #") + std::to_string(index) + " is not " + kind + ": " + arg_debug(args[index]));
}

Series numeric_series(const Column& c) {
  require_numeric(c);
  return Series::of(c);
}

}  // namespace

[[noreturn]] void unreachable(std::string_view what) {
  throw PelmoError::value("internal error: entered unreachable code: " + std::string(what));
}

[[noreturn]] void non_numeric(core::DType dtype) {
  throw PelmoError::value("directive operand must be a numeric column, got " + core::dtype_str(dtype));
}

// ---- Series ------------------------------------------------------------------

Series Series::borrow(const Column& column) {
  // The column must be float64, which of() tests before calling. The view is taken from the kept
  // handle and not from the parameter, so a Series made from a temporary column stays valid after
  // that temporary is gone.
  Series s;
  s.keep_ = column.clone();
  s.view_ = s.keep_.get_if<core::F64Col>()->values.view();
  s.borrowed_ = true;
  return s;
}

Series Series::own(RowVec<double> values) {
  Series s;
  s.owned_ = std::move(values);
  return s;
}

Series Series::of(const Column& column) {
  if (column.get_if<core::F64Col>()) return borrow(column);
  // A conversion is an extra pass over the column, so it is counted; borrowing reads no rows and
  // is not.
  count_rows(column.len());
  return own(column.to_f64_vec());
}

// ---- readers -------------------------------------------------------------------

void require_numeric(const Column& column) {
  if (!is_numeric(column.dtype())) non_numeric(column.dtype());
}

Series col_f64(const DataFrame& frame, std::string_view name) { return numeric_series(frame.column(name)); }

Series series_f64(const DataFrame& frame, Inputs inputs, std::size_t index, std::string_view column) {
  // A missing or empty input costs no evaluation and goes straight to the frame column. Any other
  // input is run through execute, which may find it already prepared.
  if (index >= inputs.size() || is_empty_name(inputs[index])) return col_f64(frame, column);
  return numeric_series(execute(frame, inputs[index]));
}

Series series_f64_required(const DataFrame& frame, Inputs inputs) {
  // Input 0 must be present in the list as well, even if only as an empty name, because the
  // required series is found by its position.
  if (inputs.size() < 2 || is_empty_name(inputs[1])) throw PelmoError::value("series argument #1 is required");
  return numeric_series(execute(frame, inputs[1]));
}

std::uint64_t arg_usize(Args args, std::size_t index) { return arg_of<std::uint64_t>(args, index, "a usize"); }
double arg_f64(Args args, std::size_t index) { return arg_of<double>(args, index, "an f64"); }
std::int64_t arg_i64(Args args, std::size_t index) { return arg_of<std::int64_t>(args, index, "an i64"); }
const std::string& arg_str(Args args) { return arg_of<std::string>(args, 1, "a str"); }

// ---- operators -----------------------------------------------------------------

RowVec<std::uint8_t> as_bool(const Column& column) {
  if (const auto* b = column.get_if<core::BoolCol>()) {
    auto v = b->values.view();
    return RowVec<std::uint8_t>(v.begin(), v.end());
  }
  Series s = Series::of(column);
  std::span<const double> x = s;
  RowVec<std::uint8_t> out(x.size());
  // NaN differs from 0.0, so a NaN row reads as true.
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] != 0.0;
  return out;
}

namespace {

template <class F>
Column arith(std::span<const double> a, std::span<const double> b, F f) {
  // The result takes the height of the left operand. With 5 rows on the left and 3 on the right,
  // rows 0 to 2 are computed and rows 3 and 4 become NaN.
  const std::size_t n = a.size();
  const std::size_t m = std::min(n, b.size());
  RowVec<double> out(n);
  const double* pa = a.data();
  const double* pb = b.data();
  double* po = out.data();
  for (std::size_t i = 0; i < m; ++i) po[i] = f(pa[i], pb[i]);
  std::fill(po + m, po + n, std::numeric_limits<double>::quiet_NaN());
  return Column::f64(std::move(out));
}

template <class F>
Column compare(std::span<const double> a, std::span<const double> b, F f) {
  const std::size_t n = a.size();
  const std::size_t m = std::min(n, b.size());
  RowVec<std::uint8_t> out(n);
  const double* pa = a.data();
  const double* pb = b.data();
  std::uint8_t* po = out.data();
  for (std::size_t i = 0; i < m; ++i) po[i] = f(pa[i], pb[i]);
  // Rows without a right-hand value are false, whichever operator is used. Within the common rows
  // a NaN operand gives false for every operator but Ne, which gives true.
  std::fill(po + m, po + n, std::uint8_t{0});
  return Column::bool_(std::move(out));
}

Column crosses(std::span<const double> a, std::span<const double> b, BinOp op) {
  const std::size_t n = a.size();
  const std::size_t m = std::min(n, b.size());
  RowVec<std::uint8_t> out(n, 0);
  // Row 0 has no row before it and stays false. With a = 1, 3 and b = 2, 2, row 1 crosses above,
  // since 1 <= 2 and 3 > 2.
  for (std::size_t i = 1; i < m; ++i) out[i] = crosses_at(op, a[i - 1], b[i - 1], a[i], b[i]);
  return Column::bool_(std::move(out));
}

// The left operand's copy doubles as the result buffer, so its height is kept and rows past the
// right operand are cleared. The last branch is Xor, as apply_binary sends only the three logical
// operators here.
Column logical(const Column& left, const Column& right, BinOp op) {
  RowVec<std::uint8_t> a = as_bool(left);
  RowVec<std::uint8_t> b = as_bool(right);
  const std::size_t m = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < m; ++i) {
    const bool x = a[i] != 0, y = b[i] != 0;
    a[i] = op == BinOp::And ? (x && y) : op == BinOp::Or ? (x || y) : (x != y);
  }
  for (std::size_t i = m; i < a.size(); ++i) a[i] = 0;
  return Column::bool_(std::move(a));
}

}  // namespace

Column apply_binary(BinOp op, const Column& left, const Column& right) {
  // Logical operators leave before the float conversion, so bool operands are read from their
  // stored bytes.
  if (op == BinOp::And || op == BinOp::Or || op == BinOp::Xor) return logical(left, right, op);
  // sa and sb must outlive the spans taken from them, since they hold the handle or the converted
  // values.
  const Series sa = Series::of(left);
  const Series sb = Series::of(right);
  const std::span<const double> a = sa, b = sb;
  switch (op) {
    case BinOp::Add: return arith(a, b, [](double x, double y) { return x + y; });
    case BinOp::Sub: return arith(a, b, [](double x, double y) { return x - y; });
    case BinOp::Mul: return arith(a, b, [](double x, double y) { return x * y; });
    case BinOp::Div: return arith(a, b, [](double x, double y) { return x / y; });
    case BinOp::Lt: return compare(a, b, [](double x, double y) { return x < y; });
    case BinOp::Le: return compare(a, b, [](double x, double y) { return x <= y; });
    case BinOp::Eq: return compare(a, b, [](double x, double y) { return x == y; });
    case BinOp::Ne: return compare(a, b, [](double x, double y) { return x != y; });
    case BinOp::Ge: return compare(a, b, [](double x, double y) { return x >= y; });
    case BinOp::Gt: return compare(a, b, [](double x, double y) { return x > y; });
    case BinOp::CrossAbove:
    case BinOp::CrossBelow:
    case BinOp::Cross: return crosses(a, b, op);
    default: break;
  }
  unreachable("binary operator code " + std::to_string(static_cast<int>(op)));
}

// ---- evaluation ----------------------------------------------------------------

namespace {

// The @-inputs of the commands being evaluated on this thread, evaluated
// ahead of their command: a command's evaluation then finds its inputs done
// when it reads them, so that a deep tree recurses through the small frame of
// execute_command and not through the large ones of the command table. A
// failure is kept and raised when the command reads that input, so the
// command's own checks and its order of reading come first as before.
struct Prepared {
  // The two addresses form the lookup key, so frame and node must stay in place while the entry
  // exists. Once stored, an entry holds either a column or an error.
  const DataFrame* frame;
  const Node* node;
  std::optional<Column> column;
  std::exception_ptr error;
};

// Used as a stack: nested commands push above the entries of the outer ones and remove their own
// before returning.
thread_local std::vector<Prepared> prepared;

const Prepared* find_prepared(const DataFrame& frame, const Node& node) noexcept {
  // Nodes match by address, not by content, so two equal subtrees have separate entries. The
  // pointer returned is good only until the stack next changes.
  for (auto it = prepared.rbegin(); it != prepared.rend(); ++it)
    if (it->node == &node && it->frame == &frame) return &*it;
  return nullptr;
}

// Kept out of line so that its locals do not enlarge the frame of execute_command, which repeats
// at each level of nesting.
[[gnu::noinline]] Column dispatch_command(const DataFrame& frame, const Command& c) {
  count_rows(frame.height());
  const Sub sub = c.sub ? Sub(*c.sub) : std::nullopt;
  return overlap::dispatch(frame, c.name, sub, c.args, c.inputs);
}

Column execute_command(const DataFrame& frame, const Command& c) {
  // The destructor also runs when dispatch throws, so no entry outlives the nodes it points to. If
  // an outer command has stored one input and its second is a command, that one starts at mark 1
  // and restores size 1 before the second is stored.
  struct Release {
    std::size_t mark;
    ~Release() { prepared.erase(prepared.begin() + static_cast<std::ptrdiff_t>(mark), prepared.end()); }
  } release{prepared.size()};
  // Only the inputs the command reads: a surplus one is never evaluated.
  const std::size_t read = spec::inputs_read(c.name, c.sub ? std::optional<std::string_view>(*c.sub) : std::nullopt);
  for (std::size_t i = 0; i < std::min(c.inputs.size(), read); ++i) {
    const Node& in = c.inputs[i];
    // Names and numbers have no child nodes, so they add no depth and are evaluated when the
    // command reads them.
    if (std::holds_alternative<Name>(in) || std::holds_alternative<Number>(in)) continue;
    Prepared p{&frame, &in, std::nullopt, nullptr};
    try {
      p.column = execute(frame, in);
    } catch (...) {
      p.error = std::current_exception();
    }
    // Stored only after the nested evaluation has returned and trimmed the stack; p is a local
    // because the nested pushes may move the vector's elements.
    prepared.push_back(std::move(p));
  }
  return dispatch_command(frame, c);
}

[[gnu::noinline]] Column unary_of(UnaryOp op, const Column& v) {
  require_numeric(v);
  const Series s = Series::of(v);
  const std::span<const double> x = s;
  if (op == UnaryOp::Not) {
    RowVec<std::uint8_t> out(x.size());
    // A NaN row gives false here, in line with as_bool, where NaN counts as true.
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] == 0.0;
    return Column::bool_(std::move(out));
  }
  RowVec<double> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = -x[i];
  return Column::f64(std::move(out));
}

}  // namespace

Column exec_bare_command(const DataFrame& frame, std::string_view name) {
  count_rows(frame.height());
  // Binding with no arguments fills in the defaults. c must live until dispatch returns, because
  // sub and the argument spans point into it.
  const Command c = bind::bind_command(name, std::nullopt, {}, {});
  const Sub sub = c.sub ? Sub(*c.sub) : std::nullopt;
  return overlap::dispatch(frame, c.name, sub, c.args, c.inputs);
}

Column execute(const DataFrame& frame, const Node& node) {
  if (!prepared.empty()) {
    if (const Prepared* p = find_prepared(frame, node)) {
      if (p->error) std::rethrow_exception(p->error);
      // The entry keeps its column, so a command may read the same input more than once.
      return p->column->clone();
    }
  }
  return std::visit(
      core::overloaded{
          [&](const Number& x) { return Column::f64(RowVec<double>(frame.height(), x.value)); },
          [&](const Name& x) -> Column {
            if (x.text.empty()) throw PelmoError::value("empty column / command name");
            // A frame column takes precedence over a command of the same name.
            if (frame.has_column(x.text)) return frame.column(x.text).clone();
            return exec_bare_command(frame, x.text);
          },
          [&](const Command& c) { return execute_command(frame, c); },
          [&](const Unary& u) -> Column {
            count_rows(frame.height());
            return unary_of(u.op, execute(frame, *u.operand));
          },
          [&](const Binary& b) -> Column {
            count_rows(frame.height());
            const Column l = execute(frame, *b.left);
            // Both operands are evaluated before either type is checked, so a failure inside the
            // right operand is reported ahead of a non-numeric left one.
            const Column r = execute(frame, *b.right);
            require_numeric(l);
            require_numeric(r);
            return apply_binary(b.op, l, r);
          },
      },
      static_cast<const Node::Base&>(node));
}

// ---- time frames ---------------------------------------------------------------

std::int64_t tf_to_minutes(std::string_view text) {
  const std::string_view t = core::trim_ws(text);
  auto bad = [&]() -> PelmoError { return PelmoError::value("invalid time frame '" + std::string(t) + "'"); };
  if (t.size() < 2) throw bad();
  // The unit is the last whole character: step back over continuation bytes
  // to a lead byte whose sequence ends exactly at the end.
  std::size_t unit_at = t.size() - 1;
  std::size_t lead = unit_at;
  while (lead > 0 && t.size() - lead < 4 && (static_cast<unsigned char>(t[lead]) & 0xC0) == 0x80) --lead;
  std::size_t len = 0;
  core::decode_utf8(t, lead, len);
  // A multi-byte last character goes whole into the unit and ends as a unit error; if no sequence
  // ends exactly there, the unit stays the last byte.
  if (lead + len == t.size()) unit_at = lead;
  const std::string_view num = t.substr(0, unit_at);
  const std::string_view unit = t.substr(unit_at);

  // Signed 64-bit decimal: optional sign, at least one ASCII digit.
  std::size_t p = 0;
  bool negative = false;
  if (p < num.size() && (num[p] == '+' || num[p] == '-')) negative = num[p++] == '-';
  if (p == num.size()) throw bad();
  std::uint64_t mag = 0;
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (; p < num.size(); ++p) {
    const char c = num[p];
    if (c < '0' || c > '9') throw bad();
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests mag * 10 + d against 2^63 without overflowing. At mag 922337203685477580 a digit 8
    // passes and gives exactly 2^63, while a 9 is refused.
    if (mag > (kLimit + 1 - d) / 10) throw bad();
    mag = mag * 10 + d;
  }
  if (!negative && mag > kLimit) throw bad();
  // Negating in unsigned arithmetic lets a magnitude of 2^63 become the smallest signed value
  // without signed overflow.
  const std::int64_t n = negative ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);

  std::int64_t factor = 0;
  if (unit.size() == 1) {
    switch (unit[0]) {
      // Seconds round down to whole minutes, but to no less than 1: 30s gives 1 and 150s gives 2.
      case 's': return std::max<std::int64_t>(n / 60, 1);
      case 'm': factor = 1; break;
      case 'h': factor = 60; break;
      case 'd': factor = 1440; break;
      case 'W': factor = 10080; break;
      // A month counts as 30 days and a year as 365, so 2M gives 86400 minutes.
      case 'M': factor = 43200; break;
      case 'Y': factor = 525600; break;
      default: break;
    }
  }
  // The factor is still 0 for an unknown unit, and this is tested before the sign of the number,
  // so -5x reports the unit.
  if (factor == 0) throw PelmoError::value("invalid time frame unit in '" + std::string(t) + "'");
  if (n <= 0) throw bad();
  std::int64_t minutes = 0;
  if (__builtin_mul_overflow(n, factor, &minutes)) throw bad();
  return minutes;
}

}  // namespace pelmo::directive::exec
