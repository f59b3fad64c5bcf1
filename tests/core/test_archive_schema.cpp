// Archive header messages: the exact bytes the writer produces, what the
// decoder accepts and the texts of what it refuses, and the dtype message's
// validation. Inputs are hex strings so each case reads like the wire.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vek/archive/schema/dtype_message.hpp"
#include "vek/archive/schema/messages.hpp"

namespace test_archive_schema {

using namespace vek;

using Bytes = std::vector<uint8_t>;

// Checks the v1 archive header schema from both ends. Encoders run through
// encode_length_delimited, and their output is compared as spaced upper-case hex. Decoders get
// bytes that hex builds from strings written the same way. The decoding cases cover protobuf merge
// rules, a parameterised table of exact error texts, and the limits on nesting depth. The later
// tests build raw v1::Dtype messages with scalar_msg and struct_msg, check what dtype_from_proto
// refuses by error kind and text, and then check that dtype_to_proto output reads back equal.
Bytes hex(std::string_view s) {
  Bytes out;
  std::string digits;
  for (char c : s)
    if (c != ' ') digits += c;
  // Each pair of digits becomes one byte. The i + 1 bound drops an odd final digit instead of
  // reading past the end.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes two upper-case digits per byte with a single space between bytes, the same layout the
// expected strings use, so the comparisons are plain string equality.
std::string to_hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t x : b) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", x);
  return out;
}

// The expected strings for this helper include the length prefix that encode_length_delimited
// writes. Their first byte is therefore the count of bytes that follow, as in "00" for an empty
// ArrayHeader.
template <typename Msg>
std::string encoded(const Msg& msg) {
  Bytes out;
  v1::encode_length_delimited(msg, out);
  return to_hex(out);
}

// The Dtype message alone, as it sits inside a BlockTableHeader (field 1).
std::string dtype_hex(const Dtype& dtype) {
  v1::BlockTableHeader h;
  h.dtype = dtype_to_proto(dtype);
  Bytes out;
  v1::encode_length_delimited(h, out);
  // Length prefix, then the key 0A and the dtype's own length.
  return to_hex(std::span<const uint8_t>(out).subspan(3));
}

// Gives a 16-byte, 8-aligned struct with an i32 at offset 0 and an f64 at offset 8, leaving bytes
// 4 to 7 as padding. Both factory results are dereferenced directly, so these arguments must be
// accepted.
Dtype struct_ab() {
  std::vector<Field> fields{{"a", 0, Dtype::plain(ScalarKind::I32)}, {"b", 8, Dtype::plain(ScalarKind::F64)}};
  return *Dtype::new_struct(std::move(fields), {}, 16, *Alignment::make(8));
}

// Checks the writer's field order byte for byte, along with its omission of zero scalars:
// FileMetadata{-1, 0} writes only its first field.
TEST(ArchiveSchema, WriterByteForms) {
  EXPECT_EQ(encoded(v1::FileMetadata{2, v1::LIB_VERSION_SEMVER}), "06 08 02 10 80 80 18");
  EXPECT_EQ(encoded(v1::ArrayHeader{}), "00");
  // Both shape entries are written, the zero one included, because a repeated entry is not dropped
  // as a default. 300 is above 127, so its varint takes two bytes.
  EXPECT_EQ(encoded(v1::ArrayHeader{{300, 0}, {1}}), "08 0A 03 AC 02 00 12 01 01");

  v1::BlockTableHeader h;
  h.codec = v1::Codec{v1::Codec::Kind::Zstd};
  // Three filters give three repeated entries, and the None kind is written too rather than
  // skipped.
  h.filters = {{v1::Filter::Kind::ByteShuffle}, {v1::Filter::Kind::BitShuffle}, {v1::Filter::Kind::None}};
  h.section_record = true;
  EXPECT_EQ(encoded(h), "10 22 02 0A 00 2A 02 0A 00 2A 02 12 00 2A 00 3A 00");

  EXPECT_EQ(dtype_hex(Dtype::plain(ScalarKind::F32)), "0A 04 08 0A 10 01 20 04 28 04");
  Dtype u8_23 = Dtype::plain(ScalarKind::U8);
  // set_shape succeeds here. The itemsize becomes the scalar size times the element count, 1 × (2
  // × 3) = 6.
  ASSERT_TRUE(u8_23.set_shape(std::vector<uint16_t>{2, 3}));
  EXPECT_EQ(dtype_hex(u8_23), "0A 04 08 05 10 01 1A 02 02 03 20 06 28 01");
  EXPECT_EQ(dtype_hex(struct_ab()),
            "12 24 0A 0F 0A 01 61 1A 0A 0A 04 08 03 10 01 20 04 28 04 0A 11 0A 01 62 10 08 1A 0A 0A 04 08 0B 10 01 "
            "20 08 28 08 20 10 28 08");
  // An enum is an int32: a negative value is sign-extended to ten bytes.
  EXPECT_EQ(encoded(v1::FileMetadata{-1, 0}), "0B 08 FF FF FF FF FF FF FF FF FF 01");
}

// A struct kind with no fields must still be written as an empty submessage, or the reader would
// see no kind at all. Decoding the bytes after the one-byte prefix gives back a DtypeStruct whose
// field list is empty.
TEST(ArchiveSchema, EmptyStructIsWrittenAndRead) {
  v1::BlockTableHeader h;
  h.dtype.emplace();
  h.dtype->kind = v1::DtypeStruct{};
  Bytes out;
  v1::encode_length_delimited(h, out);
  EXPECT_EQ(to_hex(out), "04 0A 02 12 00");
  // The length prefix is a single byte here. The decoder takes the bare message without it.
  auto back = v1::decode_block_table_header(std::span<const uint8_t>(out).subspan(1));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->dtype);
  const auto* s = std::get_if<v1::DtypeStruct>(&back->dtype->kind);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->fields.empty());
}

TEST(ArchiveSchema, DecodeFollowsTheMergeRules) {
  // Unknown fields of every wire type, a group with a nested group, and
  // number 6: all skipped. nitems written twice: the last value wins.
  const Bytes bth = hex(
      "10 05  31 0102030405060708  35 01020304  32 02 AAAA  33 08 01 3B 08 02 3C 34  10 07 18 04"
      "  22 02 0A 00  2A 00  2A 02 12 00  3A 00  C0 A3 09 01");
  // The error text is streamed only when the decode fails, so the failure output shows which rule
  // broke.
  auto h = v1::decode_block_table_header(bth);
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(h->nitems, 7u);
  EXPECT_EQ(h->block_size, 4u);
  ASSERT_TRUE(h->codec);
  EXPECT_EQ(h->codec->kind, v1::Codec::Kind::Zstd);
  ASSERT_EQ(h->filters.size(), 2u);  // an element without an alternative still counts
  EXPECT_EQ(h->filters[0].kind, v1::Filter::Kind::None);
  EXPECT_EQ(h->filters[1].kind, v1::Filter::Kind::BitShuffle);
  EXPECT_TRUE(h->section_record);
  EXPECT_FALSE(h->dtype);

  // Packed and unpacked shape entries mix and accumulate in order.
  auto a = v1::decode_array_header(hex("08 02 0A 02 03 04 08 05 12 00"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->shape, (std::vector<uint64_t>{2, 3, 4, 5}));
  EXPECT_TRUE(a->block_shape.empty());

  // Dtype: scalar twice merges field by field; then structure replaces it;
  // itemsize 2^32 + 4 keeps the low 32 bits; an undefined kind survives.
  auto d = v1::decode_block_table_header(hex("0A 13 0A 02 08 63 0A 02 10 01 20 84 80 80 80 10 28 04 1A 01 03"));
  ASSERT_TRUE(d) << d.error().to_string();
  const auto* scalar = std::get_if<v1::DtypeScalar>(&d->dtype->kind);
  ASSERT_NE(scalar, nullptr);
  EXPECT_EQ(scalar->kind, 99);
  EXPECT_EQ(scalar->endianness, 1);
  EXPECT_EQ(d->dtype->itemsize, 4u);
  EXPECT_EQ(d->dtype->shape, (std::vector<uint32_t>{3}));
  auto s = v1::decode_block_table_header(hex("0A 06 0A 02 08 03 12 00"));
  ASSERT_TRUE(s);
  EXPECT_TRUE(std::holds_alternative<v1::DtypeStruct>(s->dtype->kind));

  auto m = v1::decode_file_metadata(hex("08 07"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->archive_type, 7);
  // An empty buffer is a valid message, and every field takes its default.
  auto e = v1::decode_file_metadata({});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->archive_type, 0);
}

// Each row of the failure table names the decoder to run, gives the input in spaced hex, and gives
// the expected error text without its fixed prefix.
struct DecodeFailure {
  const char* message;  // which top-level message
  const char* input;
  const char* text;     // after "failed to decode Protobuf message: "
};

class ArchiveSchemaFailures : public testing::TestWithParam<DecodeFailure> {};

// Dispatches on the message name. Any name other than FileMetadata or ArrayHeader goes to the
// BlockTableHeader decoder.
TEST_P(ArchiveSchemaFailures, HaveExactTexts) {
  const DecodeFailure& c = GetParam();
  const Bytes in = hex(c.input);
  std::string got;
  const std::string_view which = c.message;
  if (which == "FileMetadata") {
    auto r = v1::decode_file_metadata(in);
    ASSERT_FALSE(r);
    got = r.error().to_string();
  } else if (which == "ArrayHeader") {
    auto r = v1::decode_array_header(in);
    ASSERT_FALSE(r);
    got = r.error().to_string();
  } else {
    auto r = v1::decode_block_table_header(in);
    ASSERT_FALSE(r);
    got = r.error().to_string();
  }
  EXPECT_EQ(got, std::string("failed to decode Protobuf message: ") + c.text);
}

// Error texts give the field path innermost first, as in Field.name, DtypeStruct.fields,
// Dtype.kind, BlockTableHeader.dtype. Errors raised while reading a key, or while skipping an
// unknown field, carry no path. Rows for the same message pin different failure points: a wrong
// wire type, a length past the buffer or past the enclosing message, an unterminated or overlong
// varint, and an invalid key or tag.
INSTANTIATE_TEST_SUITE_P(
    Table, ArchiveSchemaFailures,
    testing::Values(
        DecodeFailure{"ArrayHeader", "09 0100000000000000", "ArrayHeader.shape: invalid wire type: SixtyFourBit (expected Varint)"},
        DecodeFailure{"BlockTableHeader", "0A 06 0A 04 12 02 00 00",
                      "DtypeScalar.endianness: Dtype.kind: BlockTableHeader.dtype: invalid wire type: LengthDelimited "
                      "(expected Varint)"},
        DecodeFailure{"BlockTableHeader", "0A 05 08", "BlockTableHeader.dtype: buffer underflow"},
        DecodeFailure{"BlockTableHeader", "0A 01 20 04", "BlockTableHeader.dtype: delimited length exceeded"},
        DecodeFailure{"ArrayHeader", "0A 01 80 01", "ArrayHeader.shape: delimited length exceeded"},
        DecodeFailure{"ArrayHeader", "12 03 01", "ArrayHeader.block_shape: buffer underflow"},
        DecodeFailure{"FileMetadata", "80", "invalid varint"},
        DecodeFailure{"FileMetadata", "08", "FileMetadata.archive_type: invalid varint"},
        DecodeFailure{"FileMetadata", "10 FFFFFFFFFFFFFFFFFF02", "FileMetadata.lib_version_semver: invalid varint"},
        DecodeFailure{"FileMetadata", "10 FFFFFFFFFFFFFFFFFFFF01", "FileMetadata.lib_version_semver: invalid varint"},
        DecodeFailure{"FileMetadata", "0E", "invalid wire type value: 6"},
        DecodeFailure{"FileMetadata", "0F", "invalid wire type value: 7"},
        DecodeFailure{"FileMetadata", "80 80 80 80 10", "invalid key value: 4294967296"},
        DecodeFailure{"FileMetadata", "00", "invalid tag value: 0"},
        DecodeFailure{"FileMetadata", "0C", "FileMetadata.archive_type: invalid wire type: EndGroup (expected Varint)"},
        DecodeFailure{"FileMetadata", "4C", "unexpected end group tag"},
        DecodeFailure{"FileMetadata", "4B 54", "unexpected end group tag"},
        DecodeFailure{"FileMetadata", "4B 08 01", "invalid varint"},
        DecodeFailure{"FileMetadata", "4D 0102", "buffer underflow"},
        DecodeFailure{"BlockTableHeader", "0A 0A 12 08 0A 06 0A 01 FF 10 00 00",
                      "Field.name: DtypeStruct.fields: Dtype.kind: BlockTableHeader.dtype: invalid string value: data "
                      "is not UTF-8 encoded"},
        DecodeFailure{"BlockTableHeader", "22 02 0A 01", "Codec.kind: BlockTableHeader.codec: buffer underflow"},
        DecodeFailure{"BlockTableHeader", "28 00", "BlockTableHeader.filters: invalid wire type: Varint (expected LengthDelimited)"},
        DecodeFailure{"BlockTableHeader", "3A 02 08", "BlockTableHeader.body_description: buffer underflow"}));

// A dtype message nested `levels` structs deep, a scalar at the bottom.
v1::Dtype nested_dtype(int levels) {
  // Each pass wraps the current message as the only field, named f, of a new struct. d is reset
  // after the move so the next pass starts from a fresh Dtype. levels 0 gives the bare scalar, and
  // levels 2 gives struct(struct(scalar)).
  v1::Dtype d;
  d.kind = v1::DtypeScalar{3, 1};
  for (int i = 0; i < levels; ++i) {
    v1::DtypeStruct s;
    s.fields.emplace_back();
    s.fields.back().name.push_back('f');
    s.fields.back().dtype = std::make_unique<v1::Dtype>(std::move(d));
    d = v1::Dtype{};
    d.kind = std::move(s);
  }
  return d;
}

// Encodes a BlockTableHeader that holds only dtype, then decodes it again. Any limit the decoder
// puts on nesting therefore shows up as this result's error.
wire::DecodeResult<v1::BlockTableHeader> round_trip(v1::Dtype dtype) {
  v1::BlockTableHeader h;
  h.dtype = std::move(dtype);
  Bytes out;
  v1::encode_length_delimited(h, out);
  // Skip the length prefix (at most three bytes here, all with the high bit
  // set but the last).
  size_t p = 0;
  while (out[p] & 0x80) ++p;
  return v1::decode_block_table_header(std::span<const uint8_t>(out).subspan(p + 1));
}

// Thirty-two levels of struct decode and thirty-three do not, which fixes the limit between them.
// description() gives the text without the prefix that to_string adds, as the comparison of this
// check with the groups check shows.
TEST(ArchiveSchema, NestingIsLimited) {
  ASSERT_TRUE(round_trip(nested_dtype(32)));
  auto deep = round_trip(nested_dtype(33));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().description(), "recursion limit reached");

  // Groups inside an unknown field nest as deep as the input says; they
  // fail at the limit instead of exhausting the stack.
  Bytes groups;
  // A million start-group keys with no matching end. The decoder must stop at its depth limit
  // rather than go one level deeper per byte.
  for (int i = 0; i < 1'000'000; ++i) groups.push_back(0x4B);
  auto r = v1::decode_file_metadata(groups);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "failed to decode Protobuf message: recursion limit reached");
  Bytes ok_groups;
  // A hundred groups, each closed in order, stay under the limit and are accepted.
  for (int i = 0; i < 100; ++i) ok_groups.push_back(0x4B);
  for (int i = 0; i < 100; ++i) ok_groups.push_back(0x4C);
  EXPECT_TRUE(v1::decode_file_metadata(ok_groups));
}

// ---- The dtype message ----------------------------------------------------------

v1::Dtype scalar_msg(int32_t kind, std::vector<uint32_t> shape, uint32_t itemsize, uint32_t alignment,
                     int32_t endianness = 1) {
  // Builds a raw scalar message without any checks, so each field can be set to a value
  // dtype_from_proto must refuse. endianness defaults to 1, which is neither the unknown 0 nor the
  // big-endian 2.
  v1::Dtype d;
  d.kind = v1::DtypeScalar{kind, endianness};
  d.shape = std::move(shape);
  d.itemsize = itemsize;
  d.alignment = alignment;
  return d;
}

// Fields are named f1, f2 and so on in order, because the name is formatted after emplace_back has
// grown the list. Each inner dtype is moved into its own heap node.
v1::Dtype struct_msg(std::vector<std::pair<uint32_t, v1::Dtype>> fields, uint32_t itemsize, uint32_t alignment) {
  v1::DtypeStruct s;
  for (auto& [offset, dtype] : fields) {
    s.fields.emplace_back();
    s.fields.back().name = fmt::format("f{}", s.fields.size());
    s.fields.back().offset = offset;
    s.fields.back().dtype = std::make_unique<v1::Dtype>(std::move(dtype));
  }
  v1::Dtype d;
  d.kind = std::move(s);
  d.itemsize = itemsize;
  d.alignment = alignment;
  return d;
}

// Compares both the error kind and the bare message text, which has no decoding prefix.
void expect_from_proto_error(const v1::Dtype& msg, ErrorKind kind, const std::string& text) {
  Result<Dtype> r = dtype_from_proto(msg);
  ASSERT_FALSE(r) << "expected: " << text;
  EXPECT_EQ(r.error().kind(), kind);
  EXPECT_EQ(r.error().message(), text);
}

TEST(ArchiveDtype, RefusesWhatADtypeCannotHold) {
  const auto I = ErrorKind::InvalidArchive;
  // Alignments 0, 3 and 65536 are each refused, with the value echoed in the text.
  for (uint32_t a : {0u, 3u, 65536u}) expect_from_proto_error(scalar_msg(3, {}, 4, a), I, fmt::format("invalid dtype alignment: {}", a));
  v1::Dtype no_kind;
  // A default message fails on alignment before kind, so alignment is checked first. Setting 32768
  // passes that check and exposes the missing kind.
  expect_from_proto_error(no_kind, I, "invalid dtype alignment: 0");
  no_kind.alignment = 32768;
  expect_from_proto_error(no_kind, I, "dtype kind is missing (not a scalar or struct)");
  expect_from_proto_error(scalar_msg(5, {}, 65536, 1), I, "dtype itemsize exceeds maximum supported itemsize: 65536");
  // Kind 5 is U8. 256 × 256 = 65536 elements is refused as overflow, and so is the single
  // dimension 65536.
  expect_from_proto_error(scalar_msg(5, {256, 256}, 1, 1), I, "dtype shape has too many elements (size overflow)");
  expect_from_proto_error(scalar_msg(5, {65536}, 1, 1), I, "dtype shape has too many elements (size overflow)");
  // Nine dimensions raise a different error kind, with the limit 8 in the text. Five dimensions
  // pass that limit but still fail the dtype's own limit of 4.
  expect_from_proto_error(scalar_msg(5, std::vector<uint32_t>(9, 1), 1, 1), ErrorKind::TooManyDimensions,
                          "Too many dimensions: 9 (max=8)");
  expect_from_proto_error(scalar_msg(3, std::vector<uint32_t>(5, 1), 4, 4), I,
                          "invalid dtype shape: Dtype shape length exceeds the maximum supported dim number 4");
  // Itemsize 0 matches zero elements and reaches the empty-shape check. With itemsize 1 the same
  // shape fails on the mismatch instead, so the itemsize check runs first.
  expect_from_proto_error(scalar_msg(5, {0}, 0, 1), I, "invalid dtype shape: Dtype shape has zero elements");
  expect_from_proto_error(scalar_msg(5, {0}, 1, 1), I,
                          "dtype itemsize 1 does not match expected itemsize 0 for scalar kind U8 with shape size 0");
  expect_from_proto_error(scalar_msg(11, {}, 8, 4), I,
                          "dtype alignment 4 does not match expected alignment 8 for scalar kind F64");
  // The expected itemsize is the scalar size times the element count: I16 with shape {3} needs 2 ×
  // 3 = 6.
  expect_from_proto_error(scalar_msg(2, {3}, 2, 2), I,
                          "dtype itemsize 2 does not match expected itemsize 6 for scalar kind I16 with shape size 3");
  expect_from_proto_error(scalar_msg(3, {}, 4, 4, 0), I, "unknown dtype endianness (not little or big)");
  expect_from_proto_error(scalar_msg(3, {}, 4, 4, 2), I, "big-endian dtypes are not supported");
  // Kinds 0, -1 and 15 are each unknown. With endianness 2 they still report the kind, so the kind
  // check comes before the endianness check.
  for (int32_t k : {0, -1, 15}) expect_from_proto_error(scalar_msg(k, {}, 4, 4, 2), I, "unknown dtype scalar kind (unspecified)");

  // A field's failure reads as a top-level one; a bad offset stops before
  // the field's dtype is looked at.
  std::vector<std::pair<uint32_t, v1::Dtype>> bad_inner;
  bad_inner.emplace_back(0, scalar_msg(0, {}, 4, 4));
  expect_from_proto_error(struct_msg(std::move(bad_inner), 4, 4), I, "unknown dtype scalar kind (unspecified)");
  std::vector<std::pair<uint32_t, v1::Dtype>> far;
  far.emplace_back(0, scalar_msg(3, {}, 4, 4));
  far.emplace_back(70000, scalar_msg(0, {}, 0, 0));
  expect_from_proto_error(struct_msg(std::move(far), 8, 4), I, "dtype struct field offset exceeds maximum supported offset");
  v1::Dtype missing = struct_msg({}, 4, 4);
  // Appends a field that has no dtype.
  std::get<v1::DtypeStruct>(missing.kind).fields.emplace_back();
  expect_from_proto_error(missing, I, "dtype struct field is missing dtype");

  // Builds an i32 at 0 and an f64 at 4, filling 12 bytes with no padding. This is accepted as
  // packed with alignment 1, but refused with alignment 8, where the f64 at offset 4 is not
  // 8-aligned.
  auto i32_f64 = [](uint32_t itemsize, uint32_t alignment) {
    std::vector<std::pair<uint32_t, v1::Dtype>> f;
    f.emplace_back(0, scalar_msg(3, {}, 4, 4));
    f.emplace_back(4, scalar_msg(11, {}, 8, 8));
    return struct_msg(std::move(f), itemsize, alignment);
  };
  Result<Dtype> packed = dtype_from_proto(i32_f64(12, 1));
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->itemsize(), 12);
  expect_from_proto_error(i32_f64(12, 8), I, "invalid dtype: field offsets are not in a valid packed or aligned layout");
}

TEST(ArchiveDtype, RoundTripsWhatItWrites) {
  Dtype i16_3 = Dtype::plain(ScalarKind::I16);
  ASSERT_TRUE(i16_3.set_shape(std::vector<uint16_t>{3}));
  Result<Dtype> back = dtype_from_proto(scalar_msg(2, {3}, 6, 2));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, i16_3);
  EXPECT_TRUE(dtype_from_proto(scalar_msg(12, {}, 8, 4)));  // complex64: alignment 4

  std::vector<Field> inner{{"x", 0, i16_3}, {"y", 6, Dtype::plain(ScalarKind::U8)}};
  // Holds an i16[3] over bytes 0 to 5 and a u8 at 6, giving 7 bytes with alignment 1.
  Dtype nested = *Dtype::new_struct(std::move(inner), {}, 7, *Alignment::make(1));
  std::vector<Field> outer{{"n", 0, nested}, {"c", 8, Dtype::plain(ScalarKind::ComplexF64)}, {"ab", 24, struct_ab()}};
  // Places nested at 0, a 16-byte ComplexF64 at 8, and the 16-byte struct_ab at 24, so one element
  // ends at 40. The {2} argument doubles that to itemsize 80.
  Dtype top = *Dtype::new_struct(std::move(outer), std::vector<uint16_t>{2}, 80, *Alignment::make(8));
  for (ScalarKind k : ALL_SCALAR_KINDS) {
    Result<Dtype> r = dtype_from_proto(dtype_to_proto(Dtype::plain(k)));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Dtype::plain(k));
  }
  Result<Dtype> r = dtype_from_proto(dtype_to_proto(top));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, top);
  // top counts as depth 2: top itself, plus the structs nested and struct_ab one level below it.
  EXPECT_EQ(dtype_struct_depth(top), 2u);
}

}  // namespace test_archive_schema
