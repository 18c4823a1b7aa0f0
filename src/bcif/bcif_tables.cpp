/*
 * Reads a BinaryCIF file, which is MessagePack, in one pass and builds one Arrow table for each
 * category name, with rows gathered across data blocks. read_file walks dataBlocks, read_block
 * walks a block's categories, read_category collects its columns through read_column, and
 * file_category adds those pieces to a TableBuild. Each TableBuild keeps the block and row count
 * of every category it took in. export_table then turns each TableBuild into a record batch: a
 * `block` column, an all-null `frame` column, then one Int64, Double or UTF-8 column for each
 * item, plus `tessrin.nulls` metadata for masked rows. One DecodeBudget in the Builder bounds the
 * decoded values and the exported text. Diagnostics go to a DiagnosticLog that stops taking new
 * ones past `max_errors`.
 */
#include "bcif/bcif_tables.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "bcif/decode.hpp"
#include "bcif/encoding.hpp"
#include "bcif/msgpack.hpp"
#include "export/arrow_stream.hpp"
#include "export/field_name.hpp"
#include "export/json_cell.hpp"
#include "tables/table_column.hpp"
#include "text/unicode.hpp"

namespace tessrin::bcif {
namespace {

// Recovery texts given with diagnostics: they say what the reader did in place of the part it
// could not read.
inline constexpr std::string_view kColumnRecovery = "column read as nulls";
inline constexpr std::string_view kCategoryRecovery = "category dropped";
inline constexpr std::string_view kFileRecovery = "rest of the file not read";

/// One block's rows of one column.
struct Piece {
  // Table row where this piece starts. file_category sets it to the table's row count before the
  // category's rows are added.
  std::size_t first_row = 0;
  // The category's rowCount. read_category sets it only after values and mask have been checked
  // against it.
  std::size_t rows = 0;
  bool failed = false;  // unreadable: nulls
  // For string values, `indices` point into the string table, and an index below zero is a null
  // row.
  Decoded values;
  // A nonzero entry makes its row null.
  PodBuffer<std::uint8_t> mask;  // empty: every row present
};

// One item across all blocks. Its pieces come in row order and do not overlap. Table rows that no
// piece covers are exported as null.
struct ColumnBuild {
  std::string name;
  std::vector<Piece> pieces;
};

struct TableBuild {
  std::string name;
  // Sum of the rows of every filed category with this name.
  std::size_t rows = 0;
  std::vector<ColumnBuild> columns;
  // Makes column lookup case-insensitive. A column keeps the spelling it was first seen with.
  std::unordered_map<std::string, std::size_t> column_of;  // lower-cased name -> index
  // One entry for each filed category, in order. block_column uses these entries to write each
  // row's block name.
  std::vector<std::pair<std::size_t, std::size_t>> runs;   // (block, rows)
};

// State shared by the whole read, passed by reference from read_file down to read_column, then
// used again by export.
struct Builder {
  std::vector<std::string> blocks;  // lower-cased, as parse_tables names them
  std::vector<TableBuild> tables;
  std::unordered_map<std::string, std::size_t> table_of;
  // Caps decoded sizes and exported string text. read_bcif_tables sizes it from the file length.
  DecodeBudget budget;
  DiagnosticLog log;
  bool stopped = false;  // the MessagePack broke: nothing more can be read
  EncodedData data;      // reused from column to column, chains and all
  EncodedData mask;

  void report(std::string_view kind, std::string message, std::string_view context,
              std::string_view recovery) {
    // A full log only counts the extra diagnostic, so a hostile file cannot grow the log without
    // bound.
    if (!log.accepts()) {
      log.skip();
      return;
    }
    log.add(kind, std::move(message), 0, 0, context, recovery);
  }
  /// The reader broke at `reader`'s position: nothing after it can be found.
  void broke(const MsgpackReader& reader, std::string_view where) {
    // Setting this ends read_file's loop, so no further key is looked for after a break.
    stopped = true;
    report(kLexical,
           std::string(where) + ": the MessagePack data is cut short or broken at byte " +
               std::to_string(reader.position()),
           where, kFileRecovery);
  }
};

// The name may still be empty while a block is being read, because the header can come after the
// categories.
std::string block_label(const Builder& builder, std::size_t block) {
  return "block \"" + builder.blocks[block] + "\"";
}

/// A column as read, before its category's name and row count are known (encoders write
/// rowCount after the columns): its values, or why it could not be read.
struct ReadColumn {
  std::string_view name;
  bool has_name = false;
  bool failed = false;
  DecodeError error;
  Piece piece;
};

/// Skips the rest of a value whose head was just read.
bool skip_rest(MsgpackReader& reader, const MsgValue& head) {
  // The head has already been consumed by next(). An array leaves `count` elements and a map
  // leaves twice `count` (keys and values). Any other value leaves none. Example: a map of 3 pairs
  // skips 6 elements.
  return reader.skip_elements(head.type == MsgType::Array ? head.count
                              : head.type == MsgType::Map ? 2ULL * head.count
                                                          : 0);
}

/// The map of one column, read in one pass. False when the MessagePack broke.
bool read_column(Builder& builder, MsgpackReader& reader, std::vector<ReadColumn>& out) {
  // Returns false only when the MessagePack itself breaks. A column that is the wrong shape or
  // will not decode is recorded as failed, and true is returned so that the next column can still
  // be found.
  MsgValue head;
  if (!reader.next(head)) return false;
  // The entry is added before its map is read, so a break midway leaves a partial entry.
  // read_category pops that entry off.
  ReadColumn& column = out.emplace_back();
  // Keeps the first error only; later problems with the same column do not replace it.
  auto fail = [&](DecodeError error) {
    if (!column.failed) column.error = std::move(error);
    column.failed = true;
  };
  if (head.type != MsgType::Map) {
    fail({false, "the column is " + std::string(type_name(head.type)) + ", not a map"});
    return skip_rest(reader, head);
  }
  bool has_data = false;
  for (std::uint32_t i = 0; i < head.count; ++i) {
    MsgValue key;
    if (!reader.next(key)) return false;
    const bool named = key.type == MsgType::Str;
    if (named && (key.bytes == key::data || key.bytes == key::mask)) {
      const bool data = key.bytes == key::data;
      // Reads ahead on a copy. A nil mask means "no mask" and is consumed whole, and the real
      // reader only moves past the nil.
      MsgpackReader peek = reader;
      MsgValue nil;
      if (!data && peek.next(nil) && nil.type == MsgType::Nil) {
        reader = peek;
        continue;
      }
      EncodedData& encoded = data ? builder.data : builder.mask;
      DecodeError error;
      // Fills the Builder's reused buffer. A lexical error means the bytes themselves broke, so
      // nothing later can be found.
      bool ok = read_encoded_data(reader, encoded, error);
      if (!ok && error.lexical) return false;
      has_data |= data;
      // The encoded data still had to be read to move past it. Decoding is skipped because the
      // column already failed.
      if (ok && column.failed) continue;  // nothing more to decode of it
      if (ok && data) {
        // The row count is not known yet (rowCount may come later), so any count is accepted here.
        // read_category compares it with rowCount.
        ok = decode(encoded, kAnyRows, builder.budget, column.piece.values, error);
      } else if (ok) {
        ok = decode_mask(encoded, kAnyRows, builder.budget, column.piece.mask, error);
      }
      if (!ok) fail(std::move(error));
      continue;
    }
    MsgValue value;
    if (!reader.next(value)) return false;
    if (named && key.bytes == key::name && value.type == MsgType::Str) {
      column.name = value.bytes;
      column.has_name = true;
    }
    if (!skip_rest(reader, value)) return false;
  }
  // A column map with no `data` key can give no values, so it is marked failed.
  if (!has_data) fail({false, "it has no data"});
  return true;
}

/// Files a category's decoded columns into its table.
void file_category(Builder& builder, std::string_view name, std::size_t block, std::size_t rows,
                   std::vector<std::pair<std::string_view, Piece>>& columns) {
  // Categories whose names differ only in case share one table. The table keeps the first
  // spelling.
  const std::string key = to_lower(name);
  auto [at, added] = builder.table_of.try_emplace(key, builder.tables.size());
  if (added) builder.tables.push_back(TableBuild{std::string(name), 0, {}, {}, {}});
  TableBuild& table = builder.tables[at->second];
  // Every piece of this category starts at the table's current end, so blocks are stacked in file
  // order.
  const std::size_t first = table.rows;
  for (auto& [column_name, piece] : columns) {
    auto [c, fresh] = table.column_of.try_emplace(to_lower(column_name), table.columns.size());
    if (fresh) table.columns.push_back(ColumnBuild{std::string(column_name), {}});
    std::vector<Piece>& pieces = table.columns[c->second].pieces;
    // The last piece of this column already starts at `first`, so it came from this same category.
    if (!pieces.empty() && pieces.back().first_row == first) {
      // A column named twice in one category: the first one stands.
      builder.report(kSemantic,
                     "column _" + std::string(name) + "." + table.columns[c->second].name +
                         " is given twice in " + block_label(builder, block),
                     "_" + std::string(name), "second column ignored");
      continue;
    }
    piece.first_row = first;
    pieces.push_back(std::move(piece));
  }
  table.rows += rows;
  // Stores the block index, not its name, so a header read after the categories still names these
  // rows.
  table.runs.emplace_back(block, rows);
}

/// Reports a column that could not be read; its rows are null.
void report_column(Builder& builder, const ReadColumn& column, std::string_view category,
                   std::size_t block) {
  const std::string item = "_" + std::string(category) + "." + std::string(column.name);
  builder.report(
      column.error.lexical ? kLexical : kSyntactic,
      "column " + item + " of " + block_label(builder, block) + ": " + column.error.message, item,
      kColumnRecovery);
}

/// One category map, read in one pass. False when the MessagePack broke.
bool read_category(Builder& builder, MsgpackReader& reader, std::size_t block) {
  // A lambda, so the label is built only when a diagnostic needs it.
  const auto where = [&] { return "a category of " + block_label(builder, block); };
  MsgValue head;
  if (!reader.next(head)) {
    builder.broke(reader, where());
    return false;
  }
  if (head.type != MsgType::Map) {
    builder.report(kSyntactic, where() + " is " + std::string(type_name(head.type)) + ", not a map",
                   "", kCategoryRecovery);
    if (!skip_rest(reader, head)) {
      builder.broke(reader, where());
      return false;
    }
    return true;
  }
  std::string_view name;
  // -1 means rowCount was never seen and -2 means it was not an integer. Both are refused below.
  std::int64_t rows = -1;
  bool has_columns = false;
  bool whole = true;
  std::vector<ReadColumn> columns;
  // Stops at the first break. The columns read so far are still filed if name and rowCount were
  // seen before the cut.
  for (std::uint32_t i = 0; i < head.count && whole; ++i) {
    MsgValue key;
    MsgValue value;
    // Only the heads are read here. A value's contents, such as array elements, are still ahead in
    // the reader.
    whole = reader.next(key) && reader.next(value);
    if (!whole) break;
    const bool named = key.type == MsgType::Str;
    if (named && key.bytes == key::columns && value.type == MsgType::Array) {
      has_columns = true;
      columns.reserve(value.count);
      for (std::uint32_t c = 0; c < value.count && whole; ++c) {
        // Each call reads one whole column map that follows the array head.
        whole = read_column(builder, reader, columns);
      }
      // A column cut short is no column.
      if (!whole && !columns.empty()) columns.pop_back();
      continue;
    }
    // The string bytes of a Str value came with its head, so name and rowCount can be taken after
    // skipping.
    whole = skip_rest(reader, value);
    if (named && key.bytes == key::name && value.type == MsgType::Str) name = value.bytes;
    if (named && key.bytes == key::row_count && !as_integer(value, rows)) rows = -2;
  }
  // The file's categories are `_atom_site`; the tables are `atom_site`, as parse_tables has them.
  if (!name.empty() && name.front() == '_') name.remove_prefix(1);
  const auto label = [&] {
    return "category _" + std::string(name) + " of " + block_label(builder, block);
  };
  const std::string context = "_" + std::string(name);
  // Cut short inside the map: the columns read before the cut still count, once the category
  // is known by name and row count.
  auto done = [&]() {
    // Each check below reports its own problem only when the map was whole. A broken map gets the
    // single break diagnostic here instead.
    if (!whole) builder.broke(reader, name.empty() ? where() : label());
    return whole;
  };
  if (name.empty()) {
    if (whole) builder.report(kSyntactic, where() + " has no name", "", kCategoryRecovery);
    return done();
  }
  if (rows < 0) {
    if (whole) {
      builder.report(kSyntactic, label() + ": rowCount is missing or not a count", context,
                     kCategoryRecovery);
    }
    return done();
  }
  // A rowCount the budget refuses is dropped here, before any table grows by it.
  if (!builder.budget.allows(static_cast<std::size_t>(rows), 8)) {
    if (whole) {
      builder.report(
          kSyntactic,
          label() + ": rowCount " + std::to_string(rows) + " is more than the file allows", context,
          kCategoryRecovery);
    }
    return done();
  }
  if (!has_columns) {
    if (whole)
      builder.report(kSyntactic, label() + ": no list of columns", context, kCategoryRecovery);
    return done();
  }
  const auto n = static_cast<std::size_t>(rows);
  bool any = false;
  for (ReadColumn& column : columns) {
    // Checks decoded lengths now that rowCount is known. Example: rowCount 3 with data decoding to
    // 2 values gives "2 values for the category's 3 rows".
    if (!column.failed && column.piece.values.size() != n) {
      column.failed = true;
      column.error = {false, std::to_string(column.piece.values.size()) +
                                 " values for the category's " + std::to_string(n) + " rows"};
    }
    if (!column.failed && !column.piece.mask.empty() && column.piece.mask.size() != n) {
      column.failed = true;
      column.error = {false, "mask: " + std::to_string(column.piece.mask.size()) +
                                 " values for the category's " + std::to_string(n) + " rows"};
    }
    // The category is backed only by a named column that was read.
    any |= !column.failed && column.has_name;
  }
  // When no column can be read, the whole category is dropped rather than adding rows that are all
  // null. A category with rowCount 0 is still filed.
  if (!any && n != 0) {
    // No column backs its rows: rowCount alone says nothing.
    for (const ReadColumn& column : columns) {
      if (column.has_name) report_column(builder, column, name, block);
    }
    if (!columns.empty()) {
      builder.report(kSyntactic, label() + ": no column could be read", context, kCategoryRecovery);
    }
    return done();
  }
  std::vector<std::pair<std::string_view, Piece>> kept;
  kept.reserve(columns.size());
  for (ReadColumn& column : columns) {
    // A column with no name cannot be filed, so it is dropped. A failed but named column is kept
    // below as all nulls.
    if (!column.has_name) {
      builder.report(kSyntactic,
                     "a column of category _" + std::string(name) + " of " +
                         block_label(builder, block) + " has no name",
                     context, "column dropped");
      continue;
    }
    // Every kept piece covers all the category's rows, so validity_of counts them as covered.
    column.piece.rows = n;
    if (column.failed) {
      report_column(builder, column, name, block);
      column.piece.failed = true;
      // Frees the partial values and mask. Export reads a failed piece only through `failed` and
      // `rows`.
      column.piece.values = Decoded();
      column.piece.mask = PodBuffer<std::uint8_t>();
    }
    kept.emplace_back(column.name, std::move(column.piece));
  }
  file_category(builder, name, block, n, kept);
  return done();
}

/// One data block map, read in one pass. False when the MessagePack broke.
bool read_block(Builder& builder, MsgpackReader& reader) {
  // Returns false only when the MessagePack broke. A block that is not a map is skipped with a
  // diagnostic.
  MsgValue head;
  if (!reader.next(head)) {
    builder.broke(reader, "a data block");
    return false;
  }
  if (head.type != MsgType::Map) {
    builder.report(kSyntactic,
                   "a data block is " + std::string(type_name(head.type)) + ", not a map", "",
                   "data block dropped");
    if (!skip_rest(reader, head)) {
      builder.broke(reader, "a data block");
      return false;
    }
    return true;
  }
  // Named once its header is read, which encoders write first.
  builder.blocks.emplace_back();
  // Pushed before the categories are read, so each piece has its block index even while the name
  // is unknown.
  const std::size_t block = builder.blocks.size() - 1;
  bool has_categories = false;
  for (std::uint32_t i = 0; i < head.count; ++i) {
    MsgValue key;
    MsgValue value;
    if (!reader.next(key) || !reader.next(value)) {
      builder.broke(reader, block_label(builder, block));
      return false;
    }
    const bool named = key.type == MsgType::Str;
    if (named && key.bytes == key::categories && value.type == MsgType::Array) {
      has_categories = true;
      for (std::uint32_t c = 0; c < value.count; ++c) {
        if (!read_category(builder, reader, block)) return false;
      }
      continue;
    }
    if (named && key.bytes == key::header && value.type == MsgType::Str) {
      // Block names are lower-cased, as they are for text CIF.
      builder.blocks[block] = to_lower(value.bytes);
    }
    // Skips the rest of any other value, including a header that is not a string.
    if (!skip_rest(reader, value)) {
      builder.broke(reader, block_label(builder, block));
      return false;
    }
  }
  // A block with no categories still takes a slot in `blocks`, but no table row refers to it.
  if (!has_categories) {
    builder.report(kSyntactic, block_label(builder, block) + " has no list of categories", "",
                   "data block dropped");
  }
  return true;
}

// Only the top-level `dataBlocks` key is read. Every other key's value is skipped whole.
void read_file(Builder& builder, std::string_view bytes) {
  MsgpackReader reader(bytes);
  MsgValue head;
  if (!reader.next(head) || head.type != MsgType::Map) {
    builder.report(kSyntactic, "the BinaryCIF file is not a MessagePack map", "", kFileRecovery);
    return;
  }
  bool blocks = false;
  for (std::uint32_t i = 0; i < head.count && !builder.stopped; ++i) {
    MsgValue key;
    if (!reader.next(key)) {
      builder.broke(reader, "the file");
      return;
    }
    if (key.type == MsgType::Str && key.bytes == key::data_blocks) {
      MsgValue list;
      if (!reader.next(list)) {
        builder.broke(reader, "the file");
        return;
      }
      // A dataBlocks value that is not an array gives up on the file, since its blocks cannot be
      // found.
      if (list.type != MsgType::Array) {
        builder.report(kSyntactic,
                       "dataBlocks is " + std::string(type_name(list.type)) + ", not an array", "",
                       kFileRecovery);
        return;
      }
      blocks = true;
      for (std::uint32_t b = 0; b < list.count; ++b) {
        if (!read_block(builder, reader)) return;
      }
      continue;
    }
    if (!reader.skip()) {
      builder.broke(reader, "the file");
      return;
    }
  }
  // After a break the file may still have dataBlocks further on, so the missing-blocks message is
  // left out.
  if (!blocks && !builder.stopped) {
    builder.report(kSyntactic, "the BinaryCIF file has no dataBlocks", "", kFileRecovery);
  }
}

// --- Arrow ---------------------------------------------------------------------------------

enum class Kind : std::uint8_t { Int, Float, String };

// Picks the widest type among readable pieces: any string makes it String, otherwise any float
// makes it Float. Example: Int in one block and Float in another gives Float. A column with no
// readable piece becomes String of nulls.
Kind kind_of(const ColumnBuild& column) {
  Kind kind = Kind::Int;
  bool any = false;
  for (const Piece& piece : column.pieces) {
    if (piece.failed) continue;
    any = true;
    if (piece.values.kind == Decoded::Kind::String) return Kind::String;
    if (piece.values.kind == Decoded::Kind::Float) kind = Kind::Float;
  }
  return any ? kind : Kind::String;
}

/// Whether row `r` of `piece` holds a value.
bool present(const Piece& piece, std::size_t r) {
  // A failed piece, a nonzero mask entry or a negative string index each make the row null.
  if (piece.failed) return false;
  if (!piece.mask.empty() && piece.mask[r] != 0) return false;
  return piece.values.kind != Decoded::Kind::String || piece.values.indices[r] >= 0;
}

/// Whether every row of `piece` holds a value (no mask, no string index -1).
bool all_present(const Piece& piece) {
  // A failed or masked piece is reported as full only when it has no rows.
  if (piece.failed || !piece.mask.empty()) return piece.rows == 0;
  if (piece.values.kind != Decoded::Kind::String) return true;
  const std::int64_t* index = piece.values.indices.data();
  bool all = true;
  for (std::size_t r = 0; r < piece.rows; ++r) all &= index[r] >= 0;
  return all;
}

/// Validity bitmap over the table's rows, and how many are null; none when all are present.
SharedBytes validity_of(const ColumnBuild& column, std::size_t rows, std::int64_t& nulls) {
  // The bitmap is skipped only when every piece is full and the pieces cover every table row.
  std::size_t covered = 0;
  bool all = true;
  for (const Piece& piece : column.pieces) {
    covered += piece.rows;
    all = all && all_present(piece);
  }
  if (all && covered == rows) {
    nulls = 0;
    return {};
  }
  PodBuffer<std::uint8_t> bits;
  const auto bytes = static_cast<std::size_t>(_ArrowBytesForBits(static_cast<std::int64_t>(rows)));
  // Starts with every bit zero, so rows that no piece covers (the table's other blocks) are null.
  std::memset(bits.extend(bytes), 0, bytes);
  std::size_t valid = 0;
  for (const Piece& piece : column.pieces) {
    if (all_present(piece)) {
      ArrowBitsSetTo(bits.data(), static_cast<std::int64_t>(piece.first_row),
                     static_cast<std::int64_t>(piece.rows), 1);
      valid += piece.rows;
      continue;
    }
    if (piece.failed) continue;
    const std::uint8_t* mask = piece.mask.empty() ? nullptr : piece.mask.data();
    const std::int64_t* index =
        piece.values.kind == Decoded::Kind::String ? piece.values.indices.data() : nullptr;
    std::uint8_t* out = bits.data();
    for (std::size_t r = 0; r < piece.rows; ++r) {
      const bool here = (mask == nullptr || mask[r] == 0) && (index == nullptr || index[r] >= 0);
      const std::size_t row = piece.first_row + r;
      // Arrow's bit order, least significant first: row 10 is bit 2 of byte 1.
      out[row >> 3] |= static_cast<std::uint8_t>(here) << (row & 7);
      valid += here;
    }
  }
  // Example: 5 rows, with a full piece over rows 0 to 2 and nothing over rows 3 and 4, gives valid
  // 3 and nulls 2.
  nulls = static_cast<std::int64_t>(rows - valid);
  return SharedBytes::take(bits);
}

/// A number as text, for a column that is text in another block.
void append_number(const Piece& piece, std::size_t r, std::string& out) {
  // An int64 needs at most 20 characters and the shortest round-trip form of a double at most 24,
  // so 32 is enough.
  char text[32];
  const auto printed = piece.values.kind == Decoded::Kind::Int
                           ? std::to_chars(text, text + sizeof(text), piece.values.ints[r])
                           : std::to_chars(text, text + sizeof(text), piece.values.reals[r]);
  out.append(text, printed.ptr);
}

// For Int every readable piece is Int, because kind_of would have picked Float or String
// otherwise. For Float a piece may be Int or Float.
Column numeric_column(ColumnBuild& column, std::size_t rows, Kind kind) {
  Column out;
  out.type = kind == Kind::Int ? NANOARROW_TYPE_INT64 : NANOARROW_TYPE_DOUBLE;
  out.length = static_cast<std::int64_t>(rows);
  out.buffers[0] = validity_of(column, rows, out.null_count);
  // One block's column of the right type is handed over as it is.
  if (column.pieces.size() == 1 && column.pieces[0].rows == rows && !column.pieces[0].failed) {
    Decoded& values = column.pieces[0].values;
    if (kind == Kind::Int && values.kind == Decoded::Kind::Int) {
      out.buffers[1] = SharedBytes::take(values.ints);
      return out;
    }
    if (kind == Kind::Float && values.kind == Decoded::Kind::Float) {
      out.buffers[1] = SharedBytes::take(values.reals);
      return out;
    }
  }
  if (kind == Kind::Int) {
    PodBuffer<std::int64_t> ints;
    std::int64_t* v = ints.extend(rows);
    std::fill_n(v, rows, 0);
    for (const Piece& piece : column.pieces) {
      // Rows of failed pieces and rows not covered keep the zero fill. Their validity bits are
      // clear.
      if (!piece.failed) std::copy_n(piece.values.ints.data(), piece.rows, v + piece.first_row);
    }
    out.buffers[1] = SharedBytes::take(ints);
  } else {
    PodBuffer<double> reals;
    double* v = reals.extend(rows);
    std::fill_n(v, rows, 0.0);
    for (const Piece& piece : column.pieces) {
      if (piece.failed) continue;
      if (piece.values.kind == Decoded::Kind::Float) {
        std::copy_n(piece.values.reals.data(), piece.rows, v + piece.first_row);
      } else {
        for (std::size_t r = 0; r < piece.rows; ++r) {
          // int64 to double, which may round values beyond 2^53.
          v[piece.first_row + r] = static_cast<double>(piece.values.ints[r]);
        }
      }
    }
    out.buffers[1] = SharedBytes::take(reals);
  }
  return out;
}

// Builds a UTF-8 column. A number from a block where the item is numeric is printed as text.
// Returns nullopt when the text would not fit the budget or Arrow's offsets.
std::optional<Column> string_column(const ColumnBuild& column, std::size_t rows,
                                    DecodeBudget& budget, std::string& padded) {
  // The text's size first, so that the budget and Arrow's 32-bit offsets are checked before
  // anything is allocated (a million rows may each name one long string).
  std::uint64_t bytes = 0;
  for (const Piece& piece : column.pieces) {
    if (piece.failed || piece.values.kind != Decoded::Kind::String) {
      // 24 bytes a row bounds any printed number (see append_number), so the reserve is never
      // exceeded.
      bytes += piece.failed ? 0 : 24 * piece.rows;
      continue;
    }
    const std::int32_t* offsets = piece.values.string_offsets.data();
    const std::int64_t* index = piece.values.indices.data();
    std::uint64_t sum = 0;
    for (std::size_t r = 0; r < piece.rows; ++r) {
      const std::int64_t k = index[r];
      const bool masked = !piece.mask.empty() && piece.mask[r] != 0;
      // Only rows that will be written count. A string that many rows name counts once for each
      // row.
      sum += k >= 0 && !masked ? static_cast<std::uint64_t>(offsets[k + 1] - offsets[k]) : 0;
    }
    bytes += sum;
  }
  // A few index bytes may name one long string a million times: text past Arrow's 32-bit
  // offsets or the file's budget is refused (the caller reports it), never allocated.
  if (bytes > TableColumn::kMaxBytes || bytes > budget.bytes) return std::nullopt;
  // The budget is charged before allocating, so the next column sees less room.
  budget.bytes -= static_cast<std::size_t>(bytes);
  Column out;
  out.type = NANOARROW_TYPE_STRING;
  out.length = static_cast<std::int64_t>(rows);
  out.buffers[0] = validity_of(column, rows, out.null_count);
  PodBuffer<std::int32_t> offsets;
  PodBuffer<char> data;
  std::int32_t* offset = offsets.extend(rows + 1);
  // Short strings are copied 16 bytes at a time, from a padded copy of each string table into
  // padded output: the slack is cut off at the end.
  constexpr std::size_t kSlack = 16;
  // The output also gets 16 spare bytes. Since `at` never passes `bytes` before a copy, the
  // 16-byte copy at `at` stays inside it.
  char* text = data.extend(static_cast<std::size_t>(bytes) + kSlack);
  std::size_t at = 0;
  std::size_t row = 0;
  std::string number;
  offset[0] = 0;
  for (const Piece& piece : column.pieces) {
    // Fills rows between pieces (rows no piece covers) with empty, null entries.
    for (; row < piece.first_row; ++row) offset[row + 1] = static_cast<std::int32_t>(at);
    if (!piece.failed && piece.values.kind == Decoded::Kind::String) {
      // The padded copy lets the 16-byte read at `o[k]` run past the string table's end without
      // leaving the buffer.
      padded.assign(piece.values.strings);
      padded.append(kSlack, '\0');
      const char* strings = padded.data();
      const std::int32_t* o = piece.values.string_offsets.data();
      const std::int64_t* index = piece.values.indices.data();
      const std::uint8_t* mask = piece.mask.empty() ? nullptr : piece.mask.data();
      for (std::size_t r = 0; r < piece.rows; ++r, ++row) {
        const std::int64_t k = index[r];
        if (k >= 0 && (mask == nullptr || mask[r] == 0)) {
          const auto n = static_cast<std::size_t>(o[k + 1] - o[k]);
          if (n <= kSlack) {
            // Copies 16 bytes even when the string is shorter. The extra bytes are overwritten by
            // the next string or cut off at the end.
            std::memcpy(text + at, strings + o[k], kSlack);
          } else {
            std::memcpy(text + at, strings + o[k], n);
          }
          at += n;
        }
        offset[row + 1] = static_cast<std::int32_t>(at);
      }
      continue;
    }
    for (std::size_t r = 0; r < piece.rows; ++r, ++row) {
      if (present(piece, r)) {
        number.clear();
        append_number(piece, r, number);
        // Writes into space reserved at 24 bytes a row for this piece.
        std::copy_n(number.data(), number.size(), text + at);
        at += number.size();
      }
      offset[row + 1] = static_cast<std::int32_t>(at);
    }
  }
  // Trailing rows not covered by any piece stay empty and null.
  for (; row < rows; ++row) offset[row + 1] = static_cast<std::int32_t>(at);
  // Cuts off the slack and the unused part of the numbers' reserve.
  data.shrink_to(at);
  out.buffers[1] = SharedBytes::take(offsets);
  out.buffers[2] = SharedBytes::take(data);
  return out;
}

/// `block`: each run's block name; `frame`: null (BinaryCIF has no save frames).
Column block_column(const Builder& builder, const TableBuild& table) {
  // One run means every row has the same block name, so a constant column is used.
  if (table.runs.size() == 1) {
    const std::string& name = builder.blocks[table.runs[0].first];
    if (name.size() * table.rows <= TableColumn::kMaxBytes) {
      return constant_utf8(name, static_cast<std::int64_t>(table.rows));
    }
  }
  std::uint64_t bytes = 0;
  // Example: runs (0, 3) and (1, 2) with names "a" and "bb" need 3*1 + 2*2 = 7 bytes, and the
  // offsets are 0,1,2,3,5,7.
  for (const auto& [block, rows] : table.runs) bytes += builder.blocks[block].size() * rows;
  if (bytes > TableColumn::kMaxBytes) {
    // read_bcif_tables catches this and drops the table with a diagnostic.
    throw ColumnTooLarge("column 'block' of table '" + table.name + "' needs more than " +
                         std::to_string(TableColumn::kMaxBytes) + " bytes of text");
  }
  PodBuffer<std::int32_t> offsets;
  PodBuffer<char> data;
  std::int32_t* offset = offsets.extend(table.rows + 1);
  char* text = data.extend(static_cast<std::size_t>(bytes));
  std::size_t at = 0;
  std::size_t row = 0;
  offset[0] = 0;
  for (const auto& [block, rows] : table.runs) {
    const std::string& name = builder.blocks[block];
    for (std::size_t r = 0; r < rows; ++r, ++row) {
      std::copy_n(name.data(), name.size(), text + at);
      at += name.size();
      offset[row + 1] = static_cast<std::int32_t>(at);
    }
  }
  // No validity buffer and null count 0: every row has a block.
  return Column{NANOARROW_TYPE_STRING,
                static_cast<std::int64_t>(table.rows),
                0,
                {SharedBytes(), SharedBytes::take(offsets), SharedBytes::take(data)}};
}

/// Appends `"kind":[[first,count],...]` for the rows of `column` whose mask is `value`.
bool append_ranges(const ColumnBuild& column, std::uint8_t value, std::string& out) {
  // Merges consecutive table rows into [first, count], across piece boundaries too. Example:
  // masked rows 2, 3, 4 and 7 give [2,3],[7,1]. Returns false, with `out` unchanged, when no row
  // matches.
  bool any = false;
  std::size_t start = 0;
  std::size_t count = 0;
  auto flush = [&]() {
    if (count == 0) return;
    out += any ? "," : "";
    out += '[' + std::to_string(start) + ',' + std::to_string(count) + ']';
    any = true;
    count = 0;
  };
  // Remembers where the key starts, so the key can be removed when no range follows.
  const std::size_t mark = out.size();
  out += value == static_cast<std::uint8_t>(Mask::Unknown) ? "\"?\":[" : "\".\":[";
  for (const Piece& piece : column.pieces) {
    if (piece.failed || piece.mask.empty()) continue;
    for (std::size_t r = 0; r < piece.rows; ++r) {
      if (piece.mask[r] != value) continue;
      const std::size_t row = piece.first_row + r;
      if (count != 0 && start + count == row) {
        ++count;
      } else {
        flush();
        start = row;
        count = 1;
      }
    }
  }
  flush();
  if (!any) {
    out.resize(mark);
    return false;
  }
  out += ']';
  return true;
}

/// The `tessrin.nulls` metadata of a table: which placeholder each masked null stood for.
std::string nulls_json(const TableBuild& table, const std::vector<std::string>& names) {
  // Lists only columns with at least one masked row. Example: {"x":{"?":[[0,2]],".":[[5,1]]}}.
  // `names` runs parallel to `table.columns`.
  std::string out = "{";
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    std::string entry;
    // The entry lists the ranges of mask value 2 first, then those of mask value 1, separated by a
    // comma only when both are present.
    const bool unknown = append_ranges(table.columns[c], 2, entry);
    std::string inapplicable;
    if (append_ranges(table.columns[c], 1, inapplicable)) {
      if (unknown) entry += ',';
      entry += inapplicable;
    } else if (!unknown) {
      continue;
    }
    if (out.size() > 1) out += ',';
    json_str(names[c], out);
    out += ":{" + entry + "}";
  }
  out += '}';
  return out;
}

// Column order is `block`, `frame`, then the items in the order first seen. Only `block` is marked
// non-nullable.
void export_table(Builder& builder, TableBuild& table, DecodeBudget& budget,
                  ArrowArrayStream* out) {
  std::vector<Column> columns;
  std::vector<std::string> names;
  columns.reserve(table.columns.size() + 2);
  names.reserve(table.columns.size() + 2);
  columns.push_back(block_column(builder, table));
  names.emplace_back("block");
  columns.push_back(null_column(NANOARROW_TYPE_STRING, static_cast<std::int64_t>(table.rows)));
  names.emplace_back("frame");
  std::vector<std::string> item_names;
  // Reused so that a new buffer is not allocated for each string column.
  std::string padded;  // string_column's copy of a string table, kept from column to column
  for (ColumnBuild& column : table.columns) {
    const Kind kind = kind_of(column);
    if (kind != Kind::String) {
      columns.push_back(numeric_column(column, table.rows, kind));
    } else if (auto text = string_column(column, table.rows, budget, padded)) {
      columns.push_back(std::move(*text));
    } else {
      const std::string item = "_" + table.name + "." + column.name;
      builder.report(kSyntactic,
                     "column " + item + ": its text is larger than the file allows (or than " +
                         std::to_string(TableColumn::kMaxBytes) + " bytes)",
                     item, kColumnRecovery);
      // A string column that is too large is replaced with nulls so the table keeps its shape.
      columns.push_back(null_column(NANOARROW_TYPE_STRING, static_cast<std::int64_t>(table.rows)));
    }
    // An item called block or frame would give the table two columns of one name.
    const std::string lower = to_lower(column.name);
    item_names.push_back(arrow_field_name(
        lower == "block" || lower == "frame" ? "_" + table.name + "." + column.name : column.name));
    names.push_back(item_names.back());
  }
  const std::string nulls = nulls_json(table, item_names);
  nanoarrow::UniqueBuffer metadata;
  // "{}" means no column had masked rows, so no metadata is attached.
  if (nulls.size() > 2) {
    const ArrowStringView key{kNullsMetadataKey.data(),
                              static_cast<std::int64_t>(kNullsMetadataKey.size())};
    const ArrowStringView value{nulls.data(), static_cast<std::int64_t>(nulls.size())};
    if (ArrowMetadataBuilderInit(metadata.get(), nullptr) != NANOARROW_OK ||
        ArrowMetadataBuilderAppend(metadata.get(), key, value) != NANOARROW_OK) {
      throw std::bad_alloc();
    }
  }
  std::vector<Field> fields;
  fields.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i)
    fields.push_back({names[i], i != 0, &columns[i]});
  const std::span<const char> metadata_bytes(reinterpret_cast<const char*>(metadata->data),
                                             static_cast<std::size_t>(metadata->size_bytes));
  make_stream(make_record_batch(fields, static_cast<std::int64_t>(table.rows), metadata_bytes),
              out);
}

}  // namespace

// A cheap check that reads only the top map's head and first key. It decodes nothing else and does
// not throw.
bool looks_like_bcif(std::string_view bytes) noexcept {
  MsgpackReader reader(bytes);
  MsgValue head;
  MsgValue key;
  if (!reader.next(head) || head.type != MsgType::Map || head.count == 0 || !reader.next(key)) {
    return false;
  }
  return key.type == MsgType::Str &&
         (key.bytes == key::version || key.bytes == key::encoder || key.bytes == key::data_blocks);
}

// Reads the whole file first, then exports every table. A table whose block column is too large is
// dropped, and the others are still returned.
BcifTables read_bcif_tables(std::string_view bytes, std::size_t max_errors) {
  Builder builder{{}, {}, {}, DecodeBudget{}, DiagnosticLog(max_errors), false, {}, {}};
  // Runs of repeats make many values of few bytes, but not without end: what a file may decode
  // to is bounded by its size (real files decode to 10 to 30 times theirs).
  builder.budget.bytes = (std::size_t{64} << 20) + 256 * bytes.size();
  read_file(builder, bytes);
  BcifTables out;
  out.names.reserve(builder.tables.size());
  out.streams.reserve(builder.tables.size());
  for (TableBuild& table : builder.tables) {
    nanoarrow::UniqueArrayStream stream;
    try {
      // Export draws string text from the same budget that decoding used.
      export_table(builder, table, builder.budget, stream.get());
    } catch (const ColumnTooLarge& e) {
      // Its block names past Arrow's 32-bit offsets (a long header on a million rows).
      builder.report(kSyntactic, "category _" + table.name + ": " + e.what(), "_" + table.name,
                     kCategoryRecovery);
      // Skipped tables add nothing to `names` or `streams`, so the two stay the same length.
      continue;
    }
    // Frees what export did not take over from the pieces before the next table is built.
    table.columns.clear();
    out.names.push_back(std::move(table.name));
    out.streams.push_back(std::move(stream));
  }
  // The texts are taken before finish() consumes the log.
  out.diagnostic_texts = builder.log.take_texts();
  out.errors = std::move(builder.log).finish();
  return out;
}

}  // namespace tessrin::bcif
