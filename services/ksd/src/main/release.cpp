/*
 * Copies the constants of release.h into one JSON object and returns its dump, so a changed
 * version or range needs an edit only there.
 */
#include "main/release.h"

#include "base/json/json.h"

namespace ksd {

std::string release_info() {
  kest::json::Json record = kest::json::Json::object();
  record["version"] = kVersion;
  record["operating_system"] = kOperatingSystem;
  record["architecture"] = kArchitecture;
  record["protocol_min"] = kProtocolMin;
  record["protocol_max"] = kProtocolMax;
  record["journal_min"] = kJournalMin;
  record["journal_max"] = kJournalMax;
  record["journal_write"] = kJournalWrite;
  return record.dump();
}

}  // namespace ksd
