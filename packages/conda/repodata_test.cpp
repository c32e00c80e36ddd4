/*
 * Writes small repodata documents to a temporary directory and reads them back through
 * read_repodata and load_records. The tests cover what reaches the sink, how records are merged,
 * filtered and dumped, when a stop takes effect, and which error a bad document yields. Expected
 * dumps are compared as exact text, so member order and number formatting count as well as values.
 */
#include "repodata.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files/temporary_directory.h"

namespace kest_conda {
namespace {

using kest::json::Json;

// The stream is a temporary, so the file is flushed and closed before the path is returned. A
// second call with the same directory overwrites the first document.
std::filesystem::path write(const std::filesystem::path& dir, const std::string& text) {
  auto path = dir / "repodata.json";
  std::ofstream(path) << text;
  return path;
}

TEST(RepodataTest, StreamsEveryEntryAndKeepsRecordsWhole) {
  auto dir = *kest::files::TemporaryDirectory::create("conda-");
  auto path = write(dir.path(), R"({"info":{"subdir":"linux-64"},
    "packages":{"zlib-1.3-h0.tar.bz2":{"name":"zlib","version":"1.3","build":"h0","build_number":0,
        "depends":[],"zz_unknown":{"b":1,"a":[2,{"y":1,"x":2}]},"timestamp":1700000000},
      "zlib-1.2-h0.tar.bz2":{"name":"zlib","version":"1.2","build":"h0","build_number":0,"depends":[]}},
    "packages.conda":{"zlib-1.3-h0.conda":{"name":"zlib","version":"1.3","build":"h0","build_number":0,
        "depends":["libgcc >=12"],"sha256":"ab","timestamp":1700000000123}},
    "removed":["old-1-0.tar.bz2"],"repodata_version":1})");
  // The names are copied because the view passed to the sink does not outlast the call.
  std::vector<std::string> fns;
  auto info = read_repodata(path, [&](std::string_view fn, Json&&) -> kest::Result<void> {
    fns.emplace_back(fn);
    return {};
  });
  ASSERT_TRUE(info) << info.error().chain();
  EXPECT_EQ(info->subdir.value_or(""), "linux-64");
  // Counts both package sections, twins included; the name under "removed" is not an entry.
  EXPECT_EQ(info->entries, 3u);
  EXPECT_EQ(fns,
            (std::vector<std::string>{"zlib-1.3-h0.tar.bz2", "zlib-1.2-h0.tar.bz2", "zlib-1.3-h0.conda"}));

  std::vector<Record> records;
  ASSERT_TRUE(load_records(path, {"file:///srv/forge", "linux-64", {}}, records));
  // The .tar.bz2 twin of a .conda is dropped.
  ASSERT_EQ(records.size(), 2u);
  // The ".conda" was read last but stands first, because it took over the slot of its ".tar.bz2"
  // twin.
  EXPECT_EQ(records[0].fn(), "zlib-1.3-h0.conda");
  EXPECT_EQ(records[0].timestamp_ms(), 1700000000123);
  // The entry had no "channel", "fn", "subdir" or "url": those four come from the load options and
  // the file name. "zz_unknown" is absent because it belonged to the dropped twin.
  EXPECT_EQ(
      *records[0].dump(),
      R"({"build":"h0","build_number":0,"channel":"file:///srv/forge","depends":["libgcc >=12"],)"
      R"("fn":"zlib-1.3-h0.conda","name":"zlib","sha256":"ab","subdir":"linux-64","timestamp":1700000000123,)"
      R"("url":"file:///srv/forge/linux-64/zlib-1.3-h0.conda","version":"1.3"})");
  // A record read back writes the same bytes.
  auto again = Record::from_json(*kest::json::parse(*records[0].dump()));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->dump(), *records[0].dump());

  std::vector<Record> old;
  // The limit is one millisecond below 1700000000000. The ".tar.bz2" of 1.3 says 1700000000, which
  // as plain milliseconds would pass, so a single result shows that it was read as seconds. The
  // 1.2 entry has no timestamp and stays.
  ASSERT_TRUE(load_records(path, {"file:///srv/forge", "linux-64", 1699999999999}, old));
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].version().text(), "1.2");
}

// Members are sorted at each level, inside the array's object too, while the array keeps its own
// order. The null, the 2.5 and the boolean must come through unchanged.
TEST(RepodataTest, UnknownFieldsKeepEveryValueInSortedOrder) {
  auto dir = *kest::files::TemporaryDirectory::create("conda-");
  auto path = write(dir.path(), R"({"packages":{"a-1-0.conda":{"version":"1","name":"a","build":"0",
    "extra":{"b":1,"a":[2,{"y":null,"x":2.5}]},"flag":true}}})");
  std::vector<Record> records;
  ASSERT_TRUE(load_records(path, {"file:///c", "noarch", {}}, records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(
      *records[0].dump(),
      R"({"build":"0","channel":"file:///c","extra":{"a":[2,{"x":2.5,"y":null}],"b":1},"flag":true,)"
      R"("fn":"a-1-0.conda","name":"a","subdir":"noarch","url":"file:///c/noarch/a-1-0.conda","version":"1"})");
}

// Needs more than 8192 entries, since the callback is asked at every 4096th. The versions differ
// so that no entry is dropped as a twin.
TEST(RepodataTest, AStopEndsALongRead) {
  auto dir = *kest::files::TemporaryDirectory::create("conda-");
  std::string text = R"({"packages":{)";
  for (int i = 0; i < 10000; ++i)
    text += (i ? "," : "") + std::string(R"("a-)") + std::to_string(i) +
            R"(-0.conda":{"name":"a","version":")" + std::to_string(i) + R"(","build":"0"})";
  auto path = write(dir.path(), text + "}}");
  std::vector<Record> records;
  int asked = 0;
  // Says stop on the second question, at entry 8192, which is not added: 8191 records remain in
  // `records` although the call fails.
  auto r = load_records(path, {"file:///c", "noarch", {}, [&] { return ++asked == 2; }}, records);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), kLoadStopped);
  EXPECT_EQ(records.size(), 8191u);
}

TEST(RepodataTest, RefusesMalformedAndHostileDocuments) {
  // Each pair is a document and a piece of text that its error chain must contain. The reasons
  // come from the parser, the reader and the record checks alike. One document has a line break in
  // it, so that the reported line is not simply the first.
  const std::pair<std::string, std::string> cases[] = {
      {"[1]", "repodata must be an object"},
      {R"({"packages":{"a-1-0.conda":{"name":"a","version":"1","build":"0"},)"
       "\n"
       R"(  "b": })",
       "line 2"},
      {R"({"packages":{"a-1-0.conda":{"name":"a","version":"1","build":"0"},"a-1-0.conda":{}}})",
       "duplicate package"},
      {R"({"packages":{"a-1-0.conda":{"name":"a","name":"b","version":"1","build":"0"}}})", "duplicate key"},
      {R"({"packages":{"a-1-0.conda":7}})", "not an object"},
      {R"({"packages":[]})", "must be an object"},
      {R"({"packages":{"../x-1-0.conda":{"name":"x","version":"1","build":"0"}}})",
       "not a package file name"},
      {R"({"packages":{"a-1-0.conda":{"name":"A;rm","version":"1","build":"0"}}})", "invalid package name"},
      {R"({"packages":{"a-1-0.conda":{"name":"a","version":"1..2","build":"0"}}})", "invalid version"},
      {R"({"packages":{"a-1-0.conda":{"name":"a","version":"1","build":"0","depends":"b"}}})", "depends"},
      {R"({"packages":{"a-1-0.conda":{"name":"a","version":"1"}}})", "needs a \"build\""},
      {[] {
         std::string t = R"({"packages":{"a-1-0.conda":{"name":"a","version":"1","build":"0","x":)";
         // Forty objects inside the entry's own exceed the limit of 32 open containers, so the
         // read fails on the way down.
         for (int i = 0; i < 40; ++i) t += R"({"x":)";
         // Closes the forty objects, then the entry, "packages" and the document, so that depth is
         // the one thing wrong with the text.
         return t + "1" + std::string(40, '}') + "}}}";
       }(),
       "nested too deeply"},
  };
  auto dir = *kest::files::TemporaryDirectory::create("conda-");
  for (const auto& [text, reason] : cases) {
    auto path = write(dir.path(), text);
    // Fresh for each case, as a failed load may leave earlier entries behind.
    std::vector<Record> records;
    auto r = load_records(path, {"file:///c", "noarch", {}}, records);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().chain().find(reason), std::string::npos) << text << "\n" << r.error().chain();
  }
  std::vector<Record> records;
  auto missing = load_records(dir.path() / "none.json", {"file:///c", "noarch", {}}, records);
  ASSERT_FALSE(missing);
  // The system error number has to survive the wrapping of the error.
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
}

}  // namespace
}  // namespace kest_conda
