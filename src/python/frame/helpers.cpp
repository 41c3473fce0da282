// The frame's comparison operators and the frame-wide helpers that read
// Python operands, with their probes for the test suite.

#include "python/frame/helpers.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/column/transform.h"
#include "core/error.h"
#include "core/stats.h"
#include "python/frame/class.h"
#include "python/frame/frame_index.h"
#include "stream/ops.h"
#include "python/frame/record.h"
#include "python/series/series_support.h"

namespace pelmo::python {

namespace {

// A float, or an int within 64 bits, as the float64 value a float64 column
// compares it as; none for anything else (bools included).
std::optional<double> plain_number(PyObject* obj) {
  // Subclasses of float pass this check too, so a numpy float64 scalar is read here as well.
  if (PyFloat_Check(obj)) return PyFloat_AS_DOUBLE(obj);
  // bool is a subclass of int in Python, so without the second test True would be compared as 1.0.
  if (PyLong_Check(obj) && !PyBool_Check(obj)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    // -1 is both a valid value and the error marker, so only a pending exception tells them apart.
    // An int too large for 64 bits sets overflow without an exception and is handled next.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) return std::nullopt;
    // Beyond 2^53 the cast rounds: 9007199254740993 becomes 9007199254740992.0 and is compared as
    // that.
    return static_cast<double>(static_cast<std::int64_t>(v));
  }
  return std::nullopt;
}

}  // namespace

bool hold_readable_frame(std::optional<FrameShared>& slot, py::handle obj) {
  if (!is_frame(obj)) return false;
  PyDataFrame& f = frame_of(obj);
  try {
    // The hold is built inside the caller's optional, so it lasts as long as that optional does.
    // If the constructor throws, the slot is left empty.
    slot.emplace(f);
  } catch (py::error_already_set&) {
    return false;  // the RuntimeError of the refused borrow is dropped
  }
  return true;
}

PyDataFrame frame_compare(py::handle self, py::handle other, core::CompareOp op) {
  FrameShared f(frame_of(self));
  f->require_fresh();
  const VisibleFrame v = f->visible_frame();
  std::vector<core::Column> out;
  std::optional<FrameShared> g;
  // A frame operand that can't be borrowed also takes the else branch, where it is handed on like
  // a scalar.
  if (hold_readable_frame(g, other)) {
    const VisibleFrame w = (*g)->visible_frame();
    out = frame_ops::compare_frames(*v, *w, op);
  } else {
    out.reserve(v->width());
    // Read once for all columns. Strings, bools and ints beyond 64 bits give none, so even float64
    // columns then take the general path below.
    const std::optional<double> number = plain_number(other.ptr());
    for (const core::Column& c : v->columns()) {
      if (const auto* f64 = c.get_if<core::F64Col>(); f64 != nullptr && number) {
        // The number applied in the row loop: the same result as comparing
        // with a column of it, without making that column.
        out.push_back(core::Column::bool_(core::column::compare_f64_value(f64->values.view(), *number, op)));
        continue;
      }
      // Built anew for each column, because the scalar is typed by the dtype of the column it
      // meets.
      const core::Column rhs = series_support::cmp_scalar_col(other, c.dtype(), c.len());
      out.push_back(core::compare(c, rhs, op));
    }
  }
  return frame_ops::result_frame(*f, *v, std::move(out));
}

PyDataFrame where_mask(const PyDataFrame& self, const PyDataFrame& cond, py::handle other, bool keep) {
  self.require_fresh();
  const VisibleFrame v = self.visible_frame();
  // From here on, column j of aligned is the condition for column j of v, which the loop relies
  // on.
  const core::DataFrame aligned = frame_ops::align_cond(*v, cond.frame);
  const bool missing_fill = !other || frame_index::is_na_like_py(other);
  std::vector<core::Column> out;
  out.reserve(v->width());
  for (std::size_t j = 0; j < v->width(); ++j) {
    const core::Column& c = v->column_at(j);
    core::RowVec<std::uint8_t> kept = series_support::bool_mask_vec(aligned.column_at(j));
    if (!keep) {
      // After this step 1 means "keep the cell" in both modes. With keep false, a condition of 1,
      // 0, 1 becomes 0, 1, 0, so the cells where it held are the ones replaced.
      for (auto& k : kept) k = k == 0 ? 1 : 0;
    }
    if (frame_ops::all_set(kept)) {
      out.push_back(c);  // kept whole: the fill is not even converted
    } else if (missing_fill) {
      // The missing values are made in the column's own dtype, so this branch leaves the dtype
      // unchanged.
      out.push_back(core::select(c, kept, core::Column::na_of(c.dtype(), c.len()), c.dtype()));
    } else {
      // A fill may have another dtype than the column, so the result dtype is worked out from
      // both, separately for each column.
      const series_support::FillColumn fill = series_support::scalar_fill_col(other, c.dtype(), c.len());
      out.push_back(core::select(c, kept, fill.column, frame_ops::where_dtype(c.dtype(), fill.dtype)));
    }
  }
  return frame_ops::result_frame(self, *v, std::move(out));
}

namespace {

PyObject* frame_richcompare(PyObject* self, PyObject* other, int op) {
  // For the ordering operators Python then tries the other operand's reflected method, and raises
  // TypeError if that declines too.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  return guarded([&] {
    const auto code = op == Py_EQ ? core::CompareOp::Eq : core::CompareOp::Ne;
    // release() passes the new reference to the interpreter; otherwise the temporary would drop it
    // on return.
    return make_frame(frame_compare(self, other, code)).release().ptr();
  });
}

void compare_slots(PyHeapTypeObject* heap) { heap->ht_type.tp_richcompare = frame_richcompare; }

// The initializer runs for its side effect, registering the slot function when the module's
// statics are set up.
const bool slots_added = add_frame_slots(&compare_slots);

// ---- probes

PyDataFrame& frame_arg(py::handle obj) {
  if (!is_frame(obj)) throw py::type_error("expected a DataFrame");
  return frame_of(obj);
}

py::object probe_mask_na(py::handle df, bool isna) {
  FrameShared f(frame_arg(df));
  return make_frame(f->mask_na(isna));
}

py::object probe_fill_dir(py::handle df, bool forward) {
  FrameShared f(frame_arg(df));
  return make_frame(f->fill_dir(forward));
}

py::object probe_corr_cov(py::handle df, const std::string& stat) {
  FrameShared f(frame_arg(df));
  // Checked first because the choice below treats anything other than "corr" as "cov".
  if (stat != "corr" && stat != "cov") throw py::value_error("stat must be \"corr\" or \"cov\"");
  return make_frame(f->corr_cov(stat == "corr" ? &core::stats::corr : &core::stats::cov));
}

// The visible names and index of df over the columns of `source`'s visible rows.
py::object probe_with_columns(py::handle df, py::handle source) {
  FrameShared f(frame_arg(df));
  FrameShared s(frame_arg(source));
  const VisibleFrame v = s->visible_frame();
  return make_frame(f->with_columns(v->columns()));
}

py::object probe_where_mask(py::handle df, py::handle cond, py::handle other, bool keep) {
  FrameShared f(frame_arg(df));
  FrameShared c(frame_arg(cond));
  // Python's None becomes a null handle, which where_mask takes as a request for missing values.
  return make_frame(where_mask(*f, *c, other.is_none() ? py::handle() : other, keep));
}

void helper_probes(py::module_& t) {
  t.def("frame_where_mask", &probe_where_mask, py::arg("df"), py::arg("cond"), py::arg("other") = py::none(),
        py::arg("keep") = true);
  t.def("frame_mask_na", &probe_mask_na, py::arg("df"), py::arg("isna"));
  t.def("frame_fill_dir", &probe_fill_dir, py::arg("df"), py::arg("forward"));
  t.def("frame_corr_cov", &probe_corr_cov, py::arg("df"), py::arg("stat"));
  t.def("frame_with_columns", &probe_with_columns, py::arg("df"), py::arg("source"));
}

const bool probes = define_testing(&helper_probes);

}  // namespace

}  // namespace pelmo::python
