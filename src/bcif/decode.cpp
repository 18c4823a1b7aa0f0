/*
 * Decodes BinaryCIF column data: read_encoded_data pulls a {data, encoding} map off a
 * MsgpackReader into EncodedData, parsing each encoding map into a Step and recording in a bitmask
 * which parameters it gave, so each kind's required ones can be checked. decode then undoes the
 * chain from its last step to its first, passing a Work value that goes from raw bytes to integers
 * and possibly to floats. A StringArray column decodes its offsets and its indices through their
 * own nested chains and turns character offsets into byte offsets. Every failure fills a
 * DecodeError whose `lexical` flag says whether the reader can still step past the map, and a
 * shared DecodeBudget bounds how many values any column may allocate.
 */
#include "bcif/decode.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "text/utf8.hpp"

namespace tessrin::bcif {
namespace {

// Keeps error messages short: only utf8_prefix(text, 60) is quoted, with an ellipsis whenever the
// text is longer than 60 bytes.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  out.append(utf8_prefix(text, 60));
  if (text.size() > 60) out += "...";
  out += '"';
  return out;
}

// A layout error is well-formed MessagePack of the wrong shape; lexical = false tells
// read_encoded_data's give_up that the reader can still skip the rest of the map. It returns false
// so callers can write `return layout_error(...)`.
bool layout_error(DecodeError& error, std::string message) {
  error.lexical = false;
  error.message = std::move(message);
  return false;
}

// lexical = true means the reader's position cannot be trusted, so no caller tries to skip past
// the damage.
bool broken(DecodeError& error) {
  error.lexical = true;
  error.message = "the MessagePack data is cut short or broken";
  return false;
}

// --- reading the chains -------------------------------------------------------------------

/// Which parameters a step's map gave.
enum Given : std::uint32_t {
  // One bit per parameter that some kind requires; is_unsigned has no bit, since no kind needs it
  // to be given.
  kKind = 1U << 0,
  kType = 1U << 1,
  kFactor = 1U << 2,
  kMin = 1U << 3,
  kMax = 1U << 4,
  kNumSteps = 1U << 5,
  kSrcSize = 1U << 6,
  kOrigin = 1U << 7,
  kByteCount = 1U << 8,
  kDataEncoding = 1U << 9,
  kStringData = 1U << 10,
  kOffsetEncoding = 1U << 11,
  kOffsets = 1U << 12,
};

// Declared ahead because read_step and read_chain call each other for a StringArray's two nested
// chains.
bool read_chain(MsgpackReader& reader, bool string_array_allowed, std::vector<Step>& out,
                DecodeError& error);

// The message names the parameter, the MessagePack type it had and the type it needed.
bool wrong_type(DecodeError& error, std::string_view key, const MsgValue& value,
                std::string_view expected) {
  return layout_error(error, "encoding parameter " + std::string(key) + " is " +
                                 std::string(type_name(value.type)) + ", not " +
                                 std::string(expected));
}

/// One encoding map. `string_array_allowed` is false inside a StringArray's own chains, so
/// the nesting goes one level deep at most.
bool read_step(MsgpackReader& reader, bool string_array_allowed, Step& step, DecodeError& error) {
  MsgValue head;
  if (!reader.next(head)) return broken(error);
  if (head.type != MsgType::Map) {
    return layout_error(error,
                        "an encoding is " + std::string(type_name(head.type)) + ", not a map");
  }
  std::uint32_t given = 0;
  // Keys that are not strings are skipped together with their value, and string keys this code
  // does not know have their value read and dropped, so a map may carry extra entries.
  for (std::uint32_t i = 0; i < head.count; ++i) {
    MsgValue key;
    MsgValue value;
    if (!reader.next(key)) return broken(error);
    if (key.type != MsgType::Str) {
      if (!reader.skip()) return broken(error);
      continue;
    }
    const std::string_view name = key.bytes;
    // These two parameters hold arrays that read_chain reads itself, so they are handled before
    // the generic value read below would consume the array's header.
    if (name == param::data_encoding || name == param::offset_encoding) {
      if (!string_array_allowed) {
        return layout_error(error, "a StringArray's chain holds another StringArray");
      }
      const bool data = name == param::data_encoding;
      if (!read_chain(reader, false, data ? step.data_encoding : step.offset_encoding, error)) {
        return false;
      }
      given |= data ? kDataEncoding : kOffsetEncoding;
      continue;
    }
    if (!reader.next(value)) return broken(error);
    // next() reads only a container's header; its elements are stepped over here so the following
    // key is read from the right place. A map of 3 entries skips 6 elements (each key and value).
    if (value.type == MsgType::Array || value.type == MsgType::Map) {
      if (!reader.skip_elements(value.type == MsgType::Map ? 2ULL * value.count : value.count)) {
        return broken(error);
      }
    }
    std::int64_t integer = 0;
    if (name == param::kind) {
      if (value.type != MsgType::Str) return wrong_type(error, name, value, "a string");
      const auto kind = encoding_from_name(value.bytes);
      if (!kind) return layout_error(error, "unknown encoding " + quoted(value.bytes));
      step.kind = *kind;
      given |= kKind;
    } else if (name == param::type || name == param::src_type) {
      if (!as_integer(value, integer)) return wrong_type(error, name, value, "an integer");
      const auto type = data_type_from_code(integer);
      if (!type) {
        return layout_error(
            error, "unknown data type " + std::to_string(integer) + " in " + std::string(name));
      }
      step.type = *type;
      given |= kType;
    } else if (name == param::factor || name == param::min || name == param::max) {
      double number = 0;
      if (!as_number(value, number)) return wrong_type(error, name, value, "a number");
      if (name == param::factor) {
        step.factor = number;
        given |= kFactor;
      } else if (name == param::min) {
        step.min = number;
        given |= kMin;
      } else {
        step.max = number;
        given |= kMax;
      }
    } else if (name == param::num_steps || name == param::src_size || name == param::origin ||
               name == param::byte_count) {
      if (!as_integer(value, integer)) return wrong_type(error, name, value, "an integer");
      if (name == param::num_steps) {
        step.num_steps = integer;
        given |= kNumSteps;
      } else if (name == param::src_size) {
        step.src_size = integer;
        given |= kSrcSize;
      } else if (name == param::origin) {
        step.origin = integer;
        given |= kOrigin;
      } else {
        step.byte_count = integer;
        given |= kByteCount;
      }
    } else if (name == param::is_unsigned) {
      if (value.type != MsgType::Bool) return wrong_type(error, name, value, "a boolean");
      step.is_unsigned = value.boolean;
    } else if (name == param::string_data) {
      if (value.type != MsgType::Str) return wrong_type(error, name, value, "a string");
      step.string_data = value.bytes;
      given |= kStringData;
    } else if (name == param::offsets) {
      // A Str is taken here as well as Bin, and its bytes are used unchanged.
      if (value.type != MsgType::Bin && value.type != MsgType::Str) {
        return wrong_type(error, name, value, "binary");
      }
      step.offsets = value.bytes;
      given |= kOffsets;
    }
  }
  // Parameters may come in any order, so the kind is only known to be missing once the whole map
  // has been read.
  if ((given & kKind) == 0) return layout_error(error, "an encoding has no kind");
  std::uint32_t needed = 0;
  // Each kind's required parameters; Delta requires none, so a missing origin keeps the Step's
  // default.
  switch (step.kind) {
    case EncodingKind::ByteArray:
      needed = kType;
      break;
    case EncodingKind::FixedPoint:
      needed = kFactor;
      break;
    case EncodingKind::IntervalQuantization:
      needed = kMin | kMax | kNumSteps;
      break;
    case EncodingKind::RunLength:
      needed = kSrcSize;
      break;
    case EncodingKind::Delta:
      break;
    case EncodingKind::IntegerPacking:
      needed = kByteCount | kSrcSize;
      break;
    case EncodingKind::StringArray:
      // Checked again here: a nested map whose kind is StringArray but which gives no nested chain
      // keys would otherwise pass the check at the top of the loop.
      if (!string_array_allowed) {
        return layout_error(error, "a StringArray's chain holds another StringArray");
      }
      needed = kDataEncoding | kStringData | kOffsetEncoding | kOffsets;
      break;
  }
  // The message names the kind but not which parameter is missing.
  if ((given & needed) != needed) {
    return layout_error(error, std::string(encoding_name(step.kind)) + " lacks a parameter");
  }
  return true;
}

bool read_chain(MsgpackReader& reader, bool string_array_allowed, std::vector<Step>& out,
                DecodeError& error) {
  MsgValue head;
  if (!reader.next(head)) return broken(error);
  if (head.type != MsgType::Array) {
    return layout_error(
        error, "an encoding list is " + std::string(type_name(head.type)) + ", not an array");
  }
  // The vector is reused from column to column: each step starts afresh, keeping only the
  // capacity of its own chains.
  out.resize(head.count);
  for (Step& step : out) {
    // The nested chains are moved out before the reset and put back cleared, so only their
    // capacity outlives the old Step.
    std::vector<Step> data = std::move(step.data_encoding);
    std::vector<Step> offsets = std::move(step.offset_encoding);
    step = Step{};
    data.clear();
    offsets.clear();
    step.data_encoding = std::move(data);
    step.offset_encoding = std::move(offsets);
    // The first bad step stops the chain; the rest of `out` is left holding stale Steps, and the
    // caller gives up on the column.
    if (!read_step(reader, string_array_allowed, step, error)) return false;
  }
  return true;
}

// --- undoing the steps --------------------------------------------------------------------

/// What a step hands the one before it.
struct Work {
  // state says which member holds the current values; `bytes` is a view into the column's data,
  // not a copy, so that data must outlive the Work.
  enum class State : std::uint8_t { Bytes, Ints, Floats } state = State::Bytes;
  std::string_view bytes;
  PodBuffer<std::int64_t> ints;
  PodBuffer<double> reals;
  // The count of whichever representation is live: bytes, integers or floats.
  std::size_t size() const noexcept {
    return state == State::Bytes ? bytes.size() : state == State::Ints ? ints.size() : reals.size();
  }
};

// Used only in error messages; the final return handles values outside the enum.
std::string_view state_name(Work::State state) {
  switch (state) {
    case Work::State::Bytes:
      return "bytes";
    case Work::State::Ints:
      return "integers";
    case Work::State::Floats:
      return "floats";
  }
  return "values";
}

template <class T>
T load_le(const char* p) noexcept {
  // memcpy also avoids unaligned reads, since `p` may point anywhere in the data.
  if constexpr (std::endian::native == std::endian::big) {
    char swapped[sizeof(T)];
    std::reverse_copy(p, p + sizeof(T), swapped);
    T value;
    std::memcpy(&value, swapped, sizeof(T));
    return value;
  } else {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
  }
}

/// A byte as the signed value it holds.
constexpr std::int64_t signed_byte(char c) noexcept {
  // Two's complement by hand: 0xFF gives 255 - 256 = -1, and 0x7F stays 127.
  const auto u = static_cast<std::uint8_t>(c);
  return u >= 0x80 ? static_cast<std::int64_t>(u) - 0x100 : u;
}

template <class T, class Out>
void load_all(std::string_view bytes, Out* out) noexcept {
  // Any trailing bytes past a whole value are ignored; callers reject lengths that do not divide
  // evenly.
  const std::size_t n = bytes.size() / sizeof(T);
  if (n == 0) return;  // `out` may be null then, which memcpy may not be given
  // A single memcpy only when the file's type is exactly the output type on a little-endian host;
  // otherwise each value is loaded and widened, such as uint16 into int64.
  if constexpr (std::endian::native == std::endian::little &&
                std::is_same_v<T, std::remove_cv_t<Out>>) {
    std::memcpy(out, bytes.data(), n * sizeof(T));
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = static_cast<Out>(load_le<T>(bytes.data() + i * sizeof(T)));
    }
  }
}

/// A float32 as the double its shortest decimal text reads as: the value the writer had in
/// mind (0.1f is 0.1, not 0.100000001490116).
double widen_float32(float value) noexcept {
  // to_chars without a precision writes the shortest text that reads back as the same float, and
  // from_chars reads that text as a double. Non-finite values skip the round trip, and if
  // from_chars fails, `out` keeps the plain widening.
  if (!std::isfinite(value)) return value;
  char text[32];
  const auto printed = std::to_chars(text, text + sizeof(text), value);
  double out = value;
  std::from_chars(text, printed.ptr, out);
  return out;
}

bool byte_array(const Step& step, Work& work, DecodeBudget& budget, DecodeError& error) {
  // A ByteArray must be the first step undone, while the Work still holds the column's raw bytes.
  if (work.state != Work::State::Bytes) {
    return layout_error(error, "ByteArray is given " + std::string(state_name(work.state)) +
                                   ", not the column's bytes");
  }
  const std::size_t size = data_type_size(step.type);
  if (work.bytes.size() % size != 0) {
    return layout_error(error, "ByteArray of " + std::to_string(work.bytes.size()) +
                                   " bytes is no whole number of " + std::to_string(size) +
                                   "-byte values");
  }
  const std::size_t n = work.bytes.size() / size;
  // Each value costs 8 bytes once widened to int64 or double: 12 bytes of Int32 are 3 values and
  // take 24 from the budget.
  if (!budget.take(n, 8)) return layout_error(error, "the column is larger than the file allows");
  const std::string_view bytes = work.bytes;
  if (is_float(step.type)) {
    double* out = work.reals.extend(n);
    if (step.type == DataType::Float64) {
      load_all<double>(bytes, out);
    } else {
      // Float32 values are widened one at a time through their shortest text, so no bulk copy is
      // possible.
      for (std::size_t i = 0; i < n; ++i)
        out[i] = widen_float32(load_le<float>(bytes.data() + i * 4));
    }
    work.state = Work::State::Floats;
    return true;
  }
  std::int64_t* out = work.ints.extend(n);
  switch (step.type) {
    case DataType::Int8:
      for (std::size_t i = 0; i < n; ++i) out[i] = signed_byte(bytes[i]);
      break;
    case DataType::Int16:
      load_all<std::int16_t>(bytes, out);
      break;
    case DataType::Int32:
      load_all<std::int32_t>(bytes, out);
      break;
    case DataType::Uint8:
      load_all<std::uint8_t>(bytes, out);
      break;
    case DataType::Uint16:
      load_all<std::uint16_t>(bytes, out);
      break;
    // Any other type reads as uint32 values, which int64 holds without loss.
    default:
      load_all<std::uint32_t>(bytes, out);
      break;
  }
  work.state = Work::State::Ints;
  return true;
}

bool need_ints(const Step& step, const Work& work, DecodeError& error) {
  // Every step after the first ByteArray works on integers, except the two that produce floats.
  if (work.state == Work::State::Ints) return true;
  return layout_error(error, std::string(encoding_name(step.kind)) + " is given " +
                                 std::string(state_name(work.state)) + ", not integers");
}

/// IntegerPacking over `n` units, `unit(i)` giving each: values at a unit's limit carry on
/// into the next unit. Fused with the ByteArray before it, the units come straight from the
/// bytes (no buffer of them in between).
template <class Unit>
bool unpack(const Step& step, std::size_t n, Unit&& unit, PodBuffer<std::int64_t>& out,
            DecodeError& error) {
  // A byte count of 4 means the units are whole values and no carrying happens; 1 and 2 use the
  // carry rule below.
  if (step.byte_count != 1 && step.byte_count != 2 && step.byte_count != 4) {
    return layout_error(
        error, "IntegerPacking byteCount " + std::to_string(step.byte_count) + " is not 1, 2 or 4");
  }
  // Every value takes one unit at least, so srcSize is bounded by what was read.
  if (step.src_size < 0 || static_cast<std::uint64_t>(step.src_size) > n) {
    return layout_error(error, "IntegerPacking srcSize " + std::to_string(step.src_size) +
                                   " is more than its " + std::to_string(n) + " units");
  }
  const auto wanted = static_cast<std::size_t>(step.src_size);
  // The buffer is sized for srcSize at once; the loop checks the count before each store, so no
  // store goes past it.
  std::int64_t* values = out.extend(wanted);
  if (step.byte_count == 4) {
    if (wanted != n) {
      return layout_error(error, "IntegerPacking srcSize " + std::to_string(step.src_size) +
                                     " differs from its " + std::to_string(n) + " values");
    }
    for (std::size_t i = 0; i < n; ++i) values[i] = unit(i);
    return true;
  }
  // For unsigned units the lower limit is INT64_MIN, which no unit can equal, so only the upper
  // limit carries. Signed 1-byte units 127, 127, 5 give 259 and -128, -3 give -131; unsigned
  // 1-byte units 255, 10 give 265.
  const std::int64_t upper = step.is_unsigned ? (step.byte_count == 1 ? 0xFF : 0xFFFF)
                                              : (step.byte_count == 1 ? 0x7F : 0x7FFF);
  const std::int64_t lower = step.is_unsigned ? std::numeric_limits<std::int64_t>::min()
                                              : (step.byte_count == 1 ? -0x80 : -0x8000);
  std::size_t produced = 0;
  for (std::size_t i = 0; i < n;) {
    std::int64_t value = 0;
    std::int64_t u = unit(i++);
    // The `i < n` test lets a limit unit that comes last end its value instead of reading past the
    // units.
    while ((u == upper || u == lower) && i < n) {
      value += u;
      u = unit(i++);
    }
    // Checked before the store, so a file with more values than srcSize fails here rather than
    // writing past the buffer.
    if (produced == wanted) {
      return layout_error(error, "IntegerPacking gives more values than its srcSize " +
                                     std::to_string(step.src_size));
    }
    values[produced++] = value + u;
  }
  if (produced != wanted) {
    return layout_error(error, "IntegerPacking gives " + std::to_string(produced) +
                                   " values, not its srcSize " + std::to_string(step.src_size));
  }
  return true;
}

bool integer_packing(const Step& step, Work& work, DecodeError& error) {
  // The unfused path, taken when the packed units already arrived as integers rather than straight
  // from a ByteArray.
  if (!need_ints(step, work, error)) return false;
  const std::int64_t* in = work.ints.data();
  PodBuffer<std::int64_t> out;
  if (!unpack(
          step, work.ints.size(), [in](std::size_t i) { return in[i]; }, out, error)) {
    return false;
  }
  work.ints = std::move(out);
  return true;
}

/// ByteArray of an integer type followed (in decoding order) by IntegerPacking, in one pass.
bool packed_bytes(const Step& bytes_step, const Step& packing, DecodeBudget& budget, Work& work,
                  DecodeError& error) {
  // The same divisibility and budget rules as byte_array; the budget counts n units, which is at
  // least the number of values that can come out.
  const std::size_t size = data_type_size(bytes_step.type);
  if (work.bytes.size() % size != 0) {
    return layout_error(error, "ByteArray of " + std::to_string(work.bytes.size()) +
                                   " bytes is no whole number of " + std::to_string(size) +
                                   "-byte values");
  }
  const std::size_t n = work.bytes.size() / size;
  if (!budget.take(n, 8)) return layout_error(error, "the column is larger than the file allows");
  const char* p = work.bytes.data();
  PodBuffer<std::int64_t> out;
  bool ok = false;
  // One unpack instantiation per byte type, so each unit is loaded straight from the bytes inside
  // the loop; any other type reads as uint32.
  switch (bytes_step.type) {
    case DataType::Int8:
      ok = unpack(
          packing, n, [p](std::size_t i) -> std::int64_t { return signed_byte(p[i]); }, out, error);
      break;
    case DataType::Uint8:
      ok = unpack(
          packing, n,
          [p](std::size_t i) -> std::int64_t { return static_cast<std::uint8_t>(p[i]); }, out,
          error);
      break;
    case DataType::Int16:
      ok = unpack(
          packing, n,
          [p](std::size_t i) -> std::int64_t { return load_le<std::int16_t>(p + 2 * i); }, out,
          error);
      break;
    case DataType::Uint16:
      ok = unpack(
          packing, n,
          [p](std::size_t i) -> std::int64_t { return load_le<std::uint16_t>(p + 2 * i); }, out,
          error);
      break;
    case DataType::Int32:
      ok = unpack(
          packing, n,
          [p](std::size_t i) -> std::int64_t { return load_le<std::int32_t>(p + 4 * i); }, out,
          error);
      break;
    default:
      ok = unpack(
          packing, n,
          [p](std::size_t i) -> std::int64_t { return load_le<std::uint32_t>(p + 4 * i); }, out,
          error);
      break;
  }
  if (!ok) return false;
  work.ints = std::move(out);
  work.state = Work::State::Ints;
  return true;
}

/// RunLength, and with `delta` the Delta after it in the same pass (the usual pair for ids
/// and sequence numbers: runs of equal differences).
bool run_length(const Step& step, const Step* delta, Work& work, DecodeBudget& budget,
                DecodeError& error) {
  // The input is (value, count) pairs, so it must hold an even number of integers.
  if (!need_ints(step, work, error)) return false;
  const std::size_t n = work.ints.size();
  if (n % 2 != 0) {
    return layout_error(error,
                        "RunLength is given an odd number (" + std::to_string(n) + ") of integers");
  }
  // The budget is charged for the full srcSize before the pairs are summed, so a huge srcSize
  // fails early.
  if (step.src_size < 0 || !budget.take(static_cast<std::size_t>(step.src_size), 8)) {
    return layout_error(error, "RunLength srcSize " + std::to_string(step.src_size) +
                                   " is more than the file allows");
  }
  const auto wanted = static_cast<std::uint64_t>(step.src_size);
  const std::int64_t* in = work.ints.data();
  std::uint64_t total = 0;
  for (std::size_t i = 1; i < n; i += 2) {
    // Comparing against `wanted - total` rejects a pair before the sum could overflow; since total
    // never exceeds wanted, the subtraction cannot wrap. With srcSize 4, the pairs (7, 3) and (2,
    // 1) expand to 7, 7, 7, 2.
    if (in[i] < 0 || static_cast<std::uint64_t>(in[i]) > wanted - total) {
      return layout_error(error, "RunLength repeats add up to more than its srcSize " +
                                     std::to_string(step.src_size));
    }
    total += static_cast<std::uint64_t>(in[i]);
  }
  if (total != wanted) {
    return layout_error(error, "RunLength repeats add up to " + std::to_string(total) +
                                   ", not its srcSize " + std::to_string(step.src_size));
  }
  PodBuffer<std::int64_t> out;
  std::int64_t* values = out.extend(static_cast<std::size_t>(wanted));
  if (delta == nullptr) {
    for (std::size_t i = 0; i < n; i += 2) {
      values = std::fill_n(values, static_cast<std::size_t>(in[i + 1]), in[i]);
    }
  } else {
    // Wrapping sums, as in delta().
    auto sum = static_cast<std::uint64_t>(delta->origin);
    for (std::size_t i = 0; i < n; i += 2) {
      const auto step_by = static_cast<std::uint64_t>(in[i]);
      const std::int64_t repeats = in[i + 1];  // a local: the stores below may not alias it
      for (std::int64_t r = 0; r < repeats; ++r) {
        sum += step_by;
        values[r] = static_cast<std::int64_t>(sum);
      }
      // The output pointer advances past the run just written.
      values += repeats;
    }
  }
  work.ints = std::move(out);
  return true;
}

bool delta(const Step& step, Work& work, DecodeError& error) {
  if (!need_ints(step, work, error)) return false;
  // Wrapping sums: a file may hold any differences, and no value may be undefined behaviour.
  auto sum = static_cast<std::uint64_t>(step.origin);
  std::int64_t* values = work.ints.data();
  for (std::size_t i = 0, n = work.ints.size(); i < n; ++i) {
    sum += static_cast<std::uint64_t>(values[i]);
    values[i] = static_cast<std::int64_t>(sum);
  }
  return true;
}

bool to_floats(const Step& step, Work& work, DecodeError& error) {
  if (!need_ints(step, work, error)) return false;
  const std::size_t n = work.ints.size();
  const std::int64_t* in = work.ints.data();
  double* out = work.reals.extend(n);
  if (step.kind == EncodingKind::FixedPoint) {
    // A zero or non-finite factor is rejected before any division, so no value can come out as an
    // infinity or NaN from it.
    if (!std::isfinite(step.factor) || step.factor == 0) {
      return layout_error(error, "FixedPoint factor is not a finite number other than 0");
    }
    // Division, not a multiplication by 1/factor: 12345 / 1000 is the double nearest 12.345,
    // the value the text 12.345 reads as.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(in[i]) / step.factor;
  } else {
    // With min 0, max 1 and numSteps 5, the width is 0.25 and index 2 maps to 0.5; fewer than 2
    // steps would divide by zero or less.
    if (!std::isfinite(step.min) || !std::isfinite(step.max) || step.num_steps < 2) {
      return layout_error(
          error, "IntervalQuantization needs finite min and max and numSteps of 2 or more");
    }
    const double width = (step.max - step.min) / static_cast<double>(step.num_steps - 1);
    for (std::size_t i = 0; i < n; ++i) out[i] = step.min + width * static_cast<double>(in[i]);
  }
  // The integers are released once the floats hold the values, and the state switches so later
  // steps see floats.
  work.ints = PodBuffer<std::int64_t>();
  work.state = Work::State::Floats;
  return true;
}

/// Applies a chain without StringArray to `bytes`.
bool undo_chain(std::span<const Step> chain, std::string_view bytes, DecodeBudget& budget,
                Work& work, DecodeError& error) {
  work.state = Work::State::Bytes;
  work.bytes = bytes;
  // Chains list steps in encoding order, first step first, so decoding walks them from the last
  // back to the first.
  for (std::size_t k = chain.size(); k-- > 0;) {
    const Step& step = chain[k];
    bool ok = false;
    switch (step.kind) {
      case EncodingKind::ByteArray:
        // When the step before this ByteArray is IntegerPacking, both are undone in one pass, and
        // the extra --k skips the packing step already applied.
        if (k > 0 && chain[k - 1].kind == EncodingKind::IntegerPacking &&
            work.state == Work::State::Bytes && !is_float(step.type)) {
          ok = packed_bytes(step, chain[k - 1], budget, work, error);
          --k;
        } else {
          ok = byte_array(step, work, budget, error);
        }
        break;
      case EncodingKind::IntegerPacking:
        ok = integer_packing(step, work, error);
        break;
      case EncodingKind::RunLength:
        // A Delta before this RunLength is applied during the expansion, and --k skips that Delta.
        if (k > 0 && chain[k - 1].kind == EncodingKind::Delta) {
          ok = run_length(step, &chain[k - 1], work, budget, error);
          --k;
        } else {
          ok = run_length(step, nullptr, work, budget, error);
        }
        break;
      case EncodingKind::Delta:
        ok = delta(step, work, error);
        break;
      case EncodingKind::FixedPoint:
      case EncodingKind::IntervalQuantization:
        ok = to_floats(step, work, error);
        break;
      // StringArray is only valid as a column's whole chain, which decode handles before this
      // function is reached.
      case EncodingKind::StringArray:
        ok = layout_error(error, "StringArray is not the first encoding of its column");
        break;
    }
    if (!ok) return false;
  }
  // An empty chain, or one without any step that produces values, leaves the bytes untouched.
  if (work.state == Work::State::Bytes) {
    return layout_error(error, "the encodings leave raw bytes, not values");
  }
  return true;
}

/// Byte offsets of `text` for the character offsets in `offsets` (checked ascending and within
/// the text), in place. Encoders count characters; for ASCII, bytes and characters agree.
bool byte_offsets(std::string_view text, PodBuffer<std::int64_t>& offsets, DecodeError& error) {
  const std::size_t n = offsets.size();
  std::int64_t* values = offsets.data();
  // With pure ASCII text, character offsets already equal byte offsets, so they only need bounds
  // checks.
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::size_t byte = 0;
  std::int64_t chars = 0;
  std::int64_t previous = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t offset = values[i];
    if (offset < previous) {
      return layout_error(error, "StringArray offset " + std::to_string(offset) +
                                     " comes before the one preceding it");
    }
    previous = offset;
    if (ascii) {
      if (static_cast<std::uint64_t>(offset) > text.size()) {
        return layout_error(error, "StringArray offset " + std::to_string(offset) +
                                       " is past the end of its " + std::to_string(text.size()) +
                                       " characters");
      }
      continue;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    // Offsets ascend, so the walk resumes from where the previous offset stopped and the text is
    // crossed once in total. For "aéb" (é takes two bytes), character offsets 0, 1, 2, 3 become
    // byte offsets 0, 1, 3, 4.
    while (chars < offset && byte < text.size()) {
      // string_array checks that the text is valid UTF-8 before calling this, so each step has a
      // proper length.
      byte += static_cast<std::size_t>(utf8_step(p + byte, p + text.size()).length);
      ++chars;
    }
    if (chars < offset) {
      return layout_error(error, "StringArray offset " + std::to_string(offset) +
                                     " is past the end of its " + std::to_string(chars) +
                                     " characters");
    }
    values[i] = static_cast<std::int64_t>(byte);
  }
  return true;
}

bool string_array(const Step& step, std::string_view bytes, DecodeBudget& budget, Decoded& out,
                  DecodeError& error) {
  // Bounds the text so that every byte offset fits in the int32 string_offsets.
  if (step.string_data.size() >
      static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return layout_error(error, "StringArray stringData is too large");
  }
  const auto* text = reinterpret_cast<const unsigned char*>(step.string_data.data());
  // The whole text is checked as UTF-8 once, before any offset is converted.
  for (std::size_t i = 0; i < step.string_data.size();) {
    const Utf8Step s = utf8_step(text + i, text + step.string_data.size());
    if (!s.ok) return layout_error(error, "StringArray stringData is not UTF-8");
    i += static_cast<std::size_t>(s.length);
  }
  Work offsets;
  // The offsets go through their own chain over step.offsets, and the indices through theirs over
  // the column's data.
  if (!undo_chain(step.offset_encoding, step.offsets, budget, offsets, error)) {
    error.message = "StringArray offsets: " + error.message;
    return false;
  }
  // Offsets bound the strings, so n offsets mark n - 1 strings; with no offsets at all, there is
  // no string count to check against.
  if (offsets.state != Work::State::Ints || offsets.ints.empty()) {
    return layout_error(error, "StringArray offsets are not a list of integers");
  }
  if (!byte_offsets(step.string_data, offsets.ints, error)) return false;
  Work indices;
  if (!undo_chain(step.data_encoding, bytes, budget, indices, error)) {
    error.message = "StringArray indices: " + error.message;
    return false;
  }
  if (indices.state != Work::State::Ints) {
    return layout_error(error, "StringArray indices are not integers");
  }
  const auto strings = static_cast<std::int64_t>(offsets.ints.size() - 1);
  const std::size_t n = indices.ints.size();
  const std::int64_t* index = indices.ints.data();
  // -1 marks a row without a string (masked): anything else must name a string.
  bool inside = true;
  // A branch-free pass over every index; the first offending one is only searched for when the
  // pass fails.
  for (std::size_t i = 0; i < n; ++i) inside &= index[i] >= -1 && index[i] < strings;
  if (!inside) {
    const std::int64_t k =
        *std::find_if(index, index + n, [&](std::int64_t v) { return v < -1 || v >= strings; });
    return layout_error(error, "string index " + std::to_string(k) + " is past the " +
                                   std::to_string(strings) + " strings of the column");
  }
  out.indices = std::move(indices.ints);
  // Each byte offset is at most the stringData size, which was checked above to be within int32,
  // so the narrowing keeps every value.
  std::int32_t* offset = out.string_offsets.extend(offsets.ints.size());
  for (std::size_t i = 0; i < offsets.ints.size(); ++i) {
    offset[i] = static_cast<std::int32_t>(offsets.ints[i]);
  }
  out.strings = step.string_data;
  out.kind = Decoded::Kind::String;
  return true;
}

}  // namespace

bool read_encoded_data(MsgpackReader& reader, EncodedData& out, DecodeError& error) {
  // A copy of the reader, kept so that give_up can rewind to the map's start and skip the map as a
  // whole.
  const MsgpackReader start = reader;
  auto give_up = [&]() {
    // Well-formed MessagePack of the wrong shape: step over the whole map.
    if (!error.lexical) {
      reader = start;
      if (!reader.skip()) return broken(error);
    }
    return false;
  };
  // Cleared so that a column without a data key leaves no bytes from the previous call behind.
  out.data = {};
  MsgValue head;
  if (!reader.next(head)) return broken(error);
  if (head.type != MsgType::Map) {
    layout_error(error, "the data is " + std::string(type_name(head.type)) + ", not a map");
    return give_up();
  }
  bool has_data = false;
  bool has_encoding = false;
  for (std::uint32_t i = 0; i < head.count; ++i) {
    MsgValue key;
    if (!reader.next(key)) return broken(error);
    if (key.type == MsgType::Str && key.bytes == key::encoding) {
      // out.encoding is reused from call to call; read_chain resets each step in it.
      if (!read_chain(reader, true, out.encoding, error)) return give_up();
      has_encoding = true;
      continue;
    }
    if (key.type == MsgType::Str && key.bytes == key::data) {
      MsgValue value;
      if (!reader.next(value)) return broken(error);
      if (value.type != MsgType::Bin && value.type != MsgType::Str) {
        layout_error(error,
                     "the data's bytes are " + std::string(type_name(value.type)) + ", not binary");
        // A wrong-typed container's elements are consumed first, so the reader stands after the
        // value when give_up rewinds and skips.
        if (!reader.skip_elements(value.type == MsgType::Map     ? 2ULL * value.count
                                  : value.type == MsgType::Array ? value.count
                                                                 : 0)) {
          return broken(error);
        }
        return give_up();
      }
      out.data = value.bytes;
      has_data = true;
      continue;
    }
    // Unknown keys and their values are skipped.
    if (!reader.skip()) return broken(error);
  }
  // The reader already stands past the whole map here, so there is nothing left to skip.
  if (!has_data || !has_encoding) {
    layout_error(error, has_data ? "the data has no encoding" : "the data has no bytes");
    return false;
  }
  return true;
}

bool decode(const EncodedData& data, std::size_t rows, DecodeBudget& budget, Decoded& out,
            DecodeError& error) {
  // Reset first, so nothing left over from an earlier column can show through a failure.
  out = Decoded();
  // A StringArray must be the column's only step; its nested chains carry the integer steps.
  if (!data.encoding.empty() && data.encoding.front().kind == EncodingKind::StringArray) {
    if (data.encoding.size() != 1) {
      return layout_error(error, "StringArray is not the only encoding of its column");
    }
    if (!string_array(data.encoding.front(), data.data, budget, out, error)) return false;
  } else {
    Work work;
    if (!undo_chain(data.encoding, data.data, budget, work, error)) return false;
    // undo_chain never succeeds while the Work still holds bytes, so anything other than integers
    // here is floats.
    if (work.state == Work::State::Ints) {
      out.kind = Decoded::Kind::Int;
      out.ints = std::move(work.ints);
    } else {
      out.kind = Decoded::Kind::Float;
      out.reals = std::move(work.reals);
    }
  }
  // kAnyRows means no row count is known yet, so any number of values is taken.
  if (rows != kAnyRows && out.size() != rows) {
    return layout_error(error, std::to_string(out.size()) + " values for the category's " +
                                   std::to_string(rows) + " rows");
  }
  return true;
}

bool decode_mask(const EncodedData& data, std::size_t rows, DecodeBudget& budget,
                 PodBuffer<std::uint8_t>& out, DecodeError& error) {
  Work work;
  if (!undo_chain(data.encoding, data.data, budget, work, error)) {
    error.message = "mask: " + error.message;
    return false;
  }
  if (work.state != Work::State::Ints) return layout_error(error, "mask: not integers");
  // With no known row count, the mask's own length sets it.
  if (rows == kAnyRows) rows = work.ints.size();
  if (work.ints.size() != rows) {
    return layout_error(error, "mask: " + std::to_string(work.ints.size()) +
                                   " values for the category's " + std::to_string(rows) + " rows");
  }
  std::uint8_t* mask = out.extend(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const std::int64_t m = work.ints[i];
    // BinaryCIF masks use 0 for a present value, 1 for `.` and 2 for `?`; any other value rejects
    // the whole mask.
    if (m < 0 || m > 2) {
      return layout_error(error, "mask value " + std::to_string(m) + " is not 0, 1 or 2");
    }
    mask[i] = static_cast<std::uint8_t>(m);
  }
  return true;
}

}  // namespace tessrin::bcif
