/*
 * Encodes and decodes the Protocol Buffers wire format used by archive headers. Writers append
 * keys, varints and length-delimited runs to a byte vector and drop zero or empty values; a nested
 * body is written in place and its length inserted in front of it afterwards. Reader walks a byte
 * span with a cursor, and varint feeds key, bytes, skip and the merge helpers, which check the
 * wire type before they overwrite or append to their target. Every failure comes back as a
 * DecodeError inside Expected, so a caller stops at the first one.
 */
#include "vek/archive/schema/wire.hpp"

#include <cstring>

#include <fmt/format.h>

namespace vek::wire {

// Gives the names used in "invalid wire type" messages; a value outside the enumerators falls
// through to "?".
std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "?";
}

// ---- Encoding ------------------------------------------------------------------

void put_varint(std::vector<uint8_t>& out, uint64_t value) {
  // Seven bits go into each byte, low group first, with the top bit set on every byte but the
  // last; for example, 300 gives 0xAC 0x02.
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

void insert_varint(std::vector<uint8_t>& out, size_t pos, uint64_t value) {
  // Ten bytes hold any 64-bit value. The varint is built here first so that the vector grows by a
  // single insert.
  uint8_t bytes[10];
  size_t n = 0;
  while (value >= 0x80) {
    bytes[n++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  bytes[n++] = static_cast<uint8_t>(value);
  // Everything from pos onward shifts right by the prefix length, which is how put_nested puts the
  // length in front of a body it has already written.
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(pos), bytes, bytes + n);
}

void put_key(std::vector<uint8_t>& out, uint32_t field, WireType type) {
  // The field number goes in the high bits and the wire type in the low three; field 1 as
  // LengthDelimited gives the key byte 0x0A.
  put_varint(out, (uint64_t{field} << 3) | static_cast<uint64_t>(type));
}

void put_uint64_field(std::vector<uint8_t>& out, uint32_t field, uint64_t value) {
  if (value == 0) return;
  put_key(out, field, WireType::Varint);
  put_varint(out, value);
}

void put_int32_field(std::vector<uint8_t>& out, uint32_t field, int32_t value) {
  if (value == 0) return;
  put_key(out, field, WireType::Varint);
  // The value goes through int64, so -1 becomes nine 0xFF bytes and a final 0x01.
  put_varint(out, static_cast<uint64_t>(static_cast<int64_t>(value)));
}

namespace {

template <typename T>
void put_packed(std::vector<uint8_t>& out, uint32_t field, std::span<const T> values) {
  if (values.empty()) return;
  // The body is bare varints with no per-value keys; put_nested adds the one key and the body
  // length.
  put_nested(out, field, [&](std::vector<uint8_t>& body) {
    for (T v : values) put_varint(body, v);
  });
}

}  // namespace

void put_packed_field(std::vector<uint8_t>& out, uint32_t field, std::span<const uint64_t> values) {
  put_packed(out, field, values);
}

void put_packed_field(std::vector<uint8_t>& out, uint32_t field, std::span<const uint32_t> values) {
  put_packed(out, field, values);
}

void put_string_field(std::vector<uint8_t>& out, uint32_t field, std::string_view value) {
  if (value.empty()) return;
  put_key(out, field, WireType::LengthDelimited);
  put_varint(out, value.size());
  // The raw bytes follow the length; no UTF-8 check is made on this side.
  out.insert(out.end(), value.begin(), value.end());
}

// ---- Decoding ------------------------------------------------------------------

std::string DecodeError::to_string() const {
  std::string out = "failed to decode Protobuf message: ";
  // Pairs print in stack_ order, innermost first, each as "message.field: ".
  for (const auto& [message, field] : stack_) fmt::format_to(std::back_inserter(out), "{}.{}: ", message, field);
  out += description_;
  return out;
}

DecodeResult<uint64_t> Reader::varint() {
  uint64_t value = 0;
  // At most ten bytes are read. Running off the end, or a tenth byte that still has its
  // continuation bit set, fails.
  for (unsigned i = 0; i < 10 && pos_ != end_; ++i) {
    const uint8_t byte = *pos_++;
    // Byte i lands at bit 7*i; at i == 9 the shift is 63, so only bit 0 of the tenth byte fits.
    value |= uint64_t{byte & 0x7Fu} << (7 * i);
    if (byte < 0x80) {
      // The tenth byte carries bit 63 only.
      if (i == 9 && byte > 1) return decode_fail("invalid varint");
      return value;
    }
  }
  return decode_fail("invalid varint");
}

DecodeResult<Key> Reader::key() {
  VEK_ASSIGN(const uint64_t v, varint());
  // Keys are limited to 32 bits, so field numbers stop at 2^29 - 1.
  if (v > UINT32_MAX) return decode_fail(fmt::format("invalid key value: {}", v));
  const uint64_t type = v & 7;
  // Values 6 and 7 of the low three bits name no WireType, so they are rejected before the cast.
  if (type > 5) return decode_fail(fmt::format("invalid wire type value: {}", type));
  const auto field = static_cast<uint32_t>(v >> 3);
  if (field == 0) return decode_fail("invalid tag value: 0");
  return Key{field, static_cast<WireType>(type)};
}

DecodeResult<std::span<const uint8_t>> Reader::bytes() {
  VEK_ASSIGN(const uint64_t len, varint());
  // The length is compared as uint64 before it is narrowed. The returned span points into the
  // reader's input rather than owning a copy.
  if (len > remaining()) return decode_fail("buffer underflow");
  std::span<const uint8_t> body(pos_, static_cast<size_t>(len));
  pos_ += len;
  return body;
}

DecodeStatus Reader::skip(Key key, uint32_t depth) {
  uint64_t len = 0;
  switch (key.type) {
    case WireType::Varint:
      VEK_TRY(varint());
      return {};
    case WireType::ThirtyTwoBit:
      len = 4;
      break;
    case WireType::SixtyFourBit:
      len = 8;
      break;
    case WireType::LengthDelimited: {
      VEK_ASSIGN(len, varint());
      break;
    }
    case WireType::StartGroup:
      // Groups nest like messages, so they are bounded like messages.
      if (depth == 0) return decode_fail("recursion limit reached");
      // Keys are read until the matching EndGroup, and each inner value is skipped with one level
      // less. An EndGroup for another field fails, and so does input that ends inside the group,
      // because key() fails there.
      for (;;) {
        VEK_ASSIGN(const Key inner, this->key());
        if (inner.type == WireType::EndGroup) {
          if (inner.field != key.field) return decode_fail("unexpected end group tag");
          return {};
        }
        VEK_TRY(skip(inner, depth - 1));
      }
    // An EndGroup met outside a skipped group has no StartGroup to close.
    case WireType::EndGroup:
      return decode_fail("unexpected end group tag");
  }
  // The fixed-size and length-delimited cases share this bounds check; on underflow the cursor
  // does not move.
  if (len > remaining()) return decode_fail("buffer underflow");
  pos_ += len;
  return {};
}

DecodeStatus check_wire_type(WireType expected, WireType actual) {
  if (expected != actual)
    return decode_fail(
        fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual), wire_type_name(expected)));
  return {};
}

DecodeStatus merge_uint64(Reader& r, WireType type, uint64_t& value) {
  VEK_TRY(check_wire_type(WireType::Varint, type));
  VEK_ASSIGN(value, r.varint());
  return {};
}

DecodeStatus merge_uint32(Reader& r, WireType type, uint32_t& value) {
  uint64_t v = 0;
  VEK_TRY(merge_uint64(r, type, v));
  // Only the low 32 bits are kept; for example, a varint of 2^32 + 5 gives 5.
  value = static_cast<uint32_t>(v);
  return {};
}

DecodeStatus merge_int32(Reader& r, WireType type, int32_t& value) {
  uint64_t v = 0;
  VEK_TRY(merge_uint64(r, type, v));
  // The value goes through uint32, so the sign-extended -1 (2^64 - 1) comes back as -1.
  value = static_cast<int32_t>(static_cast<uint32_t>(v));
  return {};
}

namespace {

template <typename T>
DecodeStatus merge_repeated_varints(Reader& r, WireType type, std::vector<T>& values) {
  // Packed runs and single values may arrive in any mix for one field, and both append in order.
  if (type == WireType::LengthDelimited) {
    // Varints are stepped until the declared length is used up. A varint that crosses that length
    // is read against the whole input and caught afterwards as "delimited length exceeded".
    return r.delimited([&]() -> DecodeStatus {
      VEK_ASSIGN(const uint64_t v, r.varint());
      values.push_back(static_cast<T>(v));
      return {};
    });
  }
  VEK_TRY(check_wire_type(WireType::Varint, type));
  VEK_ASSIGN(const uint64_t v, r.varint());
  values.push_back(static_cast<T>(v));
  return {};
}

// The lead byte gives a length of 2 to 4 and its payload bits, each continuation byte must be
// 10xxxxxx, and the decoded code point is then range-checked.
bool is_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A stray continuation byte, or a lead byte of 0xF8 or above, starts no valid sequence.
      return false;
    }
    // A sequence cut short by the end of the input fails.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t MIN_OF_LEN[5] = {0, 0, 0x80, 0x800, 0x10000};
    // For example, C0 80 decodes to 0, which is below the two-byte minimum 0x80, so it is
    // overlong. ED A0 80 decodes to 0xD800, which is a surrogate.
    if (cp < MIN_OF_LEN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

DecodeStatus merge_repeated(Reader& r, WireType type, std::vector<uint64_t>& values) {
  return merge_repeated_varints(r, type, values);
}

DecodeStatus merge_repeated(Reader& r, WireType type, std::vector<uint32_t>& values) {
  return merge_repeated_varints(r, type, values);
}

DecodeStatus merge_string(Reader& r, WireType type, std::string& value) {
  VEK_TRY(check_wire_type(WireType::LengthDelimited, type));
  VEK_ASSIGN(const std::span<const uint8_t> body, r.bytes());
  if (!is_utf8(body)) return decode_fail("invalid string value: data is not UTF-8 encoded");
  // The string is assigned only after validation, so a rejected string leaves the earlier value in
  // place.
  value.assign(reinterpret_cast<const char*>(body.data()), body.size());
  return {};
}

}  // namespace vek::wire
