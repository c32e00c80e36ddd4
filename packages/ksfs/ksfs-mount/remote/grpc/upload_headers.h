// The check of a part link's upload headers before a PUT: each must be an HTTP token
// with a value free of control bytes, and none may set what the client itself controls
// (Content-Length, Transfer-Encoding, Host, Connection, Expect). Pure; any thread.
#pragma once

#include <map>
#include <string>

#include "remote/status.h"

namespace ksfs_mount::remote::grpc {

// Nothing, or INVALID_ARGUMENT naming no value (values may be secrets).
Outcome<void> check_upload_headers(const std::map<std::string, std::string>& headers);

}  // namespace ksfs_mount::remote::grpc
