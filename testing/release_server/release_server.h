// The loopback HTTPS release server for tests: a CA made for the run by openssl, a server
// certificate for 127.0.0.1 signed by it, and release_server.py serving a folder with its
// fault paths. The server stops when the handle goes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "base/files/fd.h"
#include "base/process/child.h"

namespace kest::release_server {

class ReleaseServer {
 public:
  // Makes the CA and certificate in `work` and serves `served`.
  static Result<ReleaseServer> start(const std::filesystem::path& work, const std::filesystem::path& served);
  ReleaseServer(ReleaseServer&&) = default;
  ~ReleaseServer();

  // "https://127.0.0.1:<port>"
  const std::string& origin() const { return origin_; }
  // The CA certificate (PEM) that the server's certificate chains to.
  const std::filesystem::path& ca_file() const { return ca_file_; }

 private:
  ReleaseServer() = default;
  files::Fd input_;
  std::optional<process::Child> child_;
  std::string origin_;
  std::filesystem::path ca_file_;
};

}  // namespace kest::release_server
