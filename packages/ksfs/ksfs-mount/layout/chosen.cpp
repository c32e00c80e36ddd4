/*
 * Turns JSON text into binding records, all or nothing: parse reads the document, passes each
 * array element to one(), and gives back the first refusal in place of the records already read.
 * Refusals are built by refuse(), so they share the Bindings kind and differ in text. Apart from
 * access, strings are checked for type and not for content, so an empty path passes here.
 */
#include "layout/chosen.h"

#include <algorithm>
#include <array>

#include "base/json/json.h"

namespace ksfs_mount::layout {

namespace {

using kest::json::Json;

constexpr std::array<std::string_view, 6> kKeys{"path", "workspace", "repository", "branch", "access", "local_only"};

kest::unexpected<Error> refuse(std::string message) { return kest::unexpected(Error(Error::Bindings, std::move(message))); }

kest::expected<Chosen, Error> one(const Json& value) {
  if (!value.is_object()) return refuse("a binding is not an object");
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  // Sorting makes the reported key independent of the order in the object: with zeta and alpha
  // both unknown, the refusal names alpha.
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys)
    if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) return refuse("unknown key " + layout::quoted(key));
  Chosen c;
  if (auto it = value.find("access"); it != value.end()) {
    if (!it->is_string()) return refuse("access is not a string");
    const auto& access = it->get_ref<const std::string&>();
    // An empty string counts as read-write, the same as leaving the key out, since writable starts
    // true. The comparison is case-sensitive, so READ-ONLY is refused.
    if (access == "read-write" || access.empty())
      c.writable = true;
    else if (access == "read-only")
      c.writable = false;
    else
      return refuse("unknown access " + layout::quoted(access));
  }
  if (auto it = value.find("local_only"); it != value.end()) {
    if (!it->is_array()) return refuse("local_only is not a list of strings");
    for (const auto& rule : *it) {
      if (!rule.is_string()) return refuse("local_only is not a list of strings");
      c.local_only.push_back(rule.get<std::string>());
    }
  }
  struct Field {
    std::string_view key;
    std::string Chosen::*field;
  };
  // The order here decides which missing field is named: an empty object is refused for its path,
  // before workspace is looked at.
  constexpr Field required[] = {{"path", &Chosen::path}, {"workspace", &Chosen::workspace},
                                {"repository", &Chosen::repository}};
  for (const auto& f : required) {
    auto it = value.find(f.key);
    if (it == value.end()) return refuse("a binding has no " + std::string(f.key));
    if (!it->is_string()) return refuse(std::string(f.key) + " is not a string");
    c.*f.field = it->get<std::string>();
  }
  if (auto it = value.find("branch"); it != value.end()) {
    if (!it->is_string()) return refuse("branch is not a string");
    c.branch = it->get<std::string>();
  }
  return c;
}

}  // namespace

kest::expected<std::vector<Chosen>, Error> Chosen::parse(std::string_view text) {
  auto doc = kest::json::parse(text);
  if (!doc) return refuse(doc.error().chain());
  if (!doc->is_array()) return refuse("not an array");
  std::vector<Chosen> out;
  for (const auto& element : *doc) {
    auto c = one(element);
    if (!c) return kest::unexpected(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace ksfs_mount::layout
