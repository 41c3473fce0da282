// Probes of the module's own services, in the private submodule `_testing`.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "core/dtype.h"
#include "core/error.h"
#include "python/module/args.h"
#include "python/convert/coerce.h"
#include "python/convert/convert.h"
#include "python/module/errors.h"
#include "python/scalar/format.h"
#include "python/module/module.h"
#include "python/scalar/scalar.h"

namespace pelmo::python {

namespace {

ErrorKind kind_named(std::string_view name) {
  if (name == "ColumnNotFound") return ErrorKind::ColumnNotFound;
  if (name == "Type") return ErrorKind::Type;
  if (name == "Shape") return ErrorKind::Shape;
  if (name == "Value") return ErrorKind::Value;
  if (name == "Syntax") return ErrorKind::Syntax;
  throw py::value_error("unknown error kind");
}

// A str as its UTF-8 bytes, or bytes as they are (to carry invalid UTF-8).
std::string text_of(py::handle obj) {
  if (PyBytes_Check(obj.ptr())) return std::string(py::bytes(py::reinterpret_borrow<py::bytes>(obj)));
  return std::string(str_arg(obj, "raise_error", "text"));
}

// Raises a core error of the given kind and text through the mapping of
// `rule`: "plain" (pyerr), "directive" (a directive entry point's body) or
// "parse" (a directive entry point's parsing step).
void raise_error(std::string_view kind_name, py::handle text, std::string_view rule) {
  PelmoError error(kind_named(kind_name), text_of(text));
  if (rule == "plain") throw pyerr(error);
  if (rule == "directive") directive_entry([&] { throw error; });
  if (rule == "parse") directive_entry([&] { directive_parse([&] { throw error; }); });
  throw py::value_error("unknown rule");
}

std::string parse_dtype(py::handle name) {
  return core::dtype_str(coerce::parse_dtype(str_arg(name, "parse_dtype", "name")));
}

py::object datetime_unit_of(py::handle name) {
  auto unit = coerce::datetime_unit_of(str_arg(name, "datetime_unit_of", "name"));
  if (!unit) return py::none();
  return py::str(unit->data(), unit->size());
}

// (kind, precision or None), or None without a format.
py::object parse_ff_probe(py::handle spec) {
  std::optional<std::string_view> text;
  if (!spec.is_none()) text = str_arg(spec, "parse_ff", "spec");
  auto format = parse_ff(text);
  if (!format) return py::none();
  py::object precision = format->precision ? py::object(py::int_(*format->precision)) : py::object(py::none());
  return py::make_tuple(std::string(1, format->kind), precision);
}

py::object numpy_type(std::size_t kind) {
  if (kind >= convert::kNumpyTypeCount) throw py::index_error("index out of range");
  return convert::numpy_types().types[kind];
}

// The label of `key` for an index of kind "range", "int", "datetime" (in
// zone `tz`) or "str": an int or a str.
py::object parse_label(py::handle key, std::string_view kind, py::handle tz) {
  core::IndexKind index;
  if (kind == "int") {
    index = core::IndexKind(core::IntLabels{});
  } else if (kind == "datetime") {
    index = core::IndexKind(core::DatetimeLabels{{}, tz.is_none() ? core::Tz::naive() : scalar::tz_from_py(tz)});
  } else if (kind == "str") {
    index = core::IndexKind(core::StrLabels{});
  } else if (kind != "range") {
    throw py::value_error("unknown index kind");
  }
  core::Label label = scalar::parse_label(key, index);
  if (const auto* text = std::get_if<std::string>(&label)) return py::str(*text);
  return py::int_(std::get<std::int64_t>(label));
}

void core_probes(py::module_& t) {
  t.def("parse_label", &parse_label, py::arg("key"), py::arg("kind"), py::arg("tz") = py::none(),
        "parse_label(key, kind, tz=None)\n--\n\nThe label of `key` for an index of `kind`.");
  t.def("raise_error", &raise_error, py::arg("kind"), py::arg("text"), py::arg("rule") = "plain",
        "raise_error(kind, text, rule=\"plain\")\n--\n\n"
        "Raise a core error of `kind` with `text` through the mapping of `rule`.");
  t.def("parse_dtype", &parse_dtype, py::arg("name"),
        "parse_dtype(name)\n--\n\nThe display name of the dtype that `name` names.");
  t.def("datetime_unit_of", &datetime_unit_of, py::arg("name"),
        "datetime_unit_of(name)\n--\n\nThe epoch unit of a datetime dtype name, or None.");
  t.def("parse_ff", &parse_ff_probe, py::arg("spec"),
        "parse_ff(spec)\n--\n\nA float format as (kind, precision), or None without one.");
  t.def("numpy_type", &numpy_type, py::arg("kind"),
        "numpy_type(kind)\n--\n\nThe cached NumPy scalar type of a dtype kind (0 to 4).");
}

const bool defined = define_testing(&core_probes);

}  // namespace

}  // namespace pelmo::python
