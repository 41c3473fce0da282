// The module functions over directive text alone: its canonical text and its
// warm-up length, and the list of command names.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "directive/bind.h"
#include "directive/lookback.h"
#include "directive/parser.h"
#include "directive/spec.h"
#include "directive/stringify.h"
#include "python/module/args.h"
#include "python/module/errors.h"
#include "python/module/module.h"

namespace pelmo::python {

namespace {

namespace dir = pelmo::directive;

// CPython splits a docstring that opens with the function's name and parameters and then `--` into
// __text_signature__ and __doc__. A signature line from pybind11 would come first and hide it, so
// both texts need automatic signatures turned off.
constexpr const char* kStringifyDoc =
    "directive_stringify(directive)\n--\n\n"
    "Get the canonical full name of a `directive` \xe2\x80\x94 the actual column name pelmo caches it\n"
    "under. The command name is lowercased and default arguments / series are dropped.\n"
    "\n"
    "Usage::\n"
    "\n"
    "    pelmo.directive_stringify('MACD:12,26')   # -> \"macd\"";

constexpr const char* kLookbackDoc =
    "directive_lookback(directive)\n--\n\n"
    "Get the lookback period of a `directive` \xe2\x80\x94 the minimum number of prior rows it needs\n"
    "before it can emit a (non-NaN) value.\n"
    "\n"
    "Usage::\n"
    "\n"
    "    pelmo.directive_lookback('boll:20')   # -> 19";

// The syntax tree is stringified as written: it is not bound, so missing
// required arguments are not reported here.
py::str directive_stringify(py::handle directive) {
  std::string_view text = str_arg(directive, "directive_stringify", "directive");
  // Two layers map the errors. directive_parse turns a Syntax error into DirectiveSyntaxError,
  // which is no longer a PelmoError and so passes directive_entry untouched; a Value or
  // ColumnNotFound error from any step here becomes DirectiveValueError.
  std::string canonical = directive_entry([&] {
    auto tree = directive_parse([&] { return dir::parser::parse_cst(text); });
    dir::bind::check_form(tree);
    return dir::stringify::stringify(tree);
  });
  return py::str(canonical.data(), canonical.size());
}

// Through the parse cache, so the text is ready for later frame reads.
std::uint64_t directive_lookback(py::handle directive) {
  std::string_view text = str_arg(directive, "directive_lookback", "directive");
  return directive_entry([&] {
    auto tree = directive_parse([&] { return dir::parser::parse(text); });
    dir::bind::check_bare(*tree);
    return dir::lookback::lookback(*tree);
  });
}

// The view need not end in a NUL, so its length is passed.
py::str str_of(std::string_view text) { return py::str(text.data(), text.size()); }

// Kept apart from the registration below, which only passes its address: the binding itself needs
// a live module.
void define_stringify(py::module_& m) {
  m.def(item_name(Item::directive_stringify), &directive_stringify, py::arg("directive"), kStringifyDoc);
}

void define_lookback(py::module_& m) {
  m.def(item_name(Item::directive_lookback), &directive_lookback, py::arg("directive"), kLookbackDoc);
}

void define_commands(py::module_& m) {
  // One list is built when the item is defined and each read of the attribute gives the same
  // object, so a caller's change to it stays visible.
  py::list names;
  for (std::string_view name : dir::spec::kCommandNames) names.append(str_of(name));
  m.attr(item_name(Item::directive_commands)) = names;
}

// Arguments as a list of {"default": token or None, "rule": rule text} and
// default inputs as a list of names.
void add_spec(py::dict& out, const dir::CommandSpec& spec) {
  py::list args, inputs;
  for (const dir::ArgSpec& a : spec.args) {
    std::string token;
    py::dict arg;
    // append_token writes the default into the empty token, and its result picks between that text
    // and None. Both arms are wrapped in py::object because the conditional needs one common type.
    arg["default"] = a.default_.append_token(token) ? py::object(py::str(token)) : py::object(py::none());
    arg["rule"] = py::str(a.bound.rule_text());
    args.append(arg);
  }
  for (std::string_view name : spec.series) inputs.append(str_of(name));
  // The dict is extended in place, so keys the caller has set, such as sub or name, stay.
  out["args"] = args;
  out["inputs"] = inputs;
}

// The command table as plain data, for the directive reference page:
// {"commands": [{"name", "outputs": [{"sub", "aliases", "args", "inputs"}]}],
//  "patterns": [{"name", "args", "inputs", "lookback"}]}.
py::dict directive_catalogue() {
  py::list commands, patterns;
  for (const dir::CommandEntry& c : dir::spec::catalogue()) {
    py::list outputs;
    for (const dir::OutputEntry& o : c.outputs) {
      py::dict out;
      out["sub"] = o.sub ? py::object(str_of(*o.sub)) : py::object(py::none());
      py::list aliases;
      for (std::string_view alias : o.aliases) aliases.append(str_of(alias));
      out["aliases"] = aliases;
      add_spec(out, o.spec);
      outputs.append(out);
    }
    py::dict command;
    command["name"] = str_of(c.name);
    command["outputs"] = outputs;
    commands.append(command);
  }
  // A pattern's args and inputs sit directly in its dict, with no outputs list, and it carries its
  // lookback as a number.
  for (const dir::PatternEntry& p : dir::spec::pattern_catalogue()) {
    py::dict pattern;
    pattern["name"] = str_of(p.name);
    add_spec(pattern, p.spec);
    pattern["lookback"] = py::int_(p.lookback);
    patterns.append(pattern);
  }
  py::dict result;
  result["commands"] = commands;
  result["patterns"] = patterns;
  return result;
}

void directive_probes(py::module_& t) {
  // The sizes are read at each call, so calls before and after a parse can be compared.
  t.def(
      "parse_cache_stats", [] { return py::make_tuple(dir::parser::parse_cache_size(), dir::parser::parse_cache_bytes()); },
      "parse_cache_stats()\n--\n\n"
      "The calling thread's parse cache: (entries, bytes its keys and trees hold).");
  t.def(
      "parse_cache_limits", [] { return py::make_tuple(dir::parser::kParseCacheLimit, dir::parser::kParseCacheBytes); },
      "parse_cache_limits()\n--\n\n"
      "The parse cache's bounds: (entries, bytes).");
  t.def("directive_catalogue", &directive_catalogue,
        "directive_catalogue()\n--\n\n"
        "The command table as plain data: every command's outputs with their aliases, arguments\n"
        "(default token and rule text) and default inputs, and the candlestick patterns.");
}

// Initialising this constant registers everything when the library is loaded, before the module's
// init function runs. && goes left to right and stops at the first false, so the order is as
// written and a refusal leaves the later items unregistered.
const bool defined = define_testing(&directive_probes) && define_item(Item::directive_stringify, &define_stringify) &&
                     define_item(Item::directive_lookback, &define_lookback) &&
                     define_item(Item::directive_commands, &define_commands);

}  // namespace

}  // namespace pelmo::python
