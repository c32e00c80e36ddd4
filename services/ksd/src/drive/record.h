// The drive record: the workspace and file-service API the drive belongs to, its form
// (one volume for every Space or one a Space) and each volume with its Spaces, sign-in
// times and what a parked volume still keeps here. Stored as drive.json in one of two
// shapes: "Volumes" (the general one) and "Single" (one volume for every Space). Plain
// values; any thread.
//
// `same_drive` tells one drive from another; folder names are checked again on reading. A volume's
// mount point, resource URL and the drive configuration its host tool stores are derived here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace ksd::drive {

// One Space of a volume.
struct Folder {
  std::string repository;
  std::string name;  // the Space's folder name under ~/Kest

  friend bool operator==(const Folder&, const Folder&) = default;
  friend auto operator<=>(const Folder&, const Folder&) = default;
};

struct VolumeRecord {
  std::string id;  // a UUID in text form
  std::vector<Folder> folders;
  int64_t expires_at = 0;  // milliseconds since the UNIX epoch
  int64_t renew_at = 0;    // milliseconds since the UNIX epoch
  bool parked = false;
  uint64_t kept = 0;
  uint64_t refused = 0;
  uint64_t size = 0;
  bool guarded = false;

  friend bool operator==(const VolumeRecord&, const VolumeRecord&) = default;

  // The volume's resource URL: "kest-drive://network/" and the id as the record holds it.
  std::string resource() const;
};

struct Record {
  std::string workspace;
  std::string api;
  std::string client_key;  // empty when the gateway gave none
  std::vector<VolumeRecord> volumes;
  bool per_space = false;

  friend bool operator==(const Record&, const Record&) = default;

  // The record in its stored shape: "Single" for one volume outside the per-Space form,
  // "Volumes" otherwise.
  kest::json::Json to_json() const;
  // Reads the text of drive.json. Fails with the reader's words, or with "data did not
  // match any variant of untagged enum Stored" when neither shape reads.
  static kest::Result<Record> parse(std::string_view text);

  // True when `other` sets up the same drive: the same workspace, API, client key and
  // form, and the same volumes (id, folders in order, parked) in any order.
  bool same_drive(const Record& other) const;

  // The volume's mount point under `base` (~/Kest): in the per-Space form the base joined
  // with the first folder's name, otherwise (or without folders) the base itself.
  std::filesystem::path point(const std::filesystem::path& base, const VolumeRecord& volume) const;
  // The drive configuration of `volume` that the host tool stores for the drive file
  // system, as compact JSON bytes: API, bindings, the sign-in token, the client key and
  // the delete guard, and in the per-Space form the volume's name and share.
  std::string configuration(const VolumeRecord& volume, std::string_view token, bool guard) const;

};

// Whether `name`, read back from a record, can name a folder directly inside ~/Kest: not
// empty, not "." or "..", and without "/" or NUL.
bool safe_folder_name(std::string_view name);

}  // namespace ksd::drive
