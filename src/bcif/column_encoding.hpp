// One column's values as BinaryCIF data: each candidate chain of encodings is sized and the
// smallest kept, as the format's reference encoders choose. Integers go by Delta, RunLength
// and IntegerPacking as they pay, ending in the narrowest ByteArray; floats by FixedPoint
// where every value's shortest digits allow it exactly, else ByteArray Float64; strings by
// StringArray, whose offsets and indices take the integer chains in turn.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bcif/encoding.hpp"
#include "bcif/msgpack_writer.hpp"

namespace tessrin::bcif {

/// One step of a chain, with the parameters its kind takes (encoding.hpp lists them).
struct EncodingStep {
  EncodingKind kind = EncodingKind::ByteArray;
  DataType type = DataType::Int32;  // ByteArray: type; FixedPoint, RunLength, Delta: srcType
  std::int64_t factor = 1;          // FixedPoint
  std::int64_t origin = 0;          // Delta
  std::int64_t src_size = 0;        // RunLength, IntegerPacking
  int byte_count = 1;               // IntegerPacking
  bool is_unsigned = false;         // IntegerPacking
  // StringArray
  std::vector<EncodingStep> data_encoding;
  std::vector<EncodingStep> offset_encoding;
  std::string string_data;
  std::vector<std::uint8_t> offsets;
};

/// Encoded bytes and the chain that made them, first step first.
struct EncodedData {
  std::vector<std::uint8_t> data;
  std::vector<EncodingStep> encoding;
};

/// Integers of int32's range (or all in [0, 2^32): ByteArray Uint32 alone holds those).
/// Rows under a mask should repeat a neighbour's value, which costs nothing in any chain.
EncodedData encode_integers(std::span<const std::int64_t> values);

/// Doubles, exactly: FixedPoint when it is smaller and gives back every value, else Float64.
/// Masked rows may hold anything finite; `masked` (or empty) says which they are.
EncodedData encode_reals(std::span<const double> values, std::span<const std::uint8_t> masked);

/// UTF-8 strings; a masked row (`masked[i]` non-zero) has index -1 and no string.
EncodedData encode_strings(std::span<const std::string_view> values,
                           std::span<const std::uint8_t> masked);

/// `data` as a MessagePack map {data, encoding}.
void write_data(MsgpackWriter& out, const EncodedData& data);

}  // namespace tessrin::bcif
