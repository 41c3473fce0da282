#pragma once
// Display text of cells, index labels, rows, frames and series: the shared
// float texts, the cell texts of a column by dtype, the text of one index
// label as files write it, the two-column listing, the text tables of frames
// and series and the HTML table of a frame. Nothing here fails except
// `parse_ff` and `column_positions`: callers pass row positions below the
// column's and the index's length and column positions below the frame's
// column count. Texts are UTF-8 as stored: a borrowed string cell need not be
// valid, so whoever hands a text on decodes it leniently.

#include <cstddef>
#include <cstdint>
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

// None when no format was given; otherwise the format of "%e", "%f", "%g" or
// "%.{precision}{e|f|g}" (precision at most kMaxFloatPrecision), or a
// PelmoError of kind Value "unsupported float_format \"{}\"".
std::optional<FloatFormat> parse_ff(std::optional<std::string_view> spec);

// The number of characters (UTF-8 lead bytes) of a text.
std::size_t char_count(std::string_view text) noexcept;

// `text` padded with spaces on the right (ljust) or the left (rjust) to
// `width` characters (Unicode scalars, not bytes); never shortened.
std::string ljust(std::string_view text, std::size_t width);
std::string rjust(std::string_view text, std::size_t width);

// The decimals (1 to 6) that the finite values need at six decimals at most.
// Stops at the first value that needs six; decides the others in float
// arithmetic and formats a value only near a rounding boundary or where its
// product with 1e6 is not exact.
std::size_t float_decimals(std::span<const double> values);
std::size_t float_decimals(std::span<const float> values);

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

// The label texts of `index` at `rows`: positions, integers, texts, and
// instants as local dates when every shown label other than NaT is a local
// midnight of the index's zone, else as local wall-clock times; NaT as "NaT".
std::vector<std::string> index_cells(const core::Index& index, std::span<const std::size_t> rows);

// The rows a table shows: every row, or with `truncate` the first and the
// last `head_rows`, the table then counting as cut. When the two ranges
// would overlap (2 * head_rows above the height) every row is shown once and
// nothing counts as cut.
struct DisplayedRows {
  std::vector<std::size_t> rows;
  bool truncated = false;
};
DisplayedRows displayed_rows(std::size_t height, bool truncate, std::size_t head_rows);

enum class ShowDimensions : std::uint8_t { Never = 0, Always = 1, WhenTruncated = 2 };

// The settings of one frame rendering.
struct RenderOptions {
  bool truncate = false;
  std::size_t head_rows = 5;
  std::optional<FloatFormat> float_format;
  std::string na_rep = "<NA>";
  bool header = true;
  bool index = true;
  ShowDimensions show_dimensions = ShowDimensions::Never;
};

// The positions of `names` in the frame, in list order (a name the frame
// holds twice gives its last position). The first name it lacks is a
// PelmoError ColumnNotFound.
std::vector<std::size_t> column_positions(const core::DataFrame& frame, std::span<const std::string> names);

// The text table of `frame` over the columns at `columns` (in that order; a
// position may repeat), or the "Empty DataFrame" text.
std::string render_frame(const core::DataFrame& frame, std::span<const std::size_t> columns,
                         const RenderOptions& options);

// The text of a series: its cells beside its index labels, with the footer
// line ("Name: ..., Length: ..., dtype: ...") when asked.
std::string render_series(const core::Column& column, const std::optional<std::string>& name,
                          const core::Index& index, std::string_view na_rep,
                          const std::optional<FloatFormat>& float_format, bool truncate, std::size_t head_rows,
                          bool footer);

// `text` with &, <, >, " and ' written as character references (the
// ampersand first, so no reference is escaped twice).
std::string html_escape(std::string_view text);

// The notebook HTML table of `frame`: at most 60 rows, else the first and
// last five around a "..." row and a "<p>" footer with the dimensions.
std::string render_html(const core::DataFrame& frame);

}  // namespace pelmo::io::format
