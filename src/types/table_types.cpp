/*
 * Types each column of a category table and builds the JSON metadata that goes with it. type_table
 * walks the columns in order and either marks a column as text on request or passes a view of its
 * raw text, plus any type a dictionary declares, to type_column. Typed non-string columns record
 * where their `.` and `?` placeholders sat, then give up their text buffers. A value that does not
 * fit a declared type becomes a semantic diagnostic, located through origin_of_row. The per-column
 * rules, with su_name naming any uncertainty companion, collect into one JSON object.
 */
#include "types/table_types.hpp"

#include <algorithm>
#include <string_view>

#include "export/json_cell.hpp"
#include "parse/error.hpp"
#include "tables/table_export.hpp"
#include "text/lexer.hpp"
#include "text/unicode.hpp"
#include "text/version.hpp"

namespace tessrin {
namespace {

/// The block (and save frame) that row `row` of `table` came from, for a diagnostic.
std::string origin_of_row(const TableSet& set, const CategoryTable& table, std::size_t row) {
  // Runs are sorted by first_row, so the run just before the first one starting after `row` holds
  // it; with runs at 0 and 5, row 7 lands at end() and prev() gives the run at 5.
  const auto run = std::upper_bound(
      table.runs.begin(), table.runs.end(), row,
      [](std::size_t r, const CategoryTable::Run& run) { return r < run.first_row; });
  // A row before every run has no known origin and yields an empty string.
  if (run == table.runs.begin()) return {};
  const RowOrigin& origin = set.origins[std::prev(run)->origin];
  std::string text = "block " + quoted(set.names[origin.block]);
  // A negative frame means the rows came straight from the block.
  if (origin.frame >= 0) {
    text =
        "save frame " + quoted(set.names[static_cast<std::size_t>(origin.frame)]) + " of " + text;
  }
  return text;
}

/// `<column>_su`, or `<column>_su_derived` when the table has a column of that name already
/// (DDLm files give the uncertainty as an item of its own: `_atom_site.fract_x_su`).
std::string su_name(const CategoryTable& table, const TableColumn& column) {
  std::string name = item_field_name(table, column) + "_su";
  // column_of is keyed by lowercase names, so the candidate is lowercased before the lookup.
  if (table.column_of.contains(to_lower(name))) name += "_derived";
  return name;
}

/// Appends `"field":{".":RANGES,"?":RANGES}` (RANGES: [first row, row count] pairs) for the
/// unquoted placeholders of a column typed as numbers, where they become nulls; false (nothing
/// appended) when it has none. BinaryCIF's mask keeps the two apart.
bool append_placeholder_rows(const TextColumnView& view, std::string_view field, std::string& out) {
  std::string ranges[2];  // `.`, `?`
  std::size_t open[2] = {0, 0};
  std::size_t count[2] = {0, 0};
  // Flushes an open run of kind k as `[start,count]` and resets it, doing nothing when no run is
  // open.
  const auto close = [&](int k) {
    if (count[k] == 0) return;
    if (!ranges[k].empty()) ranges[k] += ',';
    ranges[k] += '[' + std::to_string(open[k]) + ',' + std::to_string(count[k]) + ']';
    count[k] = 0;
  };
  for (std::size_t i = 0; i < view.rows; ++i) {
    const std::uint8_t kind = view.kinds != nullptr ? view.kinds[i] : view.uniform_kind;
    int k = -1;
    // Only placeholders are compared as text; any other kind leaves k at -1, which ends both runs.
    if (kind == kPlaceholder) k = view.text(i) == "." ? 0 : 1;
    // Any row that is not kind k ends the other kind's run, so rows `.`,`.`,`?`,5,`.` give `.`
    // ranges [0,2],[4,1] and `?` range [2,1].
    for (int other = 0; other < 2; ++other) {
      if (other != k && count[other] != 0) close(other);
    }
    if (k < 0) continue;
    if (count[k] == 0) open[k] = i;
    ++count[k];
  }
  close(0);
  close(1);
  if (ranges[0].empty() && ranges[1].empty()) return false;
  json_str(field, out);
  out += ":{";
  if (!ranges[0].empty()) out += "\".\":[" + ranges[0] + ']';
  if (!ranges[1].empty())
    out += std::string(ranges[0].empty() ? "" : ",") + "\"?\":[" + ranges[1] + ']';
  out += '}';
  return true;
}

}  // namespace

TableTyping type_table(TableSet& set, CategoryTable& table, const TypesOption& option) {
  TableTyping out;
  out.columns.reserve(table.columns.size());
  out.su_names.resize(table.columns.size());
  out.rules = "{";
  out.nulls = "{";
  // Only CIF 2.0 input makes type_column treat quoted values as text.
  const bool quotes_are_text = set.version == CifVersion::Cif20;
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    TableColumn& column = table.columns[c];
    TypedColumn typed;
    if (option.mode == TypesOption::Mode::Text) {
      typed.rule.source = ColumnRule::Source::TextRequested;
    } else {
      const DeclaredType declared = option.dictionary
                                        ? option.dictionary->find(table.name, column.name())
                                        : DeclaredType::None;
      // Gives an empty column a leading offset, so the view always has a start offset to read.
      if (column.offsets().empty()) column.offsets().push_back(0);
      const TextColumnView view{column.data().data(), column.offsets().data(),
                                column.mixed_kinds() ? column.kinds().data() : nullptr,
                                column.uniform_kind(), column.size()};
      typed = type_column(view, declared, quotes_are_text);
      if (typed.type != TypedColumn::Type::String && typed.null_count != 0) {
        // Length is saved so that the separating comma can be cut again when the column adds no
        // entry; a length of 1 means only `{` is there so far.
        const std::size_t before = out.nulls.size();
        if (before > 1) out.nulls += ',';
        if (!append_placeholder_rows(view, item_field_name(table, column), out.nulls)) {
          out.nulls.resize(before);
        }
      }
      // The view points into these buffers and is not read after this point.
      if (typed.type != TypedColumn::Type::String) {
        // The text is no longer needed: its pages go back now, for the next columns' values.
        column.data().release().free();
        column.offsets().release().free();
        column.kinds().release().free();
      }
      if (typed.rule.mismatch) {
        set.errors.push_back(ParseDiagnostic{
            kSemantic,
            "value " + quoted(typed.rule.value) + " of _" + table.name + "." + column.name() +
                " (" + origin_of_row(set, table, typed.rule.row) + ", row " +
                std::to_string(typed.rule.row) + " of table " + quoted(table.name) +
                ") does not fit its declared type " +
                std::string(declared_name(typed.rule.declared)) + ": " + typed.rule.reason,
            0, 0, set.diagnostic_texts.intern(typed.rule.value), "column kept as text"});
      }
    }
    // su_names keeps an empty name for columns without uncertainties, so it stays parallel to
    // columns.
    if (typed.has_su) out.su_names[c] = su_name(table, column);
    // Every column adds exactly one rule entry, so a comma is needed before every entry except the
    // first.
    if (c != 0) out.rules += ',';
    json_str(item_field_name(table, column), out.rules);
    out.rules += ':';
    append_rule_json(typed, out.su_names[c], out.rules);
    out.columns.push_back(std::move(typed));
  }
  out.rules += '}';
  out.nulls += '}';
  return out;
}

}  // namespace tessrin
