/*
 * Turns protobuf messages into deterministic bytes and reads them back strictly. Decoding takes
 * two passes over the same bytes: a walk against the message's descriptor, which finds the faults
 * and names the path to them, and then protobuf's own parser, which fills the message. The stored
 * form adds one step on each side, dropping unknown fields before encoding and after decoding. No
 * state is kept between calls.
 */
#include "ksfs_proto/frozen.h"

#include "base/encoding/utf8.h"

#include <limits>
#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format.h>
#include <google/protobuf/wire_format_lite.h>

namespace ksfs_proto {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::io::CodedInputStream;
using WireFormatLite = google::protobuf::internal::WireFormatLite;

// Counts messages with the outermost as 1. It also sets the stream's recursion limit, which bounds
// groups skipped as unknown fields.
constexpr int max_depth = 100;

// A null `field` means the fault came before a field was known, giving "Entry: truncated key"
// instead of "Entry.name: truncated value".
kest::Error at(const Descriptor* type, const FieldDescriptor* field, std::string reason) {
  std::string where = type->name();
  if (field != nullptr) where += "." + field->name();
  return kest::Error(where + ": " + std::move(reason));
}

// A nested failure: "Outer.field > Inner.field: reason".
kest::Error nested(const Descriptor* type, const FieldDescriptor* field, const kest::Error& inner) {
  // The inner message already starts with its own type and field, so each level on the way out
  // only puts its name in front.
  return kest::Error(std::string(type->name()) + "." + field->name() + " > " + inner.message());
}

// Walks one message's bytes up to the stream's current limit and checks them against
// the message's descriptor.
kest::Result<void> check(const Descriptor* type, CodedInputStream& in, int depth) {
  // Tested before any byte is read, so the recursion itself is bounded: level 100 passes and level
  // 101 fails.
  if (depth > max_depth) return kest::fail(at(type, nullptr, "nested deeper than 100 messages"));
  // Needs a limit pushed by the caller, since without one BytesUntilLimit() is -1 and never
  // reaches 0. An empty message ends here at once and is valid.
  while (in.BytesUntilLimit() != 0) {
    std::uint64_t key = 0;
    if (!in.ReadVarint64(&key)) return kest::fail(at(type, nullptr, "truncated key"));
    // Read as 64 bits so that an oversized key is refused rather than cut down. 8880808010 is 2^32
    // + 8; its low 32 bits alone would pass for key 08, field 1 as a varint.
    if (key > std::numeric_limits<std::uint32_t>::max()) return kest::fail(at(type, nullptr, "key out of range"));
    const auto tag = static_cast<std::uint32_t>(key);
    // A key is the field number times 8 plus the wire type: 1a is 26, so field 3 with wire type 2.
    const int number = WireFormatLite::GetTagFieldNumber(tag);
    const auto wire = WireFormatLite::GetTagWireType(tag);
    if (number == 0) return kest::fail(at(type, nullptr, "field number 0"));
    // Three bits can hold 6 and 7, which no wire type uses. Key 0e is 14: field 1, wire type 6.
    if (static_cast<int>(wire) > 5) return kest::fail(at(type, nullptr, "invalid wire type"));
    const FieldDescriptor* field = type->FindFieldByNumber(number);
    if (field == nullptr) {
      if (!WireFormatLite::SkipField(&in, tag)) return kest::fail(at(type, nullptr, "unreadable unknown field"));
      continue;
    }
    const auto expected = google::protobuf::internal::WireFormat::WireTypeForFieldType(field->type());
    // Only repeated numeric fields are packable. They may come packed or one by one, while a
    // singular number sent as length-delimited fails the next test.
    const bool packed = field->is_packable() && wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
    if (wire != expected && !packed) return kest::fail(at(type, field, "wire type does not fit the field"));

    if (packed) {
      std::uint32_t length = 0;
      if (!in.ReadVarint32(&length)) return kest::fail(at(type, field, "truncated length"));
      if (static_cast<int>(length) > in.BytesUntilLimit() && in.BytesUntilLimit() >= 0)
        return kest::fail(at(type, field, "truncated value"));
      // The limit keeps elements inside the packed run, so one that crosses its end fails instead
      // of eating the next field.
      auto limit = in.PushLimit(static_cast<int>(length));
      while (in.BytesUntilLimit() > 0) {
        // Packed elements carry no key, so one is made up with the element's wire type. For
        // 52020102 this steps over two varints, 1 and 2.
        if (!WireFormatLite::SkipField(&in, WireFormatLite::MakeTag(number, expected)))
          return kest::fail(at(type, field, "truncated value"));
      }
      // Restores the enclosing limit; otherwise the message would seem to end with this run.
      in.PopLimit(limit);
      continue;
    }
    switch (wire) {
      case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
        std::uint32_t length = 0;
        if (!in.ReadVarint32(&length)) return kest::fail(at(type, field, "truncated length"));
        if (static_cast<int>(length) > in.BytesUntilLimit() && in.BytesUntilLimit() >= 0)
          return kest::fail(at(type, field, "truncated value"));
        // Map fields come this way too, as their entries are messages; that is where names like
        // UploadHeadersEntry.key in errors come from.
        if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
          auto limit = in.PushLimit(static_cast<int>(length));
          auto inner = check(field->message_type(), in, depth + 1);
          if (!inner) return kest::fail(nested(type, field, inner.error()));
          // Reached only when the inner walk used up its bytes exactly, so reading goes on at the
          // next outer field. After a failure the limits don't matter, as the whole decode stops.
          in.PopLimit(limit);
        } else {
          std::string value;
          if (!in.ReadString(&value, static_cast<int>(length))) return kest::fail(at(type, field, "truncated value"));
          // Bytes fields are read here as well but may hold anything; only string fields must be
          // UTF-8.
          if (field->type() == FieldDescriptor::TYPE_STRING && !kest::encoding::is_utf8(value))
            return kest::fail(at(type, field, "not valid UTF-8"));
        }
        break;
      }
      default:
        // Only tests that the scalar is complete. The value is left for the parser.
        if (!WireFormatLite::SkipField(&in, tag)) return kest::fail(at(type, field, "truncated value"));
        break;
    }
  }
  return {};
}

}  // namespace

std::vector<std::uint8_t> encode(const google::protobuf::Message& message) {
  // ByteSizeLong() also caches the nested sizes that SerializeWithCachedSizes relies on below, so
  // it must run first, with no change to the message in between.
  std::vector<std::uint8_t> bytes(message.ByteSizeLong());
  google::protobuf::io::ArrayOutputStream array(bytes.data(), static_cast<int>(bytes.size()));
  google::protobuf::io::CodedOutputStream out(&array);
  out.SetSerializationDeterministic(true);
  message.SerializeWithCachedSizes(&out);
  return bytes;
}

kest::Result<void> decode_into(std::span<const std::uint8_t> bytes, google::protobuf::Message& message) {
  // Done before the checks, so that each early return leaves the message empty.
  message.Clear();
  const Descriptor* type = message.GetDescriptor();
  // The streams and the parser take sizes as int; this test must come before the casts below.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return kest::fail(at(type, nullptr, "message too large"));
  CodedInputStream in(bytes.data(), static_cast<int>(bytes.size()));
  in.SetRecursionLimit(max_depth + 1);
  auto limit = in.PushLimit(static_cast<int>(bytes.size()));
  if (auto checked = check(type, in, 1); !checked)
    return kest::fail(checked.error().context("cannot decode " + type->name()));
  in.PopLimit(limit);
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    // The parser can stop after filling some fields, so the message is cleared again.
    message.Clear();
    return kest::fail(kest::Error("cannot decode " + type->name()));
  }
  return {};
}

std::vector<std::uint8_t> freeze(const google::protobuf::Message& message) {
  // The message is const and must keep its unknown fields, so they are dropped from a copy. New()
  // gives one of the same run-time type.
  std::unique_ptr<google::protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  copy->DiscardUnknownFields();
  return encode(*copy);
}

kest::Result<void> thaw_into(std::span<const std::uint8_t> body, google::protobuf::Message& message) {
  // On failure this returns at once, with the message already cleared by decode_into.
  TRY(decode_into(body, message));
  message.DiscardUnknownFields();
  return {};
}

}  // namespace ksfs_proto
