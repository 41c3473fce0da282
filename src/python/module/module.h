#pragma once
// The module builder and the registries it reads. Every item of the module
// (class, exception, function, attribute) has a fixed place in one table;
// the file that owns an item records its definer from a static initialiser,
// and a class's method blocks, spread over several files, are collected the
// same way. The builder adds the items present, in table order.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace pelmo::python {

namespace py = pybind11;

inline constexpr const char* kModuleName = "pelmo_rs";

// The module's items in registration order.
enum class Item : std::uint8_t {
  DataFrame,
  Series,
  Row,
  Timestamp,
  DatetimeAccessor,
  DataFrameILoc,
  DataFrameLoc,
  DataFrameIat,
  DataFrameAt,
  SeriesILoc,
  SeriesLoc,
  Rolling,
  Expanding,
  Ewm,
  RollingFrame,
  ExpandingFrame,
  EwmFrame,
  TimeFrame,
  DirectiveError,
  DirectiveSyntaxError,
  DirectiveValueError,
  read_csv,
  to_datetime,
  directive_stringify,
  directive_lookback,
  NAType,
  dtypes,
  directive_commands,
  NA,
};

inline constexpr std::size_t kItemCount = 29;

// The Python name of each item, in table order.
inline constexpr std::array<const char*, kItemCount> kItemNames = {
    "DataFrame",      "Series",         "Row",           "Timestamp",           "DatetimeAccessor",
    "DataFrameILoc",  "DataFrameLoc",   "DataFrameIat",  "DataFrameAt",         "SeriesILoc",
    "SeriesLoc",      "Rolling",        "Expanding",     "Ewm",                 "RollingFrame",
    "ExpandingFrame", "EwmFrame",       "TimeFrame",     "DirectiveError",      "DirectiveSyntaxError",
    "DirectiveValueError", "read_csv",  "to_datetime",   "directive_stringify", "directive_lookback",
    "NAType",         "_dtypes",        "_directive_commands", "NA"};

constexpr const char* item_name(Item item) noexcept { return kItemNames[static_cast<std::size_t>(item)]; }

// Adds one item to the module under its name.
using ItemDefiner = void (*)(py::module_& m);

// Records the definer of an item. Returns true so that it can initialise a
// namespace-scope constant of the owning file.
bool define_item(Item item, ItemDefiner definer);

// Adds to the private submodule `_testing` the probes of one file.
using TestingBlock = void (*)(py::module_& testing);
bool define_testing(TestingBlock block);

// The method blocks of one class, keyed by its pybind11 class type. Blocks
// run in ascending `order`, then in the order they were recorded, so that a
// class's members keep a fixed order across its files.
template <class Class>
class ClassBlocks {
 public:
  using Block = void (*)(Class& cls);

  static bool add(Block block, int order = 0) {
    list().emplace_back(order, block);
    return true;
  }

  static void apply(Class& cls) {
    auto blocks = list();
    std::stable_sort(blocks.begin(), blocks.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [order, block] : blocks) block(cls);
  }

 private:
  static std::vector<std::pair<int, Block>>& list() {
    static std::vector<std::pair<int, Block>> blocks;
    return blocks;
  }
};

// Options of a class's type object.
struct ClassOptions {
  // The type name carries the module name ("pelmo_rs.NAType"); other
  // classes are named bare.
  bool qualified = false;
  // Calling the class raises "No constructor defined for {name}".
  bool no_constructor = false;
};

// Type-object setup shared by every class definer; runs before the type is
// made ready. `name` must outlive the process (a literal).
void setup_type(PyHeapTypeObject* heap, const char* name, ClassOptions options);

// Makes pickling and copy.copy of the class's objects refuse with TypeError
// "cannot pickle '{name}' object" at every protocol: its objects hold native
// state that no reduce can rebuild.
void refuse_pickling(py::handle cls);

// Creates a class in the module under `name` from its own setup and every
// recorded block of that class.
template <class T, class... Extra>
py::class_<T, Extra...> define_class(py::module_& m, const char* name, const char* doc, ClassOptions options,
                                     void (*own_slots)(PyHeapTypeObject*) = nullptr) {
  py::class_<T, Extra...> cls(m, name, doc, py::custom_type_setup([name, options, own_slots](PyHeapTypeObject* heap) {
                                setup_type(heap, name, options);
                                if (own_slots != nullptr) own_slots(heap);
                              }));
  ClassBlocks<py::class_<T, Extra...>>::apply(cls);
  refuse_pickling(cls);
  cls.attr("__module__") = kModuleName;
  return cls;
}

// Adds C-level getters and fast-call methods to a class as descriptors. The
// definitions must live as long as the type (namespace-scope arrays).
void add_getsets(py::handle cls, std::span<PyGetSetDef> getsets);
void add_methods(py::handle cls, std::span<PyMethodDef> methods);
// Static methods (no self; their help texts' signatures have no $self).
void add_static_methods(py::handle cls, std::span<PyMethodDef> methods);

// The whole module: options, error translation, the items present in table
// order, then `_testing`.
void build_module(py::module_& m);

}  // namespace pelmo::python
