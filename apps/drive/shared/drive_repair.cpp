/*
 * Converts repair requests and their completions between C++ values and JSON, and holds the rules
 * for a request's path. Both lists carry an epoch beside their entries, and UUIDs are written in
 * upper case. Decoding checks only the form: the first bad entry fails the whole list, while the
 * path rules in valid() are left to the caller.
 */
#include "drive_repair.h"

#include "drive_resource.h"

namespace kest_drive {
namespace {

using kest::json::Json;
using kest::json::Strict;

// Takes a value already in hand, such as an array element, with its name for messages. uuid_key()
// does the same for a required key of an object.
kest::Result<kest::encoding::Uuid> uuid(const Json& value, const std::string& name) {
  auto text = TRY(kest::json::as<std::string>(value, name));
  auto parsed = kest::encoding::Uuid::parse(text);
  if (!parsed) return kest::fail("key \"" + name + "\" is not a UUID");
  return *parsed;
}

kest::Result<kest::encoding::Uuid> uuid_key(Strict& r, std::string_view key) {
  auto value = TRY(r.required<Json>(key));
  return uuid(value, r.name_of(key));
}

// Decodes a choice written as an object with one key: {"size":{"_0":12,"file":7}} gives a Size
// with size 12 and file 7, and {"name":{}} gives a Name.
kest::Result<DriveRepairRequest::Refresh> refresh_of(const Json& value, const std::string& name) {
  auto r = TRY(Strict::object(value, name));
  const bool size = r.has("size"), named = r.has("name");
  // Equal flags mean that both keys are there or neither is, and both cases are refused.
  if (size == named) return kest::fail("key \"" + name + "\": Invalid number of keys found, expected one.");
  if (named) {
    auto inner = TRY(r.required<Json>("name"));
    if (!inner.is_object()) return kest::fail("key \"" + r.name_of("name") + "\" must be an object");
    return DriveRepairRequest::Refresh(DriveRepairRequest::Name{});
  }
  auto inner = TRY(r.required<Json>("size"));
  auto s = TRY(Strict::object(inner, r.name_of("size")));
  DriveRepairRequest::Size out;
  out.size = TRY(s.required<uint64_t>("_0"));
  out.file = TRY(s.required<uint64_t>("file"));
  return DriveRepairRequest::Refresh(out);
}

}  // namespace

// Decides whether the components form an acceptable relative path below a nonzero parent.
// from_json() does not call this, so a decoded request can still be invalid.
bool DriveRepairRequest::valid() const {
  if (parent_id == 0 || components.empty() || components.size() > 64) return false;
  size_t total = 0;
  for (const auto& c : components) {
    if (c.empty() || c == "." || c == ".." || c.size() > 255) return false;
    if (c.find('/') != std::string::npos || c.find('\0') != std::string::npos) return false;
    // Counts one extra byte for each component, as for a separator. Sixteen components of 255
    // bytes come to exactly 4096 and pass; one more component of any length is too much.
    total += c.size() + 1;
  }
  return total <= 4096;
}

// Gives the size and the last component joined by a colon: size 12 with components "a" and "b.txt"
// gives "12:b.txt". A request without a refresh, or with a name refresh, gives nothing.
std::optional<std::string> DriveRepairRequest::announced() const {
  if (!refresh || components.empty()) return std::nullopt;
  const auto* size = std::get_if<Size>(&*refresh);
  if (!size) return std::nullopt;
  return std::to_string(size->size) + ":" + components.back();
}

Json DriveRepairRequest::to_json() const {
  Json out = Json::object();
  out["id"] = upper(id);
  out["parentID"] = parent_id;
  out["components"] = components;
  if (refresh) {
    Json r = Json::object();
    if (const auto* size = std::get_if<Size>(&*refresh)) {
      Json s = Json::object();
      s["_0"] = size->size;
      s["file"] = size->file;
      r["size"] = std::move(s);
    } else {
      // The empty object carries no data; the key alone tells refresh_of() which kind it is.
      r["name"] = Json::object();
    }
    out["refresh"] = std::move(r);
  }
  return out;
}

kest::Result<DriveRepairRequest> DriveRepairRequest::from_json(const Json& value, std::string name) {
  auto r = TRY(Strict::object(value, std::move(name)));
  DriveRepairRequest q;
  q.id = TRY(uuid_key(r, "id"));
  q.parent_id = TRY(r.required<uint64_t>("parentID"));
  q.components = TRY(r.required<std::vector<std::string>>("components"));
  // A missing or null "refresh" leaves the member unset. The inner value hides the parameter of
  // the same name.
  if (auto value = TRY(r.nullable<Json>("refresh"))) q.refresh = TRY(refresh_of(*value, r.name_of("refresh")));
  return q;
}

Json DriveRepairRequests::to_json() const {
  Json out = Json::object();
  out["epoch"] = upper(epoch);
  Json list = Json::array();
  for (const auto& q : requests) list.push_back(q.to_json());
  out["requests"] = std::move(list);
  return out;
}

kest::Result<DriveRepairRequests> DriveRepairRequests::from_json(const Json& value) {
  auto r = TRY(Strict::object(value, "DriveRepairRequests"));
  DriveRepairRequests out;
  out.epoch = TRY(uuid_key(r, "epoch"));
  auto list = TRY(r.required<Json>("requests"));
  const std::string name = r.name_of("requests");
  if (!list.is_array()) return kest::fail("key \"" + name + "\" must be an array");
  // The index goes into the name, as in "requests[2]", so an error tells which entry was bad.
  for (size_t i = 0; i < list.size(); ++i)
    out.requests.push_back(TRY(DriveRepairRequest::from_json(list[i], name + "[" + std::to_string(i) + "]")));
  return out;
}

Json DriveRepairCompletion::to_json() const {
  Json out = Json::object();
  out["epoch"] = upper(epoch);
  Json list = Json::array();
  for (const auto& id : completed) list.push_back(upper(id));
  out["completed"] = std::move(list);
  return out;
}

kest::Result<DriveRepairCompletion> DriveRepairCompletion::from_json(const Json& value) {
  auto r = TRY(Strict::object(value, "DriveRepairCompletion"));
  DriveRepairCompletion out;
  out.epoch = TRY(uuid_key(r, "epoch"));
  auto list = TRY(r.required<Json>("completed"));
  const std::string name = r.name_of("completed");
  if (!list.is_array()) return kest::fail("key \"" + name + "\" must be an array");
  // The entries keep their order, and a repeated UUID is kept as well.
  for (size_t i = 0; i < list.size(); ++i) out.completed.push_back(TRY(uuid(list[i], name + "[" + std::to_string(i) + "]")));
  return out;
}

}  // namespace kest_drive
