/*
 * Builds records from channel entries, from stored records and for virtual packages. The three
 * ways in differ in what they add or demand, then meet in from_object, which checks the required
 * fields, fills the typed members and stores the whole object with its keys sorted. The typed
 * members are read once, there, while field() looks into the stored JSON at each call.
 */
#include "record.h"

#include <algorithm>
#include <map>

namespace kest_conda {
namespace {

using kest::json::Json;

// Every object, nested ones too, with its keys sorted; values are moved, not copied,
// and an object whose keys are in order already is kept as it is.
Json sorted(Json&& value) {
  if (value.is_object()) {
    auto& object = value.get_ref<Json::object_t&>();
    bool in_order = std::is_sorted(object.begin(), object.end(),
                                   [](const auto& a, const auto& b) { return a.first < b.first; });
    if (in_order) {
      // The order of this object says nothing about the objects inside it, so its values are still
      // visited.
      for (auto& [key, v] : object) v = sorted(std::move(v));
      return std::move(value);
    }
    // Sorts pointers instead of entries. They stay valid because the object is not resized while
    // they are in use; the keys are then copied and the values moved out.
    std::vector<std::pair<const std::string*, Json*>> keys;
    keys.reserve(object.size());
    for (auto& [key, v] : object) keys.emplace_back(&key, &v);
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    // The keys are distinct already: each is appended without a search.
    Json out = Json::object();
    auto& entries = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
    entries.reserve(keys.size());
    for (auto& [k, v] : keys) entries.emplace_back(*k, sorted(std::move(*v)));
    return out;
  }
  if (value.is_array()) {
    for (Json& v : value) v = sorted(std::move(v));
    return std::move(value);
  }
  return std::move(value);
}

// A missing or null list reads as empty; a value of another type is an error that names the key.
kest::Result<std::vector<std::string>> string_list(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::vector<std::string>();
  return kest::json::as<std::vector<std::string>>(*it, key);
}

// Between 1 and 256 characters, with no upper case. MatchSpec::parse lowers the name it reads from
// a plain spec to meet this.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

}  // namespace

kest::Result<Record> Record::from_object(Json object) {
  if (!object.is_object()) return kest::fail("a package record must be an object");
  Record r;
  auto name = object.find("name");
  if (name == object.end() || !name->is_string()) return kest::fail("a package record needs a \"name\"");
  r.name_ = name->get<std::string>();
  if (!valid_name(r.name_) && !(r.name_.starts_with("__") && valid_name(r.name_.substr(2))))
    return kest::fail("invalid package name \"" + r.name_ + "\"");
  auto version = object.find("version");
  if (version == object.end() || !version->is_string())
    return kest::fail("a package record needs a \"version\"");
  r.version_ = TRY(Version::parse(version->get<std::string>()));
  auto build = object.find("build");
  if (build == object.end() || !build->is_string()) return kest::fail("a package record needs a \"build\"");
  r.build_ = build->get<std::string>();
  // Null counts as absent and leaves the number at 0.
  if (auto bn = object.find("build_number"); bn != object.end() && !bn->is_null())
    r.build_number_ = TRY(kest::json::as<uint64_t>(*bn, "build_number"));
  r.depends_ = TRY(string_list(object, "depends"));
  r.constrains_ = TRY(string_list(object, "constrains"));
  if (auto tf = object.find("track_features"); tf != object.end() && !tf->is_null()) {
    if (tf->is_string()) {
      // A string of names separated by spaces or commas.
      std::string text = tf->get<std::string>();
      std::string word;
      // The added space flushes the last name, and empty words are dropped, so "a, b" gives "a"
      // and "b".
      for (char c : text + " ") {
        if (c == ' ' || c == ',') {
          if (!word.empty()) r.track_features_.push_back(word);
          word.clear();
        } else {
          word.push_back(c);
        }
      }
    } else {
      r.track_features_ = TRY(kest::json::as<std::vector<std::string>>(*tf, "track_features"));
    }
  }
  if (auto ts = object.find("timestamp"); ts != object.end() && !ts->is_null()) {
    // 1700000000 becomes 1700000000000, while 1700000000000 is already above the limit of
    // 253402300799 and is kept as it is.
    int64_t t = TRY(kest::json::as<int64_t>(*ts, "timestamp"));
    // Seconds before the year 9999 read as seconds, larger values as milliseconds.
    r.timestamp_ms_ = t > 253402300799 ? t : (t > INT64_MAX / 1000 ? INT64_MAX : t * 1000);
  }
  // Comes last because it moves `object` away, and every field above is read from it.
  r.json_ = sorted(std::move(object));
  return r;
}

kest::Result<Record> Record::from_repodata(Json entry, std::string_view fn, std::string_view channel,
                                           std::string_view subdir) {
  if (!entry.is_object()) return kest::fail("package \"" + std::string(fn) + "\": not an object");
  // The name becomes the last segment of the URL built below, so it must be a single path
  // component with a package ending.
  if (fn.empty() || fn.find('/') != fn.npos || fn == "." || fn == ".." ||
      !(fn.ends_with(".conda") || fn.ends_with(".tar.bz2")))
    return kest::fail("package \"" + std::string(fn) + "\": not a package file name");
  Json object = std::move(entry);
  // The entry's own subdir wins over the argument, and "noarch" stands in when both are missing.
  // The URL uses the same value, so the two agree.
  std::string sub = subdir.empty() ? "noarch" : std::string(subdir);
  if (auto s = object.find("subdir"); s != object.end() && s->is_string())
    sub = s->get<std::string>();
  else
    object["subdir"] = sub;
  // These three replace whatever the entry itself held under the same keys.
  object["fn"] = std::string(fn);
  object["channel"] = std::string(channel);
  object["url"] = std::string(channel) + "/" + sub + "/" + std::string(fn);
  return with_context(from_object(std::move(object)), [&] { return "package \"" + std::string(fn) + "\""; });
}

kest::Result<Record> Record::from_json(const Json& object) {
  if (!object.is_object()) return kest::fail("a package record must be an object");
  for (const char* key : {"fn", "url", "channel"}) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
      return kest::fail("a package record needs a \"" + std::string(key) + "\"");
  }
  // Passes a copy, so the caller's object is unchanged. The URL is kept as stored, not rebuilt.
  return from_object(object);
}

// The result is unwrapped without a check, so the name must be valid and the version must parse.
// The bare name used as "fn" has no package ending, which from_repodata would refuse.
Record Record::virtual_package(std::string_view name, std::string_view version, std::string_view build) {
  Json object = Json::object();
  object["name"] = std::string(name);
  object["version"] = std::string(version);
  object["build"] = std::string(build);
  object["build_number"] = 0;
  object["channel"] = "@";
  object["depends"] = Json::array();
  object["fn"] = std::string(name);
  object["subdir"] = "";
  object["url"] = "";
  auto r = from_object(std::move(object));
  return *r;
}

kest::Result<std::string> Record::dump() const { return kest::json::dump(json_); }

std::optional<std::string> Record::field(std::string_view key) const {
  auto it = json_.find(key);
  // A field of another type reads the same as a missing one, so "build_number" cannot be fetched
  // this way.
  if (it == json_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace kest_conda
