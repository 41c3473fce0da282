// Text and HTML forms of frames and series: repr, str, to_string and
// _repr_html_. The tables are drawn in src/io; this reads the arguments,
// applies the stale guard and hands the text to Python.

#include <pybind11/pybind11.h>

#include <array>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/format.h"
#include "python/frame/class.h"
#include "python/io/io_args.h"
#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/module/module.h"
#include "python/series/series.h"

// Renders frames and series as text or HTML and returns a new Python str. Each entry point takes a
// shared hold on its object and keeps it until the str is made; the frame forms also refuse a
// stale frame before they ask for its visible rows. repr and str use the fixed limits below, while
// to_string cuts only when max_rows asks for it. Frame slots and both method tables are registered
// by static initializers, and the series slots are set through set_text_slots.
#define PELMO_DOC(sig, text) sig "\n--\n\n" text

namespace pelmo::python {

namespace {

namespace fmt = io::format;

// Frames and series print at most this many rows before cutting to the first
// and last five.
constexpr std::size_t kMaxShownRows = 60;
constexpr std::size_t kCutHeadRows = 5;

std::vector<std::size_t> all_positions(const core::DataFrame& frame) {
  // A frame without columns gives an empty list.
  std::vector<std::size_t> positions(frame.width());
  std::iota(positions.begin(), positions.end(), std::size_t{0});
  return positions;
}

bool given(PyObject* arg) { return arg != nullptr && arg != Py_None; }

// Omitted and None both become nullopt, which parse_ff takes as no format given.
std::optional<std::string_view> optional_str(PyObject* arg, const char* function, const char* parameter) {
  if (!given(arg)) return std::nullopt;
  return str_arg(arg, function, parameter);
}

std::optional<std::uint64_t> optional_count(PyObject* arg, const char* function, const char* parameter) {
  // Only None or omission means no limit. Zero is a real limit, which a table with at least one
  // row exceeds.
  if (!given(arg)) return std::nullopt;
  return u64_arg(arg, function, parameter);
}

// `columns`: None, or a list of str (a lone str is not a list).
std::optional<std::vector<std::string>> column_list(PyObject* arg) {
  // None means all columns, but an empty list stays a given list with no names in it.
  if (!given(arg)) return std::nullopt;
  // Unlike to_csv, tuples and other sequences are refused here.
  return name_list_arg(arg, "to_string", "columns", false);
}

// The rows kept at each end when a table of `height` rows is cut at
// `max_rows` (nothing when it is not cut).
std::size_t head_rows_for(std::uint64_t limit) { return std::max<std::uint64_t>(1, limit / 2); }

// ---- DataFrame --------------------------------------------------------------

extern "C" PyObject* frame_text(PyObject* self) {
  return with_frame(self, [](const PyDataFrame& f) {
    // Comes before visible_frame, so no rows of a stale frame are read.
    f.require_fresh();
    const stream::VisibleFrame visible = f.visible_frame();
    fmt::RenderOptions options;
    // A frame of exactly 60 rows is printed whole; one of 61 shows ten rows around the cut.
    options.truncate = visible->height() > kMaxShownRows;
    options.head_rows = kCutHeadRows;
    options.show_dimensions = fmt::ShowDimensions::WhenTruncated;
    return text_object(fmt::render_frame(*visible, all_positions(*visible), options));
  });
}

PyObject* m_frame_to_string(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr const char* kFn = "to_string";
    PyObject* out[8] = {};
    bind_args(kFn,
              {"columns", "header", "index", "na_rep", "float_format", "max_rows", "min_rows", "show_dimensions"}, 0,
              args, nargs, kwnames, out);
    const auto columns = column_list(out[0]);
    fmt::RenderOptions options;
    options.header = out[1] == nullptr || bool_arg(out[1], kFn, "header");
    options.index = out[2] == nullptr || bool_arg(out[2], kFn, "index");
    if (out[3] != nullptr) options.na_rep = std::string(str_arg(out[3], kFn, "na_rep"));
    const auto float_format = optional_str(out[4], kFn, "float_format");
    const auto max_rows = optional_count(out[5], kFn, "max_rows");
    const auto min_rows = optional_count(out[6], kFn, "min_rows");
    const bool dimensions = out[7] != nullptr && bool_arg(out[7], kFn, "show_dimensions");

    // Taken once the arguments are converted, so that work is done without holding the frame. It
    // has to last through the rendering, which reads the visible rows.
    FrameShared f(frame_of(self));
    f->require_fresh();
    const stream::VisibleFrame visible = f->visible_frame();
    // Parsed after the stale check, so a stale frame is reported before a bad format.
    options.float_format = fmt::parse_ff(float_format);
    const std::vector<std::size_t> positions =
        columns ? fmt::column_positions(*visible, *columns) : all_positions(*visible);
    // min_rows has no effect by itself: it only sets how much is shown once max_rows has been
    // exceeded.
    if (max_rows && visible->height() > *max_rows) {
      options.truncate = true;
      // The count is per end. A limit of 10 keeps 5 rows at each end, and 5 keeps 2, so four rows
      // in all. With 0 or 1 the half would be zero, and one row is kept at each end instead.
      options.head_rows = head_rows_for(min_rows.value_or(*max_rows));
    }
    // Replaces the rule used by repr: a cut table shows its dimensions only if the caller asked
    // for them.
    options.show_dimensions = dimensions ? fmt::ShowDimensions::Always : fmt::ShowDimensions::Never;
    return text_object(fmt::render_frame(*visible, positions, options));
  });
}

PyObject* m_repr_html(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    // The method takes no arguments, so there are no slots to fill and the output pointer is null.
    bind_args("_repr_html_", {}, 0, args, nargs, kwnames, nullptr);
    FrameShared f(frame_of(self));
    f->require_fresh();
    const stream::VisibleFrame visible = f->visible_frame();
    // No options are passed, so the limit of 60 rows named in the docstring is up to render_html
    // and does not follow kMaxShownRows.
    return text_object(fmt::render_html(*visible));
  });
}

// Python keeps pointers to these entries, so the array must live as long as the class.
std::array<PyMethodDef, 2> frame_methods{
    PyMethodDef{"to_string", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_frame_to_string)),
                METH_FASTCALL | METH_KEYWORDS,
                PELMO_DOC("to_string($self, columns=None, header=True, index=True, na_rep='<NA>', "
                          "float_format=None, max_rows=None, min_rows=None, show_dimensions=False)",
                          "The visible rows as a text table.\n"
                          "\n"
                          "Args:\n"
                          "    columns (list[str], optional): the columns to print, in this order.\n"
                          "    header (bool): print the column names.\n"
                          "    index (bool): print the row labels.\n"
                          "    na_rep (str): the text of a missing cell.\n"
                          "    float_format (str, optional): ``\"%e\"``, ``\"%f\"``, ``\"%g\"`` or\n"
                          "        ``\"%.<precision><e|f|g>\"`` for every float cell.\n"
                          "    max_rows (int, optional): above this many rows, print only the\n"
                          "        first and last rows around a ``...`` row.\n"
                          "    min_rows (int, optional): rows printed when cut (half at each end).\n"
                          "    show_dimensions (bool): append ``[{rows} rows x {columns} columns]``.")},
    PyMethodDef{"_repr_html_", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_repr_html)),
                METH_FASTCALL | METH_KEYWORDS,
                PELMO_DOC("_repr_html_($self)",
                          "The visible rows as an HTML table for notebooks: at most 60 rows, else\n"
                          "the first and last five around a ``...`` row.")},
};

// Both slots get the same function, so str() and repr() of a frame give the same text.
void frame_text_slots(PyHeapTypeObject* heap) {
  heap->ht_type.tp_repr = frame_text;
  heap->ht_type.tp_str = frame_text;
}

void frame_text_block(FrameClass& cls) { add_methods(cls, frame_methods); }

// These two initializers run for their side effect: one registers the slots, the other the
// methods. The flags themselves are not read here.
const bool frame_slots_added = add_frame_slots(&frame_text_slots);
const bool frame_block_added = FrameBlocks::add(&frame_text_block, 90);

// ---- Series -----------------------------------------------------------------

extern "C" PyObject* series_text(PyObject* self) {
  return guarded([&] {
    const PySeries& s = series_of(self);
    // Held until the str is made, because the renderer reads the column, name and index in place.
    SharedBorrow borrow(s);
    // The final true asks for the footer line, which to_string leaves out by passing false. No
    // float format is given.
    return text_object(fmt::render_series(s.column, s.name, *s.index, "<NA>", std::nullopt,
                                          s.column.len() > kMaxShownRows, kCutHeadRows, true));
  });
}

PyObject* m_series_to_string(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static constexpr const char* kFn = "to_string";
    PyObject* out[3] = {};
    bind_args(kFn, {"na_rep", "float_format", "max_rows"}, 0, args, nargs, kwnames, out);
    const std::string_view na_rep = out[0] == nullptr ? std::string_view("<NA>") : str_arg(out[0], kFn, "na_rep");
    const auto float_format = optional_str(out[1], kFn, "float_format");
    const auto max_rows = optional_count(out[2], kFn, "max_rows");
    // Parsed before the series is borrowed, so a bad format is reported without touching it.
    const auto parsed = fmt::parse_ff(float_format);
    const PySeries& s = series_of(self);
    SharedBorrow borrow(s);
    // Ten values with max_rows=10 are printed whole; with max_rows=9 they are cut.
    const bool truncate = max_rows && s.column.len() > *max_rows;
    // There is no min_rows for a series, so max_rows sets the size of the ends: 7 keeps 3 values
    // at each end, six in all.
    return text_object(fmt::render_series(s.column, s.name, *s.index, na_rep, parsed, truncate,
                                          truncate ? head_rows_for(*max_rows) : kCutHeadRows, false));
  });
}

std::array<PyMethodDef, 1> series_methods{
    PyMethodDef{"to_string", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_series_to_string)),
                METH_FASTCALL | METH_KEYWORDS,
                PELMO_DOC("to_string($self, na_rep='<NA>', float_format=None, max_rows=None)",
                          "The values beside their labels as text, without the footer line.\n"
                          "\n"
                          "Args:\n"
                          "    na_rep (str): the text of a missing value.\n"
                          "    float_format (str, optional): ``\"%e\"``, ``\"%f\"``, ``\"%g\"`` or\n"
                          "        ``\"%.<precision><e|f|g>\"`` for every float value.\n"
                          "    max_rows (int, optional): above this many values, print only the\n"
                          "        first and last values around a ``...`` line.")},
};

// Adds to_string only; repr and str of a series go through the type slots instead.
void series_text_block(py::class_<PySeries>& cls) { add_methods(cls, series_methods); }

const bool series_block_added = ClassBlocks<py::class_<PySeries>>::add(&series_text_block, 90);

}  // namespace

// Stands outside the unnamed namespace so that code building the series type can call it. The
// frame slots need no such call, as they register themselves above.
void set_text_slots(PyHeapTypeObject* heap) {
  heap->ht_type.tp_repr = series_text;
  heap->ht_type.tp_str = series_text;
}

}  // namespace pelmo::python
