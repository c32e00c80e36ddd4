/*
 * Converts the drive records between C++ values and JSON. Reading goes through a Strict reader
 * that is given the record's name for its messages, and the first key that fails ends the whole
 * read through TRY, so a caller gets a complete record or an error. Writing sets the keys in a
 * fixed order and leaves absent optional values out. The nested records are handled by the shared
 * helpers list() and array_of(), and dates pass through the two conversion functions at the top.
 */
#include "drive_records.h"

#include <cmath>

namespace kest_drive {
namespace {

using kest::json::Json;
using kest::json::Strict;

// Seconds from the UNIX epoch to 2001-01-01T00:00:00 UTC.
constexpr int64_t kReferenceOffset = 978'307'200;

// Writes no key at all for an absent value, rather than a null; the reading side accepts both.
template <class T>
void put(Json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

// Reads an optional array and keeps three cases apart: a missing or null key gives nothing, an
// empty array gives an empty vector, and any other type is an error. Each element is parsed under
// its own indexed name, such as "holds[0]", so that a message can point at it. One bad element
// fails the whole list.
template <class T, class F>
kest::Result<std::optional<std::vector<T>>> list(Strict& reader, std::string_view key, F parse) {
  auto value = TRY(reader.nullable<Json>(key));
  if (!value) return std::optional<std::vector<T>>();
  const std::string name = reader.name_of(key);
  if (!value->is_array()) return kest::fail("key \"" + name + "\" must be an array");
  std::vector<T> out;
  for (size_t i = 0; i < value->size(); ++i)
    out.push_back(TRY(parse((*value)[i], name + "[" + std::to_string(i) + "]")));
  return std::optional<std::vector<T>>(std::move(out));
}

template <class T>
Json array_of(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(item.to_json());
  return out;
}

}  // namespace

double date_seconds(Date date) {
  // Whole seconds and the fraction apart, so that no precision goes in the offset.
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()) -
                     std::chrono::seconds(kReferenceOffset);
  // Rounding down, not toward zero, keeps the fraction between 0 and 1 for dates before 2001 too:
  // a quarter second before the reference is whole -1 and fraction 0.75, which add up to -0.25.
  auto whole = std::chrono::floor<std::chrono::seconds>(since);
  return static_cast<double>(whole.count()) + static_cast<double>((since - whole).count()) / 1e9;
}

// The reverse of date_seconds(), split the same way: 10.5 becomes 10 whole seconds and 500,000,000
// ns, and so 978,307,210.5 seconds after 1970. The fraction is rounded to the nearest nanosecond,
// and the result is then cut to the clock's own tick.
Date date_from_seconds(double seconds) {
  const double whole = std::floor(seconds);
  const auto fraction = std::chrono::nanoseconds(std::llround((seconds - whole) * 1e9));
  const auto since = std::chrono::seconds(static_cast<int64_t>(whole) + kReferenceOffset) + fraction;
  return Date(std::chrono::duration_cast<Date::duration>(since));
}

Json DriveDeleteHold::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["repository"] = repository;
  out["files"] = files;
  out["bytes"] = bytes;
  out["state"] = state;
  return out;
}

// The name is the path of this value in the enclosing record, passed in by list(), and serves only
// for error messages.
kest::Result<DriveDeleteHold> DriveDeleteHold::from_json(const Json& value, std::string name) {
  auto r = TRY(Strict::object(value, std::move(name)));
  DriveDeleteHold h;
  h.id = TRY(r.required<int64_t>("id"));
  h.repository = TRY(r.required<std::string>("repository"));
  h.files = TRY(r.required<uint64_t>("files"));
  h.bytes = TRY(r.required<uint64_t>("bytes"));
  h.state = TRY(r.required<std::string>("state"));
  return h;
}

Json DriveKeptFile::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["kind"] = kind;
  put(out, "path", path);
  out["length"] = length;
  out["keptNs"] = kept_ns;
  put(out, "detail", detail);
  return out;
}

// Only "path" and "detail" may be missing. "keptNs" is signed, so times before its zero point are
// accepted.
kest::Result<DriveKeptFile> DriveKeptFile::from_json(const Json& value, std::string name) {
  auto r = TRY(Strict::object(value, std::move(name)));
  DriveKeptFile f;
  f.id = TRY(r.required<int64_t>("id"));
  f.kind = TRY(r.required<std::string>("kind"));
  f.path = TRY(r.nullable<std::string>("path"));
  f.length = TRY(r.required<uint64_t>("length"));
  f.kept_ns = TRY(r.required<int64_t>("keptNs"));
  f.detail = TRY(r.nullable<std::string>("detail"));
  return f;
}

// The order of these statements is the order of the keys in the text, and the tests compare that
// text literally. Move a line only together with them.
Json DriveMountStatus::to_json() const {
  Json out = Json::object();
  out["updated"] = date_seconds(updated);
  out["pending"] = pending;
  out["failing"] = failing;
  put(out, "ended", ended);
  put(out, "refused", refused);
  put(out, "refusal", refusal);
  put(out, "rules", rules);
  put(out, "repairs", repairs);
  put(out, "held", held);
  put(out, "heldChanges", held_changes);
  // Tests for presence, not for content: an empty list is written as [], so it reads back as empty
  // and not as absent.
  if (holds) out["holds"] = array_of(*holds);
  put(out, "recovery", recovery);
  if (recovery_files) out["recoveryFiles"] = array_of(*recovery_files);
  put(out, "updateRequired", update_required);
  put(out, "closed", closed);
  put(out, "quotaHeld", quota_held);
  return out;
}

kest::Result<DriveMountStatus> DriveMountStatus::from_json(const Json& value) {
  auto r = TRY(Strict::object(value, "DriveMountStatus"));
  DriveMountStatus s;
  // Read as a plain number and checked before it is turned into a date. The check is written as a
  // negation because any comparison with NaN is false, so NaN is refused as well.
  const double updated = TRY(r.required<double>("updated"));
  // Beyond what a clock can hold (and NaN) is no date.
  if (!(std::fabs(updated) < 1e11)) return kest::fail("key \"" + r.name_of("updated") + "\" is out of range");
  s.updated = date_from_seconds(updated);
  s.pending = TRY(r.required<uint64_t>("pending"));
  s.failing = TRY(r.required<bool>("failing"));
  s.ended = TRY(r.nullable<bool>("ended"));
  s.refused = TRY(r.nullable<uint64_t>("refused"));
  s.refusal = TRY(r.nullable<std::string>("refusal"));
  s.rules = TRY(r.nullable<std::string>("rules"));
  s.repairs = TRY(r.nullable<uint64_t>("repairs"));
  s.held = TRY(r.nullable<uint64_t>("held"));
  s.held_changes = TRY(r.nullable<uint64_t>("heldChanges"));
  s.holds = TRY(list<DriveDeleteHold>(r, "holds", DriveDeleteHold::from_json));
  s.recovery = TRY(r.nullable<uint64_t>("recovery"));
  s.recovery_files = TRY(list<DriveKeptFile>(r, "recoveryFiles", DriveKeptFile::from_json));
  s.update_required = TRY(r.nullable<bool>("updateRequired"));
  s.closed = TRY(r.nullable<bool>("closed"));
  s.quota_held = TRY(r.nullable<bool>("quotaHeld"));
  return s;
}

std::string_view answer_word(DriveDeleteDecision::Answer answer) {
  return answer == DriveDeleteDecision::Answer::delete_files ? "delete" : "restore";
}

// The match is exact and respects case: "Delete" gives nothing.
std::optional<DriveDeleteDecision::Answer> answer_from_word(std::string_view word) {
  if (word == "delete") return DriveDeleteDecision::Answer::delete_files;
  if (word == "restore") return DriveDeleteDecision::Answer::restore;
  return std::nullopt;
}

Json DriveDeleteDecision::to_json() const {
  Json out = Json::object();
  out["hold"] = hold;
  out["repository"] = repository;
  out["answer"] = std::string(answer_word(answer));
  return out;
}

kest::Result<DriveDeleteDecision> DriveDeleteDecision::from_json(const Json& value, std::string name) {
  auto r = TRY(Strict::object(value, std::move(name)));
  DriveDeleteDecision d;
  d.hold = TRY(r.required<int64_t>("hold"));
  d.repository = TRY(r.required<std::string>("repository"));
  std::string word = TRY(r.required<std::string>("answer"));
  auto answer = answer_from_word(word);
  // An unknown word is an error and never falls back to the member's default, restore, so a
  // misspelt answer is not taken for a choice the user made.
  if (!answer) return kest::fail("key \"" + r.name_of("answer") + "\" is not \"delete\" or \"restore\": " + word);
  d.answer = *answer;
  return d;
}

Json DriveKeptDecision::to_json() const {
  Json out = Json::object();
  out["file"] = file;
  out["keptNs"] = kept_ns;
  // Written as a constant because the enumeration has a single value. A second action needs a
  // change here and in from_json() below.
  out["action"] = "remove";
  return out;
}

kest::Result<DriveKeptDecision> DriveKeptDecision::from_json(const Json& value, std::string name) {
  auto r = TRY(Strict::object(value, std::move(name)));
  DriveKeptDecision d;
  d.file = TRY(r.required<int64_t>("file"));
  d.kept_ns = TRY(r.required<int64_t>("keptNs"));
  std::string word = TRY(r.required<std::string>("action"));
  // The member action is not assigned afterwards: its default is the one value that passes this
  // check.
  if (word != "remove") return kest::fail("key \"" + r.name_of("action") + "\" is not \"remove\": " + word);
  return d;
}

Json DriveDeleteDecisions::to_json() const {
  Json out = Json::object();
  out["decisions"] = array_of(decisions);
  if (kept) out["kept"] = array_of(*kept);
  return out;
}

kest::Result<DriveDeleteDecisions> DriveDeleteDecisions::from_json(const Json& value) {
  auto r = TRY(Strict::object(value, "DriveDeleteDecisions"));
  DriveDeleteDecisions d;
  // list() returns nothing for a missing key and for null alike, and the next statement
  // dereferences its result without a test. This check must therefore come first; it also makes
  // "decisions" required, while "kept" stays optional.
  if (!r.has("decisions") || r.value()["decisions"].is_null())
    return kest::fail("missing key \"" + r.name_of("decisions") + "\"");
  d.decisions = std::move(*TRY(list<DriveDeleteDecision>(r, "decisions", DriveDeleteDecision::from_json)));
  d.kept = TRY(list<DriveKeptDecision>(r, "kept", DriveKeptDecision::from_json));
  return d;
}

Json DriveRemoval::to_json() const {
  Json out = Json::object();
  out["status"] = status;
  out["changes"] = changes;
  out["bytes"] = bytes;
  out["recoveryFiles"] = recovery_files;
  out["recoveryBytes"] = recovery_bytes;
  put(out, "keptFiles", kept_files);
  put(out, "keptBytes", kept_bytes);
  put(out, "size", size);
  put(out, "mounted", mounted);
  put(out, "example", example);
  // The labels are data, not fixed keys, and come out in the map's sorted order. An empty map is
  // written as {}, an absent one not at all.
  if (kept_by) {
    Json by = Json::object();
    for (const auto& [label, count] : *kept_by) by[label] = count;
    out["keptBy"] = std::move(by);
  }
  put(out, "keptIdentity", kept_identity);
  return out;
}

kest::Result<DriveRemoval> DriveRemoval::from_json(const Json& value) {
  auto r = TRY(Strict::object(value, "DriveRemoval"));
  DriveRemoval d;
  // Read as 32 bits, so a number that does not fit is refused instead of being cut down:
  // 4294967296 would otherwise turn into 0, which means success.
  d.status = TRY(r.required<int32_t>("status"));
  d.changes = TRY(r.required<uint64_t>("changes"));
  d.bytes = TRY(r.required<uint64_t>("bytes"));
  d.recovery_files = TRY(r.required<uint64_t>("recoveryFiles"));
  d.recovery_bytes = TRY(r.required<uint64_t>("recoveryBytes"));
  d.kept_files = TRY(r.nullable<uint64_t>("keptFiles"));
  d.kept_bytes = TRY(r.nullable<uint64_t>("keptBytes"));
  d.size = TRY(r.nullable<uint64_t>("size"));
  d.mounted = TRY(r.nullable<bool>("mounted"));
  d.example = TRY(r.nullable<std::string>("example"));
  // Any label is accepted, but each count must be an unsigned integer: {"raw":-1} fails the whole
  // record, with a message naming the label.
  if (auto by = TRY(r.nullable<Json>("keptBy"))) {
    const std::string name = r.name_of("keptBy");
    if (!by->is_object()) return kest::fail("key \"" + name + "\" must be an object");
    std::map<std::string, uint64_t> counts;
    for (auto it = by->begin(); it != by->end(); ++it)
      counts[it.key()] = TRY(kest::json::as<uint64_t>(it.value(), name + "." + it.key()));
    d.kept_by = std::move(counts);
  }
  // Taken as text with no check of its form; the function kept_identity() below is what decodes
  // such a text and rejects a malformed one.
  d.kept_identity = TRY(r.nullable<std::string>("keptIdentity"));
  return d;
}

std::optional<std::array<uint8_t, 32>> kept_identity(std::string_view text) {
  // The exact length is settled first, so the loop can index up to 63 without further checks.
  if (text.size() != 64) return std::nullopt;
  // Returns the digit's value, or -1 for any other character, bytes of multi-byte characters
  // included.
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 32; ++i) {
    int high = digit(text[2 * i]), low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Two digits make a byte, the high one first: "1e" gives 1 * 16 + 14 = 30.
    out[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return out;
}

}  // namespace kest_drive
