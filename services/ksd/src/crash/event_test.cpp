/*
 * Tests the event code and the address parser with plain values, without a thread or network.
 * Tables cover the path, environment and address rules, mostly through near misses that a looser
 * comparison would accept. The event tests build frames or a complete JSON event by hand, pass
 * them through panic_event and options, and check what remains.
 */
#include "crash/event.h"

#include <gtest/gtest.h>

#include "crash/crash.h"

namespace ksd::crash {
namespace {

// The same build setting event.cpp compares against, so the expected paths hold wherever the
// repository is checked out.
const std::string kRoot = KSD_REPOSITORY_ROOT;

TEST(CrashSource, Table) {
  // Uses the macro without a fallback, so this test compiles only with libstdc++, whereas
  // event.cpp also handles its absence.
  const std::string headers = "/usr/include/c++/" + std::to_string(_GLIBCXX_RELEASE) + "/";
  // The rows differ by small steps. "/lib/../../etc/passwd.txt" begins inside the root but leaves
  // it once normalised, and the root followed by "x" shares its text but is another folder.
  // ".profile" counts as a name without an extension, so only "[path]" remains.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {headers + "bits/std_thread.h", headers + "bits/std_thread.h"},
      {"src/lib.cpp", "src/lib.cpp"},
      {"../x/y.h", "../x/y.h"},
      {kRoot + "/services/ksd/src/main/ksd.cpp", "services/ksd/src/main/ksd.cpp"},
      {kRoot + "/lib/base/a\xff.cpp", "lib/base/a\xEF\xBF\xBD.cpp"},
      {kRoot + "/lib/../../etc/passwd.txt", "[path].txt"},
      {kRoot + "x/file.cpp", "[path].cpp"},
      {"/home/alice/secret/lib.x", "[path].x"},
      {"/usr/lib/x86_64-linux-gnu/libc.so.6", "[path].6"},
      {"/opt/tool/Makefile", "[path]"},
      {"/opt/tool/.profile", "[path]"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(source(path), want) << path;
}

TEST(CrashEnvironment, FromGatewayUrls) {
  // The scheme is decided before the host, which is why a staging host over http is still
  // "development". "x.stagingx.com" and "staging-gw" contain the word but have no label equal to
  // it, and "https:" has no host to look at.
  const std::pair<const char*, const char*> cases[] = {
      {"https://gw.staging.example.com", "staging"},
      {"https://staging.example.com:8443", "staging"},
      {"https://STAGING.example.com", "staging"},
      {"https://staging-gw.example.com", "production"},
      {"https://gw.example.com", "production"},
      {"https://user@x.stagingx.com/", "production"},
      {"https:", "production"},
      {"http://127.0.0.1:8080", "development"},
      {"http://staging.example.com", "development"},
      {"not a url", "development"},
      {"", "development"},
      {"1https://staging.example.com", "development"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(environment_of(url), want) << url;
}

TEST(CrashAddress, Forms) {
  // Mixed case on purpose: both cases count as hexadecimal digits, and the key is expected back
  // exactly as written.
  const std::string key = "0123456789abcdef0123456789ABCDEF";
  auto ok = parse_address("https://" + key + "@crash.example.com/42");
  ASSERT_TRUE(ok) << ok.error().chain();
  EXPECT_EQ(ok->endpoint(), "https://crash.example.com/api/42/events");
  EXPECT_EQ(ok->key, key);
  EXPECT_TRUE(parse_address("http://" + key + "@127.0.0.1:9999/7"));
  EXPECT_TRUE(parse_address("http://" + key + "@[::1]:9999/7"));
  // Each entry breaks one rule, in this order: empty text, plain http to a host that is not
  // loopback, no key, a key of 31 digits, a project that is not a number, no project, another
  // scheme, a port that is not a number, and a query after the project.
  for (const std::string& bad : std::vector<std::string>{std::string(), "http://" + key + "@crash.example.com/42",
                                "https://crash.example.com/42", "https://" + key.substr(1) + "@h/1",
                                "https://" + key + "@h/x1", "https://" + key + "@h", "ftp://" + key + "@h/1",
                                "https://" + key + "@h:80x/1", "https://" + key + "@h/1?q"})
    EXPECT_FALSE(parse_address(bad)) << bad;
  EXPECT_TRUE(compiled_address().empty());
}

TEST(CrashEvent, PanicEventTagsAReportedThreadOnly) {
  RawFrame inner{0x10, "f()", "_Z1fv", "/x/ksd", kRoot + "/services/ksd/src/main/ksd.cpp", 12, 3, 0, 0};
  RawFrame outer{0x20, "main", "main", "/x/ksd", kRoot + "/services/ksd/src/main/entry.cpp", 4, 1, 0, 0};
  RawFrame reporter{0x5, "record", "record", "/x/ksd", kRoot + "/services/ksd/src/crash/capture.cpp", 9, 1, 0, 0};
  RawFrame library{0x1, "g", "g", "/usr/lib/libc.so.6", "", 0, 0, 0, 0};
  // Innermost first, as panic_location expects. The library frame is passed over because it has no
  // source file and the reporter's because it lies in the crash folder, so the third frame gives
  // the location.
  const std::vector<RawFrame> frames{library, reporter, inner, outer};
  EXPECT_EQ(panic_location(frames), "services/ksd/src/main/ksd.cpp:12");
  EXPECT_EQ(panic_location({library}), std::nullopt);
  // The two refused names, one unknown and one empty, must leave the tag out altogether, not send
  // it empty.
  for (const auto& [thread, tagged] : std::vector<std::pair<std::string, bool>>{
           {"main", true}, {"process-deadline", true}, {"runtime-worker", true}, {"ksd-log", false}, {"", false}}) {
    Json event = panic_event(panic_location(frames), thread, frames);
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["tags"]["panic.location"], "services/ksd/src/main/ksd.cpp:12");
    EXPECT_EQ(event["tags"].contains("thread"), tagged) << thread;
    const auto& list = event["exception"]["values"][0]["stacktrace"]["frames"];
    // Stops the test here on a wrong count, since the lines below index into the list.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]["function"], "main");  // oldest call first
    // The innermost frame, first in the input, is now last, and its module is cut from
    // "/usr/lib/libc.so.6" to the file name.
    EXPECT_EQ(list[3]["module"], "libc.so.6");
  }
}

TEST(CrashEvent, NamesThatAreNotUtf8AreReplacedInTheBody) {
  // Puts invalid bytes in the function, the module and a relative file name. source returns
  // relative paths unchanged, so the byte in the file name is still there after options.
  RawFrame odd{0x10, "f\xff()", "", "/x/lib\xfe.so", "rel/\xff.cpp", 1, 1, 0, 0};
  const Json event = options(panic_event(std::nullopt, "main", {odd}));
  // The replace handler turns invalid bytes into U+FFFD while writing; with the default strict
  // handler dump would throw on them.
  const std::string body = event.dump(-1, ' ', false, Json::error_handler_t::replace);
  EXPECT_NE(body.find("rel/\xEF\xBF\xBD.cpp"), std::string::npos) << body;
}

TEST(CrashEvent, OptionsKeepsOnlyTheListedFields) {
  // Fills fields that must not be sent beside those that may, with "Bearer" and "alice" as markers
  // to search for afterwards. The last two frames lack most keys, to show that options adds none
  // of its own.
  Json event = Json::parse(R"({
    "event_id":"e","timestamp":"t","level":"fatal","platform":"native","release":"r","environment":"staging",
    "message":"Bearer abc","logentry":{"message":"Bearer abc"},"logger":"l","culprit":"c","transaction":"x",
    "fingerprint":["f"],"modules":{"m":"1"},"server_name":"host","dist":"d","user":{"id":"u"},
    "request":{"url":"u"},"breadcrumbs":[{"message":"b"}],"stacktrace":{"frames":[]},"template":{},
    "threads":{"values":[]},"extra":{"k":"v"},"debug_meta":{"images":[]},
    "sdk":{"name":"kest.crash","version":"0.1.0","integrations":["a"],"packages":[{"name":"p"}]},
    "contexts":{"os":{"name":"Linux"},"device":{"arch":"x86_64"},"runtime":{"name":"r"},"app":{"a":1}},
    "tags":{"panic.location":"p:1","thread":"main","user":"alice"},
    "exception":{"values":[{"type":"panic","value":"Bearer abc","module":"m","thread_id":"7",
      "raw_stacktrace":{"frames":[]},
      "mechanism":{"type":"panic","handled":false,"description":"d","help_link":"h","data":{},"meta":{}},
      "stacktrace":{"registers":{"rip":"0x1"},"frames":[{"function":"f","symbol":"_Z1f","module":"ksd",
        "package":"/home/alice/ksd","filename":"ksd.cpp","abs_path":"/home/alice/private/ksd.cpp","lineno":3,
        "colno":4,"in_app":false,"instruction_addr":"0x10","image_addr":"0x1","symbol_addr":"0x2",
        "addr_mode":"abs","pre_context":["a"],"context_line":"b","post_context":["c"],"vars":{"v":1}},
        {"filename":"rel/x.cpp"},{"lineno":1}]}}]}})");
  const Json out = options(event);
  std::vector<std::string> keys;
  for (auto& [key, value] : out.items()) keys.push_back(key);
  // The order counts in this comparison: the keys are expected in the order options adds them, not
  // sorted.
  EXPECT_EQ(keys, (std::vector<std::string>{"event_id", "timestamp", "level", "platform", "release", "environment",
                                            "sdk", "contexts", "tags", "exception"}));
  EXPECT_EQ(out["sdk"], Json::parse(R"({"name":"kest.crash","version":"0.1.0","integrations":[],"packages":[]})"));
  EXPECT_EQ(out["contexts"].size(), 3u);
  EXPECT_EQ(out["tags"], Json::parse(R"({"panic.location":"p:1","thread":"main"})"));
  // "/home/alice/private/ksd.cpp" lies outside the repository and shrinks to "[path].cpp", and the
  // value "Bearer abc" gives way to the type. The frame with only a line number stays as it is.
  EXPECT_EQ(out["exception"], Json::parse(R"({"values":[{"type":"panic","value":"panic",
    "mechanism":{"type":"panic","handled":false},
    "stacktrace":{"frames":[{"function":"f","module":"ksd","filename":"[path].cpp","lineno":3,"colno":4,
      "in_app":false,"instruction_addr":"0x10"},{"filename":"rel/x.cpp"},{"lineno":1}],"registers":{}}}]})"));
  // Searching the whole text also covers places the checks above do not compare in full, such as
  // the contexts, of which only the number is checked.
  EXPECT_EQ(out.dump().find("Bearer"), std::string::npos);
  EXPECT_EQ(out.dump().find("alice"), std::string::npos);
}

}  // namespace
}  // namespace ksd::crash
