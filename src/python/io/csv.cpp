// DataFrame.to_csv: the visible rows as CSV text, returned or written to a
// file. The text is built in src/io.

#include <pybind11/pybind11.h>

#include <array>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/csv_write.h"
#include "io/format.h"
#include "python/frame/class.h"
#include "python/io/io_args.h"
#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/module/module.h"

// Turns the arguments of to_csv into write options, builds the CSV text while a shared hold on the
// frame is in place, then returns the text as a str or writes it to the path. The hold ends before
// the output step, and the whole text is in memory before the file is written, so an error while
// building it comes before the write. The method table and the registration at the end attach the
// method to the frame class.
#define PELMO_DOC(sig, text) sig "\n--\n\n" text

namespace pelmo::python {

namespace {

bool given(PyObject* arg) { return arg != nullptr && arg != Py_None; }

// A str path, or an os.PathLike whose path is a str.
PyObject* m_to_csv(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kFn = "to_csv";
    // Omitted arguments leave their slot null. For path, columns and float_format None means the
    // same as omitted; for the others None goes to the converter like any other value.
    PyObject* out[7] = {};
    bind_args(kFn, {"path", "sep", "index", "header", "na_rep", "columns", "float_format"}, 0, args, nargs, kwnames,
              out);
    std::optional<std::string> path;
    if (given(out[0])) path = path_arg(out[0], kFn);
    io::CsvWriteOptions options;
    // write_csv runs with the interpreter lock held, so the plain form of the check is used here.
    options.interrupt = signal_check();
    if (out[1] != nullptr) options.sep = std::string(str_arg(out[1], kFn, "sep"));
    options.index = out[2] == nullptr || bool_arg(out[2], kFn, "index");
    options.header = out[3] == nullptr || bool_arg(out[3], kFn, "header");
    if (out[4] != nullptr) options.na_rep = std::string(str_arg(out[4], kFn, "na_rep"));
    std::optional<std::vector<std::string>> columns;
    // An empty list still counts as given and selects no names, whereas None selects all columns.
    // The last argument also admits tuples and other sequences.
    if (given(out[5])) columns = name_list_arg(out[5], kFn, "columns", true);
    std::optional<std::string_view> float_format;
    if (given(out[6])) float_format = str_arg(out[6], kFn, "float_format");

    io::CsvText text;
    {
      // The inner scope drops the hold and the visible frame before the slow file write; only
      // `text` leaves it.
      FrameShared f(frame_of(self));
      f->require_fresh();
      const stream::VisibleFrame visible = f->visible_frame();
      options.float_format = io::format::parse_ff(float_format);
      std::vector<std::size_t> positions;
      if (columns) {
        positions = io::format::column_positions(*visible, *columns);
      } else {
        positions.resize(visible->width());
        // Without `columns` the positions are 0 to width - 1, so a frame of three columns gives 0,
        // 1, 2.
        std::iota(positions.begin(), positions.end(), std::size_t{0});
      }
      text = io::write_csv(*visible, positions, options);
    }
    if (!path) {
      return text_object(text);
    }
    {
      // The write touches no Python objects, so other threads may run meanwhile. The check passed
      // here takes the lock back for each look at the signals, and the lock is held again before
      // None is returned.
      py::gil_scoped_release unlocked;
      io::write_file(*path, text, signal_check(true));
    }
    Py_RETURN_NONE;
  });
}

// Python keeps pointers to these entries, so the array needs static lifetime.
std::array<PyMethodDef, 1> methods{
    PyMethodDef{"to_csv", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_to_csv)),
                METH_FASTCALL | METH_KEYWORDS,
                PELMO_DOC("to_csv($self, path=None, sep=',', index=True, header=True, na_rep='', columns=None, "
                          "float_format=None)",
                          "The visible rows as CSV: returned as a str without ``path``, else written\n"
                          "to that file (created or replaced) and None returned.\n"
                          "\n"
                          "Args:\n"
                          "    path (str | os.PathLike, optional): the file to write.\n"
                          "    sep (str): the field separator.\n"
                          "    index (bool): write the row labels as the first field.\n"
                          "    header (bool): write the column names as the first line.\n"
                          "    na_rep (str): the text of a missing cell.\n"
                          "    columns (list[str], optional): the columns to write, in this order.\n"
                          "    float_format (str, optional): ``\"%e\"``, ``\"%f\"``, ``\"%g\"`` or\n"
                          "        ``\"%.<precision><e|f|g>\"`` for every float cell.")},
};

void csv_block(FrameClass& cls) { add_methods(cls, methods); }

const bool block_added = FrameBlocks::add(&csv_block, 91);

}  // namespace

}  // namespace pelmo::python
