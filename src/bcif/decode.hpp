// A column's encoded data undone: the encoding chain read from its MessagePack map, then
// applied backwards over the bytes, every step checked against what the one before gave
// (lengths, offsets, indices, parameters). Values land in collector buffers that become the
// Arrow buffers as they are. A failure is a message; the caller names category and column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bcif/encoding.hpp"
#include "bcif/msgpack.hpp"
#include "collect/pod_buffer.hpp"

namespace tessrin::bcif {

/// One encoding of a chain with its parameters. A StringArray's own chains are in
/// `data_encoding` and `offset_encoding`, which may not hold a StringArray.
struct Step {
  EncodingKind kind = EncodingKind::ByteArray;
  DataType type = DataType::Int32;  // ByteArray's `type`, else `srcType` where given
  double factor = 1;
  double min = 0;
  double max = 0;
  std::int64_t num_steps = 0;
  std::int64_t src_size = 0;
  std::int64_t origin = 0;
  std::int64_t byte_count = 0;
  bool is_unsigned = false;
  std::vector<Step> data_encoding;
  std::vector<Step> offset_encoding;
  std::string_view string_data;
  std::string_view offsets;
};

/// A column's `data` or `mask`: the bytes and the encodings applied to make them, in order.
struct EncodedData {
  std::string_view data;
  std::vector<Step> encoding;
};

/// Why reading failed: the MessagePack was cut short or broken (lexical), or well formed
/// but not what the layout says (syntactic).
struct DecodeError {
  bool lexical = false;
  std::string message;
};

/// Reads an EncodedData map at the reader's position. On a syntactic error the whole map is
/// skipped, so the reader stands after it; on a lexical one the reader is failed.
bool read_encoded_data(MsgpackReader& reader, EncodedData& out, DecodeError& error);

/// How many bytes of decoded values a file may still make: a few bytes of run lengths may
/// claim billions of values, so every step that makes more values than it was given takes
/// its output from this before allocating it. That bounds the memory and the work alike: a
/// chain of a thousand run lengths cannot make a gigabyte each.
struct DecodeBudget {
  std::size_t bytes = 0;
  bool allows(std::size_t count, std::size_t size) const noexcept { return count <= bytes / size; }
  bool take(std::size_t count, std::size_t size) noexcept {
    if (!allows(count, size)) return false;
    bytes -= count * size;
    return true;
  }
};

/// A decoded column: integers, floats, or strings (the distinct strings as UTF-8 with their
/// byte offsets, and per row an index into them, -1 for none).
struct Decoded {
  enum class Kind : std::uint8_t { Int, Float, String };
  Kind kind = Kind::Int;
  PodBuffer<std::int64_t> ints;
  PodBuffer<double> reals;
  std::string_view strings;                // Kind::String: stringData
  PodBuffer<std::int32_t> string_offsets;  // byte offsets, one more than the strings
  PodBuffer<std::int64_t> indices;         // one per row
  std::size_t size() const noexcept {
    return kind == Kind::Int ? ints.size() : kind == Kind::Float ? reals.size() : indices.size();
  }
};

/// `rows` for a column whose category's row count is not known yet.
inline constexpr std::size_t kAnyRows = static_cast<std::size_t>(-1);

/// Undoes `data`'s chain. The values must number `rows` (unless kAnyRows); false with a
/// syntactic error otherwise, and for any step that does not fit what it is given.
bool decode(const EncodedData& data, std::size_t rows, DecodeBudget& budget, Decoded& out,
            DecodeError& error);

/// A decoded mask: one Mask value per row.
bool decode_mask(const EncodedData& data, std::size_t rows, DecodeBudget& budget,
                 PodBuffer<std::uint8_t>& out, DecodeError& error);

}  // namespace tessrin::bcif
