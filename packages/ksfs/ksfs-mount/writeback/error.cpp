/*
 * Sorts a service status by its code, by the upper-case word before the first ": " of its message
 * and, in `parks`, by a metadata value. `code_word` cuts out that word and `word_is` compares it,
 * so the yes-or-no recognisers built on them need the colon and space. `shortfall` and
 * `incomplete` go further and cut numbers out of the message between fixed markers, giving nothing
 * when a marker or a number does not fit. No state is kept, so the recognisers can be asked in any
 * order, and more than one may hold for the same status.
 */
#include "writeback/error.h"

#include <charconv>
#include <limits>

namespace ksfs_mount::writeback {

namespace {

using Code = ::grpc::StatusCode;

// Codes not listed count as an answer, `OK` included.
bool answered_code(Code code) {
  switch (code) {
    case Code::CANCELLED:
    case Code::UNKNOWN:
    case Code::DEADLINE_EXCEEDED:
    case Code::UNAVAILABLE:
    case Code::UNAUTHENTICATED:
      return false;
    default:
      return true;
  }
}

// An empty optional equals no word, so a message without a code word never matches.
bool word_is(const Status& status, std::string_view word) { return code_word(status) == word; }

// An optional "+", then decimal digits only, at least one, no overflow.
template <class T>
std::optional<T> number(std::string_view text) {
  // `from_chars` takes no leading plus, so one is removed here; the second of "++7" fails the
  // digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  T value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // One past the largest value of `T` ends here: 18446744073709551616 gives none for `uint64_t`.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string Error::display() const {
  if (const auto* s = store()) return s->display();
  if (const auto* r = remote()) return "the service: " + r->describe();
  return "inode " + std::to_string(unbound()->ino) + " is not bound to a remote file";
}

std::string Error::source() const {
  if (const auto* s = store()) return s->source();
  return {};
}

Status own(Code code, std::string message) { return remote::make_status(code, std::move(message)); }

// The word is a slice of the status's message, not a copy, so it must not be used after the status
// is gone.
std::optional<std::string_view> code_word(const Status& status) {
  const std::string_view message = status.message;
  // The first ": " decides: "CYCLE: a: b" gives "CYCLE", and ": n1" gives an empty word, which
  // still counts as having one.
  const auto end = message.find(": ");
  if (end == std::string_view::npos) return std::nullopt;
  const auto word = message.substr(0, end);
  for (char c : word)
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return std::nullopt;
  return word;
}

bool expired_scope(const Status& status) {
  return status.code == Code::FAILED_PRECONDITION && word_is(status, "REQUEST_SCOPE_EXPIRED");
}

bool quota_refused(const Status& status) {
  return status.code == Code::RESOURCE_EXHAUSTED && status.message.starts_with("QUOTA_EXHAUSTED");
}

std::optional<Shortfall> shortfall(const Status& status) {
  constexpr std::string_view head = "QUOTA_EXHAUSTED: needed=", middle = " available=";
  std::string_view rest = status.message;
  if (!rest.starts_with(head)) return std::nullopt;
  rest.remove_prefix(head.size());
  const auto split = rest.find(middle);
  if (split == std::string_view::npos) return std::nullopt;
  const auto needed_text = rest.substr(0, split);
  rest.remove_prefix(split + middle.size());
  // The closing colon is required, so "available=3" at the very end of a message gives nothing.
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto needed = number<uint64_t>(needed_text);
  auto available = number<uint64_t>(rest.substr(0, colon));
  if (!needed || !available) return std::nullopt;
  return Shortfall{*needed, *available};
}

bool access_lost(const Status& status) {
  return status.code == Code::PERMISSION_DENIED || (status.code == Code::NOT_FOUND && !code_word(status));
}

bool access_denied(const Error& error) {
  const auto* status = error.remote();
  return status && access_lost(*status);
}

// Not the opposite of `parks`: UNAVAILABLE with the header "busy" is both unanswered and parked.
bool unanswered(const Status& status) {
  return !word_is(status, "STORAGE_REFUSED") && !answered_code(status.code);
}

bool parks(const Status& status) {
  // Read before the code, since busy or paused parks even under a code that is no answer. The
  // match is case-sensitive.
  const auto header = status.value("x-kest-error-code");
  if (header == "busy" || header == "paused") return true;
  return word_is(status, "STORAGE_REFUSED") || answered_code(status.code);
}

bool closed(const Status& status) {
  return status.code == Code::FAILED_PRECONDITION && word_is(status, "UPLOAD_CLOSED");
}

bool inline_unstored(const Status& status) {
  return status.code == Code::UNAVAILABLE && word_is(status, "INLINE_UNSTORED");
}

std::optional<Incomplete> incomplete(const Status& status) {
  if (status.code != Code::FAILED_PRECONDITION || !word_is(status, "UPLOAD_INCOMPLETE")) return std::nullopt;
  constexpr std::string_view head = "UPLOAD_INCOMPLETE: upload=", middle = " parts=";
  std::string_view rest = status.message;
  if (!rest.starts_with(head)) return std::nullopt;
  rest.remove_prefix(head.size());
  // The upload's name is everything up to the first " parts=", so it may hold spaces.
  const auto split = rest.find(middle);
  if (split == std::string_view::npos) return std::nullopt;
  Incomplete out{std::string(rest.substr(0, split)), {}};
  rest.remove_prefix(split + middle.size());
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view list = rest.substr(0, colon);
  // For "1,+2,30" the rounds add 1, 2 and 30. An empty list is one empty number and fails, so a
  // returned value has at least one part.
  while (true) {
    const auto comma = list.find(',');
    auto part = number<uint32_t>(list.substr(0, comma));
    if (!part) return std::nullopt;
    out.parts.push_back(*part);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

bool rejected(const Status& status) {
  const auto word = code_word(status);
  if (!word) return false;
  for (const auto& row : kRejections)
    if (row.word == *word && row.code == status.code) return true;
  return false;
}

}  // namespace ksfs_mount::writeback
