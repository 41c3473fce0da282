// DataFrame.rolling, DataFrame.expanding and DataFrame.ewm, and the classes
// "RollingFrame", "ExpandingFrame" and "EwmFrame": each statistic runs the
// series window's operation column by column over the copy of the visible
// rows taken when the object was made.

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "python/frame/class.h"
#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/module/module.h"
#include "python/window/window.h"

namespace pelmo::python {

namespace {

// EM is the UTF-8 byte sequence of an em dash. It stays a literal of its own, so its last hex
// escape ends with that literal and cannot take in hex digits from the text that follows.
#define EM "\xe2\x80\x94"
// CPython splits a built-in's docstring at the "--" line: what precedes it becomes
// __text_signature__, the rest __doc__. This works only if sig starts with the method's own name
// and an opening parenthesis. Both arguments must be string literals, as they are joined by
// concatenation.
#define PELMO_DOC(sig, text) sig "\n--\n\n" text

using compute::WinSpec;
using core::Column;
using window::fast;
using window::kFast;
using window::Stat;
using window::stat_name;
using window::run_stat;

// ---- factories -------------------------------------------------------------

PyObject* m_rolling(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The arguments are converted and checked before the snapshot is taken, so a bad window or
  // min_periods raises without copying any rows.
  return with_frame(self, [&](const PyDataFrame& f) {
    const WinSpec spec = window::rolling_args(args, nargs, kwnames);
    // The spec's unsigned fields are stored as int64_t. The casts are written out because brace
    // initialization rejects the implicit narrowing, and spec_of casts them back when a statistic
    // runs.
    PyRollingFrame w{stream::window_snapshot(f), static_cast<std::int64_t>(spec.window),
                     static_cast<std::int64_t>(spec.min_periods), spec.center};
    // The move hands the snapshot over to the new Python object. release() then gives up the local
    // reference, which the interpreter receives as the method's result; without it the object
    // would be destroyed on return.
    return py::cast(std::move(w)).release().ptr();
  });
}

PyObject* m_expanding(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_frame(self, [&](const PyDataFrame& f) {
    const WinSpec spec = window::expanding_args(args, nargs, kwnames);
    // No window or center is kept, because an expanding window has neither; spec_of supplies fixed
    // values for both.
    return py::cast(PyExpandingFrame{stream::window_snapshot(f), static_cast<std::int64_t>(spec.min_periods)})
        .release()
        .ptr();
  });
}

PyObject* m_ewm(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_frame(self, [&](const PyDataFrame& f) {
    // At this point alpha may still be given as com, span or halflife. Only the resolved alpha
    // goes into the PyEwmFrame, so the statistics never see which of the four was passed.
    const window::EwmArgs a = window::ewm_args(args, nargs, kwnames);
    stream::WindowSnapshot snapshot = stream::window_snapshot(f);
    // resolved() runs after the snapshot, so an error it throws comes after any error from taking
    // the copy. The moved-from snapshot is not read again.
    const compute::EwmSpec spec = a.resolved();
    return py::cast(PyEwmFrame{std::move(snapshot), spec.alpha, spec.min_periods, spec.adjust, spec.ignore_na})
        .release()
        .ptr();
  });
}


// CPython's method descriptors point at their PyMethodDef instead of copying it, so these entries
// need static storage. The defaults in the signatures are only text: the values used come from the
// argument functions, and the two have to be changed together.
std::array<PyMethodDef, 3> factory_methods{
    PyMethodDef{"rolling", fast(m_rolling), kFast,
                PELMO_DOC("rolling($self, window, min_periods=None, center=False)",
                          "Per-column fixed-window aggregation over a copy of the visible rows\n"
                          "taken now (later appends and writes are not seen).")},
    PyMethodDef{"expanding", fast(m_expanding), kFast,
                PELMO_DOC("expanding($self, min_periods=1)",
                          "Per-column cumulative aggregation over a copy of the visible rows taken now.")},
    PyMethodDef{"ewm", fast(m_ewm), kFast,
                PELMO_DOC("ewm($self, com=None, span=None, halflife=None, alpha=None, min_periods=0, "
                          "adjust=True, ignore_na=False)",
                          "Per-column exponentially weighted aggregation over a copy of the visible\n"
                          "rows taken now; exactly one of ``com``, ``span``, ``halflife``, ``alpha``.")},
};

void factories_block(FrameClass& cls) { add_methods(cls, factory_methods); }

// The bool exists for its initializer, which registers the block during static initialization,
// before the interpreter calls the module's init function.
const bool factories_added = FrameBlocks::add(&factories_block, 60);

// ---- statistics ------------------------------------------------------------

template <class W>
const W& value_of(PyObject* self) {
  // The reference points at the value inside the Python object, with no copy of the snapshot. It
  // is valid while self is alive, which the caller ensures for the length of the call; an object
  // of another type makes the cast throw.
  return py::handle(self).cast<const W&>();
}

// This undoes the casts of m_rolling: a stored window of 3 comes back as 3. The values must not be
// negative, since -1 would turn into the largest 64-bit number; the factory's checks keep them in
// range.
WinSpec spec_of(const PyRollingFrame& w) {
  return {static_cast<std::uint64_t>(w.window), static_cast<std::uint64_t>(w.min_periods), w.center};
}
WinSpec spec_of(const PyExpandingFrame& w) {
  // kExpanding stands in the window's place, so the WinSpec operations serve both classes and the
  // method templates need no case for expanding windows.
  return {compute::window::kExpanding, static_cast<std::uint64_t>(w.min_periods), false};
}


// The operations passed in capture locals of the calling method by reference, so op must not be
// kept beyond this call.
PyObject* wrap(const stream::WindowSnapshot& snapshot, const std::function<Column(const Column&)>& op) {
  return make_frame(stream::frame_window(snapshot, op)).release().ptr();
}

// The statistic is a template parameter because a fast-call function has a fixed C signature with
// no room for it. Each pair of class and Stat thus becomes a separate function whose address can
// stand in the method table.
template <class W, Stat S>
PyObject* m_stat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The body can throw, and a C++ exception must not unwind through the interpreter's C frames, so
  // all the work is done inside guarded.
  return guarded([&] {
    // There are no parameters to bind, hence the empty name list, the zero required arguments and
    // the null output array.
    bind_args(stat_name(S), {}, 0, args, nargs, kwnames, nullptr);
    const W& w = value_of<W>(self);
    const WinSpec spec = spec_of(w);
    return wrap(w.snapshot, [&](const Column& c) { return run_stat(S, spec, c); });
  });
}

enum class Moment { Var, Std, Sem };

template <class W, Moment M>
PyObject* m_moment(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The same string names the method in bind_args and ddof_arg and has to agree with the name in
  // kFrameMethods.
  constexpr const char* name = M == Moment::Var ? "var" : M == Moment::Std ? "std" : "sem";
  return guarded([&] {
    PyObject* a[1];
    bind_args(name, {"ddof"}, 0, args, nargs, kwnames, a);
    // ddof is optional, so a[0] may be null here; ddof_arg turns an omitted value into 1. It is
    // converted once, before the first column is computed.
    const std::uint64_t ddof = window::ddof_arg(a[0], name);
    const W& w = value_of<W>(self);
    const WinSpec spec = spec_of(w);
    return wrap(w.snapshot, [&](const Column& c) {
      // M is a compile-time constant, so each instantiation always takes the same branch.
      return M == Moment::Var ? spec.var(c, ddof) : M == Moment::Std ? spec.std(c, ddof) : spec.sem(c, ddof);
    });
  });
}

template <class W>
PyObject* m_quantile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* a[2];
    // The 1 makes q the only required argument. That is why a[0] is converted without a null test
    // while a[1] is tested first.
    bind_args("quantile", {"q", "interpolation"}, 1, args, nargs, kwnames, a);
    const double q = f64_arg(a[0], "quantile", "q");
    // This is a view, not a copy: the characters belong to the argument or the literal and must
    // last until wrap has gone through all the columns.
    const std::string_view interpolation = a[1] ? str_arg(a[1], "quantile", "interpolation") : "linear";
    const W& w = value_of<W>(self);
    const WinSpec spec = spec_of(w);
    return wrap(w.snapshot, [&](const Column& c) { return spec.quantile(c, q, interpolation); });
  });
}

template <class W>
PyObject* m_rank(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* a[3];
    bind_args("rank", {"method", "ascending", "pct"}, 0, args, nargs, kwnames, a);
    // An omitted argument leaves its slot null and gets its default here. rank(pct=True) leaves
    // a[0] and a[1] null and so runs with "average", ascending true and pct true. These defaults
    // have to match the signature text in kFrameMethods.
    const std::string_view method = a[0] ? str_arg(a[0], "rank", "method") : "average";
    const bool ascending = a[1] ? bool_arg(a[1], "rank", "ascending") : true;
    const bool pct = a[2] ? bool_arg(a[2], "rank", "pct") : false;
    const W& w = value_of<W>(self);
    const WinSpec spec = spec_of(w);
    return wrap(w.snapshot, [&](const Column& c) { return spec.rank(c, method, ascending, pct); });
  });
}

// The sixteen methods of RollingFrame and ExpandingFrame, in their order,
// with the summary line of each class.
struct FrameMethod {
  const char* name;
  // Both pointers have already been through fast(), so they can go into a PyMethodDef as they are,
  // but only with the kFast flags: the functions take an argument array, a count and keyword
  // names.
  PyCFunction rolling;
  PyCFunction expanding;
  // Each text includes the signature part, so the two differ only after the "--" line.
  const char* rolling_doc;
  const char* expanding_doc;
};

template <Stat S>
FrameMethod stat_method(const char* rolling_doc, const char* expanding_doc) {
  // The name comes from stat_name, which m_stat also uses for its argument errors, so the two
  // cannot drift apart.
  return {stat_name(S), fast(m_stat<PyRollingFrame, S>), fast(m_stat<PyExpandingFrame, S>), rolling_doc,
          expanding_doc};
}

// One use expands to two arguments separated by a comma, the rolling text first and the expanding
// text second. Swapping a and b would still compile and would give each class the other's text.
#define SIG_DOC(sig, a, b) PELMO_DOC(sig, a), PELMO_DOC(sig, b)

// An entry added here gives the method to both classes, and the arrays below grow with it. The
// table is initialized before blocks_added, as objects within one source file are initialized from
// top to bottom.
const FrameMethod kFrameMethods[] = {
    stat_method<Stat::Count>(SIG_DOC("count($self)", "Per-column rolling count (int64) -> DataFrame.",
                                     "Per-column expanding count (int64) -> DataFrame.")),
    stat_method<Stat::Nunique>(SIG_DOC("nunique($self)", "Per-column rolling distinct-count (int64).",
                                       "Per-column expanding distinct-count (int64).")),
    stat_method<Stat::Sum>(SIG_DOC("sum($self)", "Per-column rolling sum.", "Per-column expanding sum.")),
    stat_method<Stat::Mean>(SIG_DOC("mean($self)", "Per-column rolling mean.", "Per-column expanding mean.")),
    stat_method<Stat::Median>(SIG_DOC("median($self)", "Per-column rolling median.", "Per-column expanding median.")),
    stat_method<Stat::Min>(SIG_DOC("min($self)", "Per-column rolling minimum.", "Per-column expanding minimum.")),
    stat_method<Stat::Max>(SIG_DOC("max($self)", "Per-column rolling maximum.", "Per-column expanding maximum.")),
    {"var", fast(m_moment<PyRollingFrame, Moment::Var>), fast(m_moment<PyExpandingFrame, Moment::Var>),
     SIG_DOC("var($self, ddof=1)", "Per-column rolling sample variance.", "Per-column expanding sample variance.")},
    {"std", fast(m_moment<PyRollingFrame, Moment::Std>), fast(m_moment<PyExpandingFrame, Moment::Std>),
     SIG_DOC("std($self, ddof=1)", "Per-column rolling sample standard deviation.",
             "Per-column expanding sample standard deviation.")},
    {"sem", fast(m_moment<PyRollingFrame, Moment::Sem>), fast(m_moment<PyExpandingFrame, Moment::Sem>),
     SIG_DOC("sem($self, ddof=1)", "Per-column standard error of the mean.",
             "Per-column expanding standard error of the mean.")},
    stat_method<Stat::Skew>(SIG_DOC("skew($self)", "Per-column rolling skewness.", "Per-column expanding skewness.")),
    stat_method<Stat::Kurt>(
        SIG_DOC("kurt($self)", "Per-column rolling excess kurtosis.", "Per-column expanding excess kurtosis.")),
    {"quantile", fast(m_quantile<PyRollingFrame>), fast(m_quantile<PyExpandingFrame>),
     SIG_DOC("quantile($self, q, interpolation=\"linear\")", "Per-column rolling quantile.",
             "Per-column expanding quantile.")},
    {"rank", fast(m_rank<PyRollingFrame>), fast(m_rank<PyExpandingFrame>),
     SIG_DOC("rank($self, method=\"average\", ascending=True, pct=False)",
             "Per-column rolling rank of the current value within its window.", "Per-column expanding rank.")},
    stat_method<Stat::First>(SIG_DOC("first($self)", "Per-column first present value per window, dtype-preserving.",
                                     "Per-column first present value so far, dtype-preserving.")),
    stat_method<Stat::Last>(SIG_DOC("last($self)", "Per-column last present value per window, dtype-preserving.",
                                    "Per-column last present value so far, dtype-preserving.")),
};

// std::size needs only the array's type, so the count is a compile-time constant although the
// table's contents are not.
constexpr std::size_t kFrameMethodCount = std::size(kFrameMethods);
// Both arrays start out zeroed and are filled by the block functions. They have static storage for
// the same reason as factory_methods.
std::array<PyMethodDef, kFrameMethodCount> rolling_defs{};
std::array<PyMethodDef, kFrameMethodCount> expanding_defs{};

// The entries must be complete before add_methods reads them. No null entry ends the array, so its
// length has to come from its type.
void rolling_block(py::class_<PyRollingFrame>& cls) {
  for (std::size_t i = 0; i < kFrameMethodCount; ++i) {
    const FrameMethod& m = kFrameMethods[i];
    rolling_defs[i] = PyMethodDef{m.name, m.rolling, kFast, m.rolling_doc};
  }
  add_methods(cls, rolling_defs);
}

void expanding_block(py::class_<PyExpandingFrame>& cls) {
  for (std::size_t i = 0; i < kFrameMethodCount; ++i) {
    const FrameMethod& m = kFrameMethods[i];
    // Only the expanding function and text are taken from the shared row; the name and flags are
    // the same as for the rolling class.
    expanding_defs[i] = PyMethodDef{m.name, m.expanding, kFast, m.expanding_doc};
  }
  add_methods(cls, expanding_defs);
}

// ---- EwmFrame --------------------------------------------------------------

compute::EwmSpec ewm_spec(const PyEwmFrame& w) { return {w.alpha, w.min_periods, w.adjust, w.ignore_na}; }

// Sum picks both the name used in argument errors and the operation. adjust is not examined here,
// although the docstring of sum limits it to adjust=True; it reaches spec.sum inside the spec.
template <bool Sum>
PyObject* m_ewm_level(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    bind_args(Sum ? "sum" : "mean", {}, 0, args, nargs, kwnames, nullptr);
    const PyEwmFrame& w = value_of<PyEwmFrame>(self);
    const compute::EwmSpec spec = ewm_spec(w);
    return wrap(w.snapshot, [&](const Column& c) { return Sum ? spec.sum(c) : spec.mean(c); });
  });
}

template <bool Std>
PyObject* m_ewm_spread(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr const char* name = Std ? "std" : "var";
  return guarded([&] {
    PyObject* a[1];
    bind_args(name, {"bias"}, 0, args, nargs, kwnames, a);
    // The null test has to come first: an omitted bias stops the && there and gives false, so
    // bool_arg is never called with null.
    const bool bias = a[0] != nullptr && bool_arg(a[0], name, "bias");
    const PyEwmFrame& w = value_of<PyEwmFrame>(self);
    const compute::EwmSpec spec = ewm_spec(w);
    return wrap(w.snapshot, [&](const Column& c) { return Std ? spec.std(c, bias) : spec.var(c, bias); });
  });
}

// With one class to serve, the entries are written out as complete PyMethodDefs and need no
// filling step.
std::array<PyMethodDef, 4> ewm_defs{
    PyMethodDef{"mean", fast(m_ewm_level<false>), kFast,
                PELMO_DOC("mean($self)", "Per-column exponentially-weighted mean -> DataFrame.")},
    PyMethodDef{"sum", fast(m_ewm_level<true>), kFast,
                PELMO_DOC("sum($self)", "Per-column exponentially-weighted sum (`adjust=True` only).")},
    PyMethodDef{"var", fast(m_ewm_spread<false>), kFast,
                PELMO_DOC("var($self, bias=False)", "Per-column exponentially-weighted variance.")},
    PyMethodDef{"std", fast(m_ewm_spread<true>), kFast,
                PELMO_DOC("std($self, bias=False)", "Per-column exponentially-weighted standard deviation.")},
};

void ewm_block(py::class_<PyEwmFrame>& cls) { add_methods(cls, ewm_defs); }

// The && chain runs the registrations from left to right, and a false result would skip those
// after it, so each add has to return true.
const bool blocks_added = ClassBlocks<py::class_<PyRollingFrame>>::add(&rolling_block) &&
                          ClassBlocks<py::class_<PyExpandingFrame>>::add(&expanding_block) &&
                          ClassBlocks<py::class_<PyEwmFrame>>::add(&ewm_block);

void define_rolling_frame(py::module_& m) {
  // Instances come only from DataFrame.rolling, whose py::cast needs this type to be registered
  // with pybind11. no_constructor keeps Python code from making one without a snapshot.
  define_class<PyRollingFrame>(m, "RollingFrame", nullptr, {.no_constructor = true});
}
void define_expanding_frame(py::module_& m) {
  define_class<PyExpandingFrame>(m, "ExpandingFrame",
                                 "`df.expanding()` " EM " per-numeric-column expanding aggregation -> DataFrame.",
                                 {.no_constructor = true});
}
void define_ewm_frame(py::module_& m) {
  define_class<PyEwmFrame>(m, "EwmFrame", "`df.ewm(...)` " EM " per-numeric-column EW aggregation -> DataFrame.",
                           {.no_constructor = true});
}

// A frame of some of a frame's columns (names may repeat or be none), over
// all its rows: shapes no constructor makes, for the window tests.
py::object probe_select(py::handle df, py::list names) {
  // The type is tested first because frame_of is then applied to df without a further check.
  if (!is_frame(df)) throw py::type_error("not a DataFrame");
  std::vector<std::string> keys;
  // The names are converted before f is made, so an entry that is not a string throws before the
  // frame is touched. Duplicates are kept, and an empty list gives an empty keys.
  for (py::handle n : names) keys.push_back(n.cast<std::string>());
  FrameShared f(frame_of(df));
  try {
    return make_frame(PyDataFrame{std::nullopt, std::nullopt, f->frame.select(keys)});
  } catch (const PelmoError& e) {
    // This function is bound with def and does not run inside guarded, so a PelmoError is turned
    // into a Python error here.
    throw pyerr(e);
  }
}

void window_probes(py::module_& t) { t.def("frame_select", &probe_select, py::arg("df"), py::arg("names")); }

const bool probes_defined = define_testing(&window_probes);

// Each Item is paired with the function that defines its class. As in blocks_added, a false result
// would leave the later ones undefined.
const bool defined = define_item(Item::RollingFrame, &define_rolling_frame) &&
                     define_item(Item::ExpandingFrame, &define_expanding_frame) &&
                     define_item(Item::EwmFrame, &define_ewm_frame);

}  // namespace

}  // namespace pelmo::python
