#pragma once
// Display text of cells, index labels and rows: the shared float texts, the
// cell texts of a column by dtype, the text of one index label as files
// write it, and the two-column listing a row renders as. Nothing here fails:
// callers pass row positions below the column's and the index's length.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/column.h"
#include "core/dataframe.h"
#include "core/index.h"

namespace pelmo::io::format {

// A printf-like float format: %e, %f or %g with an optional precision.
struct FloatFormat {
  char kind;
  std::optional<std::size_t> precision;

  friend bool operator==(const FloatFormat&, const FloatFormat&) = default;
};

// Every float64 is written exactly within 1074 fraction digits; larger
// precisions would only add zeros.
inline constexpr std::size_t kMaxFloatPrecision = 1100;

// `text` padded with spaces on the right (ljust) or the left (rjust) to
// `width` characters (Unicode scalars, not bytes); never shortened.
std::string ljust(std::string_view text, std::size_t width);
std::string rjust(std::string_view text, std::size_t width);

// The decimals (1 to 6) that the finite values need at six decimals at most.
std::size_t float_decimals(std::span<const double> values);

// The exact value rounded to `decimals` digits after the point (ties to
// even), never with an exponent; no point for 0 decimals. "NaN", "inf" and
// "-inf" for the non-finite values.
std::string fmt_fixed(double value, std::size_t decimals);
// The fewest digits that read back as the value, positional, with at least
// one digit after the point ("1.0", "0.1", "123.456").
std::string fmt_shortest(double value);
// Mantissa, 'e' and the plain exponent ("1e0", "1.2345e3", "1.2e-4"):
// shortest digits without a precision, else exactly `decimals` decimals.
std::string fmt_scientific(double value, std::optional<std::size_t> decimals);
// One float under a printf-like format.
std::string fmt_f64_with(const FloatFormat& format, double value);

// The cell texts of `column` at `rows`, in order: numbers and bool and str
// cells with a leading space where the value is not negative, float columns
// with the decimals the whole column needs (or `float_format`), datetime
// cells as dates when every shown instant is a UTC midnight, a missing cell
// as `na_rep`.
std::vector<std::string> data_cells(const core::Column& column, std::span<const std::size_t> rows,
                                    std::string_view na_rep, const std::optional<FloatFormat>& float_format);

// One index label as files write it: the position of a range index, the
// integer, the text, or the full wall-clock text of an instant in the
// index's zone.
std::string index_label_csv(const core::Index& index, std::size_t position);

// "label   value" lines, labels left- and values right-justified to the
// widest of each, joined by "\n" without a trailing line break.
std::string vertical_body(std::span<const std::string> labels, std::span<const std::string> values);

// The text of a one-row frame: a line per column (name, then cell), float64
// rows sharing one decimals count; with `footer`, "\nName: " and the row's
// label follow.
std::string render_row(const core::DataFrame& row, bool footer);

}  // namespace pelmo::io::format
