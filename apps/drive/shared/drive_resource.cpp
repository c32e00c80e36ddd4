/*
 * Takes a drive URL apart into job, UUID and kept part, and puts such parts together again.
 * identify() judges the shape alone; load() builds on it, turns a refusal into EINVAL and also
 * checks the kept identity. url() and network() both write the UUID through upper(), so the text
 * has one form.
 */
#include "drive_resource.h"

#include <array>
#include <cctype>
#include <cerrno>

#include "drive_configuration.h"
#include "drive_records.h"

namespace kest_drive {

namespace {
constexpr std::array<std::string_view, 6> kJobs = {"network", "remove", "remove-kept", "remove-force", "trim", "inspect"};
}

std::string upper(const kest::encoding::Uuid& drive) {
  std::string text = drive.to_string();
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::optional<DriveResource> DriveResource::identify(std::string_view url) {
  const std::string prefix = std::string(DriveType::scheme) + "://";
  if (!url.starts_with(prefix)) return std::nullopt;
  std::string_view rest = url.substr(prefix.size());
  // A query or fragment, or a user, password or port in the authority, is no drive URL.
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, slash);
  bool known = false;
  // The whole authority must equal a job, which is what refuses a user, password or port:
  // "network:80" matches none.
  for (auto job : kJobs) known = known || host == job;
  if (!known) return std::nullopt;
  std::string_view path = rest.substr(slash + 1);
  std::string_view uuid_text = path, kept;
  if (auto next = path.find('/'); next != std::string_view::npos) {
    uuid_text = path.substr(0, next);
    kept = path.substr(next + 1);
    // A slash after the UUID promises exactly one more component, so "<UUID>/" and "<UUID>/a/b"
    // are both refused.
    if (kept.empty() || kept.find('/') != std::string_view::npos) return std::nullopt;
  }
  // True when just one side holds: "remove-kept" without a third component, or another job with
  // one, as in "trim/<UUID>/ab".
  if ((host == "remove-kept") != !kept.empty()) return std::nullopt;
  auto drive = kest::encoding::Uuid::parse(uuid_text);
  if (!drive) return std::nullopt;
  return DriveResource{std::string(host), *drive, std::string(kept)};
}

kest::Result<DriveResource> DriveResource::load(std::string_view url) {
  auto resource = identify(url);
  if (!resource) return kest::fail(kest::Error::from_errno("not a drive URL", EINVAL));
  if (resource->job == "remove-kept" && !resource->kept_bytes())
    return kest::fail(kest::Error::from_errno("not a kept identity", EINVAL));
  return std::move(*resource);
}

std::optional<std::array<uint8_t, 32>> DriveResource::kept_bytes() const { return kept_identity(kept); }

std::string DriveResource::network(const kest::encoding::Uuid& drive) {
  return std::string(DriveType::scheme) + "://network/" + upper(drive);
}

std::string DriveResource::url() const {
  std::string text = std::string(DriveType::scheme) + "://" + job + "/" + upper(drive);
  if (!kept.empty()) text += "/" + kept;
  return text;
}

}  // namespace kest_drive
