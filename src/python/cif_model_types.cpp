// CifSaveFrame, CifBlock and CifFile as classes: creation, the cyclic collector, and the
// slot tables registered on the module.
#include <array>
#include <cstdint>
#include <utility>

#include "python/arguments.hpp"
#include "python/cif_model.hpp"
#include "python/cif_model_internal.hpp"

namespace tessrin::model {
namespace {

// --- releasing and the cyclic collector ---------------------------------------------------

// Objects can hold each other (`b._tags["_s"] = [b]`, set by hand), so the types take part in
// the cyclic collector. A long chain of objects that hold each other directly is released
// through CPython's trashcan, which bounds the C stack the nested deallocations use.

/// The fields that can hold other objects (a name is always an exact str).
std::array<PyObject**, 3> frame_fields(FrameObject* f) {
  // Only these fields are visited and cleared. The name is left out because an exact str holds no
  // references, so it can never close a cycle; it is released only in dealloc.
  return {&f->tags, &f->tag_order, &f->loops};
}
// A block's own fields, handled after the frame fields it shares with a save frame; block_traverse
// and block_clear cover both sets.
std::array<PyObject**, 2> block_fields(BlockObject* b) {
  return {&b->save_frames, &b->save_frame_list};
}
std::array<PyObject**, 2> file_fields(FileObject* f) { return {&f->blocks, &f->block_list}; }

// Py_VISIT skips null fields and returns from this function as soon as visit gives a nonzero
// result, so the collector's stop value reaches the caller unchanged.
template <std::size_t N>
int visit_fields(const std::array<PyObject**, N>& fields, visitproc visit, void* arg) {
  for (PyObject** field : fields) Py_VISIT(*field);
  return 0;
}

/// The collector breaks a cycle here. Fields become None rather than null, so an object a
/// finaliser still reaches keeps working (its operations then report a wrong field type).
template <std::size_t N>
void clear_fields(const std::array<PyObject**, N>& fields) {
  // Py_XSETREF installs the new None before the old value is dropped, so a destructor that runs
  // during the drop and reads the field sees None; a field that was already null also becomes
  // None.
  for (PyObject** field : fields) Py_XSETREF(*field, Py_NewRef(Py_None));
}

template <std::size_t N>
void release_fields(const std::array<PyObject**, N>& fields) {
  // Leaves every field null; it is used only in dealloc, just before the memory is freed.
  for (PyObject** field : fields) Py_CLEAR(*field);
}

// Each instance of a heap type holds a strong reference to its type, so the type is visited too;
// otherwise the collector could not see a cycle that passes through the class.
int frame_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return visit_fields(frame_fields(as_frame(self)), visit, arg);
}

int block_traverse(PyObject* self, visitproc visit, void* arg) {
  // A block begins with the frame layout, so the frame's fields and type are visited first; a
  // nonzero result from that pass ends the walk.
  if (int found = frame_traverse(self, visit, arg)) return found;
  return visit_fields(block_fields(as_block(self)), visit, arg);
}

// Follows the same pattern over the file's two containers; cif11 is a plain flag and holds no
// object.
int file_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return visit_fields(file_fields(as_file(self)), visit, arg);
}

int frame_clear(PyObject* self) {
  clear_fields(frame_fields(as_frame(self)));
  return 0;
}

int block_clear(PyObject* self) {
  // The frame fields are cleared before the block's own; each step only swaps in None, so the
  // order does not change the result.
  frame_clear(self);
  clear_fields(block_fields(as_block(self)));
  return 0;
}

int file_clear(PyObject* self) {
  clear_fields(file_fields(as_file(self)));
  return 0;
}

void frame_dealloc(PyObject* self) {
  // The type is read while the object still exists, because the instance's reference to its heap
  // type is dropped only after tp_free.
  PyTypeObject* type = Py_TYPE(self);
  // Untracking comes first so the collector never visits an object whose fields are being
  // released.
  PyObject_GC_UnTrack(self);
  // Inside the trashcan section, a deeply nested release is deferred and resumed later rather than
  // recursing, so freeing a long chain does not grow the C stack without bound.
  Py_TRASHCAN_BEGIN(self, frame_dealloc) Py_CLEAR(as_frame(self)->name);
  release_fields(frame_fields(as_frame(self)));
  // Nothing may touch self after tp_free returns the memory.
  type->tp_free(self);
  // The type reference is dropped last, which keeps the type alive for tp_free.
  Py_DECREF(type);
  Py_TRASHCAN_END
}

void block_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  // Same steps as frame_dealloc, with the block's own fields released after the shared frame
  // fields.
  Py_TRASHCAN_BEGIN(self, block_dealloc) Py_CLEAR(as_frame(self)->name);
  release_fields(frame_fields(as_frame(self)));
  release_fields(block_fields(as_block(self)));
  type->tp_free(self);
  Py_DECREF(type);
  Py_TRASHCAN_END
}

void file_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  // A file has no name field, so only its two containers are released.
  Py_TRASHCAN_BEGIN(self, file_dealloc) release_fields(file_fields(as_file(self)));
  type->tp_free(self);
  Py_DECREF(type);
  Py_TRASHCAN_END
}

}  // namespace

// --- creating objects --------------------------------------------------------------------

// Each takes over the references it is given, also when it fails.

PyObject* new_frame(PyTypeObject* type, PyRef name, std::uint64_t id, PyRef tags, PyRef tag_order,
                    PyRef loops) {
  // tp_alloc for these collector types returns zero-filled memory, so every field is null until it
  // is set below; traverse and dealloc accept null fields.
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  FrameObject* f = as_frame(self);
  f->name = name.release();
  // id is a plain integer stored by value, not an object reference.
  f->id = id;
  f->tags = tags.release();
  f->tag_order = tag_order.release();
  f->loops = loops.release();
  return self;
}

PyObject* new_block(PyTypeObject* type, PyRef name, std::uint64_t id, PyRef tags, PyRef tag_order,
                    PyRef loops, PyRef save_frames, PyRef save_frame_list) {
  // The block is first built as a frame, passing the block's type so that tp_alloc reserves space
  // for the whole BlockObject; only then are the two save frame fields filled.
  PyObject* self =
      new_frame(type, std::move(name), id, std::move(tags), std::move(tag_order), std::move(loops));
  // On this path save_frames and save_frame_list were never released, so they remain with their
  // PyRef parameters.
  if (self == nullptr) return nullptr;
  BlockObject* b = as_block(self);
  b->save_frames = save_frames.release();
  b->save_frame_list = save_frame_list.release();
  return self;
}

PyObject* new_file(PyTypeObject* type, PyRef blocks, PyRef block_list, bool cif11) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  FileObject* f = as_file(self);
  f->blocks = blocks.release();
  f->block_list = block_list.release();
  // Stored as a plain flag; file_new leaves it false when no version is given or version is None.
  f->cif11 = cif11;
  return self;
}

namespace {

// --- constructors --------------------------------------------------------------------------

/// The name and id arguments shared by CifSaveFrame and CifBlock.
bool frame_arguments(const char* function, PyObject* args, PyObject* kwargs, PyRef& name,
                     std::uint64_t& id) {
  // The order of kNames fixes the positional order, so CifSaveFrame("x", 5) binds name="x" and
  // id=5.
  static constexpr std::array<const char*, 2> kNames = {"name", "id"};
  std::array<PyObject*, 2> bound{};
  // name is required here; an omitted id leaves bound[1] null, which is handled below.
  if (!bind_new(function, kNames, 1, args, kwargs, bound)) return false;
  // The type test comes before exact_str, so a wrong type is reported with the caller's class
  // name, for example "CifSaveFrame() argument 'name' must be str, not int".
  if (!PyUnicode_Check(bound[0])) {
    PyErr_Format(PyExc_TypeError, "%s() argument 'name' must be str, not %.200s", function,
                 Py_TYPE(bound[0])->tp_name);
    return false;
  }
  // A null result from exact_str means an error is already set, so the failure is passed on.
  name = exact_str(bound[0], "name");
  if (!name) return false;
  id = 0;
  if (bound[1] == nullptr) return true;
  // Both int and any object with __index__ pass this test; to_u64 then converts the value into the
  // 64-bit id, so id=5 stores 5, and any failure is reported through its result.
  if (!PyLong_Check(bound[1]) && !PyIndex_Check(bound[1])) {
    PyErr_Format(PyExc_TypeError, "%s() argument 'id' must be int, not %.200s", function,
                 Py_TYPE(bound[1])->tp_name);
    return false;
  }
  return to_u64(bound[1], "id", id);
}

}  // namespace

// All three containers are created before the object, so tp_alloc runs only when every one of them
// exists; a failed allocation returns null with the failing call's MemoryError set.
PyObject* frame_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyRef name;
  std::uint64_t id = 0;
  if (!frame_arguments("CifSaveFrame", args, kwargs, name, id)) return nullptr;
  PyRef tags = PyRef::steal(PyDict_New());
  if (!tags) return nullptr;
  PyRef tag_order = PyRef::steal(PyList_New(0));
  if (!tag_order) return nullptr;
  PyRef loops = PyRef::steal(PyList_New(0));
  if (!loops) return nullptr;
  return new_frame(type, std::move(name), id, std::move(tags), std::move(tag_order),
                   std::move(loops));
}

// Same as frame_new, plus an empty dict and an empty list for save frames; passing "CifBlock" to
// frame_arguments makes argument errors name this class.
PyObject* block_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyRef name;
  std::uint64_t id = 0;
  if (!frame_arguments("CifBlock", args, kwargs, name, id)) return nullptr;
  PyRef tags = PyRef::steal(PyDict_New());
  if (!tags) return nullptr;
  PyRef tag_order = PyRef::steal(PyList_New(0));
  if (!tag_order) return nullptr;
  PyRef loops = PyRef::steal(PyList_New(0));
  if (!loops) return nullptr;
  PyRef save_frames = PyRef::steal(PyDict_New());
  if (!save_frames) return nullptr;
  PyRef save_frame_list = PyRef::steal(PyList_New(0));
  if (!save_frame_list) return nullptr;
  return new_block(type, std::move(name), id, std::move(tags), std::move(tag_order),
                   std::move(loops), std::move(save_frames), std::move(save_frame_list));
}

PyObject* file_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 1> kNames = {"version"};
  std::array<PyObject*, 1> bound{};
  // version is optional and may be given by position or by keyword.
  if (!bind_new("CifFile", kNames, 0, args, kwargs, bound)) return nullptr;
  bool cif11 = false;
  // An absent version and None both keep cif11 false; any other value goes through version_from,
  // which either sets cif11 or fails with an error set.
  if (bound[0] != nullptr && bound[0] != Py_None && !version_from(bound[0], cif11)) {
    return nullptr;
  }
  PyRef blocks = PyRef::steal(PyDict_New());
  if (!blocks) return nullptr;
  PyRef block_list = PyRef::steal(PyList_New(0));
  if (!block_list) return nullptr;
  return new_file(type, std::move(blocks), std::move(block_list), cif11);
}

// --- slots and registration ------------------------------------------------------------

namespace {

// Casting through a generic function pointer type avoids warnings about incompatible signatures;
// CPython calls each function with the fastcall-with-keywords signature that its METH_FASTCALL |
// METH_KEYWORDS flags announce.
#define TESSRIN_METHOD(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

// In each docstring, the text before "\n--\n\n" is the signature that CPython exposes as
// __text_signature__, and the text after it is the help text.
PyMethodDef kFrameMethods[] = {
    {"keys", TESSRIN_METHOD(model_keys), METH_FASTCALL | METH_KEYWORDS,
     "keys($self)\n--\n\nA new list of the names, in the order of first appearance."},
    {"values", TESSRIN_METHOD(model_values), METH_FASTCALL | METH_KEYWORDS,
     "values($self)\n--\n\nA new list of what each name finds, in the order of keys()."},
    {"items", TESSRIN_METHOD(model_items), METH_FASTCALL | METH_KEYWORDS,
     "items($self)\n--\n\nA new list of (name, value) pairs, in the order of keys()."},
    {"get", TESSRIN_METHOD(model_get), METH_FASTCALL | METH_KEYWORDS,
     "get($self, key, default=None)\n--\n\n"
     "What `key` finds (case folded, as self[key]), else `default`."},
    {"_repr_html_", TESSRIN_METHOD(model_repr_html), METH_FASTCALL | METH_KEYWORDS,
     "_repr_html_($self)\n--\n\nThe HTML a notebook shows (tessrin.display)."},
    {"_append_value", TESSRIN_METHOD(frame_append_value), METH_FASTCALL | METH_KEYWORDS,
     "_append_value($self, tag, value)\n--\n\n"},
    {"_add_loop", TESSRIN_METHOD(frame_add_loop), METH_FASTCALL | METH_KEYWORDS,
     "_add_loop($self, tags, buffers)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The frame's methods plus get_all over save frames and _add_save_frame; the shared entries point
// at the same functions the frame table uses.
PyMethodDef kBlockMethods[] = {
    {"keys", TESSRIN_METHOD(model_keys), METH_FASTCALL | METH_KEYWORDS,
     "keys($self)\n--\n\nA new list of the names, in the order of first appearance."},
    {"values", TESSRIN_METHOD(model_values), METH_FASTCALL | METH_KEYWORDS,
     "values($self)\n--\n\nA new list of what each name finds, in the order of keys()."},
    {"items", TESSRIN_METHOD(model_items), METH_FASTCALL | METH_KEYWORDS,
     "items($self)\n--\n\nA new list of (name, value) pairs, in the order of keys()."},
    {"get", TESSRIN_METHOD(model_get), METH_FASTCALL | METH_KEYWORDS,
     "get($self, key, default=None)\n--\n\n"
     "What `key` finds (case folded, as self[key]), else `default`."},
    {"_repr_html_", TESSRIN_METHOD(model_repr_html), METH_FASTCALL | METH_KEYWORDS,
     "_repr_html_($self)\n--\n\nThe HTML a notebook shows (tessrin.display)."},
    {"get_all", TESSRIN_METHOD(block_get_all), METH_FASTCALL | METH_KEYWORDS,
     "get_all($self, name)\n--\n\nEvery save frame called `name` (case folded), in file order."},
    {"_append_value", TESSRIN_METHOD(frame_append_value), METH_FASTCALL | METH_KEYWORDS,
     "_append_value($self, tag, value)\n--\n\n"},
    {"_add_loop", TESSRIN_METHOD(frame_add_loop), METH_FASTCALL | METH_KEYWORDS,
     "_add_loop($self, tags, buffers)\n--\n\n"},
    {"_add_save_frame", TESSRIN_METHOD(block_add_save_frame), METH_FASTCALL | METH_KEYWORDS,
     "_add_save_frame($self, frame)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// A file has no tags or loops, so _append_value and _add_loop are absent; in their place it has
// get_all over data blocks, _add_block and deepcopy.
PyMethodDef kFileMethods[] = {
    {"keys", TESSRIN_METHOD(model_keys), METH_FASTCALL | METH_KEYWORDS,
     "keys($self)\n--\n\nA new list of the names, in the order of first appearance."},
    {"values", TESSRIN_METHOD(model_values), METH_FASTCALL | METH_KEYWORDS,
     "values($self)\n--\n\nA new list of what each name finds, in the order of keys()."},
    {"items", TESSRIN_METHOD(model_items), METH_FASTCALL | METH_KEYWORDS,
     "items($self)\n--\n\nA new list of (name, value) pairs, in the order of keys()."},
    {"get", TESSRIN_METHOD(model_get), METH_FASTCALL | METH_KEYWORDS,
     "get($self, key, default=None)\n--\n\n"
     "What `key` finds (case folded, as self[key]), else `default`."},
    {"_repr_html_", TESSRIN_METHOD(model_repr_html), METH_FASTCALL | METH_KEYWORDS,
     "_repr_html_($self)\n--\n\nThe HTML a notebook shows (tessrin.display)."},
    {"get_all", TESSRIN_METHOD(file_get_all), METH_FASTCALL | METH_KEYWORDS,
     "get_all($self, name)\n--\n\nEvery data block called `name` (case folded), in file order."},
    {"_add_block", TESSRIN_METHOD(file_add_block), METH_FASTCALL | METH_KEYWORDS,
     "_add_block($self, block)\n--\n\n"},
    {"deepcopy", TESSRIN_METHOD(file_deepcopy), METH_FASTCALL | METH_KEYWORDS,
     "deepcopy($self)\n--\n\nA fully independent copy of the tree."},
    {nullptr, nullptr, 0, nullptr},
};

// Getters and setters carry no docstrings.
#define TESSRIN_FRAME_GETSET                                                                \
  {"name", frame_get_name, frame_set_name, nullptr, nullptr},                               \
      {"_id", frame_get_id, frame_set_id, nullptr, nullptr},                                \
      {"_tags", get_container, set_container, nullptr, TESSRIN_FIELD(FrameObject, tags)},   \
      {"_tag_order", get_container, set_container, nullptr,                                 \
       TESSRIN_FIELD(FrameObject, tag_order)},                                              \
      {"_loops", get_container, set_container, nullptr, TESSRIN_FIELD(FrameObject, loops)}, \
      {"tags", frame_get_tags, nullptr, nullptr, nullptr}, {                                \
    "loops", frame_get_loops, nullptr, nullptr, nullptr                                     \
  }

// TESSRIN_FRAME_GETSET expands to a comma-separated list with no terminator, so each table can
// append its own entries and sentinel. The underscored attributes read and replace the raw
// containers through get_container and set_container, with the closure naming the field; tags and
// loops have no setter, so assigning to them raises AttributeError.
PyGetSetDef kFrameGetSet[] = {
    TESSRIN_FRAME_GETSET,
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The frame's attributes come first, then the block's two raw save frame containers and a
// read-only save_frames attribute.
PyGetSetDef kBlockGetSet[] = {
    TESSRIN_FRAME_GETSET,
    {"_save_frames", get_container, set_container, nullptr,
     TESSRIN_FIELD(BlockObject, save_frames)},
    {"_save_frame_list", get_container, set_container, nullptr,
     TESSRIN_FIELD(BlockObject, save_frame_list)},
    {"save_frames", block_get_save_frames, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Among the public attributes, only version has a setter; blocks is read-only.
PyGetSetDef kFileGetSet[] = {
    {"_blocks", get_container, set_container, nullptr, TESSRIN_FIELD(FileObject, blocks)},
    {"_block_list", get_container, set_container, nullptr, TESSRIN_FIELD(FileObject, block_list)},
    {"version", file_get_version, file_set_version, nullptr, nullptr},
    {"blocks", file_get_blocks, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// These slots make a frame a mapping: len(), f[key], key in f and iteration go through
// frame_length, frame_subscript, frame_contains and model_iter.
PyType_Slot kFrameSlots[] = {
    {Py_tp_doc,
     const_cast<char*>("CifSaveFrame(name, id=0)\n--\n\n"
                       "A save frame: a read-only mapping from its tags (case folded) to their\n"
                       "values; `tags` in file order, `loops` the tags of each loop.")},
    {Py_tp_new, reinterpret_cast<void*>(frame_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(frame_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(frame_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(frame_clear)},
    {Py_tp_methods, kFrameMethods},
    {Py_tp_getset, kFrameGetSet},
    {Py_mp_subscript, reinterpret_cast<void*>(frame_subscript)},
    {Py_mp_length, reinterpret_cast<void*>(frame_length)},
    {Py_tp_iter, reinterpret_cast<void*>(model_iter)},
    {Py_tp_repr, reinterpret_cast<void*>(model_repr)},
    {Py_sq_contains, reinterpret_cast<void*>(frame_contains)},
    {0, nullptr},
};

// Laid out like the frame slots, but with block functions wherever a block also maps save frame
// names; iteration and repr use the shared model functions.
PyType_Slot kBlockSlots[] = {
    {Py_tp_doc,
     const_cast<char*>("CifBlock(name, id=0)\n--\n\n"
                       "A data block: a read-only mapping from its tags (names starting with '_')\n"
                       "to their values and from its save frames' names to the frames, all case\n"
                       "folded; `tags`, `loops` and `save_frames` in file order.")},
    {Py_tp_new, reinterpret_cast<void*>(block_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(block_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(block_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(block_clear)},
    {Py_tp_methods, kBlockMethods},
    {Py_tp_getset, kBlockGetSet},
    {Py_mp_subscript, reinterpret_cast<void*>(block_subscript)},
    {Py_mp_length, reinterpret_cast<void*>(block_length)},
    {Py_tp_iter, reinterpret_cast<void*>(model_iter)},
    {Py_tp_repr, reinterpret_cast<void*>(model_repr)},
    {Py_sq_contains, reinterpret_cast<void*>(block_contains)},
    {0, nullptr},
};

// file_subscript is the only subscript slot, so it serves both name lookup and the integer
// indexing that the docstring describes for cif[i].
PyType_Slot kFileSlots[] = {
    {Py_tp_doc,
     const_cast<char*>("CifFile(version=None)\n--\n\n"
                       "A parsed CIF: a read-only mapping from block names (case folded) to\n"
                       "blocks; cif[i] is the i-th block, `blocks` their names in file order.")},
    {Py_tp_new, reinterpret_cast<void*>(file_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(file_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(file_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(file_clear)},
    {Py_tp_methods, kFileMethods},
    {Py_tp_getset, kFileGetSet},
    {Py_mp_subscript, reinterpret_cast<void*>(file_subscript)},
    {Py_mp_length, reinterpret_cast<void*>(file_length)},
    {Py_tp_iter, reinterpret_cast<void*>(model_iter)},
    {Py_tp_repr, reinterpret_cast<void*>(model_repr)},
    {Py_sq_contains, reinterpret_cast<void*>(file_contains)},
    {0, nullptr},
};

// No Py_TPFLAGS_BASETYPE (final), no dict or weak-reference slot.
PyType_Spec kSaveFrameType = {"tessrin.cifmodel.model.CifSaveFrame", sizeof(FrameObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, kFrameSlots};
// Py_TPFLAGS_HAVE_GC makes tp_alloc track instances, which the traverse and clear slots and the
// untrack call in dealloc depend on.
PyType_Spec kBlockType = {"tessrin.cifmodel.model.CifBlock", sizeof(BlockObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, kBlockSlots};
PyType_Spec kFileType = {"tessrin.cifmodel.model.CifFile", sizeof(FileObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, kFileSlots};

}  // namespace
}  // namespace tessrin::model

namespace tessrin {

// Creates the three classes, adds each to the module, and keeps a strong reference to each in the
// module state. Returns 0, or -1 with an error set at the first failure, in which case the classes
// made before it stay in place.
int add_model_types(PyObject* module) {
  ModuleState& state = module_state(module);
  struct Class {
    const char* name;
    // The type of a spec's address, PyType_Spec*, so that all three entries share one type.
    decltype(&model::kFileType) shape;
    PyTypeObject** slot;
  };
  // Each entry pairs the attribute name, the spec, and the state field that will own the class.
  const std::array<Class, 3> classes = {{
      {model::kSaveFrameName, &model::kSaveFrameType, &state.save_frame_type},
      {model::kBlockName, &model::kBlockType, &state.block_type},
      {model::kFileName, &model::kFileType, &state.file_type},
  }};
  // The builder uses the classes kept here, never the module's attributes, which code may
  // replace.
  for (const auto& [name, shape, slot] : classes) {
    // Binding the class to the module lets its methods reach the module's state through the type;
    // no base classes are given.
    PyRef type = PyRef::steal(PyType_FromModuleAndSpec(module, shape, nullptr));
    if (!type) return -1;
    // PyModule_AddObjectRef adds a reference of its own, so the PyRef still owns one, which the
    // state field takes over next.
    if (PyModule_AddObjectRef(module, name, type.get()) < 0) return -1;
    *slot = reinterpret_cast<PyTypeObject*>(type.release());
  }
  // Reached only after all three classes have been created and added.
  return 0;
}

}  // namespace tessrin
