#pragma once
// Arguments shared by the text and CSV writers.

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

#include "io/csv_write.h"
#include "io/interrupt.h"

namespace pelmo::python {

// A list of column names: a list of str (with `any_sequence`, any sequence
// of str but a str itself). Anything else is the TypeError "{function}()
// argument '{parameter}' must be list, not {type}"; an item that is not a
// str is the TypeError "{function}() argument '{parameter}' item must be
// str, not {type}".
std::vector<std::string> name_list_arg(PyObject* arg, const char* function, const char* parameter,
                                       bool any_sequence);

// A file path: a str, or an os.PathLike whose path is a str, as the bytes
// of the file-system encoding (os.fsencode). Anything else is the TypeError
// "{function}() argument 'path' must be str or os.PathLike, not {type}".
std::string path_arg(PyObject* arg, const char* function);

// The check of pending signals between the blocks of a long read or write:
// a signal's handler runs, and what it raises (KeyboardInterrupt for
// Ctrl-C) stops the work. `unlocked` takes the interpreter lock for the
// check, for work that runs with it released.
io::Interrupt signal_check(bool unlocked = false);

// A text as a new Python str; bytes that are not UTF-8 (a borrowed string
// column need not be) become U+FFFD rather than an error.
PyObject* text_object(std::string_view text);
// The parts joined in one str (copied once when they are all ASCII).
PyObject* text_object(const io::CsvText& text);

}  // namespace pelmo::python
