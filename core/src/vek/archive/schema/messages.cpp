/*
 * Encodes and decodes the archive header records in protobuf wire format using the wire helpers.
 * Encoding writes a message body first and then inserts its length as a varint in front of it, so
 * no separate sizing pass is needed. Decoding runs a callback per field inside merge_message or
 * merge_top_level. Known field numbers fill the record and any other number is skipped. A failure
 * inside a known field gets the message and field name pushed onto its error as it unwinds. The
 * depth passed to each callback is handed on to every nested merge and skip.
 */
#include "vek/archive/schema/messages.hpp"

namespace vek::v1 {

using wire::DecodeResult;
using wire::DecodeStatus;
using wire::Key;
using wire::Reader;
using wire::WireType;

// Records keep raw enum values, so any value other than 0, 1 or 2 gives null instead of a name.
const char* archive_type_name(int32_t value) {
  switch (value) {
    case 0:
      return "Unspecified";
    case 1:
      return "BlockTable";
    case 2:
      return "ArrayV1";
    default:
      return nullptr;
  }
}

// Defined here because Field owns a unique_ptr<Dtype>, and Dtype is still incomplete where Field
// is declared.
DtypeStruct::Field::Field() = default;
DtypeStruct::Field::Field(Field&&) noexcept = default;
DtypeStruct::Field& DtypeStruct::Field::operator=(Field&&) noexcept = default;
DtypeStruct::Field::~Field() = default;

// ---- Encoding ------------------------------------------------------------------

namespace {

using Out = std::vector<uint8_t>;

// A present oneof alternative that carries no data is written as its key plus a zero length byte.
void put_empty_message(Out& out, uint32_t field) {
  wire::put_key(out, field, WireType::LengthDelimited);
  out.push_back(0);
}

// Declared ahead because a struct's fields nest Dtype bodies again.
void put_dtype_body(Out& out, const Dtype& msg);

void put_scalar_body(Out& out, const DtypeScalar& msg) {
  // A zero kind or endianness writes nothing and decodes back to 0.
  wire::put_int32_field(out, 1, msg.kind);
  wire::put_int32_field(out, 2, msg.endianness);
}

void put_field_body(Out& out, const DtypeStruct::Field& msg) {
  wire::put_string_field(out, 1, msg.name);
  wire::put_uint64_field(out, 2, msg.offset);
  // A field without a dtype writes only its name and offset. It decodes with a null dtype, which
  // dtype_from_proto refuses.
  if (msg.dtype) wire::put_nested(out, 3, [&](Out& body) { put_dtype_body(body, *msg.dtype); });
}

void put_struct_body(Out& out, const DtypeStruct& msg) {
  // Each field is its own nested message under number 1.
  for (const DtypeStruct::Field& f : msg.fields)
    wire::put_nested(out, 1, [&](Out& body) { put_field_body(body, f); });
}

void put_dtype_body(Out& out, const Dtype& msg) {
  // An absent kind writes neither alternative, so it decodes as absent again.
  if (const auto* scalar = std::get_if<DtypeScalar>(&msg.kind))
    wire::put_nested(out, 1, [&](Out& body) { put_scalar_body(body, *scalar); });
  else if (const auto* structure = std::get_if<DtypeStruct>(&msg.kind))
    wire::put_nested(out, 2, [&](Out& body) { put_struct_body(body, *structure); });
  wire::put_packed_field(out, 3, std::span<const uint32_t>(msg.shape));
  wire::put_uint64_field(out, 4, msg.itemsize);
  wire::put_uint64_field(out, 5, msg.alignment);
}

void put_block_table_header_body(Out& out, const BlockTableHeader& msg) {
  if (msg.dtype) wire::put_nested(out, 1, [&](Out& body) { put_dtype_body(body, *msg.dtype); });
  wire::put_uint64_field(out, 2, msg.nitems);
  wire::put_uint64_field(out, 3, msg.block_size);
  if (msg.codec)
    wire::put_nested(out, 4, [&](Out& body) {
      // A present codec whose kind is None is still written, as an empty Codec message.
      if (msg.codec->kind == Codec::Kind::Zstd) put_empty_message(body, 1);
    });
  // Each filter is one nested message. A None filter is written empty and decodes back to None.
  for (const Filter& f : msg.filters)
    wire::put_nested(out, 5, [&](Out& body) {
      if (f.kind == Filter::Kind::ByteShuffle) put_empty_message(body, 1);
      if (f.kind == Filter::Kind::BitShuffle) put_empty_message(body, 2);
    });
  // Written only when set, as an empty message.
  if (msg.section_record) put_empty_message(out, 7);
}

// A top-level message: its length, then its body, written in place.
template <typename PutBody>
void put_length_delimited(Out& out, PutBody&& put_body) {
  // The body goes in first. The varint is then inserted at start, moving the body right by its
  // width. A 200-byte body gets a two-byte prefix.
  const size_t start = out.size();
  put_body(out);
  wire::insert_varint(out, start, out.size() - start);
}

}  // namespace

void encode_length_delimited(const FileMetadata& msg, std::vector<uint8_t>& out) {
  put_length_delimited(out, [&](Out& body) {
    wire::put_int32_field(body, 1, msg.archive_type);
    wire::put_uint64_field(body, 2, msg.lib_version_semver);
  });
}

void encode_length_delimited(const ArrayHeader& msg, std::vector<uint8_t>& out) {
  put_length_delimited(out, [&](Out& body) {
    wire::put_packed_field(body, 1, std::span<const uint64_t>(msg.shape));
    wire::put_packed_field(body, 2, std::span<const uint64_t>(msg.block_shape));
  });
}

void encode_length_delimited(const BlockTableHeader& msg, std::vector<uint8_t>& out) {
  put_length_delimited(out, [&](Out& body) { put_block_table_header_body(body, msg); });
}

// ---- Decoding ------------------------------------------------------------------

namespace {

// Names the known field on the way out of a failure inside it.
DecodeStatus in_field(DecodeStatus status, const char* message, const char* field) {
  // Only a failure is labelled; success passes through as is.
  if (!status) status.error().push(message, field);
  return status;
}

// An empty message (google.protobuf.Empty): every field inside is unknown.
DecodeStatus merge_empty(Reader& r, WireType type, uint32_t depth) {
  // Fields inside are skipped, so an alternative with stray content still counts as present.
  return wire::merge_message(r, type, depth, [](Reader& in, Key key, uint32_t d) { return in.skip(key, d); });
}

DecodeStatus merge_dtype(Reader& r, WireType type, uint32_t depth, Dtype& msg);

DecodeStatus merge_scalar(Reader& r, WireType type, uint32_t depth, DtypeScalar& msg) {
  return wire::merge_message(r, type, depth, [&](Reader& in, Key key, uint32_t d) -> DecodeStatus {
    switch (key.field) {
      case 1:
        return in_field(wire::merge_int32(in, key.type, msg.kind), "DtypeScalar", "kind");
      case 2:
        return in_field(wire::merge_int32(in, key.type, msg.endianness), "DtypeScalar", "endianness");
      default:
        return in.skip(key, d);
    }
  });
}

DecodeStatus merge_struct_field(Reader& r, WireType type, uint32_t depth, DtypeStruct::Field& msg) {
  return wire::merge_message(r, type, depth, [&](Reader& in, Key key, uint32_t d) -> DecodeStatus {
    switch (key.field) {
      case 1:
        return in_field(wire::merge_string(in, key.type, msg.name), "Field", "name");
      case 2:
        return in_field(wire::merge_uint32(in, key.type, msg.offset), "Field", "offset");
      case 3:
        // A second dtype field merges into the same boxed record instead of replacing it.
        if (!msg.dtype) msg.dtype = std::make_unique<Dtype>();
        return in_field(merge_dtype(in, key.type, d, *msg.dtype), "Field", "dtype");
      default:
        return in.skip(key, d);
    }
  });
}

DecodeStatus merge_struct(Reader& r, WireType type, uint32_t depth, DtypeStruct& msg) {
  return wire::merge_message(r, type, depth, [&](Reader& in, Key key, uint32_t d) -> DecodeStatus {
    // Each entry appends a new Field. It is decoded into a local and appended only when whole, so
    // a failure leaves no partial entry.
    if (key.field != 1) return in.skip(key, d);
    if (auto ok = wire::check_wire_type(WireType::LengthDelimited, key.type); !ok)
      return in_field(std::move(ok), "DtypeStruct", "fields");
    DtypeStruct::Field field;
    if (auto ok = merge_struct_field(in, key.type, d, field); !ok)
      return in_field(std::move(ok), "DtypeStruct", "fields");
    msg.fields.push_back(std::move(field));
    return {};
  });
}

// A oneof alternative: seen again it merges into the present value; another
// alternative is decoded on its own and then replaces the present one.
template <typename Alt, typename Variant, typename Merge>
DecodeStatus merge_alternative(Variant& oneof, Merge&& merge) {
  // Scalar then scalar merges into one value, while scalar then struct ends as the struct. If a
  // fresh alternative fails, the present one stays untouched.
  if (Alt* present = std::get_if<Alt>(&oneof)) return merge(*present);
  Alt fresh{};
  VEK_TRY(merge(fresh));
  oneof = std::move(fresh);
  return {};
}

DecodeStatus merge_dtype(Reader& r, WireType type, uint32_t depth, Dtype& msg) {
  return wire::merge_message(r, type, depth, [&](Reader& in, Key key, uint32_t d) -> DecodeStatus {
    switch (key.field) {
      case 1:
        return in_field(merge_alternative<DtypeScalar>(
                            msg.kind, [&](DtypeScalar& s) { return merge_scalar(in, key.type, d, s); }),
                        "Dtype", "kind");
      case 2:
        return in_field(merge_alternative<DtypeStruct>(
                            msg.kind, [&](DtypeStruct& s) { return merge_struct(in, key.type, d, s); }),
                        "Dtype", "kind");
      case 3:
        // merge_repeated takes the shape packed or unpacked, extending what is already there.
        return in_field(wire::merge_repeated(in, key.type, msg.shape), "Dtype", "shape");
      case 4:
        return in_field(wire::merge_uint32(in, key.type, msg.itemsize), "Dtype", "itemsize");
      case 5:
        return in_field(wire::merge_uint32(in, key.type, msg.alignment), "Dtype", "alignment");
      default:
        return in.skip(key, d);
    }
  });
}

DecodeStatus merge_codec(Reader& r, WireType type, uint32_t depth, Codec& msg) {
  return wire::merge_message(r, type, depth, [&](Reader& in, Key key, uint32_t d) -> DecodeStatus {
    if (key.field != 1) return in.skip(key, d);
    // Any other field is skipped and leaves the kind unchanged, so a Codec message without it
    // stays None.
    if (auto ok = merge_empty(in, key.type, d); !ok) return in_field(std::move(ok), "Codec", "kind");
    msg.kind = Codec::Kind::Zstd;
    return {};
  });
}

DecodeStatus merge_filter(Reader& r, WireType type, uint32_t depth, Filter& msg) {
  return wire::merge_message(r, type, depth, [&](Reader& in, Key key, uint32_t d) -> DecodeStatus {
    if (key.field != 1 && key.field != 2) return in.skip(key, d);
    if (auto ok = merge_empty(in, key.type, d); !ok) return in_field(std::move(ok), "Filter", "kind");
    // When both shuffles appear, the later one wins.
    msg.kind = key.field == 1 ? Filter::Kind::ByteShuffle : Filter::Kind::BitShuffle;
    return {};
  });
}

}  // namespace

DecodeResult<FileMetadata> decode_file_metadata(std::span<const uint8_t> bytes) {
  FileMetadata msg;
  // The callback sees fields in wire order, and a scalar seen twice keeps its last value.
  VEK_TRY(wire::merge_top_level(bytes, [&](Reader& in, Key key, uint32_t d) -> DecodeStatus {
    switch (key.field) {
      case 1:
        return in_field(wire::merge_int32(in, key.type, msg.archive_type), "FileMetadata", "archive_type");
      case 2:
        return in_field(wire::merge_uint64(in, key.type, msg.lib_version_semver), "FileMetadata",
                        "lib_version_semver");
      default:
        return in.skip(key, d);
    }
  }));
  return msg;
}

DecodeResult<ArrayHeader> decode_array_header(std::span<const uint8_t> bytes) {
  ArrayHeader msg;
  VEK_TRY(wire::merge_top_level(bytes, [&](Reader& in, Key key, uint32_t d) -> DecodeStatus {
    switch (key.field) {
      case 1:
        return in_field(wire::merge_repeated(in, key.type, msg.shape), "ArrayHeader", "shape");
      case 2:
        return in_field(wire::merge_repeated(in, key.type, msg.block_shape), "ArrayHeader", "block_shape");
      default:
        return in.skip(key, d);
    }
  }));
  return msg;
}

DecodeResult<BlockTableHeader> decode_block_table_header(std::span<const uint8_t> bytes) {
  BlockTableHeader msg;
  VEK_TRY(wire::merge_top_level(bytes, [&](Reader& in, Key key, uint32_t d) -> DecodeStatus {
    switch (key.field) {
      case 1:
        // The optional dtype is created on first sight, and later occurrences merge into it.
        if (!msg.dtype) msg.dtype.emplace();
        return in_field(merge_dtype(in, key.type, d, *msg.dtype), "BlockTableHeader", "dtype");
      case 2:
        return in_field(wire::merge_uint64(in, key.type, msg.nitems), "BlockTableHeader", "nitems");
      case 3:
        return in_field(wire::merge_uint64(in, key.type, msg.block_size), "BlockTableHeader", "block_size");
      case 4:
        if (!msg.codec) msg.codec.emplace();
        return in_field(merge_codec(in, key.type, d, *msg.codec), "BlockTableHeader", "codec");
      case 5: {
        // Same append rule as DtypeStruct fields: one Filter per entry, kept only when decoded
        // whole.
        if (auto ok = wire::check_wire_type(WireType::LengthDelimited, key.type); !ok)
          return in_field(std::move(ok), "BlockTableHeader", "filters");
        Filter filter;
        if (auto ok = merge_filter(in, key.type, d, filter); !ok)
          return in_field(std::move(ok), "BlockTableHeader", "filters");
        msg.filters.push_back(filter);
        return {};
      }
      case 7:
        // The error names the oneof body_description, not the alternative.
        if (auto ok = merge_empty(in, key.type, d); !ok)
          return in_field(std::move(ok), "BlockTableHeader", "body_description");
        msg.section_record = true;
        return {};
      default:
        return in.skip(key, d);
    }
  }));
  return msg;
}

}  // namespace vek::v1
