// A small MessagePack writer: the few shapes a BinaryCIF file is made of (maps with text keys,
// arrays, text, binary, integers, doubles, booleans), appended to one buffer. Multi-byte
// lengths and numbers are big-endian, as MessagePack has them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "write/byte_buffer.hpp"

namespace tessrin::bcif {

class MsgpackWriter {
 public:
  explicit MsgpackWriter(ByteBuffer& out) : out_(out) {}

  void map(std::size_t n) { head(n, 0x80, 16, 0xde); }
  void array(std::size_t n) { head(n, 0x90, 16, 0xdc); }
  void str(std::string_view s) {
    if (s.size() < 32) {
      byte(0xa0 | static_cast<std::uint8_t>(s.size()));
    } else if (s.size() <= 0xff) {
      byte(0xd9);
      byte(static_cast<std::uint8_t>(s.size()));
    } else if (s.size() <= 0xffff) {
      byte(0xda);
      be(static_cast<std::uint16_t>(s.size()));
    } else {
      byte(0xdb);
      be(static_cast<std::uint32_t>(s.size()));
    }
    out_.append(s);
  }
  void bin(const void* data, std::size_t n) {
    if (n <= 0xff) {
      byte(0xc4);
      byte(static_cast<std::uint8_t>(n));
    } else if (n <= 0xffff) {
      byte(0xc5);
      be(static_cast<std::uint16_t>(n));
    } else {
      byte(0xc6);
      be(static_cast<std::uint32_t>(n));
    }
    out_.append(static_cast<const char*>(data), n);
  }
  void nil() { byte(0xc0); }
  void boolean(bool b) { byte(b ? 0xc3 : 0xc2); }
  void real(double d) {
    byte(0xcb);
    be(std::bit_cast<std::uint64_t>(d));
  }
  /// The shortest form that holds `v`, as MessagePack asks of writers.
  void integer(std::int64_t v) {
    if (v >= 0) {
      if (v < 128) {
        byte(static_cast<std::uint8_t>(v));
      } else if (v <= 0xff) {
        byte(0xcc);
        byte(static_cast<std::uint8_t>(v));
      } else if (v <= 0xffff) {
        byte(0xcd);
        be(static_cast<std::uint16_t>(v));
      } else if (v <= 0xffffffffLL) {
        byte(0xce);
        be(static_cast<std::uint32_t>(v));
      } else {
        byte(0xcf);
        be(static_cast<std::uint64_t>(v));
      }
    } else if (v >= -32) {
      byte(static_cast<std::uint8_t>(v));
    } else if (v >= INT8_MIN) {
      byte(0xd0);
      byte(static_cast<std::uint8_t>(v));
    } else if (v >= INT16_MIN) {
      byte(0xd1);
      be(static_cast<std::uint16_t>(v));
    } else if (v >= INT32_MIN) {
      byte(0xd2);
      be(static_cast<std::uint32_t>(v));
    } else {
      byte(0xd3);
      be(static_cast<std::uint64_t>(v));
    }
  }
  /// A key and its text value, the commonest pair in a file.
  void entry(std::string_view key, std::string_view value) {
    str(key);
    str(value);
  }

 private:
  void byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
  template <class U>
  void be(U v) {
    char bytes[sizeof(U)];
    for (std::size_t i = 0; i < sizeof(U); ++i) {
      bytes[i] = static_cast<char>(v >> (8 * (sizeof(U) - 1 - i)));
    }
    out_.append(bytes, sizeof(U));
  }
  void head(std::size_t n, std::uint8_t fix, std::size_t fix_limit, std::uint8_t wide) {
    if (n < fix_limit) {
      byte(fix | static_cast<std::uint8_t>(n));
    } else if (n <= 0xffff) {
      byte(wide);
      be(static_cast<std::uint16_t>(n));
    } else {
      byte(wide + 1);
      be(static_cast<std::uint32_t>(n));
    }
  }

  ByteBuffer& out_;
};

}  // namespace tessrin::bcif
