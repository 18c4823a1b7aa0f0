/*
 * Decodes MessagePack value heads for MsgpackReader. next reads one head byte, then any big-endian
 * length or number through read_be, and views string, binary and extension payloads in place
 * through take. take is the only step that moves the cursor. It refuses once the reader has
 * failed, or when fewer bytes remain than asked, so one short read leaves the reader failed for
 * every later call. skip_elements walks nested containers with a pending counter. as_integer and
 * as_number widen a scalar head for callers that accept several number forms.
 */
#include "bcif/msgpack.hpp"

#include <bit>
#include <cmath>
#include <cstring>

namespace tessrin::bcif {

// Int and Uint share one name, since callers see both as integers; the final return is reached
// only by a value outside the enumerators.
std::string_view type_name(MsgType type) noexcept {
  switch (type) {
    case MsgType::Nil:
      return "nil";
    case MsgType::Bool:
      return "boolean";
    case MsgType::Int:
    case MsgType::Uint:
      return "integer";
    case MsgType::Float:
      return "float";
    case MsgType::Str:
      return "string";
    case MsgType::Bin:
      return "binary";
    case MsgType::Array:
      return "array";
    case MsgType::Map:
      return "map";
    case MsgType::Ext:
      return "extension";
  }
  return "value";
}

// Fails at once on a reader that already failed, so a failed reader yields nothing more. On
// success `out` views the next n bytes of the input without copying, and the cursor moves past
// them.
bool MsgpackReader::take(std::size_t n, std::string_view& out) noexcept {
  if (failed_ || n > remaining()) return fail();
  out = bytes_.substr(pos_, n);
  pos_ += n;
  return true;
}

// Gathers sizeof(T) bytes, most significant first, into a 64-bit integer. It then reinterprets the
// low bits as float or double, or converts them to the integer T. Example: bytes 01 02 read as
// uint16_t give 0x0102 = 258.
template <class T>
bool MsgpackReader::read_be(T& out) noexcept {
  std::string_view raw;
  if (!take(sizeof(T), raw)) return false;
  std::uint64_t v = 0;
  for (char c : raw) v = (v << 8) | static_cast<unsigned char>(c);
  if constexpr (sizeof(T) == 4 && std::is_floating_point_v<T>) {
    out = std::bit_cast<float>(static_cast<std::uint32_t>(v));
  } else if constexpr (sizeof(T) == 8 && std::is_floating_point_v<T>) {
    out = std::bit_cast<double>(v);
  } else {
    out = static_cast<T>(v);
  }
  return true;
}

bool MsgpackReader::next(MsgValue& out) noexcept {
  std::string_view head;
  if (!take(1, head)) return false;
  const auto b = static_cast<unsigned char>(head[0]);
  // `out` is reset before decoding so fields of an earlier value never linger. The fixed formats
  // (fixint, fixstr, fixarray, fixmap) are told apart by range first, then the tagged formats by
  // the switch.
  out = MsgValue{};
  std::uint32_t length = 0;
  auto payload = [&](MsgType type, std::uint32_t n) {
    out.type = type;
    return take(n, out.bytes);
  };
  auto elements = [&](MsgType type, std::uint32_t n) {
    // Every element takes a byte at least: a count past the bytes left is a lie, refused
    // before anyone sizes anything by it.
    const std::uint64_t needed = type == MsgType::Map ? 2ULL * n : n;
    if (needed > remaining()) return fail();
    out.type = type;
    out.count = n;
    return true;
  };
  if (b <= 0x7f) {
    out.type = MsgType::Uint;
    out.uinteger = b;
    return true;
  }
  if (b >= 0xe0) {
    out.type = MsgType::Int;
    // Example: 0xff gives 255 - 256 = -1, and 0xe0 gives -32.
    out.integer = static_cast<std::int64_t>(b) - 0x100;  // negative fixint
    return true;
  }
  // The low five bits of a fixstr byte are its length: 0xa5 heads a five-byte string. The low four
  // bits of a fixarray or fixmap byte are its count.
  if (b >= 0xa0 && b <= 0xbf) return payload(MsgType::Str, b & 0x1fU);
  if (b >= 0x90 && b <= 0x9f) return elements(MsgType::Array, b & 0x0fU);
  if (b >= 0x80 && b <= 0x8f) return elements(MsgType::Map, b & 0x0fU);
  switch (b) {
    case 0xc0:
      out.type = MsgType::Nil;
      return true;
    case 0xc2:
    case 0xc3:
      out.type = MsgType::Bool;
      out.boolean = b == 0xc3;
      return true;
    // 0xc4/0xc5/0xc6 are binaries and 0xd9/0xda/0xdb strings, with 1-, 2- and 4-byte lengths; each
    // pair shares its length read.
    case 0xc4:
    case 0xd9: {
      std::uint8_t n = 0;
      return read_be(n) && payload(b == 0xc4 ? MsgType::Bin : MsgType::Str, n);
    }
    case 0xc5:
    case 0xda: {
      std::uint16_t n = 0;
      return read_be(n) && payload(b == 0xc5 ? MsgType::Bin : MsgType::Str, n);
    }
    case 0xc6:
    case 0xdb:
      return read_be(length) && payload(b == 0xc6 ? MsgType::Bin : MsgType::Str, length);
    // The one-byte extension type is taken and dropped; only the payload is kept in `bytes`.
    case 0xc7: {
      std::uint8_t n = 0;
      std::string_view ext_type;
      return read_be(n) && take(1, ext_type) && payload(MsgType::Ext, n);
    }
    case 0xc8: {
      std::uint16_t n = 0;
      std::string_view ext_type;
      return read_be(n) && take(1, ext_type) && payload(MsgType::Ext, n);
    }
    case 0xc9: {
      std::string_view ext_type;
      return read_be(length) && take(1, ext_type) && payload(MsgType::Ext, length);
    }
    // A float 32 is widened into `real`, so callers see one float type.
    case 0xca: {
      float f = 0;
      if (!read_be(f)) return false;
      out.type = MsgType::Float;
      out.real = f;
      return true;
    }
    case 0xcb:
      out.type = MsgType::Float;
      return read_be(out.real);
    case 0xcc: {
      std::uint8_t v = 0;
      out.type = MsgType::Uint;
      if (!read_be(v)) return false;
      out.uinteger = v;
      return true;
    }
    case 0xcd: {
      std::uint16_t v = 0;
      out.type = MsgType::Uint;
      if (!read_be(v)) return false;
      out.uinteger = v;
      return true;
    }
    case 0xce: {
      std::uint32_t v = 0;
      out.type = MsgType::Uint;
      if (!read_be(v)) return false;
      out.uinteger = v;
      return true;
    }
    case 0xcf:
      out.type = MsgType::Uint;
      return read_be(out.uinteger);
    // The signed formats break out of the switch instead of returning, so the Uint normalisation
    // after it applies to them.
    case 0xd0: {
      std::uint8_t v = 0;
      if (!read_be(v)) return false;
      out.type = MsgType::Int;
      // Example: 0xfe gives 254 - 256 = -2.
      out.integer = v >= 0x80 ? static_cast<std::int64_t>(v) - 0x100 : v;
      break;
    }
    case 0xd1: {
      std::uint16_t v = 0;
      if (!read_be(v)) return false;
      out.type = MsgType::Int;
      out.integer = static_cast<std::int16_t>(v);
      break;
    }
    case 0xd2: {
      std::uint32_t v = 0;
      if (!read_be(v)) return false;
      out.type = MsgType::Int;
      out.integer = static_cast<std::int32_t>(v);
      break;
    }
    case 0xd3: {
      std::uint64_t v = 0;
      if (!read_be(v)) return false;
      out.type = MsgType::Int;
      out.integer = static_cast<std::int64_t>(v);
      break;
    }
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8: {
      std::string_view ext_type;
      // fixext 1, 2, 4, 8 and 16: the payload size is 1 << (b - 0xd4), so 0xd6 has a 4-byte
      // payload.
      return take(1, ext_type) && payload(MsgType::Ext, 1U << (b - 0xd4));
    }
    case 0xdc: {
      std::uint16_t n = 0;
      return read_be(n) && elements(MsgType::Array, n);
    }
    case 0xdd:
      return read_be(length) && elements(MsgType::Array, length);
    case 0xde: {
      std::uint16_t n = 0;
      return read_be(n) && elements(MsgType::Map, n);
    }
    case 0xdf:
      return read_be(length) && elements(MsgType::Map, length);
    default:  // 0xc1, never used
      return fail();
  }
  // Signed formats holding a non-negative value read as Uint, so callers test one type.
  if (out.integer >= 0) {
    out.type = MsgType::Uint;
    out.uinteger = static_cast<std::uint64_t>(out.integer);
    out.integer = 0;
  }
  return true;
}

bool MsgpackReader::skip_elements(std::uint64_t count) noexcept {
  // Values still to skip; each container head adds its elements instead of recursing.
  std::uint64_t pending = count;
  MsgValue value;
  // The loop ends: every next consumes at least one byte, and it fails at the end of the bytes.
  while (pending != 0) {
    if (!next(value)) return false;
    --pending;
    // Example: skipping one map head of count 2 leaves pending at 0 + 4, its two keys and two
    // values.
    if (value.type == MsgType::Array) pending += value.count;
    if (value.type == MsgType::Map) pending += 2ULL * value.count;
  }
  return true;
}

// One whole value is a pending count of one; its nested elements are added as their heads are
// read.
bool MsgpackReader::skip() noexcept { return skip_elements(1); }

bool as_integer(const MsgValue& value, std::int64_t& out) noexcept {
  switch (value.type) {
    case MsgType::Int:
      out = value.integer;
      return true;
    case MsgType::Uint:
      // A Uint above INT64_MAX is refused rather than wrapped into a negative value.
      if (value.uinteger > static_cast<std::uint64_t>(INT64_MAX)) return false;
      out = static_cast<std::int64_t>(value.uinteger);
      return true;
    case MsgType::Float:
      // 2^63 is exact in double; every integral double below it fits.
      if (!(std::fabs(value.real) < 9223372036854775808.0) ||
          std::trunc(value.real) != value.real) {
        return false;
      }
      out = static_cast<std::int64_t>(value.real);
      return true;
    default:
      return false;
  }
}

// Every numeric form converts. Integers beyond 2^53 may round when made double.
bool as_number(const MsgValue& value, double& out) noexcept {
  switch (value.type) {
    case MsgType::Int:
      out = static_cast<double>(value.integer);
      return true;
    case MsgType::Uint:
      out = static_cast<double>(value.uinteger);
      return true;
    case MsgType::Float:
      out = value.real;
      return true;
    default:
      return false;
  }
}

}  // namespace tessrin::bcif
