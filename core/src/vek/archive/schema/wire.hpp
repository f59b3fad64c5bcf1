// The Protocol Buffers binary wire format, as far as archive headers need
// it: varints, keys, length-delimited runs and the skipping of unknown
// fields. Messages (schema/messages.hpp) are written on top of it by hand.
//
// Decoding follows the published rules exactly, including the places where
// a malformed input is only noticed after the fact: nested messages and
// packed runs are decoded against the whole remaining input and then checked
// to end exactly at their declared length ("delimited length exceeded").
// Nesting is bounded (RECURSION_LIMIT), so no input can exhaust the stack.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vek/expected.hpp"

namespace vek::wire {

enum class WireType : uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType type);

// Levels available to the fields of a top-level message; every nested
// message or group entered uses one.
inline constexpr uint32_t RECURSION_LIMIT = 100;

// ---- Encoding ------------------------------------------------------------------

void put_varint(std::vector<uint8_t>& out, uint64_t value);
void put_key(std::vector<uint8_t>& out, uint32_t field, WireType type);

// A length-delimited field whose body `write_body(out)` appends: the key,
// then the body's length as a varint, then the body. The body is written in
// place and the length inserted in front of it, so no scratch is needed.
// Inserts `value` as a varint at byte `pos` of `out`.
void insert_varint(std::vector<uint8_t>& out, size_t pos, uint64_t value);

template <typename WriteBody>
void put_nested(std::vector<uint8_t>& out, uint32_t field, WriteBody&& write_body) {
  put_key(out, field, WireType::LengthDelimited);
  const size_t start = out.size();
  write_body(out);
  insert_varint(out, start, out.size() - start);
}

// A scalar field: omitted when zero.
void put_uint64_field(std::vector<uint8_t>& out, uint32_t field, uint64_t value);
// Sign-extended to 64 bits, as int32 and enum fields are.
void put_int32_field(std::vector<uint8_t>& out, uint32_t field, int32_t value);
// A packed repeated field: omitted when empty.
void put_packed_field(std::vector<uint8_t>& out, uint32_t field, std::span<const uint64_t> values);
void put_packed_field(std::vector<uint8_t>& out, uint32_t field, std::span<const uint32_t> values);
// Omitted when empty.
void put_string_field(std::vector<uint8_t>& out, uint32_t field, std::string_view value);

// ---- Decoding ------------------------------------------------------------------

// What went wrong, and the (message, field) pairs that were being decoded
// when it happened, innermost first.
class DecodeError {
 public:
  explicit DecodeError(std::string description) : description_(std::move(description)) {}

  // Called on the way out of each known field, so the innermost comes first.
  void push(const char* message, const char* field) { stack_.emplace_back(message, field); }

  const std::string& description() const { return description_; }
  // "failed to decode Protobuf message: {}.{}: ...{description}"
  std::string to_string() const;

 private:
  std::string description_;
  std::vector<std::pair<const char*, const char*>> stack_;
};

template <typename T>
using DecodeResult = Expected<T, DecodeError>;
using DecodeStatus = DecodeResult<void>;

inline std::unexpected<DecodeError> decode_fail(std::string description) {
  return std::unexpected<DecodeError>(DecodeError(std::move(description)));
}

struct Key {
  uint32_t field;
  WireType type;
};

// A cursor over the bytes of one top-level message.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : pos_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  size_t remaining() const { return static_cast<size_t>(end_ - pos_); }
  bool empty() const { return pos_ == end_; }

  DecodeResult<uint64_t> varint();
  DecodeResult<Key> key();
  // The body of a length-delimited value.
  DecodeResult<std::span<const uint8_t>> bytes();
  // Skips one value of an unknown field; a group is skipped with everything
  // inside it and uses one of `depth` levels.
  DecodeStatus skip(Key key, uint32_t depth);

  // Reads a length prefix and runs `step` until the run of that length is
  // used up; the run must end exactly at its declared length.
  template <typename Step>
  DecodeStatus delimited(Step&& step) {
    VEK_ASSIGN(const uint64_t len, varint());
    if (len > remaining()) return decode_fail("buffer underflow");
    const size_t limit = remaining() - static_cast<size_t>(len);
    while (remaining() > limit) VEK_TRY(step());
    if (remaining() != limit) return decode_fail("delimited length exceeded");
    return {};
  }

 private:
  const uint8_t* pos_;
  const uint8_t* end_;
};

DecodeStatus check_wire_type(WireType expected, WireType actual);

// Field decoders shared by the messages. Scalars: the last value wins;
// 32-bit fields keep the low 32 bits of the varint.
DecodeStatus merge_uint64(Reader& r, WireType type, uint64_t& value);
DecodeStatus merge_uint32(Reader& r, WireType type, uint32_t& value);
DecodeStatus merge_int32(Reader& r, WireType type, int32_t& value);
// Repeated scalars, packed or one value per key, in any mix.
DecodeStatus merge_repeated(Reader& r, WireType type, std::vector<uint64_t>& values);
DecodeStatus merge_repeated(Reader& r, WireType type, std::vector<uint32_t>& values);
// A UTF-8 string; the last value wins.
DecodeStatus merge_string(Reader& r, WireType type, std::string& value);

// A nested message: length-delimited, entered with one level less; with no
// level left it fails with "recursion limit reached". `merge_field(reader,
// key, depth)` decodes one field of the nested message.
template <typename MergeField>
DecodeStatus merge_message(Reader& r, WireType type, uint32_t depth, MergeField&& merge_field) {
  VEK_TRY(check_wire_type(WireType::LengthDelimited, type));
  if (depth == 0) return decode_fail("recursion limit reached");
  return r.delimited([&]() -> DecodeStatus {
    VEK_ASSIGN(const Key key, r.key());
    return merge_field(r, key, depth - 1);
  });
}

// Decodes the fields of a whole top-level message from `bytes`.
template <typename MergeField>
DecodeStatus merge_top_level(std::span<const uint8_t> bytes, MergeField&& merge_field) {
  Reader r(bytes);
  while (!r.empty()) {
    VEK_ASSIGN(const Key key, r.key());
    VEK_TRY(merge_field(r, key, RECURSION_LIMIT));
  }
  return {};
}

}  // namespace vek::wire
