// The state directory, its lock and the saved identity.
#include "identity/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/encoding/base64.h"
#include "base/files/atomic.h"
#include "base/files/private.h"
#include "base/files/read.h"
#include "base/json/json.h"

namespace ksd::identity {
namespace {

namespace fs = std::filesystem;
using kest::files::Fd;

kest::Error text(std::string_view message) { return kest::Error(std::string(message)); }

// Whether an entry of that name exists, links (even dangling ones) included.
kest::Result<bool> entry_exists(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return kest::fail_errno(path.string());
}

kest::Result<> check_private_entry(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return kest::fail_errno(path.string());
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0077) != 0) return kest::fail(text(texts::kNotPrivateFile));
  return {};
}

kest::Result<Identity> fresh_identity(const fs::path& directory, const Configuration& configuration) {
  std::array<uint8_t, 32> bytes{};
  if (::getentropy(bytes.data(), bytes.size()) != 0) return kest::fail(text(texts::kNoRandom));
  Identity identity{configuration.node_id, configuration.gateway_url,
                    kest::encoding::base64_encode(bytes, kest::encoding::Base64Alphabet::url,
                                                  kest::encoding::Base64Padding::none)};
  const fs::path temporary = directory / "identity.tmp";
  if (TRY(entry_exists(temporary)) && ::unlink(temporary.c_str()) != 0) return kest::fail_errno(temporary.string());
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return kest::fail_errno(temporary.string());
  const std::string json = TRY(identity.to_json());
  TRY(kest::files::write_all(fd.get(), std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size())));
  TRY(kest::files::sync(fd.get()));
  fd.reset();
  const fs::path target = directory / "identity.json";
  if (::rename(temporary.c_str(), target.c_str()) != 0) return kest::fail_errno(target.string());
  TRY(kest::files::sync_directory(directory));
  return identity;
}

}  // namespace

kest::Result<std::string> read_private(const fs::path& path) {
  TRY(check_private_entry(path));
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return kest::fail_errno(path.string());
  // The descriptor is checked again, so that a file swapped in after the check is refused.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return kest::fail_errno(path.string());
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0077) != 0) return kest::fail(text(texts::kNotPrivateFile));
  auto bytes = kest::files::read_bounded(fd.get(), kMaxPrivateFileBytes);
  if (!bytes) {
    if (bytes.error().code() == kest::files::kTooLarge) return kest::fail(text(texts::kTooLarge));
    return kest::fail(std::move(bytes).error());
  }
  return std::move(*bytes);
}

bool valid_token(std::string_view text) {
  if (text.size() != 43) return false;
  auto bytes = kest::encoding::base64_decode(text, kest::encoding::Base64Alphabet::url,
                                             kest::encoding::Base64Padding::none);
  return bytes && bytes->size() == 32;
}

kest::Result<std::string> Identity::to_json() const {
  kest::json::Json json = kest::json::Json::object();
  json["node_id"] = node_id;
  json["gateway_url"] = gateway_url;
  json["credential"] = credential;
  return kest::json::dump(json);
}

kest::Result<Identity> Identity::from_json(std::string_view text) {
  auto json = TRY(kest::json::parse(text));
  auto object = TRY(kest::json::Strict::object(json));
  Identity identity;
  identity.node_id = TRY(object.required<std::string>("node_id"));
  identity.gateway_url = TRY(object.required<std::string>("gateway_url"));
  identity.credential = TRY(object.required<std::string>("credential"));
  TRY(object.finish());
  return identity;
}

kest::Result<State> State::open(const fs::path& directory, const Configuration& configuration) {
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
    return kest::fail(kest::Error::from_errno(directory.string()).context(std::string(texts::kCreateStateDirectory)));
  struct stat st;
  if (::lstat(directory.c_str(), &st) != 0) return kest::fail_errno(directory.string());
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0077) != 0) return kest::fail(text(texts::kNotPrivateDirectory));

  const fs::path lock_path = directory / "daemon.lock";
  if (TRY(entry_exists(lock_path))) TRY(check_private_entry(lock_path));
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return kest::fail_errno(lock_path.string());
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
    return kest::fail(kest::Error::from_errno(lock_path.string()).context(std::string(texts::kLocked)));

  const fs::path identity_path = directory / "identity.json";
  Identity identity;
  if (TRY(entry_exists(identity_path))) {
    const std::string bytes = TRY(read_private(identity_path));
    auto parsed = Identity::from_json(bytes);
    if (!parsed) return kest::fail(text(texts::kInvalidIdentity));
    identity = std::move(*parsed);
  } else {
    identity = TRY(fresh_identity(directory, configuration));
  }
  if (identity.node_id != configuration.node_id || identity.gateway_url != configuration.gateway_url)
    return kest::fail(text(texts::kOtherNode));
  if (!valid_token(identity.credential)) return kest::fail(text(texts::kInvalidCredential));
  return State(directory, std::move(identity), std::move(lock));
}

}  // namespace ksd::identity
