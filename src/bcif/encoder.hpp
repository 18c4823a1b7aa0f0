// Category tables (parse_tables' shape: `block` and `frame` columns, then the items) written as
// one BinaryCIF 0.3 file: a data block per distinct `block`, in it each table's rows of that
// block as a category, each column encoded by the smallest of its candidate chains
// (column_encoding). The tables are read through nanoarrow's views of their Arrow C data, so
// any producer's buffers are read in place.
#pragma once

#include <nanoarrow/nanoarrow.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "write/byte_buffer.hpp"

namespace tessrin::bcif {

/// Rows as sorted, disjoint [first, first + count) ranges over a table's rows.
using RowRanges = std::vector<std::pair<std::int64_t, std::int64_t>>;

/// One column: a view per chunk of its table, and which of its nulls were placeholders.
struct ColumnSource {
  std::string name;
  std::vector<const ArrowArrayView*> chunks;
  RowRanges inapplicable;  // nulls that were `.`
  RowRanges unknown;       // nulls that were `?`
};

/// One category table; every column has one chunk per entry of `chunk_rows`.
struct TableSource {
  std::string category;
  std::vector<std::int64_t> chunk_rows;
  ColumnSource block;
  ColumnSource frame;  // no chunks when the table has no `frame` column
  std::vector<ColumnSource> columns;
  /// True when the table says which nulls were placeholders: its other nulls are absent
  /// items. Otherwise a null in a number column is `?` and one in a text column absent.
  bool nulls_known = false;
};

/// The BinaryCIF file of `tables`, blocks in the order of `block_order` and then of first
/// appearance. Throws ExportError (invalid: a row without a block, a row in a save frame, a
/// column of a type no BinaryCIF column holds; capacity: more than MessagePack's 2^32 bytes
/// in one value) naming the category and column, and std::bad_alloc.
ByteBuffer encode(const std::vector<TableSource>& tables,
                  const std::vector<std::string>& block_order);

}  // namespace tessrin::bcif
