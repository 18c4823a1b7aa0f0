// How CifFile, CifBlock and CifSaveFrame show themselves: repr() and a notebook's
// _repr_html_ are drawn by tessrin.display, the one place every result's display lives.
#include <array>

#include "python/arguments.hpp"
#include "python/cif_model_internal.hpp"

namespace tessrin::model {
namespace {

/// tessrin.display's `name`, looked up on first use into `slot` (borrowed).
PyObject* display_function(PyObject*& slot, const char* name) {
  if (slot != nullptr) return slot;
  PyRef display = PyRef::steal(PyImport_ImportModule("tessrin.display"));
  if (!display) return nullptr;
  PyRef found = PyRef::steal(PyObject_GetAttrString(display.get(), name));
  if (!found) return nullptr;
  // The import may have let another thread run and get here first; keep its object.
  if (slot == nullptr) slot = found.release();
  return slot;
}

PyObject* call_display(PyObject* self, PyObject*& slot, const char* name) {
  PyObject* function = display_function(slot, name);
  if (function == nullptr) return nullptr;
  // Held for the call: the module state's reference may be cleared while it runs.
  PyRef held = PyRef::borrow(function);
  return PyObject_CallOneArg(held.get(), self);
}

}  // namespace

PyObject* model_repr(PyObject* self) {
  ModuleState& state = type_state(Py_TYPE(self));
  return call_display(self, state.model_repr, "model_repr");
}

PyObject* model_repr_html(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  std::array<PyObject*, 0> bound{};
  if (!bind_fastcall("_repr_html_", kNoNames, 0, args, nargs, kwnames, bound)) return nullptr;
  ModuleState& state = type_state(Py_TYPE(self));
  return call_display(self, state.model_html, "model_html");
}

}  // namespace tessrin::model
