// The output read step as a table: growth after the cursor, a log far ahead, characters
// cut at either end, and a log that is not there yet.
#include "operation_transport/output/read.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/files/temporary_directory.h"

namespace ksd::operation_transport::output {
namespace {

TEST(OutputRead, Table) {
  auto dir = kest::files::TemporaryDirectory::create("ksd-output-read-");
  ASSERT_TRUE(dir);
  const auto log = dir->path() / "op.log";
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const std::string big(1 << 20, 'x');
  struct Case {
    const char* name;
    std::string content;  // nullopt-like: "-" means no file
    uint64_t cursor;
    std::optional<Chunk> chunk;
  } cases[] = {
      {"100 bytes after the cursor", std::string(50, 'a') + std::string(100, 'b'), 50, Chunk{50, std::string(100, 'b')}},
      {"nothing new", "abc", 3, std::nullopt},
      {"cursor past the end", "abc", 9, std::nullopt},
      {"1 MiB ahead: the last 16 KiB", big, 0, Chunk{big.size() - kChunkLimit, std::string(kChunkLimit, 'x')}},
      {"ends inside a character", "ab" + euro.substr(0, 2), 0, Chunk{0, "ab"}},
      {"the rest of that character", "ab" + euro + "c", 2, Chunk{2, euro + "c"}},
      {"only part of a character", euro.substr(0, 1), 0, std::nullopt},
      {"a four-byte character cut after three", "z\xF0\x9F\x98", 0, Chunk{0, "z"}},
      // The window starts one byte into a character: its two continuation bytes go.
      {"window starts inside a character",
       std::string(10, 'y') + euro + std::string(kChunkLimit - 2, 'q'), 0,
       Chunk{10 + 3, std::string(kChunkLimit - 2, 'q')}},
      {"no file yet", "-", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(log);
    if (c.content != "-") std::ofstream(log, std::ios::binary) << c.content;
    auto chunk = read_chunk(log, c.cursor);
    ASSERT_TRUE(chunk) << c.name << ": " << chunk.error().chain();
    ASSERT_EQ(chunk->has_value(), c.chunk.has_value()) << c.name;
    if (!c.chunk) continue;
    EXPECT_EQ((*chunk)->offset, c.chunk->offset) << c.name;
    EXPECT_EQ((*chunk)->bytes, c.chunk->bytes) << c.name;
  }
  // Not a file the step can read.
  std::filesystem::remove(log);
  std::filesystem::create_directory(log);
  EXPECT_FALSE(read_chunk(log, 0));
}

}  // namespace
}  // namespace ksd::operation_transport::output
