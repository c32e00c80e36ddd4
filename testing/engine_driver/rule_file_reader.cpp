#include "rule_file_reader.h"

#include <thread>

#include "read/reader.h"

namespace engine_driver {

namespace {

using namespace ksfs_mount;

// The first bytes of the file as a handle of the mount reads them: its local bytes while
// the store keeps some, else its published version.
kest::async::Task<fs::Answer<std::string>> first_bytes(std::shared_ptr<read::Reader> reader, uint64_t ino,
                                                       uint64_t max_bytes) {
  auto handle = std::make_shared<read::Handle>(ino, std::nullopt);
  auto reading = reader->read(handle, 0, max_bytes);
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return fs::refuse(bytes.error());
  co_return std::string(bytes->begin(), bytes->end());
}

}  // namespace

fs::Fs::RuleReader rule_file_reader(kest::async::Runtime& runtime, std::shared_ptr<read::Reader> reader) {
  return [&runtime, reader](uint64_t ino, uint64_t max_bytes) -> fs::Answer<std::string> {
    fs::Answer<std::string> out = fs::refuse(fs::Errno::Io);
    std::thread helper([&] {
      auto read = runtime.block_on(first_bytes(reader, ino, max_bytes));
      if (read) out = std::move(*read);
    });
    helper.join();
    return out;
  };
}

}  // namespace engine_driver
