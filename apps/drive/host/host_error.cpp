/*
 * Carries a domain, a code and a text inside a plain kest::Error, and renders such errors as the
 * text the tool prints. Domain and code travel as "<domain>#<code>" in the error's code string; an
 * error without that form is told by its errno, or failing that by its bare message. Wrapping an
 * error flattens it into rendered entries that become the causes of the new one, and a later
 * rendering passes those through unchanged. The functions share no state.
 */
#include "host_error.h"

#include <cstring>

namespace kest_drive::host {
namespace {

// The names by which rendered() knows a finished entry. A domain missing here would have its
// entries wrapped a second time as "KestErrorDomain:0 ...".
constexpr std::string_view kDomains[] = {kPosixDomain, kRemovalDomain, kMailboxDomain, kConfigurationDomain,
                                         kRepairDomain, kPlainDomain};

// An own kind's code() is "<domain>#<code>".
bool split(const kest::Error& error, std::string_view& domain, int& code) {
  const std::string& text = error.code();
  const auto hash = text.find('#');
  if (hash == std::string::npos) return false;
  domain = std::string_view(text).substr(0, hash);
  try {
    // std::stoi throws for a text without a number and for one outside int; either way the error
    // does not count as an own kind.
    code = std::stoi(text.substr(hash + 1));
  } catch (...) {
    return false;
  }
  return true;
}

// A cause that is already an entry: a known domain, a colon, a number and a blank.
bool rendered(std::string_view text) {
  for (auto domain : kDomains) {
    if (!text.starts_with(domain) || text.size() <= domain.size() || text[domain.size()] != ':') continue;
    size_t at = domain.size() + 1;
    if (at < text.size() && text[at] == '-') ++at;
    const size_t digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    // "KestErrorDomain:0 lost" passes; "KestErrorDomain: lost" has no digit and does not.
    return at > digits && at < text.size() && text[at] == ' ';
  }
  return false;
}

std::string entry(std::string_view domain, int code, std::string_view text) {
  return std::string(domain) + ":" + std::to_string(code) + " " + std::string(text);
}

}  // namespace

kest::Error posix(int err, std::string_view what) {
  return kest::Error::from_errno(what.empty() ? std::string_view("error") : what, err);
}

kest::Error own(std::string_view domain, int code, std::string description) {
  kest::Error error(std::move(description));
  error.set_code(std::string(domain) + "#" + std::to_string(code));
  if (domain == kPosixDomain) error.set_errno(code);
  return error;
}

kest::Error own(std::string_view domain, int code, std::string description, const kest::Error& underlying) {
  auto beneath = entries(underlying);
  // Leaves room for the new outermost entry: eight entries beneath are cut to seven, losing the
  // deepest.
  if (beneath.size() >= kChainLimit) beneath.resize(kChainLimit - 1);
  kest::Error error;
  if (beneath.empty()) return own(domain, code, std::move(description));
  // Built from the deepest entry up, so that the causes read outermost first.
  error = kest::Error(beneath.back());
  for (size_t i = beneath.size() - 1; i-- > 0;) error = std::move(error).context(beneath[i]);
  error = std::move(error).context(std::move(description));
  error.set_code(std::string(domain) + "#" + std::to_string(code));
  // Only a POSIX domain leaves an errno, so that one belonging to a cause is not taken for this
  // error's own.
  error.set_errno(domain == kPosixDomain ? code : 0);
  return error;
}

bool is(const kest::Error& error, std::string_view domain, int code) {
  std::string_view d;
  int c = 0;
  // An own code settles the question alone: a removal error on top of ECANCELED is not a POSIX
  // ECANCELED.
  if (split(error, d, c)) return d == domain && (code == -1 || c == code);
  if (domain == kPosixDomain && error.sys_errno() != 0) return code == -1 || error.sys_errno() == code;
  return false;
}

int code_of(const kest::Error& error) {
  std::string_view d;
  int c = 0;
  if (split(error, d, c)) return c;
  return error.sys_errno();
}

std::string description(const kest::Error& error) {
  std::string_view d;
  int c = 0;
  if (split(error, d, c)) return error.message();
  // The message given to posix() is dropped here in favour of the platform's text.
  if (error.sys_errno() != 0) return std::strerror(error.sys_errno());
  return error.message();
}

std::vector<std::string> entries(const kest::Error& error) {
  std::vector<std::string> out;
  std::string_view d;
  int c = 0;
  if (split(error, d, c)) {
    out.push_back(entry(d, c, error.message()));
  } else if (error.sys_errno() != 0) {
    out.push_back(entry(kPosixDomain, error.sys_errno(), std::strerror(error.sys_errno())));
  } else {
    out.push_back(entry(kPlainDomain, 0, error.message()));
  }
  for (const auto& cause : error.causes()) {
    // The error itself is already counted, so at most seven causes follow it.
    if (out.size() >= kChainLimit) break;
    out.push_back(rendered(cause) ? cause : entry(kPlainDomain, 0, cause));
  }
  return out;
}

std::string failure_line(const kest::Error& error) {
  std::string line = "Filesystem command failed: ";
  bool first = true;
  for (const auto& e : entries(error)) {
    if (!first) line += " \u2192 ";
    line += e;
    first = false;
  }
  return line;
}

}  // namespace kest_drive::host
