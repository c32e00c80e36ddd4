#include "rule_file_reader.h"

#include <thread>

#include "read/bound.h"

namespace engine_driver {

namespace {

using namespace ksfs_mount;
namespace v1 = kest::ksfs::v1;

kest::async::Task<fs::Answer<std::string>> published_head(std::shared_ptr<read::Reader> reader, uint64_t ino,
                                                          uint64_t max_bytes) {
  auto binding = reader->store()->binding(ino);
  if (!binding) co_return fs::refuse(fs::Errno::from(binding.error()));
  if (!*binding || (*binding)->node_id.empty()) co_return fs::refuse(fs::Errno::NoEntry);
  auto selector = reader->selector(ino, **binding, std::nullopt, std::nullopt);
  if (!selector) co_return fs::refuse(selector.error());
  v1::OpenReadRequest request;
  request.mutable_repository()->set_workspace_id((*binding)->workspace_id);
  request.mutable_repository()->set_repo_id((*binding)->repo_id);
  *request.mutable_selector() = *selector;
  request.set_node_id((*binding)->node_id);
  auto opening = reader->remote().open_read(request);
  auto reply = co_await std::move(opening);
  if (!reply) co_return fs::refuse(read::errno_of(reply.error()));
  auto bound = read::Bound::opened_from(ino, read::repository(**binding), request.node_id(), std::nullopt, *reply,
                                        reader->store()->clock().now());
  if (!bound) co_return fs::refuse(fs::Errno::Io);
  std::string out;
  for (size_t i = 0; i < bound->count() && out.size() < max_bytes; ++i) {
    auto fetching = reader->chunk(*bound, i);
    auto bytes = co_await std::move(fetching);
    if (!bytes) co_return fs::refuse(bytes.error());
    out.append((*bytes)->begin(), (*bytes)->end());
  }
  if (out.size() > max_bytes) out.resize(max_bytes);
  co_return out;
}

}  // namespace

fs::Fs::RuleReader rule_file_reader(kest::async::Runtime& runtime, std::shared_ptr<read::Reader> reader) {
  return [&runtime, reader](uint64_t ino, uint64_t max_bytes) -> fs::Answer<std::string> {
    fs::Answer<std::string> out = fs::refuse(fs::Errno::Io);
    std::thread helper([&] {
      auto read = runtime.block_on(published_head(reader, ino, max_bytes));
      if (read) out = std::move(*read);
    });
    helper.join();
    return out;
  };
}

}  // namespace engine_driver
