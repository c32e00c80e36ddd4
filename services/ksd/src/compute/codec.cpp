/*
 * Turns protobuf messages into bytes and back by walking their descriptors. Encoding picks one of
 * two writers per message type: the library serializer where its bytes already match the protocol,
 * otherwise the reflection walk rooted at write_message. Decoding first runs Checker over the raw
 * bytes with precomputed field tables, since that is where the error text and field path come
 * from, and then lets the library parser fill the message. Input that passes the checks but fails
 * the library parser is rewritten by normalize and parsed again. What is kept between calls are
 * caches keyed by descriptor address, so a descriptor must outlive every later call.
 */
#include "compute/codec.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>

#include "compute/wire.h"

namespace ksd::compute {

namespace pb = google::protobuf;
using FieldDescriptor = pb::FieldDescriptor;
using wire::WireType;

namespace {

// ---------------------------------------------------------------- encoding

// True when the library serializer's bytes differ from the protocol's for this type:
// a declaration order unlike number order, or a map (whose empty keys and values the
// protocol leaves out). Looked up once per type.
bool needs_own_writer(const pb::Descriptor* type);

// Walks the type graph depth first and stops at the first reason found. A type already on the
// current path answers false, which only means it adds nothing new: its own loop further up the
// stack still decides, and recursive types terminate.
bool compute_needs_own_writer(const pb::Descriptor* type, std::vector<const pb::Descriptor*>& visiting) {
  if (std::find(visiting.begin(), visiting.end(), type) != visiting.end()) return false;
  visiting.push_back(type);
  bool result = false;
  for (int i = 0; i < type->field_count() && !result; ++i) {
    const FieldDescriptor* field = type->field(i);
    // Compares neighbours only, which is enough to find any descent: numbers declared as 1, 3, 2
    // trip at the third field because 2 < 3.
    if (i > 0 && field->number() < type->field(i - 1)->number()) result = true;
    if (field->is_map()) result = true;
    if (!result && field->type() == FieldDescriptor::TYPE_MESSAGE)
      result = compute_needs_own_writer(field->message_type(), visiting);
  }
  // The vector holds the current path and not every type seen, so a type used by two sibling
  // fields is walked again for the second.
  visiting.pop_back();
  return result;
}

bool needs_own_writer(const pb::Descriptor* type) {
  static std::mutex mutex;
  static std::unordered_map<const pb::Descriptor*, bool> cache;
  // Held during the computation too. That cannot deadlock, because the recursion goes through
  // compute_needs_own_writer, which takes no lock.
  std::lock_guard lock(mutex);
  auto it = cache.find(type);
  if (it != cache.end()) return it->second;
  std::vector<const pb::Descriptor*> visiting;
  bool result = compute_needs_own_writer(type, visiting);
  // Only the type asked for is cached. Answers for types met on the way may have been cut short by
  // the cycle rule and would be wrong as standalone results.
  cache.emplace(type, result);
  return result;
}

// Declared ahead because write_submessage and write_message call each other.
void write_message(std::string& out, const pb::Message& message);

// Gives the wire type of a single element. A packed repeated field still maps to its element's
// type here, so callers that accept packed data must test for that themselves.
WireType wire_type_of(const FieldDescriptor* field) {
  switch (field->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return WireType::SixtyFourBit;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return WireType::ThirtyTwoBit;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return WireType::LengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      return WireType::StartGroup;
    default:
      return WireType::Varint;
  }
}

// Emits the low `bytes` bytes, least significant first, whatever the host byte order: 0x01020304
// with 4 bytes becomes 04 03 02 01.
void put_fixed(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Writes key, length and body. The choice of writer is made again for the embedded type, so a
// parent that needs the reflection walk can still hand plain children to the library.
void write_submessage(std::string& out, uint32_t number, const pb::Message& sub) {
  if (!needs_own_writer(sub.GetDescriptor())) {
    // This call also stores the sizes of nested messages that SerializeWithCachedSizesToArray
    // reads below, so the message must not change in between.
    const size_t size = sub.ByteSizeLong();
    wire::put_key(out, number, WireType::LengthDelimited);
    wire::put_varint(out, size);
    const size_t at = out.size();
    out.resize(at + size);
    // The pointer is taken after the resize, which may have moved the buffer.
    sub.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out.data() + at));
    return;
  }
  // The length goes before the body and is not known until the body is written, hence the separate
  // buffer.
  std::string inner;
  write_message(inner, sub);
  wire::put_length_delimited(out, number, inner);
}

// One value of a field; `index` < 0 for a singular field.
void write_value(std::string& out, const pb::Message& message, const FieldDescriptor* field, int index) {
  const pb::Reflection* r = message.GetReflection();
  const bool rep = index >= 0;
  const uint32_t number = static_cast<uint32_t>(field->number());
  switch (field->type()) {
    case FieldDescriptor::TYPE_MESSAGE:
      write_submessage(out, number, rep ? r->GetRepeatedMessage(message, field, index) : r->GetMessage(message, field));
      return;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES: {
      // The getter may return a reference to this string instead of the field's own storage, so it
      // has to live until the value is written.
      std::string scratch;
      const std::string& value = rep ? r->GetRepeatedStringReference(message, field, index, &scratch)
                                     : r->GetStringReference(message, field, &scratch);
      wire::put_length_delimited(out, number, value);
      return;
    }
    default:
      break;
  }
  // Messages, strings and bytes have returned by now. Their helpers write the key themselves, so
  // writing it any earlier would duplicate it.
  wire::put_key(out, number, wire_type_of(field));
  switch (field->type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_SINT32: {
      const int32_t v = rep ? r->GetRepeatedInt32(message, field, index) : r->GetInt32(message, field);
      // A negative int32 is sign-extended to 64 bits, as protobuf requires, so -1 takes ten varint
      // bytes. The sint32 form is zigzag: -1 gives 0xFFFFFFFE ^ 0xFFFFFFFF = 1, and 1 gives 2,
      // which keeps small negatives short.
      if (field->type() == FieldDescriptor::TYPE_INT32)
        wire::put_varint(out, static_cast<uint64_t>(static_cast<int64_t>(v)));
      else if (field->type() == FieldDescriptor::TYPE_SINT32)
        wire::put_varint(out, (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31));
      else
        put_fixed(out, static_cast<uint32_t>(v), 4);
      return;
    }
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_SINT64: {
      const int64_t v = rep ? r->GetRepeatedInt64(message, field, index) : r->GetInt64(message, field);
      // Same three forms at 64 bits. The right shift by 63 yields all ones for a negative value
      // and zero otherwise, which is what flips the bits in the zigzag form.
      if (field->type() == FieldDescriptor::TYPE_INT64)
        wire::put_varint(out, static_cast<uint64_t>(v));
      else if (field->type() == FieldDescriptor::TYPE_SINT64)
        wire::put_varint(out, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
      else
        put_fixed(out, static_cast<uint64_t>(v), 8);
      return;
    }
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32: {
      const uint32_t v = rep ? r->GetRepeatedUInt32(message, field, index) : r->GetUInt32(message, field);
      if (field->type() == FieldDescriptor::TYPE_UINT32) wire::put_varint(out, v);
      else put_fixed(out, v, 4);
      return;
    }
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64: {
      const uint64_t v = rep ? r->GetRepeatedUInt64(message, field, index) : r->GetUInt64(message, field);
      if (field->type() == FieldDescriptor::TYPE_UINT64) wire::put_varint(out, v);
      else put_fixed(out, v, 8);
      return;
    }
    case FieldDescriptor::TYPE_BOOL:
      wire::put_varint(out, (rep ? r->GetRepeatedBool(message, field, index) : r->GetBool(message, field)) ? 1 : 0);
      return;
    case FieldDescriptor::TYPE_ENUM:
      // Enum numbers can be negative and are sign-extended like int32. Reading the number and not
      // the enum descriptor also carries values the enum does not declare.
      wire::put_varint(out, static_cast<uint64_t>(static_cast<int64_t>(
                                rep ? r->GetRepeatedEnumValue(message, field, index) : r->GetEnumValue(message, field))));
      return;
    case FieldDescriptor::TYPE_DOUBLE: {
      const double v = rep ? r->GetRepeatedDouble(message, field, index) : r->GetDouble(message, field);
      uint64_t bits;
      // Copies the bit pattern, so negative zero and NaN payloads survive. The value 1.0 has the
      // bits 0x3FF0000000000000 and goes out as six zero bytes, then F0 3F.
      std::memcpy(&bits, &v, 8);
      put_fixed(out, bits, 8);
      return;
    }
    case FieldDescriptor::TYPE_FLOAT: {
      const float v = rep ? r->GetRepeatedFloat(message, field, index) : r->GetFloat(message, field);
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      put_fixed(out, bits, 4);
      return;
    }
    default:
      return;  // groups are not part of this protocol
  }
}

// A map<string, string> as entries of key 1 and value 2, each written only when not
// empty; entries sorted by key so that equal maps give equal bytes.
void write_string_map(std::string& out, const pb::Message& message, const FieldDescriptor* field) {
  const pb::Reflection* r = message.GetReflection();
  const int count = r->FieldSize(message, field);
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const pb::Message& entry = r->GetRepeatedMessage(message, field, i);
    const pb::Reflection* er = entry.GetReflection();
    const pb::Descriptor* et = entry.GetDescriptor();
    entries.emplace_back(er->GetString(entry, et->map_key()), er->GetString(entry, et->map_value()));
  }
  // Map iteration order is not stable between equal maps, so without the sort the same content
  // could encode differently.
  std::sort(entries.begin(), entries.end());
  for (const auto& [key, value] : entries) {
    std::string inner;
    if (!key.empty()) wire::put_length_delimited(inner, 1, key);
    if (!value.empty()) wire::put_length_delimited(inner, 2, value);
    // An entry whose key and value are both empty still goes out, as the field key with length
    // zero, so the entry is not lost.
    wire::put_length_delimited(out, static_cast<uint32_t>(field->number()), inner);
  }
}

// Appends to `out` without clearing it. Fields follow declaration order, the order
// compute_needs_own_writer compares against the numbers.
void write_message(std::string& out, const pb::Message& message) {
  const pb::Descriptor* type = message.GetDescriptor();
  const pb::Reflection* r = message.GetReflection();
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* field = type->field(i);
    if (field->is_map()) {
      const FieldDescriptor* key = field->message_type()->map_key();
      const FieldDescriptor* value = field->message_type()->map_value();
      // Only string-to-string maps take the sorted writer. Other maps fall through to the repeated
      // branch, where each entry is written as an embedded message.
      if (key->type() == FieldDescriptor::TYPE_STRING && value->type() == FieldDescriptor::TYPE_STRING) {
        write_string_map(out, message, field);
        continue;
      }
    }
    if (field->is_repeated()) {
      const int count = r->FieldSize(message, field);
      // Every element is written, defaults included, because dropping one would shift the rest:
      // [0, 5] gives two records. The default is left out only for singular fields.
      for (int j = 0; j < count; ++j) write_value(out, message, field, j);
      continue;
    }
    // HasField is presence for messages, oneof members and optional fields, and
    // "not the default" for the other singular fields.
    if (r->HasField(message, field)) write_value(out, message, field, -1);
  }
}

// ---------------------------------------------------------------- decoding

// A decode fault: its description and the levels it passed, innermost first.
struct Fault {
  std::string description;
  // Checker::field appends a pair as each level returns, which gives the innermost-first order.
  // The views point at names held by the descriptors.
  std::vector<std::pair<std::string_view, std::string_view>> path;
};

// Levels of embedded messages allowed below the top one. The first embedded body starts with 100
// and each level passes on one less, so the 100th is accepted and the 101st fails. Unknown fields
// draw on the same budget through skip.
constexpr int kRecursionLimit = 100;

// What the checks need of each field, looked up by number without touching the
// descriptor on the hot path.
struct TypeTable;

struct FieldInfo {
  enum class Kind : uint8_t { Scalar, String, Bytes, Message };
  // Null marks an unused number in TypeTable::by_number, which is how find tells a gap from a
  // field.
  const FieldDescriptor* field = nullptr;
  // The wire type of one element. Packed data arrives as LengthDelimited instead and is let
  // through by packed_allowed.
  WireType wire = WireType::Varint;
  Kind kind = Kind::Scalar;
  bool packed_allowed = false;
  std::string_view path_name;  // the field's name, or its oneof's
  // Set only for Message fields. The table it points to is owned by the map in table_for, which
  // never erases.
  const TypeTable* sub = nullptr;
};

struct TypeTable {
  const pb::Descriptor* type = nullptr;
  std::string_view name;
  std::vector<FieldInfo> by_number;  // index: field number, up to the highest small one
  std::unordered_map<uint32_t, FieldInfo> sparse;

  const FieldInfo* find(uint32_t number) const {
    // The vector ends at the highest small number in use, so a larger number, small or not, falls
    // through to the hash lookup and is simply not found there when unknown.
    if (number < by_number.size()) return by_number[number].field != nullptr ? &by_number[number] : nullptr;
    auto it = sparse.find(number);
    return it == sparse.end() ? nullptr : &it->second;
  }
};

// Bounds the vector: field number 255 is indexed directly, while 256 goes to the hash map, so a
// single huge number cannot inflate the table.
constexpr uint32_t kDenseLimit = 256;

// Returns the table of `type`, building it and those of its embedded types into `all`. The caller
// must hold the lock that guards `all`.
const TypeTable* build_table(const pb::Descriptor* type, std::unordered_map<const pb::Descriptor*, std::unique_ptr<TypeTable>>& all) {
  auto& slot = all[type];
  if (slot) return slot.get();
  // Filled before the fields are visited, so a type that contains itself finds this table and
  // points at it instead of recursing forever. References into an unordered_map survive the
  // insertions made below.
  slot = std::make_unique<TypeTable>();
  TypeTable* table = slot.get();
  table->type = type;
  table->name = type->name();
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* field = type->field(i);
    FieldInfo info;
    info.field = field;
    info.wire = wire_type_of(field);
    info.kind = field->type() == FieldDescriptor::TYPE_MESSAGE  ? FieldInfo::Kind::Message
                : field->type() == FieldDescriptor::TYPE_STRING ? FieldInfo::Kind::String
                : field->type() == FieldDescriptor::TYPE_BYTES  ? FieldInfo::Kind::Bytes
                                                                : FieldInfo::Kind::Scalar;
    // True for repeated numeric, bool and enum fields, whether or not the schema declares them
    // packed, so both forms are accepted.
    info.packed_allowed = field->is_repeated() && field->is_packable();
    // The "real" variant ignores the synthetic oneof behind a proto3 optional field, which
    // therefore keeps its own name in error paths.
    const pb::OneofDescriptor* oneof = field->real_containing_oneof();
    info.path_name = oneof != nullptr ? std::string_view(oneof->name()) : std::string_view(field->name());
    if (info.kind == FieldInfo::Kind::Message) info.sub = build_table(field->message_type(), all);
    const auto number = static_cast<uint32_t>(field->number());
    if (number < kDenseLimit) {
      if (table->by_number.size() <= number) table->by_number.resize(number + 1);
      table->by_number[number] = info;
    } else {
      table->sparse.emplace(number, info);
    }
  }
  return table;
}

// The table of a message type, built once (with those of every type it embeds). Found
// again without a lock through a small append-only hash of descriptor addresses.
const TypeTable* table_for(const pb::Descriptor* type) {
  constexpr size_t kSlots = 256;
  static std::atomic<const pb::Descriptor*> keys[kSlots];
  static std::atomic<const TypeTable*> values[kSlots];
  // Drops the low address bits, which alignment makes nearly constant: address 0x1230 gives 0x123
  // = 291, and 291 % 256 = slot 35.
  const size_t start = (reinterpret_cast<uintptr_t>(type) >> 4) % kSlots;
  for (size_t i = 0; i < kSlots; ++i) {
    const size_t slot = (start + i) % kSlots;
    const pb::Descriptor* key = keys[slot].load(std::memory_order_acquire);
    if (key == type) return values[slot].load(std::memory_order_acquire);
    // Slots are never emptied, so a null key proves that the type is not further along the probe
    // sequence.
    if (key == nullptr) break;
  }
  static std::mutex mutex;
  static std::unordered_map<const pb::Descriptor*, std::unique_ptr<TypeTable>> all;
  std::lock_guard lock(mutex);
  const TypeTable* table = build_table(type, all);
  // Looks again under the lock, since another thread may have published the type meanwhile. If all
  // slots are taken the table is still returned, and later calls for that type go through the
  // lock.
  for (size_t i = 0; i < kSlots; ++i) {
    const size_t slot = (start + i) % kSlots;
    const pb::Descriptor* key = keys[slot].load(std::memory_order_acquire);
    if (key == type) break;
    if (key == nullptr) {
      // The value must be stored before the key. A reader that sees the key then also sees the
      // table, while the reverse order could hand it a null pointer.
      values[slot].store(table, std::memory_order_release);
      keys[slot].store(type, std::memory_order_release);
      break;
    }
  }
  return table;
}

// One walk over untrusted bytes, without building a message. The methods recurse from field to
// known to message_body and back to field, sharing the reader position. They return false with the
// fault filled in, and start from a fresh Checker for each input.
struct Checker {
  bool saw_unknown = false;
  bool stop_at_unknown = false;
  // Set at the first unknown field and never replaced, so it names the earliest one in the input.
  std::optional<UnknownField> first_unknown;

  bool skip(wire::Reader& in, WireType type, uint32_t number, int depth, Fault& fault);
  bool field(wire::Reader& in, const TypeTable& type, wire::Key key, int depth, Fault& fault);
  bool known(wire::Reader& in, const FieldInfo& field, WireType type, int depth, Fault& fault);
  bool scalar(wire::Reader& in, const FieldInfo& field, Fault& fault);
  bool message_body(wire::Reader& in, const TypeTable& type, int depth, Fault& fault);
};

// Always returns false, so that a failing check can record its reason and leave in one statement.
bool fail_with(Fault& fault, std::string description) {
  fault.description = std::move(description);
  return false;
}

// Moves past the value of an unknown field whose key has been read. `number` matters only for
// groups, where the closing tag must repeat it.
bool Checker::skip(wire::Reader& in, WireType type, uint32_t number, int depth, Fault& fault) {
  if (depth == 0) return fail_with(fault, "recursion limit reached");
  // Stays zero for varints and groups, which have already moved the reader, so the shared step at
  // the end adds nothing for them.
  uint64_t length = 0;
  switch (type) {
    case WireType::Varint:
      if (!wire::read_varint(in)) return fail_with(fault, "invalid varint");
      break;
    case WireType::ThirtyTwoBit: length = 4; break;
    case WireType::SixtyFourBit: length = 8; break;
    case WireType::LengthDelimited: {
      auto v = wire::read_varint(in);
      if (!v) return fail_with(fault, "invalid varint");
      length = *v;
      break;
    }
    case WireType::StartGroup:
      for (;;) {
        wire::Key inner;
        if (!wire::read_key(in, inner)) return fail_with(fault, wire::key_error(in));
        if (inner.type == WireType::EndGroup) {
          if (inner.number != number) return fail_with(fault, "unexpected end group tag");
          break;
        }
        if (!skip(in, inner.type, inner.number, depth - 1, fault)) return false;
      }
      break;
    case WireType::EndGroup:
      return fail_with(fault, "unexpected end group tag");
  }
  // Compared as a count before the pointer moves: a claimed length near 2^64 would otherwise wrap
  // the pointer.
  if (length > in.remaining()) return fail_with(fault, "buffer underflow");
  in.p += length;
  return true;
}

// Checks one element by the field's own wire type, not the one in the key, so known can call it
// repeatedly inside a packed run. Strings and bytes take the length-prefixed path at the end.
bool Checker::scalar(wire::Reader& in, const FieldInfo& field, Fault& fault) {
  switch (field.wire) {
    case WireType::Varint:
      if (!wire::read_varint(in)) return fail_with(fault, "invalid varint");
      return true;
    case WireType::SixtyFourBit:
      if (in.remaining() < 8) return fail_with(fault, "buffer underflow");
      in.p += 8;
      return true;
    case WireType::ThirtyTwoBit:
      if (in.remaining() < 4) return fail_with(fault, "buffer underflow");
      in.p += 4;
      return true;
    default:
      break;
  }
  auto length = wire::read_varint(in);
  if (!length) return fail_with(fault, "invalid varint");
  if (*length > in.remaining()) return fail_with(fault, "buffer underflow");
  if (field.kind == FieldInfo::Kind::String &&
      !wire::is_utf8(std::string_view(reinterpret_cast<const char*>(in.p), *length)))
    return fail_with(fault, "invalid string value: data is not UTF-8 encoded");
  in.p += *length;
  return true;
}

// Checks a length-prefixed embedded message. The length is tested against the whole input, and the
// reader's end is not narrowed to the body.
bool Checker::message_body(wire::Reader& in, const TypeTable& type, int depth, Fault& fault) {
  if (depth == 0) return fail_with(fault, "recursion limit reached");
  auto length = wire::read_varint(in);
  if (!length) return fail_with(fault, "invalid varint");
  if (*length > in.remaining()) return fail_with(fault, "buffer underflow");
  const uint8_t* limit = in.p + *length;
  // Fields of the embedded message may read past its end; that is found afterwards.
  while (in.p < limit) {
    wire::Key key;
    if (!wire::read_key(in, key)) return fail_with(fault, wire::key_error(in));
    if (!field(in, type, key, depth - 1, fault)) return false;
    // Must come before the end test below: an early stop inside a nested message leaves the reader
    // short of the limit, which is not a fault.
    if (first_unknown && stop_at_unknown) return true;
  }
  // Catches a last field that ran over the end, such as a body of length 2 holding a one-byte key
  // and a two-byte varint, which ends one byte too far.
  if (in.p != limit) return fail_with(fault, "delimited length exceeded");
  return true;
}

// Tests the wire type before reading anything, then treats the value as a message, a packed run or
// a single element.
bool Checker::known(wire::Reader& in, const FieldInfo& field, WireType type, int depth, Fault& fault) {
  const bool packed = field.packed_allowed && type == WireType::LengthDelimited;
  if (type != field.wire && !packed)
    return fail_with(fault, "invalid wire type: " + std::string(wire::wire_type_name(type)) + " (expected " +
                                std::string(wire::wire_type_name(field.wire)) + ")");
  if (field.kind == FieldInfo::Kind::Message) return message_body(in, *field.sub, depth, fault);
  if (packed) {
    auto length = wire::read_varint(in);
    if (!length) return fail_with(fault, "invalid varint");
    if (*length > in.remaining()) return fail_with(fault, "buffer underflow");
    const uint8_t* limit = in.p + *length;
    while (in.p < limit)
      if (!scalar(in, field, fault)) return false;
    // A packed run of 4-byte values with length 6 reads two elements and lands two bytes past the
    // limit, so it is refused here.
    if (in.p != limit) return fail_with(fault, "delimited length exceeded");
    return true;
  }
  return scalar(in, field, fault);
}

bool Checker::field(wire::Reader& in, const TypeTable& type, wire::Key key, int depth, Fault& fault) {
  const FieldInfo* info = type.find(key.number);
  if (info == nullptr) {
    saw_unknown = true;
    // Recorded before the skip, but a fault in skipping still fails the whole check, so an unknown
    // field is reported only if its value is well formed.
    if (!first_unknown) first_unknown = UnknownField{std::string(type.name), key.number};
    return skip(in, key.type, key.number, depth, fault);
  }
  if (known(in, *info, key.type, depth, fault)) return true;
  // Added while unwinding, after the inner levels have added theirs. A fault within an unknown
  // field has no entry for that field itself, only for the messages around it.
  fault.path.emplace_back(type.name, info->path_name);
  return false;
}

// Runs the checks over a whole top-level message.
bool check(Checker& checker, std::string_view bytes, const pb::Descriptor* descriptor, Fault& fault) {
  const TypeTable& type = *table_for(descriptor);
  wire::Reader in{reinterpret_cast<const uint8_t*>(bytes.data()),
                  reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size()};
  while (in.p < in.end) {
    wire::Key key;
    if (!wire::read_key(in, key)) return fail_with(fault, wire::key_error(in));
    if (!checker.field(in, type, key, kRecursionLimit, fault)) return false;
    // In this mode the bytes after the first unknown field are left unchecked.
    if (checker.first_unknown && checker.stop_at_unknown) return true;
  }
  return true;
}

// Rewrites checked bytes with only the known fields, each key and length in its
// shortest form, for the rare input (padded keys or lengths) that the library parser
// refuses although the protocol's rules accept it.
void skip_checked(wire::Reader& in, WireType type, uint32_t number) {
  // Repeats the movement of Checker::skip without its tests. Results are dereferenced and pointers
  // advanced unconditionally, so it may run only on bytes that passed check in full.
  switch (type) {
    case WireType::Varint: wire::read_varint(in); return;
    case WireType::ThirtyTwoBit: in.p += 4; return;
    case WireType::SixtyFourBit: in.p += 8; return;
    // The right side is evaluated first, so the length is added to the position after the varint
    // that read_varint has just consumed.
    case WireType::LengthDelimited: in.p += *wire::read_varint(in); return;
    case WireType::StartGroup:
      for (;;) {
        wire::Key inner;
        wire::read_key(in, inner);
        if (inner.type == WireType::EndGroup) return;
        skip_checked(in, inner.type, inner.number);
      }
    case WireType::EndGroup: return;
  }
}

// Has the same precondition as skip_checked. It recurses through embedded messages and appends to
// `out`.
void normalize(wire::Reader& in, const pb::Descriptor* type, std::string& out) {
  while (in.p < in.end) {
    wire::Key key;
    wire::read_key(in, key);
    const FieldDescriptor* field = type->FindFieldByNumber(static_cast<int>(key.number));
    if (field == nullptr) {
      skip_checked(in, key.type, key.number);
      continue;
    }
    // Keeps the wire type found in the input, so packed data stays packed and single elements stay
    // single.
    wire::put_key(out, key.number, key.type);
    switch (key.type) {
      case WireType::Varint: wire::put_varint(out, *wire::read_varint(in)); break;
      case WireType::ThirtyTwoBit: out.append(reinterpret_cast<const char*>(in.p), 4); in.p += 4; break;
      case WireType::SixtyFourBit: out.append(reinterpret_cast<const char*>(in.p), 8); in.p += 8; break;
      case WireType::LengthDelimited: {
        const size_t length = *wire::read_varint(in);
        wire::Reader inner{in.p, in.p + length};
        in.p += length;
        if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
          std::string body;
          // The body is built first because it can shrink: a value 1 padded to 81 00 becomes 01,
          // and the length in front must match the new size.
          normalize(inner, field->message_type(), body);
          wire::put_varint(out, body.size());
          out.append(body);
        } else if (field->is_packable()) {
          std::string body;
          while (inner.p < inner.end) {
            // Elements of a packed run carry no keys, so their width comes from the field. Varints
            // are written again in short form, and fixed values are copied as they are.
            if (wire_type_of(field) == WireType::Varint) {
              wire::put_varint(body, *wire::read_varint(inner));
            } else {
              const size_t width = wire_type_of(field) == WireType::SixtyFourBit ? 8 : 4;
              body.append(reinterpret_cast<const char*>(inner.p), width);
              inner.p += width;
            }
          }
          wire::put_varint(out, body.size());
          out.append(body);
        } else {
          // Strings, bytes and anything else not packable keep their content, and only the length
          // prefix is shortened: 3 padded to 83 00 becomes 03.
          wire::put_varint(out, length);
          out.append(reinterpret_cast<const char*>(inner.p), length);
        }
        break;
      }
      default: break;  // no known field uses groups
    }
  }
}

bool parse_with_library(std::string_view bytes, pb::Message& message) {
  // The library takes the size as an int, so longer input is refused before the cast could
  // overflow.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return false;
  if (message.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) return true;
  // Deeply nested skipped groups need more than the library's default depth.
  message.Clear();
  // The merge below adds to what the message holds, so leftovers of the failed first attempt have
  // to be cleared before it.
  pb::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  input.SetRecursionLimit(4 * kRecursionLimit);
  // The merge can also stop early at an end-group tag and report success. The second test makes
  // sure that the input was used up.
  return message.MergePartialFromCodedStream(&input) && input.ConsumedEntireMessage();
}

// Joins the path as stored: the pairs (Inner, id) and (Outer, body) with the fault "invalid
// varint" give "failed to decode Protobuf message: Inner.id: Outer.body: invalid varint".
kest::Error decode_error(const Fault& fault) {
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : fault.path) {
    text.append(message);
    text.push_back('.');
    text.append(field);
    text.append(": ");
  }
  text.append(fault.description);
  return kest::Error(std::move(text));
}

}  // namespace

size_t encoded_len(const pb::Message& message) {
  if (!needs_own_writer(message.GetDescriptor())) return message.ByteSizeLong();
  // There is no separate size computation for the reflection writer, so measuring such a type
  // costs a full encoding.
  return encode_to_string(message).size();
}

std::string encode_to_string(const pb::Message& message) {
  std::string out;
  if (!needs_own_writer(message.GetDescriptor())) {
    const size_t size = message.ByteSizeLong();
    out.resize(size);
    message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out.data()));
    return out;
  }
  write_message(out, message);
  return out;
}

std::vector<uint8_t> encode_to_vec(const pb::Message& message) {
  std::vector<uint8_t> out;
  if (!needs_own_writer(message.GetDescriptor())) {
    out.resize(message.ByteSizeLong());
    message.SerializeWithCachedSizesToArray(out.data());
    return out;
  }
  // The reflection writer appends to a string, so these types pay one extra copy.
  const std::string bytes = encode_to_string(message);
  out.assign(bytes.begin(), bytes.end());
  return out;
}

// On every failure the message is left cleared, never half filled. Empty input is valid and yields
// the default message.
kest::Result<> decode_into(std::string_view bytes, pb::Message& message) {
  message.Clear();
  Checker checker{};
  Fault fault;
  if (!check(checker, bytes, message.GetDescriptor(), fault)) return kest::fail(decode_error(fault));
  // What passed the checks reads the same with the library parser (its own depth limit
  // is raised); only padded keys or lengths need the canonical rewrite first.
  if (!parse_with_library(bytes, message)) {
    message.Clear();
    wire::Reader in{reinterpret_cast<const uint8_t*>(bytes.data()),
                    reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size()};
    std::string canonical;
    normalize(in, message.GetDescriptor(), canonical);
    if (!parse_with_library(canonical, message)) {
      message.Clear();
      return kest::fail("failed to decode Protobuf message: " + message.GetDescriptor()->name() + ": unreadable message");
    }
    // Unknown fields need no discarding on this path, because normalize has already left them out.
    return {};
  }
  if (checker.saw_unknown) message.DiscardUnknownFields();
  return {};
}

// Fills no message. A fault met before or inside the first unknown field is returned as an error,
// and empty input gives nullopt.
kest::Result<std::optional<UnknownField>> find_unknown_field(std::string_view bytes, const pb::Descriptor& type) {
  Checker checker{};
  checker.stop_at_unknown = true;
  Fault fault;
  if (!check(checker, bytes, &type, fault)) return kest::fail(decode_error(fault));
  return checker.first_unknown;
}

}  // namespace ksd::compute
