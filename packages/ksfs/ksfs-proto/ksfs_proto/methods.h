// The file service's seventeen methods as a table: service, method, path, kind and the
// reply limit of the service's client. Pure data; callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ksfs_proto {

enum class Service { File, Repository, Version, Event };

enum class Kind { Unary, ServerStreaming };

struct Method {
  Service service;
  std::string_view service_name;  // the full service name, "kest.ksfs.v1.FileService"
  std::string_view name;          // "Stat"
  std::string_view path;          // "/kest.ksfs.v1.FileService/Stat"
  std::string_view request;       // the request message's full name
  std::string_view response;      // the response message's full name
  Kind kind;
};

// Every method, in the order of the protocol's method table.
extern const std::array<Method, 17> methods;

// The method of this path ("/kest.ksfs.v1.FileService/Stat"), if there is one.
std::optional<Method> find_method(std::string_view path);

// The largest reply a client of this service accepts: 16 MiB for FileService, the gRPC
// default of 4 MiB for the others.
std::uint64_t reply_limit_bytes(Service service);

// The path a call is sent on: the API prefix (the path of "<origin>/api", so "/api")
// followed by the method path. Trailing slashes of the prefix are dropped.
std::string api_path(std::string_view api_prefix, const Method& method);

}  // namespace ksfs_proto
