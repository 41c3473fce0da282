// Tree evaluation: names, numbers, operators, readers and their errors.

#include <cmath>
#include <limits>

#include "compute/kernels.h"
#include "exec_test_util.h"

namespace {

using namespace etest;
namespace exec = pelmo::directive::exec;
using pelmo::ErrorKind;
// Evaluates small directive expressions over hand-made frames and compares values, column types
// and exact error texts. Most tests go from text through run. The reader and time-frame tests call
// the exec functions directly, as do the two error cases that need an input built by hand. Results
// read through f64_of are views, so a column that is read more than once is first held in a
// variable.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// Marks row 2 as missing. The flag column in small() still stores a 1 there, which lets the tests
// tell the stored byte from the missing mark.
const std::uint8_t kValid[] = {1, 1, 0, 1};

// Holds one column for each kind of operand: floats, text, datetime, a bool with a missing row,
// and integers with zeros and a negative. Column a passes above the constant b at row 2 and back
// below it at row 3.
DataFrame small() {
  return DataFrame({"a", "b", "name", "d", "flag", "i"},
                   {fcol({1, 2, 3, 1}), fcol({2, 2, 2, 2}), Column::str_with({"x", "y", "z", "w"}, {}),
                    Column::datetime(RowVec<std::int64_t>{1, 2, 3, 4}),
                    Column::bool_with(RowVec<std::uint8_t>{1, 0, 1, 0}, pelmo::core::Validity::from_valid_iter(4, kValid)),
                    Column::i64(RowVec<std::int64_t>{0, -3, 7, 0})});
}

TEST(ExecTree, NamesAndNumbers) {
  const DataFrame f = ohlcv(20);
  const Column c = run(f, "close");
  EXPECT_EQ(f64_of(c).data(), col(f, "close").data());  // the column itself, shared
  // Even adding zero builds a new column, so the data pointer differs while the bits stay equal.
  const Column sum = run(f, "close + 0");
  EXPECT_NE(f64_of(sum).data(), col(f, "close").data());
  EXPECT_TRUE(same_bits(f64_of(sum), col(f, "close")));
  // A bare number is spread over the frame, one copy for each of its 20 rows.
  const Column k = run(f, "2.5");
  ASSERT_EQ(k.len(), 20u);
  EXPECT_EQ(f64_of(k)[19], 2.5);
}

TEST(ExecTree, Errors) {
  const DataFrame f = small();
  struct Case {
    const char* text;
    ErrorKind kind;
    const char* message;
  };
  // Several rows fix which failure is reported first. In name + d neither operand is numeric and
  // the left one is named. An unknown name is reported in lower case, and ema:3 without an input
  // falls back to close, which this frame does not have.
  const Case cases[] = {
      {"Close", ErrorKind::Value, "unknown command \"close\""},
      {"name > 1", ErrorKind::Value, "directive operand must be a numeric column, got str"},
      {"1 + d", ErrorKind::Value, "directive operand must be a numeric column, got datetime64[ns]"},
      {"name + d", ErrorKind::Value, "directive operand must be a numeric column, got str"},
      // the right operand is evaluated, and fails, even when the left is not numeric
      {"name + nosuch", ErrorKind::Value, "unknown command \"nosuch\""},
      {"-name", ErrorKind::Value, "directive operand must be a numeric column, got str"},
      {"ema:3@name", ErrorKind::Value, "directive operand must be a numeric column, got str"},
      {"ema:3", ErrorKind::ColumnNotFound, "close"},
      {"mavp:2,30@a", ErrorKind::Value, "series argument #1 is required"},
      {"beta:5@a", ErrorKind::Value, "series argument #1 is required"},
      {"correl:5@a,", ErrorKind::Value, "series argument #1 is required"},
      {"repeat:3", ErrorKind::Value, "a boolean series argument is required"},
      {"repeat:3@name", ErrorKind::Value, "directive operand must be a numeric column, got str"},
      {"hv:20,1x@a", ErrorKind::Value, "invalid time frame unit in '1x'"},
      {"hv:20,0d@a", ErrorKind::Value, "invalid time frame '0d'"},
      // the input is read before the time frame
      {"hv:20,1x@nosuch", ErrorKind::Value, "unknown command \"nosuch\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [kind, msg] = error_of([&] { run(f, c.text); });
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(msg, c.message);
  }
  // These two skip the directive text: a command run bare gets no period filled in, and the node
  // with an empty name is built by hand.
  EXPECT_EQ(error_of([&] { exec::exec_bare_command(f, "rsi"); }).second, "rsi: argument #0 is required");
  EXPECT_EQ(error_of([&] { exec::execute(f, pelmo::directive::Node(pelmo::directive::Name{""})); }).second,
            "empty column / command name");
}

// A missing column is reported by name, so the message shows which input was asked for first.
TEST(ExecTree, InputsFetchedInTableOrder) {
  // Only close: the bands fetch high first, the Keltner middle line only close.
  const DataFrame f({"close"}, {fcol({1, 2, 3, 4, 5})});
  EXPECT_EQ(error_of([&] { run(f, "keltner.upper"); }).second, "high");
  EXPECT_EQ(error_of([&] { run(f, "kcw"); }).second, "high");
  EXPECT_NO_THROW(run(f, "keltner"));
  // aroon.up fetches low too; donchian.lower reads low alone.
  const DataFrame g({"high", "close"}, {fcol({1, 2, 3, 4, 5}), fcol({1, 2, 3, 4, 5})});
  EXPECT_EQ(error_of([&] { run(g, "aroon.up:2"); }).second, "low");
  EXPECT_EQ(error_of([&] { run(g, "donchian.lower:2"); }).second, "low");
  EXPECT_NO_THROW(run(g, "donchian.upper:2"));
  // The first failing input wins.
  EXPECT_EQ(error_of([&] { run(f, "atr:3@nosuch,other"); }).second, "unknown command \"nosuch\"");
}

TEST(ExecTree, EmptyInputsReadTheirDefaultColumn) {
  const DataFrame f = ohlcv(30);
  // The columns are crossed on purpose: lo holds the real lows and low holds closes. The empty
  // first input must fall back to high while the second stays lo, since reading low would change
  // the result.
  const DataFrame g({"high", "lo", "low"}, {f.column("high"), f.column("low"), f.column("close")});
  EXPECT_TRUE(same_bits(f64_of(run(g, "midprice:5@,lo")), f64_of(run(f, "midprice:5"))));
}

// A cross compares a row with the one before, so row 0 is false. Going up at row 2, a moves from 2
// to 3 against 2, so touching the level beforehand still counts. Going down at row 3 it moves from
// 3 to 1.
TEST(ExecOperators, Crosses) {
  const DataFrame f = small();
  EXPECT_EQ(bools(run(f, "a // b")), (std::vector<int>{0, 0, 1, 0}));
  EXPECT_EQ(bools(run(f, "a \\\\ b")), (std::vector<int>{0, 0, 0, 1}));
  EXPECT_EQ(bools(run(f, "a >< b")), (std::vector<int>{0, 0, 1, 1}));
  // The values pass from 1 to 3 around a missing row, yet no cross is reported, because neither
  // neighbouring pair has two numbers. NaN differs from everything, so != is true there and ==
  // false.
  const DataFrame g({"a"}, {fcol({1, NaN, 3})});
  EXPECT_EQ(bools(run(g, "a // 2")), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(bools(run(g, "a != 2")), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(bools(run(g, "a == 2")), (std::vector<int>{0, 0, 0}));
  const DataFrame one({"a"}, {fcol({5})});
  EXPECT_EQ(bools(run(one, "a >< 1")), (std::vector<int>{0}));
}

TEST(ExecOperators, ComparisonsLogicalAndArithmetic) {
  // NaN counts as true for the logical operators, so ~ gives 0 and a ^ 1 gives 0 on that row. The
  // ordered comparisons are all false for it.
  const DataFrame f({"a"}, {fcol({0, 1, NaN})});
  EXPECT_EQ(bools(run(f, "~a")), (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(bools(run(f, "a & 1")), (std::vector<int>{0, 1, 1}));
  EXPECT_EQ(bools(run(f, "a | 0")), (std::vector<int>{0, 1, 1}));
  EXPECT_EQ(bools(run(f, "a ^ 1")), (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(bools(run(f, "a <= 1")), (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(bools(run(f, "a >= 1")), (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(bools(run(f, "a < 1")), (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(bools(run(f, "a > 0")), (std::vector<int>{0, 1, 0}));
  const DataFrame g({"a"}, {fcol({1, -1, 0})});
  const Column qc = run(g, "a / 0");
  const auto q = f64_of(qc);
  EXPECT_EQ(q[0], Inf);
  EXPECT_EQ(q[1], -Inf);
  EXPECT_TRUE(std::isnan(q[2]));
  const Column nc = run(g, "-a");
  const auto neg = f64_of(nc);
  // Negating 0 must give -0, which a subtraction from zero would not, as 0 - 0 is +0.
  EXPECT_TRUE(std::signbit(neg[2]));
  // Multiplication binds before subtraction: -1 * 3 - 1 is -4, where the other grouping would give
  // -2.
  EXPECT_TRUE(same_bits(f64_of(run(g, "a * 3 - 1")), std::vector<double>{2, -4, -1}));
  EXPECT_EQ(run(g, "a + 1").validity(), nullptr);
}

TEST(ExecOperators, BoolAndIntegerOperands) {
  const DataFrame f = small();
  // A missing bool row is NaN in arithmetic and comparisons but its stored
  // byte in logical operators.
  EXPECT_TRUE(same_bits(f64_of(run(f, "flag + 0")), std::vector<double>{1, 0, NaN, 0}));
  EXPECT_EQ(bools(run(f, "flag == 1")), (std::vector<int>{1, 0, 0, 0}));
  EXPECT_EQ(bools(run(f, "flag & 1")), (std::vector<int>{1, 0, 1, 0}));
  EXPECT_EQ(bools(run(f, "~i")), (std::vector<int>{1, 0, 0, 1}));
  EXPECT_TRUE(same_bits(f64_of(run(f, "i * 2")), std::vector<double>{0, -6, 14, 0}));
  EXPECT_EQ(bools(run(f, "repeat:1@flag")), (std::vector<int>{1, 0, 1, 0}));
  // Any nonzero integer counts as true, so -3 does as well as 7.
  EXPECT_EQ(bools(run(f, "repeat:1@i")), (std::vector<int>{0, 1, 1, 0}));
}

TEST(ExecOperators, EmptyFrame) {
  const DataFrame f({"a", "b"}, {fcol({}), fcol({})});
  // Covers an operator of each sort, a lone number and two averages, since each must cope with
  // zero rows. The number has to follow the frame's length and give no rows.
  for (const char* t : {"a // b", "a + b", "~a", "a & b", "1", "ema:3@a", "ma:5,7@a"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(run(f, t).len(), 0u);
  }
  EXPECT_EQ(run(f, "a >< b").dtype(), pelmo::core::DType::Bool);
}

TEST(ExecReaders, SeriesBorrowsFloat64AndConvertsOthers) {
  const DataFrame f = small();
  const exec::Series a = exec::col_f64(f, "a");
  // A float64 column is not copied, so the Series points into the frame's memory and must not
  // outlive it. The integer column below needs converting and gets storage of its own.
  EXPECT_TRUE(a.borrowed());
  EXPECT_EQ(a.data(), col(f, "a").data());
  const exec::Series i = exec::col_f64(f, "i");
  EXPECT_FALSE(i.borrowed());
  EXPECT_TRUE(same_bits(i, std::vector<double>{0, -3, 7, 0}));
  EXPECT_EQ(error_of([&] { exec::col_f64(f, "d"); }).second,
            "directive operand must be a numeric column, got datetime64[ns]");
  EXPECT_EQ(error_of([&] { exec::col_f64(f, "zz"); }).first, ErrorKind::ColumnNotFound);
}

TEST(ExecReaders, ArgumentKindsAreChecked) {
  using pelmo::directive::ArgValue;
  const std::vector<ArgValue> args{ArgValue(std::uint64_t{3}), ArgValue(std::string("1d")), ArgValue(2.5)};
  EXPECT_EQ(exec::arg_usize(args, 0), 3u);
  EXPECT_EQ(exec::arg_str(args), "1d");
  EXPECT_EQ(exec::arg_f64(args, 2), 2.5);
  // The argument at 0 is an unsigned integer and is not quietly turned into a double. Comparing
  // rfind from position 0 with 0 tests that the message starts with this prefix.
  auto [kind, msg] = error_of([&] { exec::arg_f64(args, 0); });
  EXPECT_EQ(kind, ErrorKind::Value);
  EXPECT_EQ(msg.rfind("internal error: entered unreachable code: ", 0), 0u) << msg;
  // An index past the end is reported as none and does not read beyond the vector.
  EXPECT_NE(error_of([&] { exec::arg_i64(args, 7); }).second.find("none"), std::string::npos);
}

TEST(ExecTimeFrame, Minutes) {
  struct Case {
    const char* text;
    std::int64_t minutes;
  };
  // Case matters in the unit: m is a minute and M is 30 days. Seconds are divided by 60 and raised
  // to at least 1, so 90s gives 1, 120s gives 2 and -120s gives 1. Surrounding blanks are trimmed,
  // wide and no-break spaces included. The last hour count gives 9223372036854775800, just inside
  // 64 bits.
  const Case ok[] = {{" 1d ", 1440},  {"1W", 10080}, {"1M", 43200}, {"1Y", 525600}, {"30s", 1},
                     {"90s", 1},      {"120s", 2},   {"-120s", 1},  {"+5m", 5},      {"\u3000" "4h\u00a0", 240},
                     {"9223372036854775807m", 9223372036854775807}, {"-9223372036854775808s", 1},
                     {"153722867280912930h", 153722867280912930LL * 60}};
  for (const Case& c : ok) EXPECT_EQ(exec::tf_to_minutes(c.text), c.minutes) << c.text;
  struct Bad {
    const char* text;
    const char* message;
  };
  // Everything before the last character must read as a whole number, and that is settled before
  // the unit: 15min fails on 15mi, while 1w fails on its unit. Messages quote the trimmed text, so
  // a single blank is shown as an empty pair of quotes.
  const Bad bad[] = {
      {"0d", "invalid time frame '0d'"},
      {"-1h", "invalid time frame '-1h'"},
      {"d", "invalid time frame 'd'"},
      {"x1d", "invalid time frame 'x1d'"},
      {"1.5h", "invalid time frame '1.5h'"},
      {"15min", "invalid time frame '15min'"},
      {"+m", "invalid time frame '+m'"},
      {"1w", "invalid time frame unit in '1w'"},
      {"1y", "invalid time frame unit in '1y'"},
      {"5D", "invalid time frame unit in '5D'"},
      {"1.5x", "invalid time frame '1.5x'"},  // the number is read first
      {"9223372036854775808m", "invalid time frame '9223372036854775808m'"},
      // products beyond 64 bits are refused rather than wrapped
      {"153722867280912931h", "invalid time frame '153722867280912931h'"},
      {"9223372036854775807Y", "invalid time frame '9223372036854775807Y'"},
      // the unit is the last character, not the last byte
      {"5\u00e9", "invalid time frame unit in '5\u00e9'"},
      {"\u00e9", "invalid time frame '\u00e9'"},
      {"5\U0001F600", "invalid time frame unit in '5\U0001F600'"},
      {" ", "invalid time frame ''"},
  };
  for (const Bad& b : bad) {
    auto [kind, msg] = error_of([&] { exec::tf_to_minutes(b.text); });
    EXPECT_EQ(kind, ErrorKind::Value) << b.text;
    EXPECT_EQ(msg, b.message) << b.text;
  }
}

}  // namespace
