// A BinaryCIF file read into category tables: the same result as parse_tables gives for text,
// one Arrow stream per category across blocks (`block`, `frame`, then the columns in order of
// first appearance), each column in the type its encoding gives (int64, float64, string), a
// masked `.` or `?` null, which of the two recorded in the schema metadata (encoding.hpp).
// Whatever cannot be read is a diagnostic naming category and column; the rest is read.
#pragma once

#include <cstddef>
#include <nanoarrow/nanoarrow.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "parse/error.hpp"

namespace tessrin::bcif {

/// Whether `bytes` start as a BinaryCIF file: a MessagePack map whose first key is one of the
/// file's own (`version`, `encoder`, `dataBlocks`). No text file starts so: its first byte is
/// no UTF-8 lead byte, or is followed by none of those keys.
bool looks_like_bcif(std::string_view bytes) noexcept;

struct BcifTables {
  std::vector<std::string> names;  // the categories', without the leading `_`
  std::vector<nanoarrow::UniqueArrayStream> streams;
  TextPool diagnostic_texts;  // what `errors` view
  std::vector<ParseDiagnostic> errors;
};

/// Reads the BinaryCIF file `bytes` into tables, recording at most `max_errors` diagnostics.
/// Throws std::bad_alloc only.
BcifTables read_bcif_tables(std::string_view bytes, std::size_t max_errors);

}  // namespace tessrin::bcif
