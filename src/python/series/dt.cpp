// The members of "DatetimeAccessor" (`s.dt`): calendar fields, date
// predicates, day and month names, rounding to a frequency, strftime and the
// ISO calendar. Every element is read on the UTC scale: the index's zone is
// never applied. Each member reads the accessor's series under a shared
// borrow and runs one core kernel.

#include <Python.h>

#include <array>
#include <string_view>
#include <vector>

#include "core/column/dt.h"
#include "core/dataframe.h"
#include "python/frame/class.h"
#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/module/module.h"
#include "python/scalar/scalar.h"
#include "python/series/series.h"

namespace pelmo::python {

namespace {

namespace cdt = core::dt;
namespace fields = core::dt::fields;
using core::datetime::Rounding;

// The blank-line-and-dashes separator is the form CPython splits into __text_signature__ and
// __doc__. It works only if sig starts with the method's own name and an opening bracket, and both
// arguments must be string literals, since they are joined by adjacency.
#define PELMO_DOC(sig, text) sig "\n--\n\n" text

constexpr std::int64_t kDayNs = 86'400'000'000'000;

// The reference points into the Python object, so it is good only while self lives. A failing cast
// throws, which is why with_dt calls this inside guarded.
const PyDt& dt_of(PyObject* self) { return py::handle(self).cast<const PyDt&>(); }

// Runs a member's body under a shared borrow of the accessor's series.
template <class Body>
PyObject* with_dt(PyObject* self, Body&& body) {
  // Everything that can throw sits inside guarded, the cast included, because a C++ exception must
  // not unwind through the interpreter's C frames.
  return guarded([&]() -> PyObject* {
    const PyDt& d = dt_of(self);
    // Released when the scope ends, after the body has built its result or thrown.
    SharedBorrow borrow(d.series);
    return body(d);
  });
}

// A result column as a series with the accessor's name and index.
PyObject* wrap(const PyDt& d, core::Column column) {
  // The index pointer is shared, not copied, so column must have one row for each row of the
  // accessor's series, in the same order. release() hands the single reference over to the
  // interpreter.
  return make_series(PySeries{std::move(column), d.series.name, d.series.index}).release().ptr();
}

// A getter slot holds a plain function pointer, so the field is a template argument and each F
// yields a function of its own. The closure argument goes unused.
template <class F>
PyObject* get_field(PyObject* self, void*) {
  return with_dt(self, [](const PyDt& d) { return make_series(d.map_i64(F{})).release().ptr(); });
}

template <cdt::Predicate P>
PyObject* get_predicate(PyObject* self, void*) {
  return with_dt(self, [](const PyDt& d) { return wrap(d, cdt::predicate(d.series.column, P)); });
}

// Reads nothing from the accessor, so it needs neither the guard nor a borrow.
PyObject* get_tz(PyObject*, void*) { Py_RETURN_NONE; }

// The answer is constant, yet it takes the same path through with_dt, cast and borrow included, as
// the members that read data.
PyObject* get_unit(PyObject* self, void*) {
  return with_dt(self, [](const PyDt&) { return PyUnicode_FromString("ns"); });
}

// METH_NOARGS makes the interpreter refuse arguments itself and pass null as the second parameter.
PyObject* m_day_name(PyObject* self, PyObject*) {
  return with_dt(self, [](const PyDt& d) { return wrap(d, cdt::day_names(d.series.column)); });
}

PyObject* m_month_name(PyObject* self, PyObject*) {
  return with_dt(self, [](const PyDt& d) { return wrap(d, cdt::month_names(d.series.column)); });
}

PyObject* m_strftime(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Capturing by reference is sound because with_dt runs the body before it returns, while args
  // and kwnames are still alive.
  return with_dt(self, [&](const PyDt& d) {
    PyObject* fmt = nullptr;
    bind_args("strftime", {"fmt"}, 1, args, nargs, kwnames, &fmt);
    return wrap(d, cdt::strftime(d.series.column, str_arg(fmt, "strftime", "fmt")));
  });
}

// The step is known before any element is read; a result out of range is the
// Timestamp's overflow error, with nothing returned.
PyObject* rounded(const PyDt& d, std::int64_t step, Rounding how) {
  auto column = cdt::round(d.series.column, step, how);
  if (!column) throw scalar::checked_ts_ns();
  return wrap(d, std::move(*column));
}

// One body serves floor, ceil and round: How selects both the kernel's mode and the name passed on
// for argument errors.
template <Rounding How>
PyObject* m_round(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Static storage lets the lambda use the name without capturing it. It has to agree with the
  // name in the methods table.
  static constexpr const char* kName = How == Rounding::Floor ? "floor" : How == Rounding::Ceil ? "ceil" : "round";
  return with_dt(self, [&](const PyDt& d) {
    PyObject* freq = nullptr;
    bind_args(kName, {"freq"}, 1, args, nargs, kwnames, &freq);
    // The frequency is parsed before the kernel is called, so a refused one raises even for an
    // empty series. With "15min" the step is 900,000,000,000 ns: 10:07 floors to 10:00, ceils to
    // 10:15 and rounds to 10:00, while 10:07:30, an exact half, rounds to 10:00 because that is an
    // even multiple.
    return rounded(d, scalar::parse_freq_ns(str_arg(freq, kName, "freq")), How);
  });
}

PyObject* m_normalize(PyObject* self, PyObject*) {
  // Multiples of a day counted from the epoch are UTC midnights. Floor matters before 1970: the
  // instant -1 ns goes to -86,400,000,000,000, the start of 1969-12-31, where truncation would
  // give 0.
  return with_dt(self, [](const PyDt& d) { return rounded(d, kDayNs, Rounding::Floor); });
}

PyObject* m_isocalendar(PyObject* self, PyObject*) {
  return with_dt(self, [](const PyDt& d) {
    // The ISO year can differ from the calendar year: 2021-01-03, a Sunday, is year 2020, week 53,
    // day 7.
    auto cols = cdt::isocalendar(d.series.column);
    PyDataFrame out;
    // Names and columns are paired by position, so their order must match the kernel's. The frame
    // gets a clone of the index, unlike wrap, which shares the pointer.
    out.frame = core::DataFrame({"year", "week", "day"},
                                {std::move(cols[0]), std::move(cols[1]), std::move(cols[2])},
                                d.series.index->clone());
    return make_frame(std::move(out)).release().ptr();
  });
}

struct Property {
  const char* name;
  getter get;
  const char* doc;
};

// The text runs straight into " of each element", so a phrase with an inner comma, such as the
// month's, has to end with one too.
#define PELMO_FIELD(name, F, text) \
  Property { name, get_field<fields::F>, text " of each element (UTC) as an int64 Series; NaT gives NA." }
#define PELMO_PREDICATE(name, P, text) \
  Property { name, get_predicate<cdt::Predicate::P>, "Whether each element's UTC date " text "; NaT gives NA." }

// Alias names such as dayofweek, day_of_week and weekday use the same F and so the same getter.
const Property kProperties[] = {
    PELMO_FIELD("year", Year, "The year"),
    PELMO_FIELD("month", Month, "The month, 1 to 12,"),
    PELMO_FIELD("day", Day, "The day of the month"),
    PELMO_FIELD("hour", Hour, "The hour"),
    PELMO_FIELD("minute", Minute, "The minute"),
    PELMO_FIELD("second", Second, "The second"),
    PELMO_FIELD("microsecond", Microsecond, "The microsecond within the second"),
    PELMO_FIELD("nanosecond", Nanosecond, "The nanosecond within the microsecond"),
    PELMO_FIELD("dayofweek", Weekday, "The day of the week, Monday 0 to Sunday 6,"),
    PELMO_FIELD("day_of_week", Weekday, "The day of the week, Monday 0 to Sunday 6,"),
    PELMO_FIELD("weekday", Weekday, "The day of the week, Monday 0 to Sunday 6,"),
    PELMO_FIELD("dayofyear", DayOfYear, "The day of the year, 1 January being 1,"),
    PELMO_FIELD("day_of_year", DayOfYear, "The day of the year, 1 January being 1,"),
    PELMO_FIELD("quarter", Quarter, "The quarter, 1 to 4,"),
    PELMO_FIELD("days_in_month", DaysInMonth, "The length of the month"),
    PELMO_FIELD("daysinmonth", DaysInMonth, "The length of the month"),
    Property{"tz", get_tz, "Always ``None``: the values carry no zone (the index's zone is not applied)."},
    Property{"unit", get_unit, "Always ``'ns'``."},
    PELMO_PREDICATE("is_month_start", MonthStart, "is the first of its month"),
    PELMO_PREDICATE("is_month_end", MonthEnd, "is the last of its month"),
    PELMO_PREDICATE("is_quarter_start", QuarterStart, "is the first of a quarter"),
    PELMO_PREDICATE("is_quarter_end", QuarterEnd, "is the last of a quarter"),
    PELMO_PREDICATE("is_year_start", YearStart, "is 1 January"),
    PELMO_PREDICATE("is_year_end", YearEnd, "is 31 December"),
    PELMO_PREDICATE("is_leap_year", LeapYear, "lies in a leap year"),
};

// CPython's getset descriptors keep a pointer to their definition, so these entries need static
// storage. They stay zeroed until dt_block fills them.
std::array<PyGetSetDef, std::size(kProperties)> getsets{};

// A fastcall function takes four parameters where the table's field expects a two-parameter type;
// going through void (*)() keeps compilers from warning about the cast. The flags beside each use
// tell the interpreter the real signature and must match it.
#define PELMO_FAST(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

// The size is written by hand: raise it with each new entry, as a larger size than the list would
// leave zeroed entries at the end.
std::array<PyMethodDef, 8> methods{
    PyMethodDef{"day_name", m_day_name, METH_NOARGS,
                PELMO_DOC("day_name($self)", "The English weekday name (\"Monday\" ...) of each element's UTC date\n"
                                             "as a str Series; NaT gives NA.")},
    PyMethodDef{"month_name", m_month_name, METH_NOARGS,
                PELMO_DOC("month_name($self)", "The English month name (\"January\" ...) of each element's UTC date\n"
                                               "as a str Series; NaT gives NA.")},
    PyMethodDef{"strftime", PELMO_FAST(m_strftime), METH_FASTCALL | METH_KEYWORDS,
                PELMO_DOC("strftime($self, fmt)",
                          "Each element's UTC date and time formatted by the strftime-style ``fmt``\n"
                          "as a str Series; NaT gives NA. A directive the formatter does not know,\n"
                          "or one that writes a zone name or offset, raises ValueError.")},
    PyMethodDef{"normalize", m_normalize, METH_NOARGS,
                PELMO_DOC("normalize($self)", "Each element moved to the UTC midnight that begins its date (as\n"
                                              "``floor('D')``); NaT stays NaT.")},
    PyMethodDef{"floor", PELMO_FAST(m_round<Rounding::Floor>), METH_FASTCALL | METH_KEYWORDS,
                PELMO_DOC("floor($self, freq)",
                          "Each element moved down to a multiple of the frequency ``freq`` (\"15min\",\n"
                          "\"h\", \"2D\" ...) counted from 1970-01-01 UTC; NaT stays NaT.")},
    PyMethodDef{"ceil", PELMO_FAST(m_round<Rounding::Ceil>), METH_FASTCALL | METH_KEYWORDS,
                PELMO_DOC("ceil($self, freq)", "Each element moved up to a multiple of ``freq`` (see ``floor``).")},
    PyMethodDef{"round", PELMO_FAST(m_round<Rounding::Round>), METH_FASTCALL | METH_KEYWORDS,
                PELMO_DOC("round($self, freq)", "Each element moved to the nearer multiple of ``freq`` (see ``floor``),\n"
                                                "an exact half to the even multiple.")},
    PyMethodDef{"isocalendar", m_isocalendar, METH_NOARGS,
                PELMO_DOC("isocalendar($self)",
                          "The ISO 8601 year, week and weekday (Monday 1) of each element's UTC\n"
                          "date as a DataFrame of int64 columns \"year\", \"week\", \"day\" over the\n"
                          "series' index; NaT gives NA in all three.")},
};

void dt_block(py::class_<PyDt>& cls) {
  for (std::size_t i = 0; i < std::size(kProperties); ++i) {
    const Property& p = kProperties[i];
    // The null setter makes the attribute read-only; the last null is the closure the getters
    // ignore.
    getsets[i] = PyGetSetDef{p.name, p.get, nullptr, p.doc, nullptr};
  }
  // Must come after the loop, which gives the entries their names and getters.
  add_getsets(cls, getsets);
  add_methods(cls, methods);
}

// Initializing this constant registers the block as the library loads, so no other code has to
// name dt_block.
const bool block_added = ClassBlocks<py::class_<PyDt>>::add(&dt_block, 0);

}  // namespace

}  // namespace pelmo::python
