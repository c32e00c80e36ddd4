/*
 * Turns locks, host tools and manifests into JSON and back, and loads a stored lock by name.
 * Writing goes from a Lock through lock_bytes to a string, and lock_name digests that string into
 * the name. Reading goes the other way: read_lock finds the file, reads it and hands the text to
 * parse_lock, and records keeps just the conda part. The name depends on each byte, so a change to
 * the order of keys or list items here gives the same content a new name.
 */
#include "lock.h"

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/files/read.h"
#include "store.h"

namespace ksd::processes::packages {
namespace {

using kest::json::Json;

// A lock holds a few thousand records at most.
constexpr uint64_t kMaxLockBytes = 64ull << 20;

// Fields go by position, as in ["/usr/bin/ffmpeg",300,1700000000]. read_executables takes them in
// the same order, so the two must change together.
Json executables_json(const std::vector<Executable>& list) {
  Json out = Json::array();
  for (const Executable& e : list) out.push_back(Json::array({e.path.string(), e.bytes, e.modified}));
  return out;
}

kest::Result<std::vector<Executable>> read_executables(const Json& value, const std::string& name) {
  if (!value.is_array()) return kest::fail("key \"" + name + "\" must be an array");
  std::vector<Executable> out;
  for (size_t i = 0; i < value.size(); ++i) {
    std::string item = name + "[" + std::to_string(i) + "]";
    const Json& row = value[i];
    // A longer row is refused as well as a shorter one, so a fourth field needs a change here too.
    if (!row.is_array() || row.size() != 3)
      return kest::fail("key \"" + item + "\" must be [path, size, modified]");
    Executable e;
    e.path = TRY(kest::json::as<std::string>(row[0], item + "[0]"));
    // The size is unsigned, so a row ["/x",-1,0] fails here and the error names item [1]. The time
    // below is signed and may be negative.
    e.bytes = TRY(kest::json::as<uint64_t>(row[1], item + "[1]"));
    e.modified = TRY(kest::json::as<int64_t>(row[2], item + "[2]"));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

Json HostTool::to_json() const {
  Json out = Json::object();
  out["package"] = package;
  out["version"] = version ? Json(*version) : Json(nullptr);
  out["bin"] = bin.string();
  out["executables"] = executables_json(executables);
  Json r = Json::array();
  for (const auto& root : roots) r.push_back(root.string());
  out["roots"] = std::move(r);
  return out;
}

kest::Result<HostTool> HostTool::from_json(const Json& value) {
  auto reader = TRY(kest::json::Strict::object(value, "HostTool"));
  HostTool t;
  t.package = TRY(reader.required<std::string>("package"));
  // A null and an absent "version" both read as no version. to_json writes null for both, so text
  // without the key does not come back byte for byte.
  t.version = TRY(reader.nullable<std::string>("version"));
  t.bin = TRY(reader.required<std::string>("bin"));
  t.executables = TRY(read_executables(TRY(reader.required<Json>("executables")), "HostTool.executables"));
  for (const std::string& root : TRY(reader.required<std::vector<std::string>>("roots")))
    t.roots.emplace_back(root);
  TRY(reader.finish());
  return t;
}

Json Manifest::to_json() const {
  Json out = Json::object();
  out["lock"] = lock;
  out["executables"] = executables_json(executables);
  return out;
}

kest::Result<Manifest> Manifest::from_json(const Json& value) {
  auto reader = TRY(kest::json::Strict::object(value, "Manifest"));
  Manifest m;
  m.lock = TRY(reader.required<std::string>("lock"));
  // Checked before the programs are read, so a bad name is reported with its own code even when
  // the list is bad too.
  if (!valid_lock_name(m.lock)) return kest::fail(kest::Error::with_code(std::string(kBadLockName)));
  m.executables = TRY(read_executables(TRY(reader.required<Json>("executables")), "Manifest.executables"));
  TRY(reader.finish());
  return m;
}

kest::Result<std::string> lock_bytes(const Lock& lock) {
  Json out = Json::object();
  // The else branch relies on Lock having just two alternatives; with a third, std::get would
  // throw there.
  if (const auto* conda = std::get_if<CondaLock>(&lock)) {
    Json list = Json::array();
    for (const auto& r : conda->records) list.push_back(r.json());
    out["Conda"] = std::move(list);
  } else {
    Json list = Json::array();
    for (const auto& t : std::get<HostLock>(lock).tools) list.push_back(t.to_json());
    out["Host"] = std::move(list);
  }
  return kest::json::dump(out);
}

std::string lock_name(std::string_view bytes) {
  auto digest = kest::crypto::sha256(bytes);
  return kest::encoding::hex(std::span<const uint8_t>(digest.data(), digest.size()));
}

kest::Result<Lock> parse_lock(std::string_view bytes) {
  Json value = TRY(kest::json::parse(bytes));
  // The size check also makes begin() below valid, since {} has no first member to look at.
  if (!value.is_object() || value.size() != 1)
    return kest::fail("a lock is an object with the one key \"Conda\" or \"Host\"");
  auto it = value.begin();
  if (!it.value().is_array()) return kest::fail("key \"" + it.key() + "\" must be an array");
  if (it.key() == "Conda") {
    CondaLock lock;
    // The index goes into the error, so a fault in the second record is reported under "Conda[1]".
    for (size_t i = 0; i < it.value().size(); ++i)
      lock.records.push_back(
          TRY_CONTEXT("Conda[" + std::to_string(i) + "]", kest_conda::Record::from_json(it.value()[i])));
    return Lock(std::move(lock));
  }
  if (it.key() == "Host") {
    HostLock lock;
    for (const Json& t : it.value()) lock.tools.push_back(TRY(HostTool::from_json(t)));
    return Lock(std::move(lock));
  }
  return kest::fail("unknown lock kind \"" + it.key() + "\"");
}

kest::Result<Lock> read_lock(const std::filesystem::path& state, std::string_view lock) {
  auto path = TRY(lock_file(state, lock));
  std::string bytes = TRY(kest::files::read_bounded(path, kMaxLockBytes));
  return parse_lock(bytes);
}

kest::Result<std::vector<kest_conda::Record>> records(const std::filesystem::path& state,
                                                      std::string_view lock) {
  Lock l = TRY(read_lock(state, lock));
  // The records are moved out of the local lock, not copied. A Host lock and a conda lock with no
  // records both give an empty list.
  if (auto* conda = std::get_if<CondaLock>(&l)) return std::move(conda->records);
  return std::vector<kest_conda::Record>();
}

}  // namespace ksd::processes::packages
