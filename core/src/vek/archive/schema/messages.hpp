// The header messages of the archive format (schema package `vek.v1`), as
// plain records, with their exact encoding and decoding.
//
// Records hold values as decoded, without meaning: enumerations keep their
// raw 32-bit value (an undefined kind survives decoding) and the parts of
// the archive code that use a header reject what the format forbids.
//
// Field numbers and wire types:
//
//   FileMetadata      1 archive_type (enum)   2 lib_version_semver (uint64)
//   ArrayHeader       1 shape (packed uint64) 2 block_shape (packed uint64)
//   BlockTableHeader  1 dtype (Dtype)  2 nitems (uint64)  3 block_size (uint64)
//                     4 codec (Codec)  5 filters (repeated Filter)
//                     7 section_record (Empty, oneof body_description)
//   Codec             1 zstd (Empty, oneof kind)
//   Filter            1 byte_shuffle  2 bit_shuffle (Empty, oneof kind)
//   Dtype             1 scalar (DtypeScalar)  2 structure (DtypeStruct), oneof kind
//                     3 shape (packed uint32)  4 itemsize (uint32)  5 alignment (uint32)
//   DtypeScalar       1 kind (enum)  2 endianness (enum)
//   DtypeStruct       1 fields (repeated DtypeStruct.Field)
//   DtypeStruct.Field 1 name (string)  2 offset (uint32)  3 dtype (Dtype)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vek/archive/schema/wire.hpp"
#include "vek/version.hpp"

namespace vek::v1 {

enum class ArchiveType : int32_t { Unspecified = 0, BlockTable = 1, ArrayV1 = 2 };

// "Unspecified", "BlockTable", "ArrayV1"; null for any other value.
const char* archive_type_name(int32_t value);

// DtypeScalar.kind: the ScalarKind code plus one; 0 is Unspecified.
inline constexpr int32_t DTYPE_SCALAR_KIND_UNSPECIFIED = 0;

enum class Endianness : int32_t { Unspecified = 0, Little = 1, Big = 2 };

// The library version the writer records, packed as major << 48 |
// minor << 32 | patch << 16 (0x60000 for 0.0.6); readers ignore it.
inline constexpr uint64_t LIB_VERSION_SEMVER = VERSION_MAJOR << 48 | VERSION_MINOR << 32 | VERSION_PATCH << 16;

struct FileMetadata {
  int32_t archive_type = 0;
  uint64_t lib_version_semver = 0;
};

struct ArrayHeader {
  std::vector<uint64_t> shape;
  std::vector<uint64_t> block_shape;
};

struct DtypeScalar {
  int32_t kind = 0;
  int32_t endianness = 0;
};

struct Dtype;

struct DtypeStruct {
  struct Field {
    Field();
    Field(Field&&) noexcept;
    Field& operator=(Field&&) noexcept;
    ~Field();

    std::string name;
    uint32_t offset = 0;
    // Optional message; boxed because a dtype nests inside its fields.
    std::unique_ptr<Dtype> dtype;
  };
  std::vector<Field> fields;
};

struct Dtype {
  // oneof kind: absent, scalar or structure.
  std::variant<std::monostate, DtypeScalar, DtypeStruct> kind;
  std::vector<uint32_t> shape;
  uint32_t itemsize = 0;
  uint32_t alignment = 0;
};

struct Codec {
  // oneof kind: absent or zstd (an empty message).
  enum class Kind : uint8_t { None, Zstd };
  Kind kind = Kind::None;
};

struct Filter {
  // oneof kind: absent, byte_shuffle or bit_shuffle (empty messages).
  enum class Kind : uint8_t { None, ByteShuffle, BitShuffle };
  Kind kind = Kind::None;
};

struct BlockTableHeader {
  std::optional<Dtype> dtype;
  uint64_t nitems = 0;
  uint64_t block_size = 0;
  std::optional<Codec> codec;
  std::vector<Filter> filters;
  // oneof body_description: absent or section_record (an empty message).
  bool section_record = false;
};

// Appends the message's encoded length as a varint, then the message:
// fields in increasing number, zero scalars and empty lists left out,
// repeated scalars packed, present messages written even when empty.
void encode_length_delimited(const FileMetadata& msg, std::vector<uint8_t>& out);
void encode_length_delimited(const ArrayHeader& msg, std::vector<uint8_t>& out);
void encode_length_delimited(const BlockTableHeader& msg, std::vector<uint8_t>& out);

// Decodes one message from exactly its bytes. Unknown fields of any wire
// type are skipped; repeated scalars are accepted packed and unpacked; a
// scalar seen twice keeps the last value; a message seen twice is merged.
wire::DecodeResult<FileMetadata> decode_file_metadata(std::span<const uint8_t> bytes);
wire::DecodeResult<ArrayHeader> decode_array_header(std::span<const uint8_t> bytes);
wire::DecodeResult<BlockTableHeader> decode_block_table_header(std::span<const uint8_t> bytes);

// Overloads by record type, for code written once over the three messages.
inline wire::DecodeResult<FileMetadata> decode(std::span<const uint8_t> b, const FileMetadata*) {
  return decode_file_metadata(b);
}
inline wire::DecodeResult<ArrayHeader> decode(std::span<const uint8_t> b, const ArrayHeader*) {
  return decode_array_header(b);
}
inline wire::DecodeResult<BlockTableHeader> decode(std::span<const uint8_t> b, const BlockTableHeader*) {
  return decode_block_table_header(b);
}

}  // namespace vek::v1
