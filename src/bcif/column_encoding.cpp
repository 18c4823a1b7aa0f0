#include "bcif/column_encoding.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "export/arrow_stream.hpp"
#include "text/utf8.hpp"

namespace tessrin::bcif {
namespace {

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// What each extra step's map costs in the file, roughly (its keys and values in MessagePack):
// a step pays only where it saves more than that.
constexpr std::size_t kByteArrayCost = 22;
constexpr std::size_t kPackingCost = 55;
constexpr std::size_t kDeltaCost = 32;
constexpr std::size_t kRunLengthCost = 36;
constexpr std::size_t kFixedPointCost = 40;

// The largest FixedPoint factor tried is 10^kMaxDigits: past it int32 holds too few values.
constexpr int kMaxDigits = 15;

bool in_int32(std::int64_t v) { return v >= kInt32Min && v <= kInt32Max; }

/// How an int32 array ends its chain: a ByteArray of `type`, after IntegerPacking into
/// `byte_count` units when `packed`.
struct Ending {
  std::size_t bytes = 0;
  DataType type = DataType::Int32;
  bool packed = false;
  int byte_count = 1;
  bool is_unsigned = false;
};

DataType narrowest(std::int64_t lo, std::int64_t hi) {
  if (lo >= 0) {
    if (hi <= 0xff) return DataType::Uint8;
    if (hi <= 0xffff) return DataType::Uint16;
    return hi <= kInt32Max ? DataType::Int32 : DataType::Uint32;
  }
  if (lo >= INT8_MIN && hi <= INT8_MAX) return DataType::Int8;
  if (lo >= INT16_MIN && hi <= INT16_MAX) return DataType::Int16;
  return DataType::Int32;
}

/// Units IntegerPacking takes for `v` in units of `bytes` bytes: a value at a unit's limit
/// goes on into the next unit, so the limit itself costs two. Most values take one unit,
/// which needs no division.
std::int64_t packed_units(std::int64_t v, int bytes, bool is_unsigned) {
  if (is_unsigned) {
    const std::int64_t upper = (std::int64_t{1} << (8 * bytes)) - 1;
    return v < upper ? 1 : v / upper + 1;
  }
  const std::int64_t upper = (std::int64_t{1} << (8 * bytes - 1)) - 1;
  if (v >= 0) return v < upper ? 1 : v / upper + 1;
  const std::int64_t lower = std::int64_t{1} << (8 * bytes - 1);
  return -v < lower ? 1 : -v / lower + 1;
}

/// Units IntegerPacking takes for all of `y`. The first pass (which vectorises) counts the
/// values past one unit; only when there are some does each value's count follow.
template <int Bytes, bool Unsigned>
std::int64_t packed_size(std::span<const std::int64_t> y) {
  constexpr std::int64_t kUpper =
      Unsigned ? (std::int64_t{1} << (8 * Bytes)) - 1 : (std::int64_t{1} << (8 * Bytes - 1)) - 1;
  constexpr std::int64_t kLower = Unsigned ? -1 : -(std::int64_t{1} << (8 * Bytes - 1));
  std::int64_t wide = 0;
  for (const std::int64_t v : y) wide += static_cast<std::int64_t>(v >= kUpper || v <= kLower);
  if (wide == 0) return static_cast<std::int64_t>(y.size());
  std::int64_t units = 0;
  for (const std::int64_t v : y) units += packed_units(v, Bytes, Unsigned);
  return units;
}

Ending best_ending(std::span<const std::int64_t> y) {
  // A plain loop over values, not minmax_element's iterators: it vectorises.
  std::int64_t lo = y.empty() ? 0 : y[0];
  std::int64_t hi = lo;
  for (const std::int64_t v : y) {
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  Ending best;
  best.type = narrowest(lo, hi);
  const std::size_t narrow_size = data_type_size(best.type);
  best.bytes = y.size() * narrow_size + kByteArrayCost;
  if (hi > kInt32Max) return best;  // only a Uint32 ByteArray holds these
  const bool is_unsigned = lo >= 0;
  for (const int bytes : {1, 2}) {
    const DataType type = bytes == 1 ? (is_unsigned ? DataType::Uint8 : DataType::Int8)
                                     : (is_unsigned ? DataType::Uint16 : DataType::Int16);
    // Packing into units as wide as the narrowest type gains nothing over it.
    if (narrow_size <= static_cast<std::size_t>(bytes)) continue;
    const std::int64_t units =
        bytes == 1 ? (is_unsigned ? packed_size<1, true>(y) : packed_size<1, false>(y))
                   : (is_unsigned ? packed_size<2, true>(y) : packed_size<2, false>(y));
    const std::size_t size =
        static_cast<std::size_t>(units) * bytes + kPackingCost + kByteArrayCost;
    if (size < best.bytes) best = Ending{size, type, true, bytes, is_unsigned};
  }
  return best;
}

std::size_t count_runs(std::span<const std::int64_t> y) {
  std::size_t runs = y.empty() ? 0 : 1;
  for (std::size_t i = 1; i < y.size(); ++i) runs += y[i] != y[i - 1];
  return runs;
}

std::vector<std::int64_t> run_length(std::span<const std::int64_t> y, std::size_t runs) {
  std::vector<std::int64_t> out;
  out.reserve(2 * runs);
  for (std::size_t i = 0; i < y.size();) {
    std::size_t j = i + 1;
    while (j < y.size() && y[j] == y[i]) ++j;
    out.push_back(y[i]);
    out.push_back(static_cast<std::int64_t>(j - i));
    i = j;
  }
  return out;
}

template <class T>
void put_le(std::vector<std::uint8_t>& out, T v) {
  for (std::size_t b = 0; b < sizeof(T); ++b) {
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * b)));
  }
}

void put_typed(std::vector<std::uint8_t>& out, DataType type, std::int64_t v) {
  switch (type) {
    case DataType::Int8:
    case DataType::Uint8:
      out.push_back(static_cast<std::uint8_t>(v));
      break;
    case DataType::Int16:
    case DataType::Uint16:
      put_le(out, static_cast<std::uint16_t>(v));
      break;
    default:
      put_le(out, static_cast<std::uint32_t>(v));
      break;
  }
}

/// Every value of `y` as a little-endian T, appended at once.
template <class T>
void put_all(std::vector<std::uint8_t>& out, std::span<const std::int64_t> y) {
  const std::size_t at = out.size();
  out.resize(at + y.size() * sizeof(T));
  std::uint8_t* p = out.data() + at;
  for (const std::int64_t v : y) {
    const auto u = static_cast<T>(v);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(p, &u, sizeof(T));
    } else {
      for (std::size_t b = 0; b < sizeof(T); ++b) p[b] = static_cast<std::uint8_t>(u >> (8 * b));
    }
    p += sizeof(T);
  }
}

/// Appends the ending's steps and bytes for `y`.
void finish(std::span<const std::int64_t> y, const Ending& ending, EncodedData& out) {
  out.data.reserve(ending.bytes);
  if (ending.packed) {
    EncodingStep step;
    step.kind = EncodingKind::IntegerPacking;
    step.byte_count = ending.byte_count;
    step.is_unsigned = ending.is_unsigned;
    step.src_size = static_cast<std::int64_t>(y.size());
    out.encoding.push_back(std::move(step));
    const int bits = 8 * ending.byte_count;
    const std::int64_t upper =
        ending.is_unsigned ? (std::int64_t{1} << bits) - 1 : (std::int64_t{1} << (bits - 1)) - 1;
    const std::int64_t lower = ending.is_unsigned ? 0 : -(std::int64_t{1} << (bits - 1));
    for (std::int64_t v : y) {
      if (v >= 0) {
        for (; v >= upper; v -= upper) put_typed(out.data, ending.type, upper);
      } else {
        for (; v <= lower; v -= lower) put_typed(out.data, ending.type, lower);
      }
      put_typed(out.data, ending.type, v);
    }
  } else if (data_type_size(ending.type) == 1) {
    put_all<std::uint8_t>(out.data, y);
  } else if (data_type_size(ending.type) == 2) {
    put_all<std::uint16_t>(out.data, y);
  } else {
    put_all<std::uint32_t>(out.data, y);
  }
  EncodingStep bytes;
  bytes.kind = EncodingKind::ByteArray;
  bytes.type = ending.type;
  out.encoding.push_back(std::move(bytes));
}

EncodingStep run_length_step(std::size_t n) {
  EncodingStep step;
  step.kind = EncodingKind::RunLength;
  step.type = DataType::Int32;
  step.src_size = static_cast<std::int64_t>(n);
  return step;
}

/// Bytes `data` takes in the file, near enough to choose between chains.
std::size_t file_bytes(const EncodedData& data) {
  std::size_t bytes = data.data.size();
  for (const EncodingStep& step : data.encoding) {
    switch (step.kind) {
      case EncodingKind::ByteArray:
        bytes += kByteArrayCost;
        break;
      case EncodingKind::IntegerPacking:
        bytes += kPackingCost;
        break;
      case EncodingKind::Delta:
        bytes += kDeltaCost;
        break;
      default:
        bytes += kRunLengthCost;
        break;
    }
  }
  return bytes;
}

void write_step(MsgpackWriter& out, const EncodingStep& step) {
  switch (step.kind) {
    case EncodingKind::ByteArray:
      out.map(2);
      out.entry(param::kind, encoding_name(step.kind));
      out.str(param::type);
      out.integer(static_cast<std::int64_t>(step.type));
      return;
    case EncodingKind::FixedPoint:
      out.map(3);
      out.entry(param::kind, encoding_name(step.kind));
      out.str(param::factor);
      out.integer(step.factor);
      out.str(param::src_type);
      out.integer(static_cast<std::int64_t>(step.type));
      return;
    case EncodingKind::RunLength:
      out.map(3);
      out.entry(param::kind, encoding_name(step.kind));
      out.str(param::src_type);
      out.integer(static_cast<std::int64_t>(step.type));
      out.str(param::src_size);
      out.integer(step.src_size);
      return;
    case EncodingKind::Delta:
      out.map(3);
      out.entry(param::kind, encoding_name(step.kind));
      out.str(param::origin);
      out.integer(step.origin);
      out.str(param::src_type);
      out.integer(static_cast<std::int64_t>(step.type));
      return;
    case EncodingKind::IntegerPacking:
      out.map(4);
      out.entry(param::kind, encoding_name(step.kind));
      out.str(param::byte_count);
      out.integer(step.byte_count);
      out.str(param::src_size);
      out.integer(step.src_size);
      out.str(param::is_unsigned);
      out.boolean(step.is_unsigned);
      return;
    case EncodingKind::StringArray:
      out.map(5);
      out.entry(param::kind, encoding_name(step.kind));
      out.str(param::data_encoding);
      out.array(step.data_encoding.size());
      for (const EncodingStep& s : step.data_encoding) write_step(out, s);
      out.entry(param::string_data, step.string_data);
      out.str(param::offset_encoding);
      out.array(step.offset_encoding.size());
      for (const EncodingStep& s : step.offset_encoding) write_step(out, s);
      out.str(param::offsets);
      out.bin(step.offsets.data(), step.offsets.size());
      return;
    case EncodingKind::IntervalQuantization:
      break;  // never written: it loses digits
  }
}

}  // namespace

EncodedData encode_integers(std::span<const std::int64_t> values) {
  EncodedData out;
  const Ending plain = best_ending(values);
  bool fits = true;
  for (const std::int64_t v : values) fits = fits && in_int32(v);
  if (!fits) {  // a Uint32 ByteArray or nothing: the other steps work in int32
    finish(values, plain, out);
    return out;
  }
  std::vector<std::int64_t> delta;
  if (values.size() > 1) {
    delta.resize(values.size());
    delta[0] = 0;
    for (std::size_t i = 1; i < values.size() && fits; ++i) {
      delta[i] = values[i] - values[i - 1];
      fits = in_int32(delta[i]);
    }
    if (!fits) delta.clear();
  }
  // Candidates in order of simplicity; a later one must be strictly smaller to win.
  enum class Chain { Plain, Delta, Runs, DeltaRuns } chain = Chain::Plain;
  std::size_t best = plain.bytes;
  Ending ending = plain;
  std::vector<std::int64_t> runs;
  std::vector<std::int64_t> delta_runs;
  if (!delta.empty()) {
    const Ending e = best_ending(delta);
    if (e.bytes + kDeltaCost < best) {
      best = e.bytes + kDeltaCost;
      ending = e;
      chain = Chain::Delta;
    }
  }
  // A run-length step doubles every value that does not repeat: tried only where runs are
  // fewer than half the values.
  if (const std::size_t n = count_runs(values); 2 * n < values.size()) {
    runs = run_length(values, n);
    const Ending e = best_ending(runs);
    if (e.bytes + kRunLengthCost < best) {
      best = e.bytes + kRunLengthCost;
      ending = e;
      chain = Chain::Runs;
    }
  }
  if (const std::size_t n = delta.empty() ? 0 : count_runs(delta); 2 * n < delta.size()) {
    delta_runs = run_length(delta, n);
    const Ending e = best_ending(delta_runs);
    if (e.bytes + kDeltaCost + kRunLengthCost < best) {
      ending = e;
      chain = Chain::DeltaRuns;
    }
  }
  if (chain == Chain::Delta || chain == Chain::DeltaRuns) {
    EncodingStep step;
    step.kind = EncodingKind::Delta;
    step.type = DataType::Int32;
    step.origin = values[0];
    out.encoding.push_back(std::move(step));
  }
  switch (chain) {
    case Chain::Plain:
      finish(values, ending, out);
      break;
    case Chain::Delta:
      finish(delta, ending, out);
      break;
    case Chain::Runs:
      out.encoding.push_back(run_length_step(values.size()));
      finish(runs, ending, out);
      break;
    case Chain::DeltaRuns:
      out.encoding.push_back(run_length_step(delta.size()));
      finish(delta_runs, ending, out);
      break;
  }
  return out;
}

EncodedData encode_reals(std::span<const double> values, std::span<const std::uint8_t> masked) {
  const auto is_masked = [&](std::size_t i) { return !masked.empty() && masked[i] != 0; };
  // The fewest decimal digits that give every value back exactly: k / 10^d is correctly
  // rounded, so k / 10^d == v means the reader's division restores v bit for bit. A value
  // that needs d digits is restored at any more digits too, so d only grows.
  int digits = 0;
  double factor = 1;
  bool fixed = true;
  for (std::size_t i = 0; i < values.size() && fixed; ++i) {
    if (is_masked(i)) continue;
    const double v = values[i];
    // -0.0 would come back as 0.0; NaN and infinities have no digits.
    if (!std::isfinite(v) || (v == 0 && std::signbit(v))) {
      fixed = false;
      break;
    }
    while (true) {
      const double k = std::nearbyint(v * factor);
      if (std::fabs(k) > static_cast<double>(kInt32Max)) {
        fixed = false;
        break;
      }
      if (k / factor == v) break;
      if (++digits > kMaxDigits) {
        fixed = false;
        break;
      }
      factor *= 10;
    }
  }
  EncodedData fixed_out;
  if (fixed) {
    std::vector<std::int64_t> ints(values.size());
    std::int64_t previous = 0;
    for (std::size_t i = 0; i < values.size() && fixed; ++i) {
      if (is_masked(i)) {
        ints[i] = previous;
        continue;
      }
      const double k = std::nearbyint(values[i] * factor);
      fixed = std::fabs(k) <= static_cast<double>(kInt32Max) && k / factor == values[i];
      previous = ints[i] = static_cast<std::int64_t>(k);
    }
    if (fixed) fixed_out = encode_integers(ints);
  }
  const std::size_t raw_bytes = 8 * values.size() + kByteArrayCost;
  if (fixed && file_bytes(fixed_out) + kFixedPointCost < raw_bytes) {
    EncodingStep step;
    step.kind = EncodingKind::FixedPoint;
    step.type = DataType::Float64;
    step.factor = static_cast<std::int64_t>(factor);
    fixed_out.encoding.insert(fixed_out.encoding.begin(), std::move(step));
    return fixed_out;
  }
  EncodedData out;
  out.data.reserve(8 * values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    put_le(out.data, std::bit_cast<std::uint64_t>(is_masked(i) ? 0.0 : values[i]));
  }
  EncodingStep step;
  step.kind = EncodingKind::ByteArray;
  step.type = DataType::Float64;
  out.encoding.push_back(std::move(step));
  return out;
}

EncodedData encode_strings(std::span<const std::string_view> values,
                           std::span<const std::uint8_t> masked) {
  EncodingStep step;
  step.kind = EncodingKind::StringArray;
  std::unordered_map<std::string_view, std::int64_t> index;
  std::vector<std::int64_t> indices(values.size());
  std::vector<std::int64_t> offsets{0};
  std::int64_t chars = 0;
  // Columns repeat the value before them more often than not: that needs no lookup.
  std::string_view last;
  std::int64_t last_index = -1;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!masked.empty() && masked[i] != 0) {
      indices[i] = -1;
      continue;
    }
    if (last_index >= 0 && values[i] == last) {
      indices[i] = last_index;
      continue;
    }
    const auto [it, added] =
        index.try_emplace(values[i], static_cast<std::int64_t>(offsets.size()) - 1);
    if (added) {
      step.string_data += values[i];
      // Offsets count characters: readers slice the decoded text, not its bytes.
      chars += static_cast<std::int64_t>(count_chars(values[i]));
      if (chars > kInt32Max) {
        throw ExportError(ExportError::Kind::capacity,
                          "a string column holds more than 2^31 characters of distinct text");
      }
      offsets.push_back(chars);
    }
    indices[i] = last_index = it->second;
    last = values[i];
  }
  EncodedData offset_data = encode_integers(offsets);
  step.offsets = std::move(offset_data.data);
  step.offset_encoding = std::move(offset_data.encoding);
  EncodedData out = encode_integers(indices);
  step.data_encoding = std::move(out.encoding);
  out.encoding.clear();
  out.encoding.push_back(std::move(step));
  return out;
}

void write_data(MsgpackWriter& out, const EncodedData& data) {
  out.map(2);
  out.str(key::data);
  out.bin(data.data.data(), data.data.size());
  out.str(key::encoding);
  out.array(data.encoding.size());
  for (const EncodingStep& step : data.encoding) write_step(out, step);
}

}  // namespace tessrin::bcif
