/*
 * Assembles the extension module from registries that static initialisers fill as the library
 * loads. define_item and define_testing only store function pointers; build_module calls them
 * later with a module object, the items in table order and then the `_testing` blocks. Class
 * definers come back here through define_class, which uses setup_type before the type is made
 * ready and refuse_pickling after the class's own blocks have run. A Python error met while adding
 * members is thrown as py::error_already_set.
 */
#include "python/module/module.h"

#include <cstring>
#include <deque>
#include <string>

#include "core/dtype.h"
#include "python/module/errors.h"

namespace pelmo::python {

namespace {

// A function-local static is built on the first call, so other files can record definers whatever
// order the files are initialised in. Slots start null, which build_module reads as an item that
// was not recorded.
std::array<ItemDefiner, kItemCount>& item_definers() {
  static std::array<ItemDefiner, kItemCount> definers{};
  return definers;
}

// Blocks keep the order in which they were recorded. C++ does not fix the initialisation order
// between files, so a block cannot count on another file's block having run.
std::vector<TestingBlock>& testing_blocks() {
  static std::vector<TestingBlock> blocks;
  return blocks;
}

// The one refusal of every class that has no constructor. The message names
// the class as users know it, without a module prefix.
extern "C" PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) {
  const char* name = type->tp_name;
  // "pelmo_rs.NAType" becomes "NAType"; a bare name has no dot and is used whole.
  if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", name);
  return nullptr;
}

// Both reduce methods, whatever their arguments: without them the default
// reduce of protocols 0 and 1 builds the object's base class from it, which
// no native class supports.
extern "C" PyObject* refuse_reduce(PyObject* self, PyObject* const*, Py_ssize_t) {
  const char* name = Py_TYPE(self)->tp_name;
  if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
  PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object", name);
  return nullptr;
}

PyMethodDef kRefusedReduce[] = {
    {"__reduce_ex__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&refuse_reduce)), METH_FASTCALL,
     "__reduce_ex__($self, protocol, /)\n--\n\nRefused: these objects cannot be pickled or copied by copy.copy."},
    {"__reduce__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&refuse_reduce)), METH_FASTCALL,
     "__reduce__($self, /)\n--\n\nRefused: these objects cannot be pickled or copied by copy.copy."},
};

void define_dtypes(py::module_& m) {
  py::list names;
  for (auto name : core::kDTypeNames) names.append(py::str(name.data(), name.size()));
  m.attr(item_name(Item::dtypes)) = names;
}

const bool dtypes_defined = define_item(Item::dtypes, &define_dtypes);

}  // namespace

bool define_item(Item item, ItemDefiner definer) {
  item_definers()[static_cast<std::size_t>(item)] = definer;
  return true;
}

bool define_testing(TestingBlock block) {
  testing_blocks().push_back(block);
  return true;
}

void setup_type(PyHeapTypeObject* heap, const char* name, ClassOptions options) {
  PyTypeObject* type = &heap->ht_type;
  if (options.qualified) {
    // push_back on a deque does not move the strings already in it, so the c_str() pointers given
    // to earlier types stay valid. A growing vector would move short strings and leave those
    // pointers dangling.
    static std::deque<std::string> qualified_names;  // type names live as long as the types
    qualified_names.push_back(std::string(kModuleName) + "." + name);
    type->tp_name = qualified_names.back().c_str();
  } else {
    type->tp_name = name;
  }
  if (options.no_constructor) type->tp_new = no_constructor_new;
}

void add_getsets(py::handle cls, std::span<PyGetSetDef> getsets) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  for (PyGetSetDef& g : getsets) {
    auto descr = py::reinterpret_steal<py::object>(PyDescr_NewGetSet(type, &g));
    if (!descr) throw py::error_already_set();
    cls.attr(g.name) = descr;
  }
}

void refuse_pickling(py::handle cls) { add_methods(cls, kRefusedReduce); }

void add_methods(py::handle cls, std::span<PyMethodDef> methods) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  for (PyMethodDef& m : methods) {
    auto descr = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, &m));
    if (!descr) throw py::error_already_set();
    cls.attr(m.ml_name) = descr;
  }
}

void add_static_methods(py::handle cls, std::span<PyMethodDef> methods) {
  for (PyMethodDef& m : methods) {
    auto fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&m, nullptr, nullptr));
    if (!fn) throw py::error_already_set();
    auto wrapped = py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr()));
    if (!wrapped) throw py::error_already_set();
    cls.attr(m.ml_name) = wrapped;
  }
}

void build_module(py::module_& m) {
  // Our help texts carry their own text signatures.
  static py::options opts;
  // py::options puts the old settings back when destroyed; being static, it keeps this one in
  // force after the function returns.
  opts.disable_function_signatures();
  register_error_translator();
  for (std::size_t i = 0; i < kItemCount; ++i) {
    // Table order matters where one item needs another: NAType comes before NA, whose instance can
    // be cast only once its class is registered.
    if (ItemDefiner definer = item_definers()[i]) definer(m);
  }
  py::module_ testing = m.def_submodule("_testing", "Probes of internal services, for the test suite.");
  for (TestingBlock block : testing_blocks()) block(testing);
}

}  // namespace pelmo::python
