// CifFile, CifBlock and CifSaveFrame as read-only mappings over their names: len, iteration,
// keys, values, items and get. A file's names are its blocks', a save frame's its tags, a
// block's its tags and then its save frames' (the two a block lookup tells apart by the
// leading "_"). The names are the keys of the name dicts, so every one of them is found by a
// lookup, and a name given twice is one key (the first object of that name, as lookups give).
#include <array>

#include "python/arguments.hpp"
#include "python/cif_model_internal.hpp"

namespace tessrin::model {
namespace {

/// Appends the keys of a name dict to `out`; false with an exception set.
bool append_keys(PyObject* dict_field, const char* field_name, PyObject* out) {
  PyRef dict = PyRef::borrow(dict_field);
  if (!require_dict(dict.get(), field_name)) return false;
  PyRef keys = PyRef::steal(PyDict_Keys(dict.get()));
  return keys && PyList_SetSlice(out, PyList_GET_SIZE(out), PyList_GET_SIZE(out), keys.get()) == 0;
}

Py_ssize_t dict_size(PyObject* dict_field, const char* field_name) {
  if (!require_dict(dict_field, field_name)) return -1;
  return PyDict_GET_SIZE(dict_field);
}

/// The names of `self`, a new list (a snapshot: later changes do not reach it).
PyObject* names(PyObject* self) {
  SharedBorrow borrow(self);
  if (!borrow) return nullptr;
  PyRef out = PyRef::steal(PyList_New(0));
  if (!out) return nullptr;
  PyTypeObject* type = Py_TYPE(self);
  const ModuleState& state = type_state(type);
  bool ok = false;
  if (type == state.file_type) {
    ok = append_keys(as_file(self)->blocks, "_blocks", out.get());
  } else {
    ok = append_keys(as_frame(self)->tags, "_tags", out.get());
    if (ok && type == state.block_type) {
      ok = append_keys(as_block(self)->save_frames, "_save_frames", out.get());
    }
  }
  return ok ? out.release() : nullptr;
}

/// `self[key]`, through the class's own lookup.
PyObject* lookup_name(PyObject* self, PyObject* key) {
  return Py_TYPE(self)->tp_as_mapping->mp_subscript(self, key);
}

/// A new list with one entry per name: the value (`items`: a (name, value) tuple).
PyObject* entries(PyObject* self, bool with_names) {
  PyRef keys = PyRef::steal(names(self));
  if (!keys) return nullptr;
  const Py_ssize_t n = PyList_GET_SIZE(keys.get());
  PyRef out = PyRef::steal(PyList_New(n));
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    PyRef value = PyRef::steal(lookup_name(self, key));
    if (!value) return nullptr;
    PyObject* entry = with_names ? PyTuple_Pack(2, key, value.get()) : value.release();
    if (entry == nullptr) return nullptr;
    PyList_SET_ITEM(out.get(), i, entry);
  }
  return out.release();
}

}  // namespace

Py_ssize_t frame_length(PyObject* self) {
  SharedBorrow borrow(self);
  if (!borrow) return -1;
  return dict_size(as_frame(self)->tags, "_tags");
}

Py_ssize_t block_length(PyObject* self) {
  SharedBorrow borrow(self);
  if (!borrow) return -1;
  const Py_ssize_t tags = dict_size(as_block(self)->frame.tags, "_tags");
  if (tags < 0) return -1;
  const Py_ssize_t frames = dict_size(as_block(self)->save_frames, "_save_frames");
  return frames < 0 ? -1 : tags + frames;
}

Py_ssize_t file_length(PyObject* self) {
  SharedBorrow borrow(self);
  if (!borrow) return -1;
  return dict_size(as_file(self)->blocks, "_blocks");
}

PyObject* model_iter(PyObject* self) {
  PyRef keys = PyRef::steal(names(self));
  return keys ? PyObject_GetIter(keys.get()) : nullptr;
}

PyObject* model_keys(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 0> bound{};
  if (!bind_fastcall("keys", kNoNames, 0, args, nargs, kwnames, bound)) return nullptr;
  return names(self);
}

PyObject* model_values(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 0> bound{};
  if (!bind_fastcall("values", kNoNames, 0, args, nargs, kwnames, bound)) return nullptr;
  return entries(self, false);
}

PyObject* model_items(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 0> bound{};
  if (!bind_fastcall("items", kNoNames, 0, args, nargs, kwnames, bound)) return nullptr;
  return entries(self, true);
}

PyObject* model_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 2> kNames = {"key", "default"};
  std::array<PyObject*, 2> bound{};
  if (!bind_fastcall("get", kNames, 1, args, nargs, kwnames, bound)) return nullptr;
  // A name that is not a str is never present, as with a dict of str keys (the lookup's
  // TypeError is for `[]`, where the caller asked for a name).
  if (!PyUnicode_Check(bound[0])) return Py_NewRef(bound[1] != nullptr ? bound[1] : Py_None);
  PyObject* found = lookup_name(self, bound[0]);
  if (found != nullptr || !PyErr_ExceptionMatches(PyExc_KeyError)) return found;
  PyErr_Clear();
  return Py_NewRef(bound[1] != nullptr ? bound[1] : Py_None);
}

}  // namespace tessrin::model
