/*
 * Appends one operation's output to its log file while keeping byte and line totals and a bounded
 * tail in memory, so the closing excerpt is built without reading the file back. Each successful
 * write updates the totals and tail together, and the excerpt is computed from them on request.
 * The JSON pair carries that excerpt as an object of five members.
 */
#include "processes/logs/log.h"

#include <fcntl.h>

#include "base/files/atomic.h"
#include "base/files/private.h"

namespace ksd::processes::logs {

using kest::json::Json;

Json to_json(const Excerpt& excerpt) {
  Json out = Json::object();
  out["text"] = excerpt.text;
  out["bytes"] = excerpt.bytes;
  out["lines"] = excerpt.lines;
  out["omitted_bytes"] = excerpt.omitted_bytes;
  // A missing path is written as null, so the member is present either way.
  out["log"] = excerpt.log ? Json(*excerpt.log) : Json(nullptr);
  return out;
}

kest::Result<Excerpt> excerpt_from_json(const Json& value, std::string name) {
  auto reader = TRY(kest::json::Strict::object(value, std::move(name)));
  Excerpt excerpt;
  excerpt.text = TRY(reader.required<std::string>("text"));
  excerpt.bytes = TRY(reader.required<uint64_t>("bytes"));
  excerpt.lines = TRY(reader.required<uint64_t>("lines"));
  excerpt.omitted_bytes = TRY(reader.required<uint64_t>("omitted_bytes"));
  excerpt.log = TRY(reader.nullable<std::string>("log"));
  TRY(reader.finish());
  return excerpt;
}

std::filesystem::path log_file(const std::filesystem::path& folder, std::string_view operation_id) {
  return folder / (std::string(operation_id) + ".log");
}

kest::Result<Log> Log::open(const std::filesystem::path& path, uint64_t tail_bytes) {
  auto fd = TRY_CONTEXT("open operation log", kest::files::open_private_file(path, O_WRONLY | O_CREAT | O_APPEND));
  return Log(std::move(fd), path, tail_bytes);
}

kest::Result<void> Log::write(std::string_view bytes) {
  if (bytes.empty()) return {};
  TRY_CONTEXT("write operation log",
              kest::files::write_all(fd_.get(), {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
  // Counted only after the whole write succeeded; a failed one leaves totals and tail unchanged.
  bytes_ += bytes.size();
  for (char c : bytes)
    if (c == '\n') ++line_feeds_;
  open_line_ = bytes.back() != '\n';
  // With a limit of 4, "abc" then "de" leaves "bcde". A limit of 0 keeps no tail, and the excerpt
  // then reports every byte as omitted.
  if (tail_bytes_ > 0) {
    if (bytes.size() >= tail_bytes_) {
      tail_.assign(bytes.substr(bytes.size() - tail_bytes_));
    } else {
      tail_.append(bytes);
      if (tail_.size() > tail_bytes_) tail_.erase(0, tail_.size() - tail_bytes_);
    }
  }
  return {};
}

namespace {

// The longest suffix of `text` that begins on a character boundary and is valid UTF-8;
// invalid sequences inside become U+FFFD so that the excerpt is always valid JSON text.
std::string clean_utf8(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  std::string out;
  size_t i = start;
  while (i < text.size()) {
    unsigned char c = text[i];
    // Length from the lead byte; 0 marks a stray continuation byte or a value that can't start a
    // character.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII.
    if (ok && len == 2) ok = c >= 0xC2;
    if (ok && len == 3) {
      unsigned char d = text[i + 1];
      // Refuses overlong forms after 0xE0 and UTF-16 surrogates after 0xED.
      ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);
    }
    if (ok && len == 4) {
      unsigned char d = text[i + 1];
      // Refuses overlong forms after 0xF0 and anything above U+10FFFF.
      ok = c <= 0xF4 && !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
    }
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else if (len > 0 && i + len > text.size()) {
      break;  // a character cut at the end: leave it out
    } else {
      out += "\xEF\xBF\xBD";
      // Advancing a single byte lets a valid character right after the bad byte still be found.
      ++i;
    }
  }
  return out;
}

}  // namespace

Excerpt Log::excerpt() const {
  Excerpt excerpt;
  std::string_view tail = tail_;
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.remove_suffix(1);
  // Must skip the same leading bytes as clean_utf8, or the omitted count would not match the text.
  size_t lead = 0;
  while (lead < tail.size() && lead < 4 && (static_cast<unsigned char>(tail[lead]) & 0xC0) == 0x80) ++lead;
  excerpt.text = clean_utf8(tail);
  excerpt.bytes = bytes_;
  // "a\nb" and "a\nb\n" both count as 2 lines.
  excerpt.lines = line_feeds_ + (open_line_ ? 1 : 0);
  // With 10 bytes written, a 4-byte tail and 1 leading continuation byte, this is 10 - 4 + 1 = 7.
  // Trimmed line ends are not included.
  excerpt.omitted_bytes = bytes_ - tail_.size() + lead;
  excerpt.log = path_.string();
  return excerpt;
}

}  // namespace ksd::processes::logs
