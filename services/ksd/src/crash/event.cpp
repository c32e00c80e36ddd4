/*
 * Turns resolved stack frames into a JSON event and then rebuilds that event from a fixed list of
 * fields. panic_event comes first and uses frame_json, which still carries full paths; options
 * comes last and passes each frame through allowed_frame, where source shortens the path. Sending
 * the result of panic_event without options would therefore expose local folders. environment_of
 * stands apart and only classifies a URL. The functions share no mutable state.
 */
#include "crash/event.h"

#include <filesystem>

#include "base/async/runtime.h"

#ifndef KSD_REPOSITORY_ROOT
#error "KSD_REPOSITORY_ROOT names the repository the daemon is built from"
#endif

namespace ksd::crash {
namespace {

// Has to be a normalised path without a trailing slash: repository_rest adds the slash itself and
// compares with a normalised path, so "/repo/" would become "/repo//" and match nothing.
constexpr std::string_view kRepository = KSD_REPOSITORY_ROOT;

// The standard library's header folder, which is the same on every machine.
std::string standard_headers() {
#if defined(_GLIBCXX_RELEASE)
  return "/usr/include/c++/" + std::to_string(_GLIBCXX_RELEASE) + "/";
#else
  return "/usr/include/c++/";
#endif
}

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    // The lead byte gives the sequence length: 0xE2 gives 3, while a stray continuation byte such
    // as 0x80, or 0xFF, gives 0 and is rejected. The size check in the next line stops a sequence
    // cut off at the end from being read past it.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = n > 0 && i + n <= in.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII characters.
    if (ok && n == 2) ok = c >= 0xC2;
    if (ok && n == 3) {
      const auto d = static_cast<unsigned char>(in[i + 1]);
      // Rejects overlong forms after 0xE0 and the surrogates U+D800 to U+DFFF after 0xED.
      ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);
    }
    if (ok && n == 4) {
      const auto d = static_cast<unsigned char>(in[i + 1]);
      // Rejects overlong forms after 0xF0 and anything above U+10FFFF, the last code point, which
      // is F4 8F BF BF.
      ok = c <= 0xF4 && !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Skips one byte, not the announced length, so that valid text after a broken sequence
      // survives: E2 41 becomes U+FFFD and "A".
      ++i;
      continue;
    }
    out.append(in.substr(i, n));
    i += n;
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string hex_address(uintptr_t address) {
  // Room for "0x", two digits per byte and the terminator: 19 characters for an 8-byte address.
  char text[2 + 2 * sizeof(uintptr_t) + 1];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(address));
  return text;
}

// The repository-relative rest of an absolute path, or nullopt when outside.
std::optional<std::string> repository_rest(std::string_view path) {
  // Normalising comes before the prefix test, so that "/repo/lib/../../etc/x" counts as "/etc/x"
  // and falls outside. It works on the text alone and does not resolve symbolic links.
  const std::string normal = std::filesystem::path(path).lexically_normal().string();
  const std::string prefix = std::string(kRepository) + "/";
  if (!normal.starts_with(prefix)) return std::nullopt;
  return normal.substr(prefix.size());
}

}  // namespace

std::string source(std::string_view path) {
  if (path.empty()) return "";
  if (path.starts_with(standard_headers())) return std::string(path);
  if (path.front() != '/') return std::string(path);
  if (auto rest = repository_rest(path)) return valid_utf8(*rest);
  const std::string extension = std::filesystem::path(path).extension().string();
  // A name ending in a bare dot has the extension ".", which adds nothing and is dropped. Only the
  // last extension counts: "libc.so.6" gives "[path].6".
  if (extension.size() > 1) return "[path]" + valid_utf8(extension);
  return "[path]";
}

// A relative path is never in the repository here, so its frame is not marked in_app and
// panic_location passes over it.
bool in_repository(std::string_view path) { return !path.empty() && path.front() == '/' && repository_rest(path); }

std::string environment_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "development";
  const std::string scheme = lower(url.substr(0, colon));
  for (size_t i = 0; i < scheme.size(); ++i) {
    const char c = scheme[i];
    const bool letter = c >= 'a' && c <= 'z';
    // The first character has to be a letter; digits, "+", "-" and "." are accepted only after it,
    // so "1https" is no scheme.
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return "development";
  }
  if (scheme != "https") return "development";
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return "production";
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Drops any user part up to the last "@", so that a user name containing "staging" cannot decide
  // the result.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with("[")) {
    // The colons inside a bracketed IPv6 host are not port separators. Without a closing bracket,
    // npos + 1 wraps to 0 and the host becomes empty, which ends as "production".
    host = host.substr(0, host.find(']') + 1);
  } else if (auto port = host.rfind(':'); port != std::string_view::npos) {
    host = host.substr(0, port);
  }
  const std::string name = lower(host);
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    // Compares whole dot-separated labels: "gw.staging.example.com" matches at its second label,
    // "staging-gw.example.com" at none. The last label is compared before the loop ends.
    if (name.substr(start, dot == std::string::npos ? std::string::npos : dot - start) == "staging") return "staging";
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return "production";
}

bool reported_thread(std::string_view name) {
  if (name == kest::async::kWorkerThreadName) return true;
  for (auto allowed : kReportedThreads)
    if (name == allowed) return true;
  return false;
}

Json frame_json(const RawFrame& f) {
  Json out = Json::object();
  if (!f.function.empty()) out["function"] = f.function;
  if (!f.symbol.empty()) out["symbol"] = f.symbol;
  if (!f.module_path.empty()) {
    out["module"] = std::filesystem::path(f.module_path).filename().string();
    out["package"] = f.module_path;
  }
  if (!f.file.empty()) {
    const bool absolute = f.file.front() == '/';
    // An absolute path is split: the bare name goes here and the full path into abs_path, which
    // allowed_frame needs to work out the repository-relative form.
    out["filename"] = absolute ? std::filesystem::path(f.file).filename().string() : f.file;
    if (absolute) out["abs_path"] = f.file;
  }
  if (f.line) out["lineno"] = f.line;
  if (f.column) out["colno"] = f.column;
  out["in_app"] = in_repository(f.file);
  out["instruction_addr"] = hex_address(f.address);
  if (f.image_address) out["image_addr"] = hex_address(f.image_address);
  if (f.symbol_address) out["symbol_addr"] = hex_address(f.symbol_address);
  out["addr_mode"] = "abs";
  return out;
}

std::optional<std::string> panic_location(const std::vector<RawFrame>& frames) {
  for (const auto& f : frames) {
    if (!in_repository(f.file) || f.line == 0) continue;
    // The reporter's own frames can be the innermost ones of a stack, and without this step they
    // would be named as the place of the panic.
    if (source(f.file).starts_with("services/ksd/src/crash/")) continue;
    return source(f.file) + ":" + std::to_string(f.line);
  }
  return std::nullopt;
}

Json panic_event(std::optional<std::string> location, std::string_view thread, const std::vector<RawFrame>& frames) {
  Json event = Json::object();
  event["level"] = "fatal";
  Json tags = Json::object();
  if (location) tags["panic.location"] = *location;
  if (reported_thread(thread)) tags["thread"] = std::string(thread);
  event["tags"] = std::move(tags);
  Json list = Json::array();
  // The input is innermost first and the event wants the oldest call first, hence the reverse
  // walk.
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) list.push_back(frame_json(*it));
  Json exception = Json::object();
  exception["type"] = "panic";
  exception["mechanism"] = Json{{"type", "panic"}, {"handled", false}};
  exception["stacktrace"] = Json{{"frames", std::move(list)}, {"registers", Json::object()}};
  event["exception"] = Json{{"values", Json::array({std::move(exception)})}};
  return event;
}

Json allowed_frame(const Json& frame) {
  Json out = Json::object();
  auto copy = [&](const char* key) {
    if (frame.contains(key)) out[key] = frame[key];
  };
  copy("function");
  copy("module");
  std::string file;
  // abs_path is preferred because filename may hold only "ksd.cpp", which source would return
  // unchanged; the full path yields "services/ksd/src/main/ksd.cpp".
  if (frame.contains("abs_path") && frame["abs_path"].is_string())
    file = frame["abs_path"].get<std::string>();
  else if (frame.contains("filename") && frame["filename"].is_string())
    file = frame["filename"].get<std::string>();
  if (!file.empty()) out["filename"] = source(file);
  copy("lineno");
  copy("colno");
  copy("in_app");
  copy("instruction_addr");
  return out;
}

// Works as an allow-list: a field newly added to the event is not sent until it is named here as
// well.
Json options(const Json& event) {
  Json out = Json::object();
  for (const char* key : {"event_id", "timestamp", "level", "platform", "release", "environment"})
    if (event.contains(key)) out[key] = event[key];
  if (event.contains("sdk") && event["sdk"].is_object()) {
    Json sdk = Json::object();
    for (const char* key : {"name", "version"})
      if (event["sdk"].contains(key)) sdk[key] = event["sdk"][key];
    sdk["integrations"] = Json::array();
    sdk["packages"] = Json::array();
    out["sdk"] = std::move(sdk);
  }
  if (event.contains("contexts") && event["contexts"].is_object()) {
    Json contexts = Json::object();
    // Each of these contexts is copied whole, so whatever is put inside them is sent.
    for (const char* key : {"os", "device", "runtime"})
      if (event["contexts"].contains(key)) contexts[key] = event["contexts"][key];
    out["contexts"] = std::move(contexts);
  }
  if (event.contains("tags") && event["tags"].is_object()) {
    Json tags = Json::object();
    for (const char* key : {"panic.location", "thread"})
      if (event["tags"].contains(key)) tags[key] = event["tags"][key];
    out["tags"] = std::move(tags);
  }
  if (event.contains("exception") && event["exception"].contains("values") &&
      event["exception"]["values"].is_array()) {
    Json values = Json::array();
    for (const auto& from : event["exception"]["values"]) {
      Json exception = Json::object();
      const Json type = from.contains("type") ? from["type"] : Json("panic");
      exception["type"] = type;
      // The value repeats the type and the incoming value is never read, because that is where an
      // exception's message would stand.
      exception["value"] = type;
      Json mechanism = Json::object();
      if (from.contains("mechanism")) {
        for (const char* key : {"type", "handled"})
          if (from["mechanism"].contains(key)) mechanism[key] = from["mechanism"][key];
      }
      exception["mechanism"] = std::move(mechanism);
      Json frames = Json::array();
      if (from.contains("stacktrace") && from["stacktrace"].contains("frames"))
        for (const auto& frame : from["stacktrace"]["frames"]) frames.push_back(allowed_frame(frame));
      exception["stacktrace"] = Json{{"frames", std::move(frames)}, {"registers", Json::object()}};
      values.push_back(std::move(exception));
    }
    out["exception"] = Json{{"values", std::move(values)}};
  }
  return out;
}

}  // namespace ksd::crash
