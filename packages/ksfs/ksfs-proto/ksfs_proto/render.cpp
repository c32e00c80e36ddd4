/*
 * Turns a protobuf message into text by walking its descriptor through reflection, so a new
 * message type needs no code here. The walk is recursive: a message goes through its fields, a
 * field picks the form for a map, a list, an absent or a single value, and a value that is itself
 * a message starts the walk again. Secret fields are picked out by full name at each level, before
 * their value would be rendered. Fields unknown to the descriptor are not shown.
 */
#include "ksfs_proto/render.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <map>

#include "base/encoding/hex.h"

namespace ksfs_proto {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Fields never rendered, by full name.
constexpr std::array<std::string_view, 9> secret_fields = {
    "kest.ksfs.v1.PartUpload.upload_url",
    "kest.ksfs.v1.PartUpload.admit_url",
    "kest.ksfs.v1.PartUpload.upload_headers",
    "kest.ksfs.v1.OpenReadResponse.download_url",
    "kest.ksfs.v1.OpenReadResponse.chunk_urls",
    "kest.ksfs.v1.Thumbnail.url",
    "kest.ksfs.v1.Thumbnail.rendition_url",
    "kest.ksfs.engine.v1.StorageBinding.credential",
    "kest.ksfs.engine.v1.StorageBinding.gc_credential",
};

// Puts an underscore before each capital except at the start: "CommitOutcome" gives
// "COMMIT_OUTCOME". A run of capitals is split letter by letter.
std::string upper_snake(std::string_view camel) {
  std::string out;
  for (std::size_t i = 0; i < camel.size(); ++i) {
    const char c = camel[i];
    if (i > 0 && std::isupper(static_cast<unsigned char>(c))) out += '_';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// An underscore is dropped and makes the next character upper case; other characters become lower
// case. "NO_CHANGE" gives "NoChange", and the field name "branch_id" gives "BranchId".
std::string camel(std::string_view snake) {
  std::string out;
  bool up = true;
  for (char c : snake) {
    if (c == '_') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    up = false;
  }
  return out;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  // Read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and pass for control
  // characters; they are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // The longest escape, for 0x7f, takes six characters and the closing zero, so eight
          // bytes are enough.
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u{%x}", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void render_message(const Message& message, std::string& out);

// Reflection has separate getters for repeated and single fields, and calling the wrong one is a
// fatal error, so each scalar case chooses by `repeated`. For a single field, index is not used.
void render_value(const Message& message, const FieldDescriptor& field, int index, std::string& out) {
  const Reflection& r = *message.GetReflection();
  const bool repeated = field.is_repeated();
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      out += std::to_string(repeated ? r.GetRepeatedInt32(message, &field, index) : r.GetInt32(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      out += std::to_string(repeated ? r.GetRepeatedInt64(message, &field, index) : r.GetInt64(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      out += std::to_string(repeated ? r.GetRepeatedUInt32(message, &field, index) : r.GetUInt32(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      out += std::to_string(repeated ? r.GetRepeatedUInt64(message, &field, index) : r.GetUInt64(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      out += (repeated ? r.GetRepeatedBool(message, &field, index) : r.GetBool(message, &field)) ? "true" : "false";
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      out += std::to_string(repeated ? r.GetRepeatedDouble(message, &field, index) : r.GetDouble(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      out += std::to_string(repeated ? r.GetRepeatedFloat(message, &field, index) : r.GetFloat(message, &field));
      break;
    case FieldDescriptor::CPPTYPE_ENUM: {
      const int number = repeated ? r.GetRepeatedEnumValue(message, &field, index) : r.GetEnumValue(message, &field);
      // Null for a number that the enum does not name, which is then printed bare.
      const auto* value = field.enum_type()->FindValueByNumber(number);
      out += value != nullptr ? short_name(*value) : std::to_string(number);
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string text = repeated ? r.GetRepeatedString(message, &field, index) : r.GetString(message, &field);
      // Strings and bytes share one C++ type, so the declared type decides: the bytes 01 and ff
      // print as b"01ff".
      if (field.type() == FieldDescriptor::TYPE_BYTES) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
        out += "b\"" + kest::encoding::hex(std::span(data, text.size())) + "\"";
      } else {
        out += quoted(text);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      render_message(repeated ? r.GetRepeatedMessage(message, &field, index) : r.GetMessage(message, &field), out);
      break;
  }
}

void render_map(const Message& message, const FieldDescriptor& field, std::string& out) {
  // Entries sorted by key, so the rendering does not depend on the map's order.
  const Reflection& r = *message.GetReflection();
  const FieldDescriptor* key = field.message_type()->map_key();
  const FieldDescriptor* value = field.message_type()->map_value();
  // Keys are sorted by their rendered text, so the integer keys 2 and 10 come out as 10, 2.
  std::map<std::string, std::string> entries;
  for (int i = 0; i < r.FieldSize(message, &field); ++i) {
    const Message& entry = r.GetRepeatedMessage(message, &field, i);
    std::string k, v;
    render_value(entry, *key, 0, k);
    render_value(entry, *value, 0, v);
    entries[k] = v;
  }
  out += "{";
  bool first = true;
  for (const auto& [k, v] : entries) {
    out += first ? "" : ", ";
    out += k + ": " + v;
    first = false;
  }
  out += "}";
}

void render_field(const Message& message, const FieldDescriptor& field, std::string& out) {
  const Reflection& r = *message.GetReflection();
  // The order of these tests matters: a map field also counts as repeated, and HasField must not
  // be called on a repeated field. A scalar without presence prints its default, while an unset
  // `optional` one prints absent.
  if (field.is_map()) {
    render_map(message, field, out);
  } else if (field.is_repeated()) {
    out += "[";
    for (int i = 0; i < r.FieldSize(message, &field); ++i) {
      if (i > 0) out += ", ";
      render_value(message, field, i, out);
    }
    out += "]";
  } else if (field.has_presence() && !r.HasField(message, &field)) {
    out += "absent";
  } else {
    render_value(message, field, 0, out);
  }
}

void render_message(const Message& message, std::string& out) {
  const auto* type = message.GetDescriptor();
  const Reflection& r = *message.GetReflection();
  out += type->name();
  if (type->field_count() == 0) return;
  out += " { ";
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor& field = *type->field(i);
    // Leaves out the hidden oneof that proto3 makes for an `optional` field, so such a field is
    // shown as a plain one.
    const auto* oneof = field.real_containing_oneof();
    if (oneof != nullptr && oneof->field(0) != &field) continue;  // a oneof is shown once
    // Skipped members do not get here, and field 0 is never skipped, as it can only be the first
    // member of its oneof. So no comma leads or doubles.
    if (i > 0) out += ", ";
    if (oneof != nullptr) {
      out += oneof->name() + ": ";
      const FieldDescriptor* set = r.GetOneofFieldDescriptor(message, oneof);
      if (set == nullptr) {
        out += "absent";
        continue;
      }
      out += camel(set->name()) + "(";
      // The name of the set member is still shown; its value is masked even when empty.
      if (redacted(*set)) {
        out += "\"[redacted]\"";
      } else {
        render_value(message, *set, 0, out);
      }
      out += ")";
      continue;
    }
    out += field.name() + ": ";
    if (redacted(field)) {
      // Shows only whether the secret is empty. GetString accepts string and bytes fields alone,
      // so a single field of another type cannot join secret_fields without a change here.
      bool empty = field.is_repeated() ? r.FieldSize(message, &field) == 0 : r.GetString(message, &field).empty();
      out += empty ? (field.is_map() ? "{}" : field.is_repeated() ? "[]" : "\"\"") : "\"[redacted]\"";
      continue;
    }
    render_field(message, field, out);
  }
  out += " }";
}

}  // namespace

std::string short_name(const google::protobuf::EnumValueDescriptor& value) {
  std::string_view name = value.name();
  const std::string prefix = upper_snake(value.type()->name()) + "_";
  // A name without the prefix is converted whole, and the size test keeps a name equal to the
  // prefix from becoming empty. A nested enum uses its own name only: OUTCOME_TOO_DEEP of
  // Recovery.Outcome gives TooDeep.
  if (name.starts_with(prefix) && name.size() > prefix.size()) name.remove_prefix(prefix.size());
  return camel(name);
}

// Compares the package-qualified name, so when a listed field or its message is renamed in the
// .proto file, its entry must change too.
bool redacted(const google::protobuf::FieldDescriptor& field) {
  return std::find(secret_fields.begin(), secret_fields.end(), field.full_name()) != secret_fields.end();
}

std::string render(const google::protobuf::Message& message) {
  std::string out;
  render_message(message, out);
  return out;
}

}  // namespace ksfs_proto
