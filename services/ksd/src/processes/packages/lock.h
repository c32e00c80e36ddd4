// The package records: a Lock (a solved conda set or the host tools that serve a
// request), the HostTool a Host lock names, and an environment's Manifest. Each is
// compact JSON with a fixed key order; a lock is named by the SHA-256 of its bytes.
// Pure values; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "record.h"

namespace ksd::processes::packages {

// A program: its canonical path, size in bytes and modification time in whole seconds.
struct Executable {
  std::filesystem::path path;
  uint64_t bytes = 0;
  int64_t modified = 0;
  bool operator==(const Executable&) const = default;
};

struct HostTool {
  std::string package;
  std::optional<std::string> version;
  std::filesystem::path bin;
  std::vector<Executable> executables;
  std::vector<std::filesystem::path> roots;
  bool operator==(const HostTool&) const = default;

  kest::json::Json to_json() const;
  static kest::Result<HostTool> from_json(const kest::json::Json& value);
};

struct Manifest {
  std::string lock;
  std::vector<Executable> executables;

  kest::json::Json to_json() const;
  // Refuses a "lock" that is not 64 lower-case hexadecimal digits.
  static kest::Result<Manifest> from_json(const kest::json::Json& value);
};

struct CondaLock {
  std::vector<kest_conda::Record> records;
};
struct HostLock {
  std::vector<HostTool> tools;
};
using Lock = std::variant<CondaLock, HostLock>;

// {"Conda":[record,...]} or {"Host":[tool,...]}, compact.
kest::Result<std::string> lock_bytes(const Lock& lock);
// The lock's name: the SHA-256 of its bytes in 64 lower-case hexadecimal digits.
std::string lock_name(std::string_view bytes);
kest::Result<Lock> parse_lock(std::string_view bytes);

// Reads and parses the lock file; read and parse errors come back unchanged.
kest::Result<Lock> read_lock(const std::filesystem::path& state, std::string_view lock);
// The conda records of the lock (none for a Host lock).
kest::Result<std::vector<kest_conda::Record>> records(const std::filesystem::path& state,
                                                      std::string_view lock);

}  // namespace ksd::processes::packages
