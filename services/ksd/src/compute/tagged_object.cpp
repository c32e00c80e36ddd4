/*
 * Parses a JSON object whose tag key names its variant, and checks the keys while the parser is
 * still running, since a finished object no longer shows that a key came twice. The parser's
 * callback tracks the keys and the tag's value and throws Stop at the first fault;
 * read_tagged_object catches that and returns it as a failed result. What is left after the tag is
 * taken out becomes the fields.
 */
#include "compute/tagged_object.h"

#include <set>
#include <vector>

namespace ksd::compute {

namespace {

// Thrown from the parser's callback to stop at the first fault, caught below.
struct Stop {
  std::string text;
};

std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> variants) {
  std::string text = "unknown variant `" + std::string(name) + "`, expected ";
  const std::vector<std::string_view> list(variants);
  if (list.empty()) return text + "nothing";
  if (list.size() == 1) return text + "`" + std::string(list[0]) + "`";
  if (list.size() == 2) return text + "`" + std::string(list[0]) + "` or `" + std::string(list[1]) + "`";
  // Three or more names read as "one of `a`, `b`, `c`".
  text += "one of ";
  for (size_t i = 0; i < list.size(); ++i) text += (i ? ", `" : "`") + std::string(list[i]) + "`";
  return text;
}

}  // namespace

kest::Result<TaggedObject> read_tagged_object(std::string_view text, std::string_view tag,
                                              std::initializer_list<std::string_view> variants) {
  using Json = kest::json::Json;
  TaggedObject result;
  bool tag_seen = false;
  bool expect_tag_value = false;
  // Holds the keys seen so far in the open object at each depth; the outermost object's keys have
  // depth 1.
  std::vector<std::set<std::string>> keys_by_depth;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    const auto level = static_cast<size_t>(depth);
    switch (event) {
      case Json::parse_event_t::object_start:
        if (keys_by_depth.size() <= level + 1) keys_by_depth.resize(level + 2);
        // An object that starts at depth d has its keys at d + 1. Clearing that set lets siblings
        // reuse a key, so [{"a":1},{"a":2}] is not a duplicate.
        keys_by_depth[level + 1].clear();
        return true;
      case Json::parse_event_t::key: {
        const std::string key = parsed.get<std::string>();
        if (depth == 1 && key == tag) {
          // The key event comes before its value, so a second tag is reported even when its value
          // would be wrong too.
          if (tag_seen) throw Stop{"duplicate field `" + key + "`"};
          tag_seen = true;
          expect_tag_value = true;
          return true;
        }
        if (!keys_by_depth[level].insert(key).second)
          throw Stop{depth == 1 ? "duplicate field `" + key + "`" : "duplicate key \"" + key + "\""};
        return true;
      }
      case Json::parse_event_t::value:
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        // A nested object or array given as the tag's value reaches depth 1 only at its end event,
        // its inner values being deeper. So {"type":{}} fails here as an invalid type.
        if (depth == 1 && expect_tag_value) {
          expect_tag_value = false;
          if (event != Json::parse_event_t::value || !parsed.is_string())
            throw Stop{"invalid type: expected variant identifier"};
          std::string name = parsed.get<std::string>();
          bool known = false;
          for (auto v : variants) known = known || v == name;
          if (!known) throw Stop{unknown_variant(name, variants)};
          result.variant = std::move(name);
        }
        return true;
      default:
        return true;
    }
  };
  Json object;
  try {
    object = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Stop& stop) {
    return kest::fail(stop.text);
  } catch (const Json::exception& error) {
    return kest::fail(std::string("invalid JSON: ") + error.what());
  }
  // This must precede the tag check, or a root such as ["type"] would be reported as a missing
  // field.
  if (!object.is_object()) return kest::fail("invalid type: expected an object");
  if (!tag_seen) return kest::fail("missing field `" + std::string(tag) + "`");
  object.erase(std::string(tag));  // the tag entry is not one of the fields
  result.fields = std::move(object);
  return result;
}

}  // namespace ksd::compute
