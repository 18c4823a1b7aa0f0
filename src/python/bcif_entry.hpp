// The BinaryCIF entries: parse_bcif over a bytes-like object, and the preparation that
// parse_bcif_file and parse_tables_file (for a file that turns out to be BinaryCIF) share.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>

#include "python/py_tables.hpp"

namespace tessrin {

/// The tables of the BinaryCIF `bytes`, exported, touching no Python object (call it without
/// the lock); a failure is kept in `failure` for tables_to_python to raise.
PreparedTables prepare_bcif_tables(std::string_view bytes, std::size_t max_errors) noexcept;

/// parse_bcif(data, max_errors=None).
PyObject* py_parse_bcif(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames);

}  // namespace tessrin
