// A bounded MessagePack reader over bytes held in memory: a cursor that reads one value head
// at a time, strings and binaries viewed in place, nested values skipped with a counter rather
// than recursion. It never reads past the end, never allocates, and fails (sticky) on bytes
// that are cut short or not MessagePack; the caller says what it expected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessrin::bcif {

/// The kinds of MessagePack value. Int is a negative integer, Uint a non-negative one.
enum class MsgType : std::uint8_t { Nil, Bool, Int, Uint, Float, Str, Bin, Array, Map, Ext };

/// One value head: a scalar whole; a string, binary or extension with its payload; an array
/// or map with its element count (a map's count is of pairs), its elements following.
struct MsgValue {
  MsgType type = MsgType::Nil;
  bool boolean = false;
  std::int64_t integer = 0;    // Int
  std::uint64_t uinteger = 0;  // Uint
  double real = 0;             // Float (float 32 widened)
  std::string_view bytes;      // Str, Bin, Ext
  std::uint32_t count = 0;     // Array, Map
};

/// A name for a value's type, for diagnostics ("map", "binary", ...).
std::string_view type_name(MsgType type) noexcept;

class MsgpackReader {
 public:
  explicit MsgpackReader(std::string_view bytes) noexcept : bytes_(bytes) {}

  /// Reads the next value head into `out`. False when the bytes end inside it or hold a byte
  /// no value starts with (0xc1), or when an array or map claims more elements than the bytes
  /// left could hold; the reader is failed from then on.
  bool next(MsgValue& out) noexcept;

  /// Skips one whole value, nested elements included. False as `next`.
  bool skip() noexcept;

  /// Skips the `count` elements of an array head just read (twice that for a map's pairs).
  bool skip_elements(std::uint64_t count) noexcept;

  bool failed() const noexcept { return failed_; }
  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return bytes_.size() - pos_; }

 private:
  bool fail() noexcept {
    failed_ = true;
    return false;
  }
  bool take(std::size_t n, std::string_view& out) noexcept;
  template <class T>
  bool read_be(T& out) noexcept;

  std::string_view bytes_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

/// A value as an integer: Int, Uint up to 2^63 - 1, or a Float with an integral value that
/// fits int64 (encoders written in JavaScript write whole numbers as doubles).
bool as_integer(const MsgValue& value, std::int64_t& out) noexcept;

/// A value as a number: Int, Uint or Float.
bool as_number(const MsgValue& value, double& out) noexcept;

}  // namespace tessrin::bcif
