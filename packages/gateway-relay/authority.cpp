// The relay authority.
#include "authority.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "endpoint.h"

namespace kest_gateway {

ConnectionLease::ConnectionLease(ConnectionLease&& other) noexcept
    : authority_(std::exchange(other.authority_, nullptr)), connection_(other.connection_) {}

ConnectionLease& ConnectionLease::operator=(ConnectionLease&& other) noexcept {
  if (this != &other) {
    if (authority_) authority_->release(connection_);
    authority_ = std::exchange(other.authority_, nullptr);
    connection_ = other.connection_;
  }
  return *this;
}

ConnectionLease::~ConnectionLease() {
  if (authority_) authority_->release(connection_);
}

kest::Result<ConnectionLease> Authority::connect(RelayCredential credential) {
  TRY(validate_endpoint(credential.endpoint));
  std::lock_guard lock(mutex_);
  bound_.clear();
  if (connections_ == std::numeric_limits<uint64_t>::max())
    return kest::fail(kest::Error::with_code("INFERENCE_UNAVAILABLE"));
  ++connections_;
  current_ = std::move(credential);
  changed_.notify_all();
  return ConnectionLease(this, connections_);
}

void Authority::bind(std::string operation_id, int64_t attempt_epoch, std::string workspace_id) {
  std::lock_guard lock(mutex_);
  Binding binding{operation_id, attempt_epoch, std::move(workspace_id)};
  bound_[std::move(operation_id)] = std::move(binding);
  changed_.notify_all();
}

std::optional<std::pair<RelayCredential, Binding>> Authority::lookup(const std::string& operation_id) const {
  std::lock_guard lock(mutex_);
  auto it = bound_.find(operation_id);
  if (!current_ || it == bound_.end()) return std::nullopt;
  return std::make_pair(*current_, it->second);
}

std::optional<std::pair<RelayCredential, Binding>> Authority::wait_lookup(const std::string& operation_id,
                                                                          std::chrono::milliseconds limit,
                                                                          const std::atomic<bool>* stop) const {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  std::optional<std::pair<RelayCredential, Binding>> found;
  auto bound = [&] {
    auto it = bound_.find(operation_id);
    if (current_ && it != bound_.end()) found.emplace(*current_, it->second);
    return found.has_value();
  };
  while (!bound()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (stop && stop->load())) break;
    // Woken by every change; the stop flag is looked at every 100 ms.
    changed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, 100ms));
  }
  return found;
}

void Authority::release(uint64_t connection) {
  std::lock_guard lock(mutex_);
  if (connection != connections_) return;  // a newer connection owns the credential now
  current_.reset();
  bound_.clear();
}

Authority& authority() {
  static Authority* instance = new Authority();  // lives for the process
  return *instance;
}

}  // namespace kest_gateway
