/*
 * Tests JSON writing, parsing and strict reading through the public functions. The writer is
 * checked against fixed text and against Python. The strict reader is driven through
 * read_record(), which takes a small document through parse(), Strict and finish(), so that a
 * table of bad texts can be matched with exact messages.
 */
#include "base/json/json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace kest::json {
namespace {

// The fields cover the ways of reading: required, optional and nullable keys, 32-bit and 64-bit
// integers, a list and a nested object.
struct Record {
  std::string name;
  int32_t count = 0;
  uint64_t size = 0;
  std::optional<bool> flag;
  std::optional<std::string> note;
  std::vector<int64_t> list;
  std::string inner_id;
};

// The readers point into `doc`, which therefore stays alive to the end, while Record holds copies.
// The first TRY that fails ends the function, so a text with several faults reports the one met
// first in this order.
Result<Record> read_record(std::string_view text) {
  Json doc = TRY(parse(text));
  auto object = TRY(Strict::object(doc));
  Record r;
  r.name = TRY(object.required<std::string>("name"));
  r.count = TRY(object.required<int32_t>("count"));
  r.size = TRY(object.required<uint64_t>("size"));
  r.flag = TRY(object.optional<bool>("flag"));
  r.note = TRY(object.nullable<std::string>("note"));
  r.list = TRY(object.optional<std::vector<int64_t>>("list")).value_or(std::vector<int64_t>{});
  // has() leaves the key unmarked. The required() call below marks it, without which finish()
  // would refuse "inner".
  if (object.has("inner")) {
    auto inner = TRY(object.required<Strict>("inner"));
    r.inner_id = TRY(inner.required<std::string>("id"));
    // The outer finish() looks at its own keys only, so the nested reader needs its own call to
    // refuse "inner.x".
    TRY(inner.finish());
  }
  TRY(object.finish());
  return r;
}

// "zeta" before "alpha" shows that keys are not sorted. The quote and the line break are escaped,
// while the accented letter stays as UTF-8.
TEST(JsonDump, CompactWithKeysInGivenOrder) {
  Json j;
  j["zeta"] = 1;
  j["alpha"] = "a\"b\n\u00e9";
  j["mid"] = Json::array({true, nullptr, 2.5});
  EXPECT_EQ(dump(j).value(), "{\"zeta\":1,\"alpha\":\"a\\\"b\\n\u00e9\",\"mid\":[true,null,2.5]}");
}

// Python's json module, an independent writer, gives the same bytes for the same document.
TEST(JsonDump, MatchesPythonsCompactWriter) {
  Json j;
  // Mixes characters that must be escaped (quote, backslash, control characters) with ones that
  // both writers leave alone, such as the slash, 0x7f and text beyond ASCII.
  j["text"] = std::string("q\"b\\s/\x01\x1f\x7f\b\f\n\r\t \u00e9\u2028\U0001F600");
  // The 64-bit extremes would lose digits if they passed through a double. 0.5 and -2.25 are exact
  // in binary, so both writers print them alike.
  j["numbers"] = Json::array({0, -1, UINT64_MAX, INT64_MIN, 0.5, -2.25});
  j["nested"] = {{"z", Json::object()}, {"a", Json::array()}, {"n", nullptr}, {"t", true}};
  auto text = dump(j).value();
  std::string path = ::testing::TempDir() + "/kest-json-dump.json";
  { std::ofstream(path, std::ios::binary) << text; }
  // Python reads the dumped file and writes it again, so equal bytes show both that the text is
  // valid and that the format agrees.
  std::string command = "python3 -c 'import json,sys; d=json.load(open(sys.argv[1],encoding=\"utf-8\")); "
                        "sys.stdout.buffer.write(json.dumps(d,separators=(\",\",\":\"),ensure_ascii=False).encode())' " +
                        path;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // A status other than 0 means that python3 was missing or rejected the text. The output was read
  // to its end before this, so the writer cannot block on a full pipe.
  ASSERT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(out, text);
  std::remove(path.c_str());
}

TEST(JsonDump, InvalidUtf8IsAnError) {
  // 0xff and 0xfe occur nowhere in valid UTF-8.
  Json j = std::string("\xff\xfe");
  auto r = dump(j);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("cannot write JSON"), std::string::npos);
}

TEST(JsonStrict, ReadsAGoodRecord) {
  // The size is 2^64 - 1, the largest value that fits. The null note is accepted because it is
  // read with nullable(), and the spaces around the object are allowed.
  auto r = read_record(R"( {"name":"n","count":-5,"size":18446744073709551615,"flag":true,
                            "note":null,"list":[1,-2],"inner":{"id":"x"}} )");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->count, -5);
  EXPECT_EQ(r->size, UINT64_MAX);
  EXPECT_EQ(r->flag, true);
  EXPECT_FALSE(r->note);
  EXPECT_EQ(r->list, (std::vector<int64_t>{1, -2}));
  EXPECT_EQ(r->inner_id, "x");
}

TEST(JsonStrict, RefusesEachBadShapeWithItsMessage) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The numbers sit just past the limits: 2147483648 is one above INT32_MAX, -2147483649 one below
  // INT32_MIN, and 18446744073709551616 is 2^64. 1.0 and 1e2 are floats to the parser, so they
  // fail by type although their values are whole.
  const Case cases[] = {
      {R"({"name":"n","count":1,"size":1,"extra":0})", "unknown key \"extra\""},
      {R"({"name":"n","name":"m","count":1,"size":1})", "duplicate key \"name\""},
      {R"({"name":"n","count":1,"size":1,"inner":{"id":"a","id":"b"}})", "duplicate key \"id\""},
      {R"({"name":"n","count":1,"size":1,"inner":{"id":"a","x":1}})", "unknown key \"inner.x\""},
      {R"({"name":"n","count":1,"size":1,"inner":{}})", "missing key \"inner.id\""},
      {R"({"name":"n","count":1,"size":1,"inner":[]})", "key \"inner\" must be an object"},
      {R"({"count":1,"size":1})", "missing key \"name\""},
      {R"({"name":null,"count":1,"size":1})", "key \"name\" must not be null"},
      {R"({"name":"n","count":1,"size":1,"flag":null})", "key \"flag\" must not be null"},
      {R"({"name":7,"count":1,"size":1})", "key \"name\" must be a string"},
      {R"({"name":"n","count":1.0,"size":1})", "key \"count\" must be an integer"},
      {R"({"name":"n","count":1e2,"size":1})", "key \"count\" must be an integer"},
      {R"({"name":"n","count":"1","size":1})", "key \"count\" must be an integer"},
      {R"({"name":"n","count":2147483648,"size":1})", "key \"count\" is out of range"},
      {R"({"name":"n","count":-2147483649,"size":1})", "key \"count\" is out of range"},
      {R"({"name":"n","count":1,"size":-1})", "key \"size\" is out of range"},
      {R"({"name":"n","count":1,"size":18446744073709551616})", "key \"size\" is out of range"},
      {R"({"name":"n","count":1,"size":1,"flag":1})", "key \"flag\" must be a boolean"},
      {R"({"name":"n","count":1,"size":1,"list":[1,2.5]})", "key \"list[1]\" must be an integer"},
      {R"({"name":"n","count":1,"size":1,"list":{}})", "key \"list\" must be an array"},
      {R"([1])", "the JSON value must be an object"},
  };
  for (const auto& c : cases) {
    auto r = read_record(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(JsonParse, RefusesTextThatIsNotOneJsonValue) {
  for (const char* text : {"", "{", "{} {}", "{}x", "/* c */ {}", "{\"a\":1,}", "[1,]", "nul", "'a'"}) {
    auto r = parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().message().starts_with("invalid JSON: ")) << text;
    // The library's own exception prefix must have been cut from the message.
    EXPECT_EQ(r.error().message().find("json.exception"), std::string::npos) << r.error().message();
  }
}

TEST(JsonParse, SameKeyInSiblingObjectsIsNotADuplicate) {
  // The last "k" follows the nested objects, so it passes only if their key sets were dropped when
  // they closed.
  auto r = parse(R"({"a":{"k":1},"b":[{"k":1},{"k":2}],"k":3})");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ((*r)["b"][1]["k"], 2);
}

}  // namespace
}  // namespace kest::json
