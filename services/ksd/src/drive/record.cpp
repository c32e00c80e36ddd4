/*
 * Reads and writes the drive record as JSON and derives from it what a mount needs.
 * `Record::parse` tries the two stored shapes in turn and then checks each folder name, because
 * `Record::point` joins those names to a path as they stand. `to_json` chooses the shape from the
 * number of volumes and `per_space`, and leaves out optional values that equal their defaults,
 * which the readers fill in again. A key added to one side therefore has to be added to the other.
 * Nothing here keeps state outside the record.
 */
#include "drive/record.h"

#include <algorithm>
#include <tuple>

#include "base/encoding/utf8.h"

namespace ksd::drive {
namespace {

using kest::Result;
using kest::json::Json;
using kest::json::Strict;

constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum Stored";

Json folders_json(const std::vector<Folder>& folders) {
  Json out = Json::array();
  for (const Folder& f : folders) {
    Json folder = Json::object();
    folder["repository"] = f.repository;
    folder["name"] = f.name;
    out.push_back(std::move(folder));
  }
  return out;
}

// A folder object skips keys it does not know.
Result<std::vector<Folder>> read_folders(Strict& object) {
  auto values = TRY(object.required<std::vector<Json>>("folders"));
  std::vector<Folder> folders;
  for (size_t i = 0; i < values.size(); ++i) {
    // The index goes into the object's name so that an error can point at the entry; the second
    // folder's name ends in "folders[1]".
    auto folder = TRY(Strict::object(values[i], object.name_of("folders") + "[" + std::to_string(i) + "]"));
    Folder f;
    f.repository = TRY(folder.required<std::string>("repository"));
    f.name = TRY(folder.required<std::string>("name"));
    folders.push_back(std::move(f));
  }
  return folders;
}

Result<VolumeRecord> read_volume(const Json& value, std::string name) {
  auto object = TRY(Strict::object(value, std::move(name)));
  VolumeRecord v;
  v.id = TRY(object.required<std::string>("id"));
  v.folders = TRY(read_folders(object));
  v.expires_at = TRY(object.required<int64_t>("expires_at"));
  v.renew_at = TRY(object.required<int64_t>("renew_at"));
  // These five may be absent, since `to_json` writes them only when they are true or not zero. The
  // defaults here must stay equal to those of VolumeRecord.
  v.parked = TRY(object.optional<bool>("parked")).value_or(false);
  v.kept = TRY(object.optional<uint64_t>("kept")).value_or(0);
  v.refused = TRY(object.optional<uint64_t>("refused")).value_or(0);
  v.size = TRY(object.optional<uint64_t>("size")).value_or(0);
  v.guarded = TRY(object.optional<bool>("guarded")).value_or(false);
  TRY(object.finish());
  return v;
}

// A text in the Single shape fails here for want of "per_space" and "volumes", which sends `parse`
// on to the other reader. One volume with `per_space` false is accepted as well, and `to_json`
// then writes it back as Single.
Result<Record> read_volumes_shape(const Json& value) {
  auto object = TRY(Strict::object(value));
  Record r;
  r.workspace = TRY(object.required<std::string>("workspace"));
  r.api = TRY(object.required<std::string>("api"));
  r.client_key = TRY(object.required<std::string>("client_key"));
  r.per_space = TRY(object.required<bool>("per_space"));
  auto volumes = TRY(object.required<std::vector<Json>>("volumes"));
  for (size_t i = 0; i < volumes.size(); ++i)
    r.volumes.push_back(TRY(read_volume(volumes[i], "volumes[" + std::to_string(i) + "]")));
  TRY(object.finish());
  return r;
}

// Here the volume's own keys sit beside those of the record, so one object fills both. `renew_at`
// may be missing and is then 0, unlike in the general shape. The shape has no keys for `parked`,
// `kept`, `refused` and `size`, which keep their defaults.
Result<Record> read_single_shape(const Json& value) {
  auto object = TRY(Strict::object(value));
  Record r;
  VolumeRecord v;
  v.id = TRY(object.required<std::string>("id"));
  r.workspace = TRY(object.required<std::string>("workspace"));
  r.api = TRY(object.required<std::string>("api"));
  r.client_key = TRY(object.required<std::string>("client_key"));
  v.folders = TRY(read_folders(object));
  v.expires_at = TRY(object.required<int64_t>("expires_at"));
  v.renew_at = TRY(object.optional<int64_t>("renew_at")).value_or(0);
  v.guarded = TRY(object.optional<bool>("guarded")).value_or(false);
  TRY(object.finish());
  r.per_space = false;
  r.volumes.push_back(std::move(v));
  return r;
}

}  // namespace

// The name is later joined to ~/Kest with the path operator "/", where ".." would step out and a
// name such as "/etc" would replace the base altogether. A leading full stop is accepted:
// ".hidden" passes.
bool safe_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

Json Record::to_json() const {
  Json out = Json::object();
  // A record without volumes fails this test too and is written in the general shape with an empty
  // list.
  if (volumes.size() == 1 && !per_space) {
    const VolumeRecord& v = volumes.front();
    out["id"] = v.id;
    out["workspace"] = workspace;
    out["api"] = api;
    out["client_key"] = client_key;
    out["folders"] = folders_json(v.folders);
    out["expires_at"] = v.expires_at;
    out["renew_at"] = v.renew_at;
    if (v.guarded) out["guarded"] = true;
    return out;
  }
  out["workspace"] = workspace;
  out["api"] = api;
  out["client_key"] = client_key;
  out["per_space"] = per_space;
  Json list = Json::array();
  for (const VolumeRecord& v : volumes) {
    Json volume = Json::object();
    volume["id"] = v.id;
    volume["folders"] = folders_json(v.folders);
    volume["expires_at"] = v.expires_at;
    volume["renew_at"] = v.renew_at;
    if (v.parked) volume["parked"] = true;
    if (v.kept != 0) volume["kept"] = v.kept;
    if (v.refused != 0) volume["refused"] = v.refused;
    if (v.size != 0) volume["size"] = v.size;
    if (v.guarded) volume["guarded"] = true;
    list.push_back(std::move(volume));
  }
  out["volumes"] = std::move(list);
  return out;
}

Result<Record> Record::parse(std::string_view text) {
  auto value = TRY(kest::json::parse(text));
  // Only text that is no JSON at all fails before this point, with the parser's own error. The
  // errors of the two shape readers are dropped in favour of the one fixed message.
  auto record = read_volumes_shape(value);
  if (!record) record = read_single_shape(value);
  if (!record) return kest::fail(std::string(kNoVariant));
  // Folder names become mount points under ~/Kest: each must stay one folder there.
  for (const VolumeRecord& v : record->volumes)
    for (const Folder& f : v.folders)
      if (!safe_folder_name(f.name))
        return kest::fail("a folder name of volume " + kest::encoding::lossy_utf8(v.id) + " is not one folder");
  return record;
}

std::string VolumeRecord::resource() const { return "kest-drive://network/" + id; }

std::filesystem::path Record::point(const std::filesystem::path& base, const VolumeRecord& volume) const {
  // The check for emptiness has to come first, as front() on an empty vector is undefined. Further
  // folders of a per-Space volume have no effect on the point.
  if (per_space && !volume.folders.empty()) return base / volume.folders.front().name;
  return base;
}

std::string Record::configuration(const VolumeRecord& volume, std::string_view token, bool guard) const {
  Json bindings = Json::array();
  for (const Folder& f : volume.folders) {
    Json binding = Json::object();
    // In the per-Space form the mount point already ends in the folder's name, so the repository
    // is bound at the volume's root. Otherwise the name goes into the binding. Either way a Space
    // called Design shows at ~/Kest/Design.
    binding["path"] = per_space ? std::string("/") : "/" + f.name;
    binding["workspace"] = workspace;
    binding["repository"] = f.repository;
    binding["access"] = "read-write";
    bindings.push_back(std::move(binding));
  }
  Json out = Json::object();
  out["api"] = api;
  out["bindings"] = std::move(bindings);
  out["token"] = std::string(token);
  out["readOnly"] = false;
  out["clientKey"] = client_key.empty() ? Json(nullptr) : Json(client_key);
  out["deleteGuard"] = guard;
  if (per_space && !volume.folders.empty()) {
    out["name"] = volume.folders.front().name;
    out["share"] = 0.1;
  }
  // Texts that are not UTF-8 are written with replacement characters, so that this
  // never fails.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool Record::same_drive(const Record& other) const {
  if (workspace != other.workspace || api != other.api || client_key != other.client_key ||
      per_space != other.per_space)
    return false;
  using Triple = std::tuple<std::string, std::vector<Folder>, bool>;
  // Copies are sorted, so the records stay as they are and the order of volumes does not matter,
  // while repeated volumes still count: A, A, B differs from A, B, B. Times, sizes and `guarded`
  // are left out, so a renewed sign-in does not make it another drive.
  auto triples = [](const Record& r) {
    std::vector<Triple> out;
    for (const VolumeRecord& v : r.volumes) out.emplace_back(v.id, v.folders, v.parked);
    std::sort(out.begin(), out.end());
    return out;
  };
  return triples(*this) == triples(other);
}

}  // namespace ksd::drive
