// The vocabulary of BinaryCIF that its reader and its writer share: the MessagePack map keys of
// the file's layout, the seven encodings with their parameter names, the data type codes, the
// mask values, and how masked cells are recorded on the Arrow side. Nothing here allocates.
//
// Layout: a map {version, encoder, dataBlocks: [{header, categories: [{name, rowCount,
// columns: [{name, data, mask}]}]}]}; `data` and a non-nil `mask` are {data: bin, encoding:
// [encoding maps]}. The encodings are listed in the order they were applied, so a reader undoes
// them from the last to the first. Every number in the bytes is little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessrin::bcif {

/// The format version written; a file whose version has another major number is still read.
inline constexpr std::string_view kFormatVersion = "0.3.0";

/// Map keys of the layout.
namespace key {
inline constexpr std::string_view version = "version";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view data_blocks = "dataBlocks";
inline constexpr std::string_view header = "header";
inline constexpr std::string_view categories = "categories";
inline constexpr std::string_view name = "name";
inline constexpr std::string_view row_count = "rowCount";
inline constexpr std::string_view columns = "columns";
inline constexpr std::string_view data = "data";
inline constexpr std::string_view mask = "mask";
inline constexpr std::string_view encoding = "encoding";
}  // namespace key

/// Parameter keys of the encoding maps (which encoding takes which: see EncodingKind).
namespace param {
inline constexpr std::string_view kind = "kind";
inline constexpr std::string_view type = "type";                       // ByteArray
inline constexpr std::string_view factor = "factor";                   // FixedPoint
inline constexpr std::string_view src_type = "srcType";                // FixedPoint, IQ, RL, Delta
inline constexpr std::string_view min = "min";                         // IntervalQuantization
inline constexpr std::string_view max = "max";                         // IntervalQuantization
inline constexpr std::string_view num_steps = "numSteps";              // IntervalQuantization
inline constexpr std::string_view src_size = "srcSize";                // RunLength, IntegerPacking
inline constexpr std::string_view origin = "origin";                   // Delta
inline constexpr std::string_view byte_count = "byteCount";            // IntegerPacking
inline constexpr std::string_view is_unsigned = "isUnsigned";          // IntegerPacking
inline constexpr std::string_view data_encoding = "dataEncoding";      // StringArray
inline constexpr std::string_view string_data = "stringData";          // StringArray
inline constexpr std::string_view offset_encoding = "offsetEncoding";  // StringArray
inline constexpr std::string_view offsets = "offsets";                 // StringArray
}  // namespace param

/// The encodings, each with its `kind` text below.
///   ByteArray {type}: numbers of `type` as raw little-endian bytes.
///   FixedPoint {factor, srcType}: floats as int32 round(value * factor).
///   IntervalQuantization {min, max, numSteps, srcType}: floats as int32 steps of
///     (max - min) / (numSteps - 1) from min.
///   RunLength {srcType, srcSize}: int32 pairs (value, repeats), srcSize values in all.
///   Delta {origin, srcType}: int32 differences, the first from `origin`.
///   IntegerPacking {byteCount, isUnsigned, srcSize}: int32 values in 1- or 2-byte units, a
///     value at the unit's limit continuing into the next unit (4: the units are the values).
///   StringArray {dataEncoding, stringData, offsetEncoding, offsets}: every distinct string
///     once in `stringData`, `offsets` (offsetEncoding applied) the n + 1 offsets into
///     it in characters (code points; bytes only for ASCII text), `data` (dataEncoding applied) one
///     index per row into the strings
///     (-1: no string, a masked row).
enum class EncodingKind : std::uint8_t {
  ByteArray,
  FixedPoint,
  IntervalQuantization,
  RunLength,
  Delta,
  IntegerPacking,
  StringArray,
};

inline constexpr std::array<std::string_view, 7> kEncodingNames = {
    "ByteArray", "FixedPoint",     "IntervalQuantization", "RunLength",
    "Delta",     "IntegerPacking", "StringArray",
};

constexpr std::string_view encoding_name(EncodingKind kind) noexcept {
  return kEncodingNames[static_cast<std::size_t>(kind)];
}

/// The encoding a `kind` text names, or nothing for a name no encoding has.
constexpr std::optional<EncodingKind> encoding_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kEncodingNames.size(); ++i) {
    if (kEncodingNames[i] == name) return static_cast<EncodingKind>(i);
  }
  return std::nullopt;
}

/// The data type codes of `type` and `srcType`.
enum class DataType : std::uint8_t {
  Int8 = 1,
  Int16 = 2,
  Int32 = 3,
  Uint8 = 4,
  Uint16 = 5,
  Uint32 = 6,
  Float32 = 32,
  Float64 = 33,
};

/// The data type of a code, or nothing for a code no type has.
constexpr std::optional<DataType> data_type_from_code(std::int64_t code) noexcept {
  switch (code) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 32:
    case 33:
      return static_cast<DataType>(code);
    default:
      return std::nullopt;
  }
}

/// Bytes per value of `type`.
constexpr std::size_t data_type_size(DataType type) noexcept {
  switch (type) {
    case DataType::Int8:
    case DataType::Uint8:
      return 1;
    case DataType::Int16:
    case DataType::Uint16:
      return 2;
    case DataType::Int32:
    case DataType::Uint32:
    case DataType::Float32:
      return 4;
    case DataType::Float64:
      return 8;
  }
  return 0;
}

constexpr bool is_float(DataType type) noexcept {
  return type == DataType::Float32 || type == DataType::Float64;
}

/// A row's mask value. The mask is a column of its own (an integer chain, Uint8 in practice);
/// no mask means every row holds a value.
enum class Mask : std::uint8_t {
  Present = 0,
  Inapplicable = 1,  // `.` in CIF
  Unknown = 2,       // `?` in CIF
};

/// On the Arrow side a masked row is null in any column type. Which placeholder each null
/// stood for is kept in the table's schema metadata under this key: a JSON object from column
/// name to {"?": RANGES, ".": RANGES}, RANGES a list of [first row, row count] pairs in
/// ascending order over the table's rows (across blocks); a kind with no rows is left out, and
/// so is a column without masked rows. A null in neither list is an item its block did not
/// give.
inline constexpr std::string_view kNullsMetadataKey = "tessrin.nulls";

}  // namespace tessrin::bcif
