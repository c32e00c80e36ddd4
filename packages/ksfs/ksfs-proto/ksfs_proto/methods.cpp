/*
 * Holds the fixed table of RPC methods and the small lookups that turn it into what a call needs.
 * A caller finds a row by its method path, then uses the row to build the full call path and its
 * service to get the reply limit. The table is constant and the functions keep no state between
 * calls.
 */
#include "ksfs_proto/methods.h"

namespace ksfs_proto {

namespace {
// Neighbouring string literals join at compile time, so service_name and name must be literals.
// "Stat" gives the request name "kest.ksfs.v1.StatRequest".
#define KSFS_METHOD(service, service_name, name, kind)                                   \
  Method {                                                                              \
    Service::service, "kest.ksfs.v1." service_name, name,                              \
        "/kest.ksfs.v1." service_name "/" name, "kest.ksfs.v1." name "Request",        \
        "kest.ksfs.v1." name "Response", Kind::kind                                    \
  }
}  // namespace

const std::array<Method, 17> methods = {
    KSFS_METHOD(File, "FileService", "Stat", Unary),
    KSFS_METHOD(File, "FileService", "ListDirectory", Unary),
    KSFS_METHOD(File, "FileService", "ResolvePath", Unary),
    KSFS_METHOD(File, "FileService", "OpenRead", Unary),
    KSFS_METHOD(File, "FileService", "AcquireReadLease", Unary),
    KSFS_METHOD(File, "FileService", "BeginUploads", Unary),
    KSFS_METHOD(File, "FileService", "PrepareParts", Unary),
    KSFS_METHOD(File, "FileService", "CancelUpload", Unary),
    KSFS_METHOD(File, "FileService", "ApplyEdits", Unary),
    KSFS_METHOD(Repository, "RepositoryService", "GetRepository", Unary),
    KSFS_METHOD(Repository, "RepositoryService", "IssueRetryScope", Unary),
    KSFS_METHOD(Repository, "RepositoryService", "GetRequestResult", Unary),
    KSFS_METHOD(Version, "VersionService", "ListHistory", Unary),
    KSFS_METHOD(Version, "VersionService", "Diff", Unary),
    KSFS_METHOD(Version, "VersionService", "GetConflicts", Unary),
    KSFS_METHOD(Version, "VersionService", "Recover", Unary),
    KSFS_METHOD(Event, "EventService", "WatchRepository", ServerStreaming),
};

#undef KSFS_METHOD

// Compares the whole path, case included. The views in the returned copy point at string literals,
// so they stay valid.
std::optional<Method> find_method(std::string_view path) {
  for (const Method& method : methods)
    if (method.path == path) return method;
  return std::nullopt;
}

std::uint64_t reply_limit_bytes(Service service) {
  constexpr std::uint64_t mib = 1024 * 1024;
  return service == Service::File ? 16 * mib : 4 * mib;
}

// The method path brings its own leading slash, so "/api/" must lose its last one. An empty
// prefix, or "/", leaves just the method path.
std::string api_path(std::string_view api_prefix, const Method& method) {
  while (!api_prefix.empty() && api_prefix.back() == '/') api_prefix.remove_suffix(1);
  std::string path(api_prefix);
  path += method.path;
  return path;
}

}  // namespace ksfs_proto
