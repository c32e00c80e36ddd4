// Listing entries the drive cannot show: a file service that lists one entry with a name
// that is not UTF-8 or too long, a size no file has, or a link target
// with a NUL byte in it. The drive leaves that entry out, with a log line naming its node,
// and lists and serves the rest of the folder. Skips while KestFileSystem is not built.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding/base64.h"
#include "harness.h"

namespace kest::drive_mount {
namespace {

// The wire form of one file-service Entry, written by hand so that its bytes can be
// anything a broken service sends.
class EntryBytes {
 public:
  EntryBytes& text(int field, std::string_view bytes) {
    key(field, 2);
    varint(bytes.size());
    out_ += bytes;
    return *this;
  }
  EntryBytes& number(int field, std::uint64_t value) {
    key(field, 0);
    varint(value);
    return *this;
  }
  EntryBytes& message(int field, const EntryBytes& inner) { return text(field, inner.out_); }
  const std::string& bytes() const { return out_; }

 private:
  void key(int field, int wire) { varint(static_cast<std::uint64_t>(field) << 3 | wire); }
  void varint(std::uint64_t n) {
    for (; n >= 0x80; n >>= 7) out_.push_back(static_cast<char>((n & 0x7f) | 0x80));
    out_.push_back(static_cast<char>(n));
  }
  std::string out_;
};

constexpr int kFile = 1, kSymlink = 3;

// An entry of `parent` (fields: 1 node, 2 parent, 3 name, 4 kind, 5 selection, 6 mode,
// 9 link target).
EntryBytes entry(const std::string& node, const std::string& parent, std::string_view name, int kind,
                 std::uint64_t length = 5, std::string_view target = {}) {
  EntryBytes e;
  e.text(1, node).text(2, parent).text(3, name).number(4, kind).number(6, kind == kSymlink ? 0777 : 0644);
  if (kind == kFile)
    e.message(5, EntryBytes().text(1, "c-" + node).text(2, "a-" + node).number(3, length).number(4, 2));
  if (!target.empty()) e.text(9, target);
  return e;
}

struct Bad {
  const char* what;
  std::string name;
  int kind;
  std::uint64_t length;
  std::string target;
  std::string secret;  // bytes of the entry that must not reach the log
};

const char* const kNode = "n-bad-entry";

// A drive of a user's shape, small enough that list-ahead never has more than three
// folders in flight: "docs" with two years, and "shared", the folder the service also
// lists the bad entry in, with a file, a subfolder and a file of the longest name.
void seed(const fs::path& source) {
  fs::create_directories(source / "docs/2024");
  fs::create_directories(source / "docs/2025");
  fs::create_directories(source / "shared/notes");
  std::ofstream(source / "docs/2024/report.txt") << "annual\n";
  std::ofstream(source / "docs/2025/plan.txt") << "plan\n";
  std::ofstream(source / "shared/report.txt") << "shared report\n";
  std::ofstream(source / "shared/notes/plan.txt") << "shared plan\n";
  std::ofstream(source / "shared" / std::string(255, 'k')) << "longest name\n";
}

// The service lists the bad entry in "shared" from the first listing on.
std::function<Result<void>(FakeService&)> listing(const Bad& bad) {
  return [bad](FakeService& fake) -> Result<void> {
    auto node = TRY(fake.control({{"node", "shared"}}));
    if (node["ok"] != true) return fail(Error("no node at shared"));
    const std::string bytes =
        entry(kNode, node["node_id"].get<std::string>(), bad.name, bad.kind, bad.length, bad.target).bytes();
    auto added = TRY(
        fake.control({{"listed", "shared"}, {"base64", encoding::base64_encode(std::string_view(bytes))}}));
    if (added["ok"] != true) return fail(Error("the fake took no entry: " + added.dump()));
    return {};
  };
}

std::string drive_logs(const fs::path& state) {
  std::string all;
  std::error_code ec;
  for (const auto& file : fs::directory_iterator(state / "kest" / "logs", ec)) {
    std::ifstream in(file.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  return all;
}

TEST(DriveEntries, AnEntryTheDriveCannotShowIsLeftOutAndItsFolderServed) {
  if (auto why = cannot_mount()) GTEST_SKIP() << *why;
  if (!drive_program()) GTEST_SKIP() << "KestFileSystem is not built";
  const std::string longest(255, 'k');
  const Bad cases[] = {
      {"a name that is not UTF-8", "bad\xff\xfe.txt", kFile, 5, "", "bad\xff\xfe"},
      {"a size of 2^63", "huge.bin", kFile, std::uint64_t{1} << 63, "", ""},
      {"a size of 2^64 - 1", "huge.bin", kFile, ~std::uint64_t{0}, "", ""},
      {"a name of 256 bytes", std::string(256, 'n'), kFile, 5, "", std::string(256, 'n')},
      {"a name of 300 bytes", std::string(300, 'm'), kFile, 5, "", std::string(300, 'm')},
      {"a link target holding NUL", "link", kSymlink, 0, std::string("a\0/etc/shadow", 13), "/etc/shadow"},
  };
  for (const Bad& bad : cases) {
    SCOPED_TRACE(bad.what);
    DriveOptions options;
    options.before_mount = listing(bad);
    auto made = World::make(Kind::drive, seed, std::move(options));
    ASSERT_TRUE(made) << made.error().chain();
    auto& world = **made;
    const fs::path folder = world.root() / "shared";

    auto listed = sh("LC_ALL=C ls -A " + shell_word(folder));
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_EQ(listed.output, longest + "\nnotes\nreport.txt\n");
    EXPECT_EQ(sh("cat " + shell_word(folder / "report.txt")).output, "shared report\n");
    EXPECT_EQ(sh("cat " + shell_word(folder / "notes" / "plan.txt")).output, "shared plan\n");
    EXPECT_EQ(sh("cat " + shell_word(folder / longest)).output, "longest name\n");
    {
      // Nothing answers under the entry's name either.
      const std::string at = shell_word(folder / bad.name);
      EXPECT_NE(sh("test -e " + at + " || test -L " + at).status, 0);
    }
    EXPECT_EQ(sh("cat " + shell_word(world.root() / "docs/2024/report.txt")).output, "annual\n");

    // A line names the entry's node and none of its bytes.
    const std::string logs = drive_logs(world.home().state);
    EXPECT_NE(logs.find(kNode), std::string::npos) << logs;
    if (!bad.secret.empty()) {
      EXPECT_EQ(logs.find(bad.secret), std::string::npos) << logs;
    }
  }
}

}  // namespace
}  // namespace kest::drive_mount
