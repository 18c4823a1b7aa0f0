/*
 * Bridges the BinaryCIF reader to Python. py_parse_bcif binds its arguments and the input buffer
 * while holding the interpreter lock, and releases the lock only around prepare_bcif_tables. It
 * then turns the result into Python objects with tables_to_python once the lock is back.
 */
#include "python/bcif_entry.hpp"

#include <array>
#include <exception>
#include <utility>

#include "bcif/bcif_tables.hpp"
#include "python/arguments.hpp"
#include "python/gil.hpp"
#include "python/guarded.hpp"
#include "python/pyarrow_import.hpp"
#include "python/utf8_buffer.hpp"

namespace tessrin {

PreparedTables prepare_bcif_tables(std::string_view bytes, std::size_t max_errors) noexcept {
  PreparedTables prepared;
  try {
    bcif::BcifTables tables = bcif::read_bcif_tables(bytes, max_errors);
    prepared.names = std::move(tables.names);
    prepared.streams = std::move(tables.streams);
    prepared.diagnostic_texts = std::move(tables.diagnostic_texts);
    prepared.errors = std::move(tables.errors);
  } catch (...) {
    prepared.streams.clear();
    prepared.failure = std::current_exception();
  }
  return prepared;
}

PyObject* py_parse_bcif(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 2> kNames = {"data", "max_errors"};
    std::array<PyObject*, 2> bound{};
    std::size_t max_errors = 0;
    if (!bind_fastcall("parse_bcif", kNames, 1, args, PyVectorcall_NARGS(nargsf), kwnames, bound) ||
        !max_errors_argument("parse_bcif", bound[1], max_errors)) {
      return nullptr;
    }
    // Read in place: bytes, bytearray, memoryview or mmap, held (and a bytearray kept from
    // resizing) while the tables are made.
    Utf8Buffer data;
    if (!data.bind("parse_bcif", "data", bound[0])) return nullptr;
    ModuleState& state = module_state(module);
    // pyarrow is loaded while the lock is still held.
    if (!load_pyarrow(state)) return nullptr;
    PreparedTables prepared;
    {
      WithoutGil unlocked;
      // `data` stays bound until this function returns, which keeps the viewed buffer alive while
      // it is parsed without the lock.
      prepared = prepare_bcif_tables(data.text(), max_errors);
    }
    return tables_to_python(state, prepared);
  });
}

}  // namespace tessrin
