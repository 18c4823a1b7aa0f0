/*
 * Turns a list of (category, table, nulls) tuples into the bytes of a BinaryCIF file. For each
 * tuple a TableIn drains the object's Arrow C stream into arrays it owns, with one view per
 * non-empty batch; the block and frame columns go to the source's own slots, and every other
 * column gets its `.` and `?` row ranges from the nulls dict. The column chunks handed to the
 * encoder point into those views, so the deque of TableIn objects must outlive bcif::encode, which
 * runs without the interpreter lock.
 */
#include "python/py_bcif_write.hpp"

#include <nanoarrow/nanoarrow.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bcif/encoder.hpp"
#include "python/gil.hpp"
#include "python/py_strings.hpp"
#include "python/pyref.hpp"

namespace tessrin {
namespace {

/// A table's Arrow C stream, read to the end: the schema, every batch and a view of each.
/// The structs are moved out of the capsule, so nothing run later can release them under us.
class TableIn {
 public:
  TableIn() = default;
  TableIn(const TableIn&) = delete;
  TableIn& operator=(const TableIn&) = delete;
  // Views are reset before the arrays they point into are released, and the schema they were built
  // from goes last.
  ~TableIn() {
    for (ArrowArrayView& view : views_) ArrowArrayViewReset(&view);
    for (ArrowArray& array : arrays_) {
      if (array.release != nullptr) array.release(&array);
    }
    if (schema_.release != nullptr) schema_.release(&schema_);
  }

  // Returns false with a Python exception set on any failure; whatever was read by then stays in
  // the members and is released by the destructor.
  bool open(PyObject* table, const std::string& category) {
    PyRef capsule = PyRef::steal(PyObject_CallMethod(table, "__arrow_c_stream__", nullptr));
    if (!capsule) return false;
    auto* stream =
        static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), "arrow_array_stream"));
    if (stream == nullptr) return false;
    if (stream->release == nullptr) {
      PyErr_Format(PyExc_ValueError, "table %s: __arrow_c_stream__ gave a released stream",
                   category.c_str());
      return false;
    }
    // Moving the struct out leaves the capsule holding a released stream, so the capsule's own
    // cleanup cannot release it; the Release guard releases the stream on every return, after its
    // schema and arrays have been taken.
    ArrowArrayStream owned;
    ArrowArrayStreamMove(stream, &owned);
    struct Release {
      ArrowArrayStream* s;
      ~Release() { s->release(s); }
    } release{&owned};
    ArrowError error{};
    if (owned.get_schema(&owned, &schema_) != 0) return stream_error(owned, category);
    // Only a struct-typed stream is accepted: its children are the table's columns, and each
    // batch's children are their chunks.
    if (ArrowSchemaViewInit(&schema_view_, &schema_, &error) != NANOARROW_OK ||
        schema_view_.type != NANOARROW_TYPE_STRUCT) {
      PyErr_Format(PyExc_TypeError, "table %s: a stream of record batches was expected",
                   category.c_str());
      return false;
    }
    while (true) {
      ArrowArray array{};
      if (owned.get_next(&owned, &array) != 0) return stream_error(owned, category);
      // A released array is how the Arrow C stream interface marks the end of the stream.
      if (array.release == nullptr) break;
      // Empty batches are dropped here, so no chunk_rows entry or column chunk is ever zero rows
      // long.
      if (array.length == 0) {
        array.release(&array);
        continue;
      }
      // The deque never moves its elements on push_back, so the view set on arrays_.back() stays
      // valid as more batches arrive.
      arrays_.push_back(array);
      ArrowArrayView& view = views_.emplace_back();
      // Initialised first so the view is in a state ArrowArrayViewReset accepts even if the schema
      // step below fails.
      ArrowArrayViewInitFromType(&view, NANOARROW_TYPE_UNINITIALIZED);
      if (ArrowArrayViewInitFromSchema(&view, &schema_, &error) != NANOARROW_OK ||
          ArrowArrayViewSetArray(&view, &arrays_.back(), &error) != NANOARROW_OK) {
        PyErr_Format(PyExc_ValueError, "table %s: %s", category.c_str(), error.message);
        return false;
      }
    }
    return true;
  }

  const ArrowSchema& schema() const { return schema_; }
  const std::deque<ArrowArrayView>& batches() const { return views_; }

 private:
  // get_last_error may return null, so a generic message stands in.
  static bool stream_error(ArrowArrayStream& stream, const std::string& category) {
    const char* message = stream.get_last_error(&stream);
    PyErr_Format(PyExc_ValueError, "table %s: %s", category.c_str(),
                 message != nullptr ? message : "the Arrow stream failed");
    return false;
  }

  ArrowSchema schema_{};
  ArrowSchemaView schema_view_{};
  std::deque<ArrowArray> arrays_;  // stable addresses: the views point at them
  std::deque<ArrowArrayView> views_;
};

// Raises through Python when `object` is not a str or cannot be encoded as UTF-8; the size is
// used, so a NUL inside the text is kept.
bool text_of(PyObject* object, std::string& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

/// Ranges from a list of [first, count] pairs, sorted; false with ValueError when malformed.
bool ranges_of(PyObject* list, const std::string& where, bcif::RowRanges& out) {
  // A missing "." or "?" entry means no ranges of that kind, not an error.
  if (list == nullptr) return true;
  PyRef items = PyRef::steal(PySequence_Fast(list, "ranges must be a list"));
  if (!items) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PySequence_Fast_GET_ITEM(items.get(), i);
    // The -1 defaults send every pair that is not a two-item sequence of ints into the error
    // branch below, along with negative values; for example [3, -1] fails, [0, 5] adds first 0,
    // count 5.
    long long first = -1;
    long long count = -1;
    if (PySequence_Check(pair) && PySequence_Size(pair) == 2) {
      PyRef a = PyRef::steal(PySequence_GetItem(pair, 0));
      PyRef b = PyRef::steal(PySequence_GetItem(pair, 1));
      if (a && b && PyLong_Check(a.get()) && PyLong_Check(b.get())) {
        first = PyLong_AsLongLong(a.get());
        count = PyLong_AsLongLong(b.get());
      }
    }
    if (PyErr_Occurred() != nullptr || first < 0 || count < 0) {
      // Any pending error, such as an overflow from PyLong_AsLongLong, is replaced by one
      // ValueError naming the table and column.
      PyErr_Clear();
      PyErr_Format(PyExc_ValueError,
                   "%s: the null ranges must be [first row, row count] pairs of integers",
                   where.c_str());
      return false;
    }
    out.emplace_back(first, count);
  }
  // Sorted after appending, so the order the pairs were given in does not matter; duplicates and
  // overlaps are kept.
  std::sort(out.begin(), out.end());
  return true;
}

bool column_nulls(PyObject* nulls, bcif::ColumnSource& column, const std::string& category) {
  if (nulls == Py_None) return true;
  PyRef name = PyRef::steal(
      PyUnicode_FromStringAndSize(column.name.data(), static_cast<Py_ssize_t>(column.name.size())));
  if (!name) return false;
  PyObject* kinds = PyDict_GetItemWithError(nulls, name.get());  // borrowed
  // Null without an error means the column has no entry and keeps empty ranges; null with an error
  // is a failed lookup.
  if (kinds == nullptr) return PyErr_Occurred() == nullptr;
  if (!PyDict_Check(kinds)) {
    PyErr_Format(PyExc_ValueError, "table %s, column %s: the nulls must be a dict",
                 category.c_str(), column.name.c_str());
    return false;
  }
  const std::string where = "table " + category + ", column " + column.name;
  // Other keys of the dict are ignored; PyDict_GetItemString gives borrowed references.
  PyObject* dot = PyDict_GetItemString(kinds, ".");
  PyObject* question = PyDict_GetItemString(kinds, "?");
  return ranges_of(dot, where, column.inapplicable) && ranges_of(question, where, column.unknown);
}

}  // namespace

PyObject* dumps_bcif_tables(PyObject* tables, PyObject* block_order) {
  PyRef entries = PyRef::steal(PySequence_Fast(tables, "tables must be a list"));
  if (!entries) return nullptr;
  std::vector<std::string> order;
  PyRef names = PyRef::steal(PySequence_Fast(block_order, "block_order must be a list"));
  if (!names) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(names.get()); ++i) {
    if (!text_of(PySequence_Fast_GET_ITEM(names.get(), i), order.emplace_back())) return nullptr;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(entries.get());
  // TableIn can be neither copied nor moved, and the deque keeps each one at a fixed address while
  // later tables are added; the chunks in sources point into them.
  std::deque<TableIn> inputs;
  std::vector<bcif::TableSource> sources(static_cast<std::size_t>(n));
  for (Py_ssize_t t = 0; t < n; ++t) {
    PyObject* entry = PySequence_Fast_GET_ITEM(entries.get(), t);
    if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 3) {
      PyErr_SetString(PyExc_TypeError, "each table must be a (category, table, nulls) tuple");
      return nullptr;
    }
    bcif::TableSource& source = sources[static_cast<std::size_t>(t)];
    if (!text_of(PyTuple_GET_ITEM(entry, 0), source.category)) return nullptr;
    PyObject* nulls = PyTuple_GET_ITEM(entry, 2);
    if (nulls != Py_None && !PyDict_Check(nulls)) {
      PyErr_Format(PyExc_TypeError, "table %s: nulls must be a dict or None",
                   source.category.c_str());
      return nullptr;
    }
    // Records whether a nulls dict was given at all, apart from whether any column has an entry in
    // it.
    source.nulls_known = nulls != Py_None;
    TableIn& in = inputs.emplace_back();
    if (!in.open(PyTuple_GET_ITEM(entry, 1), source.category)) return nullptr;
    // One row count per non-empty batch, in the same order as every column's chunks below.
    for (const ArrowArrayView& batch : in.batches()) source.chunk_rows.push_back(batch.length);
    const ArrowSchema& schema = in.schema();
    bool has_block = false;
    for (std::int64_t c = 0; c < schema.n_children; ++c) {
      const char* field = schema.children[c]->name;
      bcif::ColumnSource column;
      column.name = field != nullptr ? field : "";
      for (const ArrowArrayView& batch : in.batches()) column.chunks.push_back(batch.children[c]);
      // Block and frame skip the nulls lookup. With no batches the type is taken as NA; a frame
      // column may be NA throughout, while block must be string or large string.
      if (column.name == "block" || column.name == "frame") {
        const ArrowType type =
            in.batches().empty() ? NANOARROW_TYPE_NA : column.chunks.front()->storage_type;
        const bool text = type == NANOARROW_TYPE_STRING || type == NANOARROW_TYPE_LARGE_STRING;
        if (!text && !(column.name == "frame" && type == NANOARROW_TYPE_NA)) {
          PyErr_Format(PyExc_TypeError, "table %s: the %s column must be text",
                       source.category.c_str(), column.name.c_str());
          return nullptr;
        }
        has_block = has_block || column.name == "block";
        (column.name == "block" ? source.block : source.frame) = std::move(column);
        continue;
      }
      if (!column_nulls(nulls, column, source.category)) return nullptr;
      source.columns.push_back(std::move(column));
    }
    if (!has_block) {
      PyErr_Format(PyExc_ValueError, "table %s has no block column", source.category.c_str());
      return nullptr;
    }
  }
  // The buffer is built inside the unlocked scope and turned into bytes only after it, when Python
  // objects may be touched again.
  std::optional<ByteBuffer> file;
  {
    const WithoutGil unlocked;
    file.emplace(bcif::encode(sources, order));
  }
  return PyBytes_FromStringAndSize(file->data(), static_cast<Py_ssize_t>(file->size()));
}

}  // namespace tessrin
