// The repair records: the requests a mounted volume publishes for what the kernel may
// still hold wrongly (a name once missing, a file's size and pages, a stale name), and
// the host's list of the ones it carried out, both tied to the volume's repair epoch.
// Pure values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/encoding/uuid.h"
#include "base/error/error.h"
#include "base/json/json.h"

namespace kest_drive {

struct DriveRepairRequest {
  struct Size {
    uint64_t size = 0;
    uint64_t file = 0;
    friend bool operator==(const Size& a, const Size& b) { return a.size == b.size; }
  };
  struct Name {
    friend bool operator==(const Name&, const Name&) { return true; }
  };
  using Refresh = std::variant<Size, Name>;

  kest::encoding::Uuid id;
  uint64_t parent_id = 0;
  std::vector<std::string> components;
  std::optional<Refresh> refresh;  // absent: a name once answered missing now exists
  friend bool operator==(const DriveRepairRequest&, const DriveRepairRequest&) = default;

  // A request the host may act on: a parent, 1 to 64 plain components of at most 255
  // bytes, 4096 bytes of path at most.
  bool valid() const;
  // "<size>:<last component>" for a size refresh, the value the host announces.
  std::optional<std::string> announced() const;

  kest::json::Json to_json() const;
  static kest::Result<DriveRepairRequest> from_json(const kest::json::Json& value, std::string name = "");
};

struct DriveRepairRequests {
  kest::encoding::Uuid epoch;
  std::vector<DriveRepairRequest> requests;
  friend bool operator==(const DriveRepairRequests&, const DriveRepairRequests&) = default;

  kest::json::Json to_json() const;
  static kest::Result<DriveRepairRequests> from_json(const kest::json::Json& value);
};

struct DriveRepairCompletion {
  kest::encoding::Uuid epoch;
  std::vector<kest::encoding::Uuid> completed;
  friend bool operator==(const DriveRepairCompletion&, const DriveRepairCompletion&) = default;

  kest::json::Json to_json() const;
  static kest::Result<DriveRepairCompletion> from_json(const kest::json::Json& value);
};

}  // namespace kest_drive
