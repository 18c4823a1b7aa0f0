/*
 * Turns Arrow-backed tables into one BinaryCIF file, as MessagePack bytes. plan_blocks first sorts
 * each table's rows into data blocks by its block column, as runs of row ranges, and fixes the
 * order the blocks are written in. encode then writes each block, holding one category per table
 * with rows there. For each such category, encode_column reads every column over that block's
 * rows, builds a per-row mask of present, inapplicable and unknown values, and picks integer, real
 * or string encoding. Rows are visited in ascending order, which the chunk walk and the range
 * cursors rely on; input BinaryCIF cannot hold throws ExportError.
 */
#include "bcif/encoder.hpp"

#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "bcif/column_encoding.hpp"
#include "bcif/encoding.hpp"
#include "bcif/msgpack_writer.hpp"
#include "export/arrow_stream.hpp"

namespace tessrin::bcif {
namespace {

// Written as the file's encoder entry.
constexpr std::string_view kEncoderName = "tessrin";

/// Where a null of a row stands: a placeholder the mask keeps, or an item the block lacks.
constexpr std::uint8_t kAbsent = 0xff;

// Unsigned is kept apart from Integer because a uint64 above the int64 maximum turns negative when
// stored as int64, so its size is tracked unsigned instead.
enum class ColumnKind { Integer, Unsigned, Real, Text, Null };

// Booleans and every narrower integer are read as int64, half floats as double; a type not listed
// gives nullopt, which encode_column turns into an error.
std::optional<ColumnKind> column_kind(ArrowType type) {
  switch (type) {
    case NANOARROW_TYPE_BOOL:
    case NANOARROW_TYPE_INT8:
    case NANOARROW_TYPE_INT16:
    case NANOARROW_TYPE_INT32:
    case NANOARROW_TYPE_INT64:
    case NANOARROW_TYPE_UINT8:
    case NANOARROW_TYPE_UINT16:
    case NANOARROW_TYPE_UINT32:
      return ColumnKind::Integer;
    case NANOARROW_TYPE_UINT64:
      return ColumnKind::Unsigned;
    case NANOARROW_TYPE_HALF_FLOAT:
    case NANOARROW_TYPE_FLOAT:
    case NANOARROW_TYPE_DOUBLE:
      return ColumnKind::Real;
    case NANOARROW_TYPE_STRING:
    case NANOARROW_TYPE_LARGE_STRING:
      return ColumnKind::Text;
    case NANOARROW_TYPE_NA:
      return ColumnKind::Null;
    default:
      return std::nullopt;
  }
}

[[noreturn]] void fail(std::string message) {
  throw ExportError(ExportError::Kind::invalid, std::move(message));
}

// An unchecked nanoarrow read: callers first rule out a null row and an NA column.
std::string_view text_at(const ArrowArrayView* view, std::int64_t row) {
  const ArrowStringView s = ArrowArrayViewGetStringUnsafe(view, row);
  return {s.data, static_cast<std::size_t>(s.size_bytes)};
}

/// Walks rows in ascending order and says whether each lies in `ranges`.
class RangeCursor {
 public:
  explicit RangeCursor(const RowRanges& ranges) : ranges_(ranges) {}
  // Queries must not go down, since skipped ranges are never revisited. With ranges {(2,3)}, rows
  // 2 to 4 are inside; asking for 5 skips that range for good and gives false.
  bool contains(std::int64_t row) {
    while (i_ < ranges_.size() && ranges_[i_].first + ranges_[i_].second <= row) ++i_;
    return i_ < ranges_.size() && ranges_[i_].first <= row;
  }

 private:
  const RowRanges& ranges_;
  std::size_t i_ = 0;
};

/// Calls `each(view, local row, table row)` for every row of `runs`, in order.
template <class Each>
void for_rows(const TableSource& table, const ColumnSource& column, const RowRanges& runs,
              Each&& each) {
  // The chunk index only moves forward, so runs must be ascending and within the table's rows; the
  // while loop also steps over chunks of zero rows.
  std::size_t chunk = 0;
  std::int64_t chunk_start = 0;
  for (const auto& [first, count] : runs) {
    for (std::int64_t row = first; row < first + count; ++row) {
      while (row >= chunk_start + table.chunk_rows[chunk]) chunk_start += table.chunk_rows[chunk++];
      each(column.chunks[chunk], row - chunk_start, row);
    }
  }
}

// Extends the last run when the row follows it, so rows 4, 5 and 7 become {(4,2),(7,1)}.
void add_row(RowRanges& runs, std::int64_t row) {
  if (!runs.empty() && runs.back().first + runs.back().second == row) {
    ++runs.back().second;
  } else {
    runs.emplace_back(row, 1);
  }
}

/// The blocks of the file, and each table's rows in each of them.
struct BlockPlan {
  std::vector<std::string> names;            // in the order written
  std::vector<std::vector<RowRanges>> rows;  // [table][block index in `names`]
};

// Block names are matched across all tables, so one name makes one block whichever table it first
// appears in. A row with no block, or with any save frame name, throws.
BlockPlan plan_blocks(const std::vector<TableSource>& tables,
                      const std::vector<std::string>& block_order) {
  // seen holds each block name once, in the order first met; index maps a name to its place in
  // seen.
  std::vector<std::string> seen;
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::vector<RowRanges>> rows(tables.size());
  for (std::size_t t = 0; t < tables.size(); ++t) {
    const TableSource& table = tables[t];
    std::int64_t total = 0;
    for (const std::int64_t n : table.chunk_rows) total += n;
    const RowRanges all{{0, total}};
    // Rows of one block stand together: only a change of block is looked up.
    std::string_view last;
    std::size_t block = 0;
    bool started = false;
    for_rows(
        table, table.block, all,
        [&](const ArrowArrayView* view, std::int64_t local, std::int64_t row) {
          if (view->storage_type == NANOARROW_TYPE_NA || ArrowArrayViewIsNull(view, local)) {
            fail("category " + table.category + ": row " + std::to_string(row) + " has no block");
          }
          const std::string_view name = text_at(view, local);
          if (!started || name != last) {
            const auto [it, added] = index.try_emplace(std::string(name), seen.size());
            if (added) seen.push_back(it->first);
            block = it->second;
            last = name;
            started = true;
          }
          // A table's list grows only to the highest block it touches; later blocks get empty
          // ranges when the plan is built.
          if (rows[t].size() <= block) rows[t].resize(block + 1);
          add_row(rows[t][block], row);
        });
    // A table without a frame column skips the save frame check.
    if (table.frame.chunks.empty()) continue;
    for_rows(table, table.frame, all,
             [&](const ArrowArrayView* view, std::int64_t local, std::int64_t row) {
               if (view->storage_type != NANOARROW_TYPE_NA && !ArrowArrayViewIsNull(view, local)) {
                 fail("category " + table.category + ": row " + std::to_string(row) +
                      " is in save frame " + std::string(text_at(view, local)) +
                      ", and BinaryCIF has no save frames");
               }
             });
  }
  // The order asked for first, then the rest as they came.
  std::vector<std::size_t> order;
  std::vector<bool> placed(seen.size(), false);
  // Requested names not found in any table, and repeats, are passed over.
  for (const std::string& name : block_order) {
    const auto it = index.find(name);
    if (it != index.end() && !placed[it->second]) {
      placed[it->second] = true;
      order.push_back(it->second);
    }
  }
  for (std::size_t b = 0; b < seen.size(); ++b) {
    if (!placed[b]) order.push_back(b);
  }
  BlockPlan plan;
  plan.rows.resize(tables.size());
  for (const std::size_t b : order) {
    plan.names.push_back(seen[b]);
    for (std::size_t t = 0; t < tables.size(); ++t) {
      // Every table gets an entry for every block, empty when it has no rows there, so encode can
      // index plan.rows[t][b] for any pair.
      plan.rows[t].push_back(b < rows[t].size() ? std::move(rows[t][b]) : RowRanges{});
    }
  }
  return plan;
}

struct EncodedColumn {
  std::string_view name;
  EncodedData data;
  std::optional<EncodedData> mask;
};

/// One column over the rows of one block, or nothing when the block has none of its items.
std::optional<EncodedColumn> encode_column(const TableSource& table, const ColumnSource& column,
                                           const RowRanges& runs, std::size_t n) {
  // The first chunk's type decides the kind for every row, so a column needs at least one chunk.
  const auto kind = column_kind(column.chunks.front()->storage_type);
  if (!kind) {
    fail("category " + table.category + ", column " + column.name +
         ": no BinaryCIF column holds Arrow type " +
         ArrowTypeString(column.chunks.front()->storage_type));
  }
  const bool text = *kind == ColumnKind::Text;
  // One code per block row: 0 for a value, else a Mask kind or kAbsent; the text fallback below
  // relies on 0 meaning present.
  std::vector<std::uint8_t> mask(n, 0);
  RangeCursor inapplicable(column.inapplicable);
  RangeCursor unknown(column.unknown);
  bool any_present = false;
  bool any_masked = false;
  bool any_absent = false;
  std::vector<std::int64_t> ints;
  std::vector<double> reals;
  std::vector<std::string_view> texts;
  std::vector<std::string> spelled;  // integers past int32 and uint32, written as text
  bool as_text = text;
  if (*kind == ColumnKind::Integer || *kind == ColumnKind::Unsigned) ints.resize(n);
  if (*kind == ColumnKind::Real) reals.resize(n);
  if (text) texts.resize(n);
  std::size_t i = 0;
  std::int64_t previous = 0;
  // Both bounds start at 0, so the tracked range always takes in 0; an unsigned column leaves
  // lowest at 0.
  std::int64_t lowest = 0;
  std::uint64_t highest = 0;
  for_rows(table, column, runs,
           [&](const ArrowArrayView* view, std::int64_t local, std::int64_t row) {
             // An NA column is null in every row.
             const bool is_null = *kind == ColumnKind::Null || ArrowArrayViewIsNull(view, local);
             if (is_null) {
               std::uint8_t m = kAbsent;
               // A null outside both ranges keeps kAbsent when the table's nulls are known, or
               // always in a text column; kAbsent rows let a column that no row of the block has
               // be dropped, and otherwise become Unknown below.
               if (inapplicable.contains(row)) {
                 m = static_cast<std::uint8_t>(Mask::Inapplicable);
               } else if (unknown.contains(row) || (!table.nulls_known && !text)) {
                 m = static_cast<std::uint8_t>(Mask::Unknown);
               }
               mask[i] = m;
               any_absent = any_absent || m == kAbsent;
               any_masked = any_masked || m != kAbsent;
               // A null's integer slot repeats the last value, or 0 before any, so it never widens
               // lowest or highest and cannot push the column to text.
               if (!ints.empty()) ints[i] = previous;
             } else {
               any_present = true;
               switch (*kind) {
                 case ColumnKind::Integer:
                   previous = ints[i] = ArrowArrayViewGetIntUnsafe(view, local);
                   if (previous < lowest) lowest = previous;
                   // Only positive values are compared, since a negative one cast to uint64 would
                   // be huge.
                   if (previous > 0 && static_cast<std::uint64_t>(previous) > highest) {
                     highest = static_cast<std::uint64_t>(previous);
                   }
                   break;
                 case ColumnKind::Unsigned: {
                   const std::uint64_t u = ArrowArrayViewGetUIntUnsafe(view, local);
                   highest = u > highest ? u : highest;
                   previous = ints[i] = static_cast<std::int64_t>(u);
                   break;
                 }
                 case ColumnKind::Real:
                   reals[i] = ArrowArrayViewGetDoubleUnsafe(view, local);
                   break;
                 case ColumnKind::Text: {
                   const std::string_view s = text_at(view, local);
                   texts[i] = s;
                   // The unquoted placeholders of a text table are the mask's two kinds.
                   if (s == ".") {
                     mask[i] = static_cast<std::uint8_t>(Mask::Inapplicable);
                     any_masked = true;
                   } else if (s == "?") {
                     mask[i] = static_cast<std::uint8_t>(Mask::Unknown);
                     any_masked = true;
                   }
                   break;
                 }
                 case ColumnKind::Null:
                   break;
               }
             }
             ++i;
           });
  // Every row is kAbsent: the block has none of this column's items, so the column is left out.
  if (!any_present && !any_masked) return std::nullopt;
  // An item some rows of the block lack is written as unknown there: a category has every
  // column in every row.
  if (any_absent) {
    for (std::uint8_t& m : mask) {
      if (m == kAbsent) m = static_cast<std::uint8_t>(Mask::Unknown);
    }
    any_masked = true;
  }
  EncodedColumn out{column.name, {}, std::nullopt};
  if (!ints.empty()) {
    // Fits when values stay in int32, or are all non-negative within uint32. Example: lowest -1
    // and highest 3000000000 fails both, so the column becomes text; lowest 0 and highest
    // 3000000000 fits as uint32.
    const bool fits =
        lowest >= std::numeric_limits<std::int32_t>::min() &&
        (highest <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) ||
         (lowest >= 0 && highest <= std::numeric_limits<std::uint32_t>::max()));
    if (!fits) {
      // No BinaryCIF integer holds these; their decimal text keeps every digit.
      as_text = true;
      spelled.resize(n);
      texts.resize(n);
      for (std::size_t r = 0; r < n; ++r) {
        // Masked rows keep an empty view; the mask says what they hold.
        if (mask[r] != 0) continue;
        // The unsigned cast undoes the int64 wrap, so the uint64 maximum, stored as -1, is spelled
        // in full.
        spelled[r] = *kind == ColumnKind::Unsigned
                         ? std::to_string(static_cast<std::uint64_t>(ints[r]))
                         : std::to_string(ints[r]);
        texts[r] = spelled[r];
      }
    }
  }
  if (as_text) {
    out.data = encode_strings(
        texts, any_masked ? std::span<const std::uint8_t>(mask) : std::span<const std::uint8_t>());
  } else if (!ints.empty()) {
    out.data = encode_integers(ints);
  } else if (!reals.empty()) {
    out.data = encode_reals(
        reals, any_masked ? std::span<const std::uint8_t>(mask) : std::span<const std::uint8_t>());
  } else {  // nothing but placeholders
    // Only an NA column reaches here, and then some row is masked, so the mask is passed as is.
    std::vector<std::string_view> none(n);
    out.data = encode_strings(none, mask);
  }
  if (any_masked) {
    // The mask is written as an integer column, one value per row.
    const std::vector<std::int64_t> values(mask.begin(), mask.end());
    out.mask = encode_integers(values);
  }
  return out;
}

void check_size(std::size_t bytes, const TableSource& table, std::string_view column) {
  // MessagePack str and bin lengths are 32-bit, so no single field can pass this size.
  if (bytes > std::numeric_limits<std::uint32_t>::max()) {
    throw ExportError(ExportError::Kind::capacity,
                      "category " + table.category + ", column " + std::string(column) +
                          ": more than 4 GiB of data, past what MessagePack holds");
  }
}

// Checks the column's data bytes and, for each encoding step, its string data and offsets.
void check_sizes(const EncodedData& data, const TableSource& table, std::string_view column) {
  check_size(data.data.size(), table, column);
  for (const EncodingStep& step : data.encoding) {
    check_size(step.string_data.size(), table, column);
    check_size(step.offsets.size(), table, column);
  }
}

}  // namespace

// Builds the whole file in memory. The top map holds version, encoder and dataBlocks; each block
// maps header and categories; each category maps name, rowCount and columns; each column maps
// name, data and mask, with mask nil when every row holds a value. Array lengths are written
// before their items, so categories are counted and a category's columns encoded before any of
// them is written.
ByteBuffer encode(const std::vector<TableSource>& tables,
                  const std::vector<std::string>& block_order) {
  const BlockPlan plan = plan_blocks(tables, block_order);
  ByteBuffer buffer;
  MsgpackWriter out(buffer);
  out.map(3);
  out.entry(key::version, kFormatVersion);
  out.entry(key::encoder, kEncoderName);
  out.str(key::data_blocks);
  out.array(plan.names.size());
  for (std::size_t b = 0; b < plan.names.size(); ++b) {
    std::size_t categories = 0;
    // A table counts for a block only when it has rows there, matching the tables skipped below.
    for (std::size_t t = 0; t < tables.size(); ++t) categories += !plan.rows[t][b].empty();
    out.map(2);
    out.entry(key::header, plan.names[b]);
    out.str(key::categories);
    out.array(categories);
    for (std::size_t t = 0; t < tables.size(); ++t) {
      const RowRanges& runs = plan.rows[t][b];
      if (runs.empty()) continue;
      const TableSource& table = tables[t];
      std::size_t n = 0;
      for (const auto& run : runs) n += static_cast<std::size_t>(run.second);
      std::vector<EncodedColumn> columns;
      for (const ColumnSource& column : table.columns) {
        if (auto encoded = encode_column(table, column, runs, n)) {
          check_sizes(encoded->data, table, column.name);
          columns.push_back(std::move(*encoded));
        }
      }
      out.map(3);
      out.str(key::name);
      // The category name is the table's category with a leading underscore.
      out.str("_" + table.category);
      out.str(key::row_count);
      // rowCount is the number of the block's rows, summed over the runs.
      out.integer(static_cast<std::int64_t>(n));
      out.str(key::columns);
      out.array(columns.size());
      for (const EncodedColumn& column : columns) {
        out.map(3);
        out.entry(key::name, column.name);
        out.str(key::data);
        write_data(out, column.data);
        out.str(key::mask);
        if (column.mask) {
          write_data(out, *column.mask);
        } else {
          out.nil();
        }
      }
    }
  }
  return buffer;
}

}  // namespace tessrin::bcif
