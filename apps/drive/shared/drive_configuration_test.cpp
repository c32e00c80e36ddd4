/*
 * Pins down the limits and text forms of drive configurations, drive URLs and repair requests.
 * Most tests walk a table of inputs with the expected verdict and print the input or a label on
 * failure, so one run shows each case that breaks. The configuration tests start from one valid
 * JSON text and alter a copy of it, so a refusal comes from the altered field. The others check
 * exact JSON or URL text, because field order, letter case and absent keys are part of the format.
 */
#include "drive_configuration.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "drive_repair.h"
#include "drive_resource.h"

namespace kest_drive {
namespace {

using kest::json::Json;

// Holds just the required keys, so the optional ones start absent. The port and the trailing slash
// also show that the origin rules accept both.
constexpr std::string_view kGood =
    R"({"api":"https://files.example:8443/","bindings":[{"path":"/","workspace":"w","repository":"r"}],)"
    R"("token":"t","readOnly":false})";

// Decodes afresh on each call, so changes made by one case cannot leak into the next. Decoding
// does not validate; the "as given" case does that.
DriveConfiguration good() { return *DriveConfiguration::from_text(kGood); }

// Maps success to 0, so one comparison covers both the accepted and the refused cases.
int error_of(const kest::Result<void>& r) { return r ? 0 : r.error().sys_errno(); }

TEST(DriveConfiguration, ValidationRefusesEachBadFieldWithEinval) {
  struct Case {
    const char* what;
    // The lambdas capture nothing, which lets them convert to this plain function pointer.
    void (*change)(DriveConfiguration&);
    bool ok;
  };
  // Limits come in pairs where possible: 16384 and 16385 bytes for the token, 255 and 256 for the
  // name, 1 and 1.0001 for the share. When a limit in validate() moves, both sides of its pair
  // must move.
  const Case cases[] = {
      {"as given", [](DriveConfiguration&) {}, true},
      {"http localhost with port", [](DriveConfiguration& c) { c.api = "http://localhost:8080"; }, true},
      {"http 127.0.0.1", [](DriveConfiguration& c) { c.api = "http://127.0.0.1/"; }, true},
      {"http [::1]", [](DriveConfiguration& c) { c.api = "http://[::1]:9000"; }, true},
      {"http elsewhere", [](DriveConfiguration& c) { c.api = "http://files.example"; }, false},
      {"ftp", [](DriveConfiguration& c) { c.api = "ftp://files.example"; }, false},
      {"no scheme", [](DriveConfiguration& c) { c.api = "files.example"; }, false},
      {"longer path", [](DriveConfiguration& c) { c.api = "https://files.example/api"; }, false},
      {"user", [](DriveConfiguration& c) { c.api = "https://me@files.example"; }, false},
      {"password", [](DriveConfiguration& c) { c.api = "https://me:pw@files.example"; }, false},
      {"query", [](DriveConfiguration& c) { c.api = "https://files.example/?a=1"; }, false},
      {"fragment", [](DriveConfiguration& c) { c.api = "https://files.example#x"; }, false},
      {"no bindings", [](DriveConfiguration& c) { c.bindings.clear(); }, false},
      {"relative path", [](DriveConfiguration& c) { c.bindings[0].path = "a"; }, false},
      {"empty workspace", [](DriveConfiguration& c) { c.bindings[0].workspace = ""; }, false},
      {"no repository", [](DriveConfiguration& c) { c.bindings[0].repository.reset(); }, false},
      {"read-only access", [](DriveConfiguration& c) { c.bindings[0].access = "read-only"; }, true},
      {"other access", [](DriveConfiguration& c) { c.bindings[0].access = "write"; }, false},
      {"token 16384", [](DriveConfiguration& c) { c.token = std::string(16384, 'a'); }, true},
      {"token 16385", [](DriveConfiguration& c) { c.token = std::string(16385, 'a'); }, false},
      {"empty token", [](DriveConfiguration& c) { c.token = ""; }, false},
      {"token line feed", [](DriveConfiguration& c) { c.token = "abc\n"; }, false},
      {"token U+2028", [](DriveConfiguration& c) { c.token = "a\xE2\x80\xA8z"; }, false},
      {"name 255", [](DriveConfiguration& c) { c.name = std::string(255, 'n'); }, true},
      {"name 256", [](DriveConfiguration& c) { c.name = std::string(256, 'n'); }, false},
      {"empty name", [](DriveConfiguration& c) { c.name = ""; }, false},
      {"name slash", [](DriveConfiguration& c) { c.name = "a/b"; }, false},
      {"name colon", [](DriveConfiguration& c) { c.name = "a:b"; }, false},
      {"share 1", [](DriveConfiguration& c) { c.share = 1.0; }, true},
      {"share 0", [](DriveConfiguration& c) { c.share = 0.0; }, false},
      {"share -0.5", [](DriveConfiguration& c) { c.share = -0.5; }, false},
      {"share 1.0001", [](DriveConfiguration& c) { c.share = 1.0001; }, false},
      {"share NaN", [](DriveConfiguration& c) { c.share = std::nan(""); }, false},
  };
  for (const auto& c : cases) {
    auto configuration = good();
    c.change(configuration);
    EXPECT_EQ(error_of(configuration.validate()), c.ok ? 0 : EINVAL) << c.what;
  }
}

// Unknown keys are skipped at the top level and inside a binding, and a null name reads as absent.
TEST(DriveConfiguration, ReadsLenientlyButABindingKeyMustHoldAString) {
  auto c = DriveConfiguration::from_text(
      R"({"surprise":1,"api":"https://a","bindings":[{"path":"/x","workspace":"w","repository":"r","extra":2}],)"
      R"("token":"t","readOnly":true,"name":null,"share":0.5})");
  ASSERT_TRUE(c) << c.error().chain();
  EXPECT_FALSE(c->name);
  EXPECT_EQ(c->share, 0.5);
  EXPECT_FALSE(c->bindings[0].branch);
  // A null branch fails although the null name above passed: binding keys accept a string or
  // nothing.
  EXPECT_FALSE(DriveConfiguration::from_text(
      R"({"api":"https://a","bindings":[{"path":"/","branch":null}],"token":"t","readOnly":true})"));
  // The empty bindings array is no reason to fail at this stage; the missing readOnly is.
  EXPECT_FALSE(DriveConfiguration::from_text(R"({"api":"https://a","bindings":[],"token":"t"})"));
  // Written back in field order, absent keys left out.
  EXPECT_EQ(*kest::json::dump(c->to_json()),
            R"({"api":"https://a","bindings":[{"path":"/x","workspace":"w","repository":"r"}],"token":"t",)"
            R"("readOnly":true,"share":0.5})");
}

TEST(DriveConfiguration, InputTakes65536BytesAndRefusesOneMoreBeforeDecoding) {
  // input() reads the descriptor directly, past the stdio buffer. The text must therefore be
  // flushed first and the offset set back to 0, or the read would find missing data or an
  // immediate end.
  auto feed = [](const std::string& text) {
    FILE* file = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
    ::lseek(fileno(file), 0, SEEK_SET);
    auto result = DriveConfiguration::input(fileno(file));
    std::fclose(file);
    return result;
  };
  std::string text(kGood);
  // Padding goes in before the closing brace to keep the JSON valid. The key, its punctuation and
  // the two value quotes take 9 bytes, so filling with 65536 - size - 9 letters makes the total
  // exactly 65536.
  text.insert(text.size() - 1, ",\"pad\":\"" + std::string(65536 - text.size() - 9, 'p') + "\"");
  ASSERT_EQ(text.size(), 65536u);
  auto ok = feed(text);
  EXPECT_TRUE(ok) << ok.error().chain();
  // A trailing space is legal JSON, so only the size, now 65537, can cause the refusal.
  auto big = feed(text + " ");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().sys_errno(), E2BIG);
  // This text decodes well but has plain http to a host that is not loopback. EINVAL shows that
  // input() also validates.
  auto bad = feed(R"({"api":"http://x","bindings":[{"path":"/","workspace":"w","repository":"r"}],"token":"t","readOnly":false})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().sys_errno(), EINVAL);
}

TEST(DriveConfiguration, ARefreshKeepsTheShapeAndBindingsCompareCanonically) {
  auto stored = good();
  auto changed = stored;
  // These three fields may change in a refresh without changing the shape.
  changed.token = "new";
  changed.name = "Work";
  changed.share = 0.25;
  EXPECT_TRUE(stored.same_shape(changed));
  auto trailing = stored;
  // Both spellings are valid origins, but the shape compares their text, so dropping the slash
  // counts as another drive.
  trailing.api = "https://files.example:8443";
  EXPECT_FALSE(stored.same_shape(trailing));
  auto flipped = stored;
  flipped.read_only = true;
  EXPECT_FALSE(stored.same_shape(flipped));
  auto access = stored;
  // "read-write" set explicitly differs from an absent access, since no default is filled in
  // before comparing.
  access.bindings[0].access = "read-write";
  EXPECT_FALSE(stored.same_shape(access));
  // A precomposed and a decomposed accent are the same path.
  auto composed = stored, decomposed = stored;
  composed.bindings[0].path = "/caf\xC3\xA9";
  decomposed.bindings[0].path = "/cafe\xCC\x81";
  EXPECT_TRUE(composed.same_shape(decomposed));
}

// identify() checks the form of the URL: scheme, kind, UUID and number of path parts, with no
// user, port, query or fragment. It accepts "/abc" as a kept identity, which load() would refuse.
TEST(DriveResource, OnlyTheDriveUrlFormsAreIdentified) {
  const std::string id = "0a1b2c3d-0000-4000-8000-00000000abcd";
  const std::string kept(64, 'f');
  const std::pair<std::string, bool> cases[] = {
      {"kest-drive://network/" + id, true},
      {"kest-drive://trim/" + id, true},
      {"kest-drive://remove-kept/" + id + "/" + kept, true},
      {"kest-drive://remove-kept/" + id + "/abc", true},  // the identity is checked by the job
      {"kest-drive://remove-kept/" + id, false},
      {"kest-drive://network/" + id + "/x", false},
      {"kest-drive://me@network/" + id, false},
      {"kest-drive://me:pw@network/" + id, false},
      {"kest-drive://network:80/" + id, false},
      {"kest-drive://network/" + id + "?a", false},
      {"kest-drive://network/" + id + "#a", false},
      {"kest-drive://mount/" + id, false},
      {"other-drive://network/" + id, false},
      {"kest-drive://network/not-a-uuid", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(DriveResource::identify(url).has_value(), ok) << url;
  // A load also checks the kept identity; whatever fails is EINVAL.
  EXPECT_TRUE(DriveResource::load("kest-drive://remove-kept/" + id + "/" + kept));
  // The first URL has a kept identity one digit short, and the second has the full 64 characters
  // but ends in "g", which is not a hexadecimal digit. The third has an unknown kind.
  for (const std::string& url : {"kest-drive://remove-kept/" + id + "/" + std::string(63, 'f'),
                                 "kest-drive://remove-kept/" + id + "/" + std::string(63, 'f') + "g",
                                 "kest-drive://mount/" + id})
    EXPECT_EQ(DriveResource::load(url).error().sys_errno(), EINVAL) << url;
  auto network = DriveResource::identify("kest-drive://network/" + id);
  // The UUID was given in lower case and is written in upper case, so URLs built from the same
  // drive compare equal as text.
  EXPECT_EQ(network->url(), "kest-drive://network/0A1B2C3D-0000-4000-8000-00000000ABCD");
  EXPECT_EQ(DriveResource::network(network->drive), network->url());
}

// The refresh value is a choice between "name" and "size". Unknown keys do not count, so "name"
// with "other" passes, while both known keys or none fail. A size needs both "_0" and "file", and
// a name must be an object, though its contents are ignored.
TEST(DriveRepair, RefreshNeedsExactlyOneKnownKey) {
  const std::string head = R"({"id":"0a1b2c3d-0000-4000-8000-00000000abcd","parentID":2,"components":["a"])";
  const std::pair<std::string, bool> cases[] = {
      {head + "}", true},
      {head + R"(,"refresh":null})", true},
      {head + R"(,"refresh":{"name":{"x":1},"other":3}})", true},
      {head + R"(,"refresh":{"size":{"_0":5,"file":9}}})", true},
      {head + R"(,"refresh":{"size":{"_0":5,"file":9},"name":{}}})", false},
      {head + R"(,"refresh":{}})", false},
      {head + R"(,"refresh":{"size":{"_0":5}}})", false},
      {head + R"(,"refresh":{"name":1}})", false},
      {R"({"id":"x","parentID":2,"components":["a"]})", false},
  };
  for (const auto& [text, ok] : cases)
    EXPECT_EQ(DriveRepairRequest::from_json(*kest::json::parse(text)).has_value(), ok) << text;
  // The message text is part of what is checked, so rewording it breaks this test.
  auto both = DriveRepairRequest::from_json(*kest::json::parse(head + R"(,"refresh":{}})"));
  EXPECT_NE(both.error().chain().find("Invalid number of keys found, expected one."), std::string::npos);
}

// announced() gives text only for a size refresh: the size, a colon and the last component. A size
// of 0 still counts, giving "0:b.txt", while a name refresh or none gives nothing.
TEST(DriveRepair, ValidityAndTheAnnouncedText) {
  DriveRepairRequest q;
  q.parent_id = 3;
  q.components = {"a", "b.txt"};
  EXPECT_TRUE(q.valid());
  EXPECT_FALSE(q.announced());
  q.refresh = DriveRepairRequest::Size{0, 7};
  EXPECT_EQ(q.announced(), "0:b.txt");
  q.refresh = DriveRepairRequest::Name{};
  EXPECT_FALSE(q.announced());
  struct Case {
    std::vector<std::string> components;
    uint64_t parent;
    bool ok;
  };
  // A request needs a nonzero parent and 1 to 64 components. The total length is limited as well:
  // 16 names of 255 bytes, 4080 in all, pass, while 17 of them, 4335, fail although their count is
  // allowed. The explicit length 3 keeps the zero byte inside the string, which would otherwise
  // end at "a".
  const Case cases[] = {
      {{"a"}, 0, false},
      {{}, 1, false},
      {std::vector<std::string>(65, "a"), 1, false},
      {std::vector<std::string>(64, "a"), 1, true},
      {{".."}, 1, false},
      {{"a/b"}, 1, false},
      {{std::string("a\0b", 3)}, 1, false},
      {{std::string(256, 'x')}, 1, false},
      {std::vector<std::string>(17, std::string(255, 'x')), 1, false},
      {std::vector<std::string>(16, std::string(255, 'x')), 1, true},
  };
  for (const auto& c : cases) {
    DriveRepairRequest r;
    r.parent_id = c.parent;
    r.components = c.components;
    EXPECT_EQ(r.valid(), c.ok) << c.components.size();
  }
}

// The UUIDs are parsed from lower case so that the upper case in the expected text must come from
// the writer.
TEST(DriveRepair, ListsWriteUpperCaseUuidsAndReadBack) {
  DriveRepairRequests list;
  list.epoch = *kest::encoding::Uuid::parse("0a1b2c3d-0000-4000-8000-00000000abcd");
  DriveRepairRequest q;
  q.id = *kest::encoding::Uuid::parse("11111111-2222-4333-8444-55555555aaaa");
  q.parent_id = 2;
  q.components = {"docs", "report.pdf"};
  q.refresh = DriveRepairRequest::Size{1048576, 42};
  list.requests.push_back(q);
  // Reuses the first request's id, so the list must keep both entries in order. With no refresh,
  // its key is left out of the text.
  list.requests.push_back(DriveRepairRequest{q.id, 2, {"x"}, std::nullopt});
  std::string text = *kest::json::dump(list.to_json());
  EXPECT_EQ(text,
            R"({"epoch":"0A1B2C3D-0000-4000-8000-00000000ABCD","requests":[{"id":"11111111-2222-4333-8444-55555555AAAA",)"
            R"("parentID":2,"components":["docs","report.pdf"],"refresh":{"size":{"_0":1048576,"file":42}}},)"
            R"({"id":"11111111-2222-4333-8444-55555555AAAA","parentID":2,"components":["x"]}]})");
  // Reading the text back must give an equal list, so the change of letter case loses nothing.
  EXPECT_EQ(*DriveRepairRequests::from_json(*kest::json::parse(text)), list);
  EXPECT_EQ(q.announced(), "1048576:report.pdf");
  // A completion carries the list's epoch and the ids of requests; it too must survive being
  // written and read.
  DriveRepairCompletion done{list.epoch, {q.id}};
  auto back = DriveRepairCompletion::from_json(*kest::json::parse(*kest::json::dump(done.to_json())));
  EXPECT_EQ(*back, done);
}

}  // namespace
}  // namespace kest_drive
