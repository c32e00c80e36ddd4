/*
 * Reads a watch error's variant back as a status or a text, tests a status for the service's
 * demands to start over, and builds the protocol reference of a repository.
 */
#include "watch/error.h"

namespace ksfs_mount::watch {

namespace {

bool failed_precondition_with(const Status& status, std::string_view word) {
  // Only the start of the message is matched, so detail may follow: "EXPIRED: revision r1" passes,
  // " EXPIRED" does not.
  return status.code == ::grpc::StatusCode::FAILED_PRECONDITION && status.message.starts_with(word);
}

}  // namespace

const Status* Error::status() const {
  if (const auto* s = std::get_if<Service>(&value_)) return &s->status;
  if (const auto* r = std::get_if<Refused>(&value_)) return &r->status;
  return nullptr;
}

std::string Error::display() const {
  if (const auto* e = store_error()) return e->display();
  if (const auto* r = std::get_if<Refused>(&value_)) return "the service refused the watch: " + r->status.describe();
  // Only `Service` is left here, the other two kinds having returned above, so status() is not
  // null.
  return "the service: " + status()->describe();
}

bool expired(const Status& status) { return failed_precondition_with(status, "EXPIRED"); }

bool resync_required(const Status& status) { return failed_precondition_with(status, "RESYNC_REQUIRED"); }

ksfs_proto::v1::RepositoryRef reference(const store::Repository& repository) {
  ksfs_proto::v1::RepositoryRef ref;
  ref.set_workspace_id(repository.workspace_id);
  ref.set_repo_id(repository.repo_id);
  return ref;
}

}  // namespace ksfs_mount::watch
