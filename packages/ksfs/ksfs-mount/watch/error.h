// The repository watch's error (a store error, a service status, or the service's
// refusal of the watch), the two tests that recognise the service's demands to start
// over, and the protocol name of a repository. Plain values; any thread.
#pragma once

#include <string>
#include <variant>

#include "ksfs_proto/v1.h"
#include "remote/status.h"
#include "store/error.h"
#include "store/namespace/repository.h"

namespace ksfs_mount::watch {

using remote::Status;

class Error {
 public:
  struct Service {
    Status status;
  };
  struct Refused {
    Status status;
  };

  static Error store(store::Error error) { return Error(std::move(error)); }
  static Error service(Status status) { return Error(Service{std::move(status)}); }
  static Error refused(Status status) { return Error(Refused{std::move(status)}); }

  const store::Error* store_error() const { return std::get_if<store::Error>(&value_); }
  // The service's status of a `Service` or `Refused` error.
  const Status* status() const;
  bool is_refused() const { return std::holds_alternative<Refused>(value_); }
  // The store error's own text; "the service: <status>"; "the service refused the watch: <status>".
  std::string display() const;

 private:
  template <class V>
  explicit Error(V value) : value_(std::move(value)) {}
  std::variant<store::Error, Service, Refused> value_;
};

// FAILED_PRECONDITION whose message begins with "EXPIRED".
bool expired(const Status& status);
// FAILED_PRECONDITION whose message begins with "RESYNC_REQUIRED".
bool resync_required(const Status& status);
// The repository's protocol name: its workspace and repository ids, without the branch.
ksfs_proto::v1::RepositoryRef reference(const store::Repository& repository);

}  // namespace ksfs_mount::watch
