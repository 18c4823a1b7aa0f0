// dumps_bcif over pyarrow tables: each table's Arrow C stream read in place, then encoded by
// src/bcif without the interpreter lock.
#pragma once

#include <Python.h>

namespace tessrin {

/// A new bytes object holding the BinaryCIF file of `tables`, a list of (category, table,
/// nulls) tuples: `table` anything with `__arrow_c_stream__` (a pyarrow.Table) whose `block`
/// column is text and `frame` column (if any) null throughout, `nulls` None or a dict from
/// column name to {".": ranges, "?": ranges} of [first row, row count] pairs. `block_order`
/// is a list of block names written first. Raises TypeError or ValueError naming the
/// category and column for what cannot be written; C++ exceptions propagate to the caller's
/// guard.
PyObject* dumps_bcif_tables(PyObject* tables, PyObject* block_order);

}  // namespace tessrin
