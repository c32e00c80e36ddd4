// The hold gate's states on a fake clock, and the pure translations around it: byte
// URLs, HTTP refusals, upload headers and the client's version texts.
#include "remote/grpc/hold.h"

#include <gtest/gtest.h>

#include "remote/grpc/byte_url.h"
#include "remote/grpc/grpc_remote.h"
#include "remote/grpc/refusal.h"
#include "remote/grpc/upload_headers.h"

namespace ksfs_mount::remote::grpc {
namespace {

using namespace std::chrono_literals;
using ::grpc::StatusCode;

// An absent `retry` leaves the key out, while an empty string adds it with an empty value; the
// cases below need both.
Status unavailable(std::string message, std::optional<std::string> retry, std::optional<std::string> code = {}) {
  StatusMetadata metadata;
  if (retry) metadata.emplace("retry-after", *retry);
  if (code) metadata.emplace("x-kest-error-code", *code);
  return make_status(StatusCode::UNAVAILABLE, std::move(message), std::move(metadata));
}

TEST(Hold, BackOffLengthsFollowRetryAfter) {
  struct Case {
    Status error;
    // No value means the error sets no hold and the gate stays open.
    std::optional<std::chrono::seconds> held_for;
  };
  // The wait is held between 1 and 600 seconds: "0" becomes 1 s and "86400" becomes 600 s. A plus
  // sign is accepted, while a minus sign, a unit, an empty value or an HTTP date sets no hold. The
  // last three rows carry a valid number, but the status code or the error codes "paused" and
  // "busy" rule the hold out.
  const Case cases[] = {
      {unavailable("a", "0"), 1s},
      {unavailable("a", "86400"), 600s},
      {unavailable("a", "+5"), 5s},
      {unavailable("a", "-5"), std::nullopt},
      {unavailable("a", "5s"), std::nullopt},
      {unavailable("a", ""), std::nullopt},
      {unavailable("a", "Wed, 21 Oct 2026 07:28:00 GMT"), std::nullopt},
      {make_status(StatusCode::RESOURCE_EXHAUSTED, "a", {{"retry-after", "5"}}), std::nullopt},
      {unavailable("a", "30", "paused"), std::nullopt},
      {unavailable("a", "30", "busy"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.describe() + " retry-after " + c.error.value("retry-after").value_or("none"));
    // A fresh clock and gate for each case, so a hold set by one row can't stop the call of the
    // next.
    kest::async::FakeClock clock;
    Hold hold(clock);
    hold.answered(std::nullopt, &c.error);
    if (!c.held_for) {
      EXPECT_TRUE(std::holds_alternative<Admitted>(hold.admit(45s)));
      continue;
    }
    // Checks both sides of the boundary. For a 1 s hold the clock stands at 999 ms, where the call
    // is still stopped; 1 ms later now equals `until`, and since admit stops calls only while now
    // is less, the probe goes out.
    clock.advance(*c.held_for - 1ms);
    auto stopped = hold.admit(45s);
    ASSERT_TRUE(std::holds_alternative<Stopped>(stopped));
    EXPECT_EQ(std::get<Stopped>(stopped).status.message, "a");
    EXPECT_EQ(std::get<Stopped>(stopped).status.code, StatusCode::UNAVAILABLE);
    // admit builds a new status from the kept message and error code, so the original retry-after
    // is not passed on to stopped callers.
    EXPECT_FALSE(std::get<Stopped>(stopped).status.value("retry-after"));
    clock.advance(1ms);
    EXPECT_TRUE(std::holds_alternative<Probe>(hold.admit(45s)));
  }
}

TEST(Hold, OneProbeDecidesAndStaleTicketsNeverLift) {
  kest::async::FakeClock clock;
  Hold hold(clock);
  const Status update = unavailable("please update", "10", "app_update_required");
  hold.answered(std::nullopt, &update);
  EXPECT_TRUE(hold.update_required());
  clock.advance(10s);
  // The clock has reached the end of the 10 s back-off, so this call gets ticket 1 and moves
  // `until` to 55 s.
  auto first = hold.admit(45s);
  ASSERT_TRUE(std::holds_alternative<Probe>(first));
  // During the probe window the others are stopped with the kept status and code.
  auto stopped = hold.admit(45s);
  // Still at 10 s and so before 55 s: being stopped here shows that a single probe goes out per
  // window.
  ASSERT_TRUE(std::holds_alternative<Stopped>(stopped));
  EXPECT_EQ(std::get<Stopped>(stopped).status.value("x-kest-error-code"), "app_update_required");
  // A success without a ticket (admitted before the hold) leaves it in place.
  hold.answered(std::nullopt, nullptr);
  // With neither ticket nor error, answered returns before it touches the gate.
  EXPECT_EQ(hold.state(), Hold::State::probing);
  // The window runs out: a new probe, and the first one's ticket is stale.
  clock.advance(45s);
  // At 55 s the first window has just ended, so this call takes ticket 2 although the first probe
  // has not answered.
  auto second = hold.admit(45s);
  ASSERT_TRUE(std::holds_alternative<Probe>(second));
  EXPECT_GT(std::get<Probe>(second).ticket, std::get<Probe>(first).ticket);
  // Ticket 1 no longer equals the gate's current ticket 2, so even a success from the slow first
  // probe must not open the gate.
  hold.answered(std::get<Probe>(first).ticket, nullptr);
  EXPECT_EQ(hold.state(), Hold::State::probing);
  EXPECT_TRUE(hold.update_required());
  // The live probe's NOT_FOUND lifts it.
  const Status missing = make_status(StatusCode::NOT_FOUND, "not found: node");
  // A failure can lift the hold too: this status asks for no back-off, so answered goes on to the
  // ticket check, where ticket 2 matches.
  hold.answered(std::get<Probe>(second).ticket, &missing);
  EXPECT_EQ(hold.state(), Hold::State::open);
  EXPECT_FALSE(hold.update_required());
  EXPECT_TRUE(std::holds_alternative<Admitted>(hold.admit(45s)));
}

// The error code is stored only together with a hold. Without retry-after the gate stays open and
// keeps nothing, so update_required stays false.
TEST(Hold, AnOpenGateIgnoresUpdateCodesWithoutBackOff) {
  kest::async::FakeClock clock;
  Hold hold(clock);
  const Status update = unavailable("please update", std::nullopt, "app_update_required");
  hold.answered(std::nullopt, &update);
  EXPECT_FALSE(hold.update_required());
}

TEST(ByteUrl, ResolvesPathsAndRefusesTheRest) {
  const std::string origin = "https://api.example";
  struct Case {
    std::string text;
    // No value means the text must be refused.
    std::optional<std::string> url;
  };
  // A path is appended to the origin, but "//" would name another host and is refused. Plain http
  // passes only for loopback: localhost, names below it, 127.x.x.x and [::1]. Names that merely
  // begin like loopback, such as 127.0.0.1.example.com, are ordinary hosts and fail. User info,
  // fragments, other schemes and an empty host are refused even where the rest looks fine.
  const Case cases[] = {
      {"/bytes/1?sig=x", "https://api.example/bytes/1?sig=x"},
      {"/", "https://api.example/"},
      {"//evil.example/x", std::nullopt},
      {"https://storage.example/o?X-Sig=1", "https://storage.example/o?X-Sig=1"},
      {"http://localhost:9/o", "http://localhost:9/o"},
      {"http://bucket.localhost:9/o", "http://bucket.localhost:9/o"},
      {"http://127.0.0.1:9/o", "http://127.0.0.1:9/o"},
      {"http://127.9.8.7/o", "http://127.9.8.7/o"},
      {"http://[::1]:9/o", "http://[::1]:9/o"},
      {"http://example.com/o", std::nullopt},
      {"http://127.0.0.1.example.com/o", std::nullopt},
      {"http://localhost.example.com/o", std::nullopt},
      {"http://128.0.0.1/o", std::nullopt},
      {"https://user@storage.example/o", std::nullopt},
      {"https://user:pw@storage.example/o", std::nullopt},
      {"https://storage.example/o#part", std::nullopt},
      {"ftp://storage.example/o", std::nullopt},
      {"", std::nullopt},
      {"storage.example/o", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = resolve_byte_url(origin, c.text);
    if (c.url) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->text, *c.url);
    } else {
      // Every refusal gives the same code and text, whichever rule the URL broke.
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().code, StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(got.error().message, "a byte URL is neither a path on the API nor an https URL");
    }
  }
  auto pinned = resolve_byte_url(origin, "http://bucket.localhost:9/o");
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->pinned, "127.0.0.1");
  EXPECT_EQ(pinned->connect_to(), "127.0.0.1:9");
  EXPECT_EQ(pinned->origin_slash(), "http://bucket.localhost:9/");
}

// Four decimal parts, the first exactly 127 and none above 255. Shorthand such as 127.1, hex and
// leading zeros are refused because some address parsers accept them and may read them
// differently.
TEST(ByteUrl, Ipv4LoopbackIsAStrictDottedQuad) {
  for (const char* yes : {"127.0.0.1", "127.255.255.255", "127.1.2.3"}) EXPECT_TRUE(ipv4_loopback(yes)) << yes;
  for (const char* no : {"127.1", "127.0.0.01", "0x7f.0.0.1", "127.0.0.1.", "127.0.0.256", "128.0.0.1", "127..0.1",
                         "127.0.0.1:80", "", "1270.0.0.1"})
    EXPECT_FALSE(ipv4_loopback(no)) << no;
}

// Header names must be given in lower case: HttpResponse::header compares them exactly, and real
// responses have their names lowered on arrival.
HttpResponse response(long status, std::string body, HttpHeaders headers = {}) {
  HttpResponse r;
  r.status = status;
  r.body.assign(body.begin(), body.end());
  r.headers = std::move(headers);
  return r;
}

TEST(Refusal, CodeAndMessageFromBodyHeadersAndStatus) {
  struct Case {
    HttpResponse response;
    StatusCode code;
    std::string message;
  };
  // A known lower-case code in a JSON body beats the HTTP status, so a 500 with "unauthenticated"
  // gives UNAUTHENTICATED. An unknown code, or "ok", gives UNKNOWN. A 404 or 403 without such a
  // body counts only with an XML content type; otherwise it is UNKNOWN too. The message is the
  // body's if it is a string, and else the status number as text.
  const Case cases[] = {
      {response(404, "<Error/>", {{"content-type", "application/xml"}}), StatusCode::NOT_FOUND, "404"},
      {response(404, "nope", {{"content-type", "text/plain"}}), StatusCode::UNKNOWN, "404"},
      {response(403, "", {{"content-type", "text/xml; charset=utf-8"}}), StatusCode::PERMISSION_DENIED, "403"},
      {response(403, "", {{"content-type", "application/xml\x01"}}), StatusCode::UNKNOWN, "403"},
      {response(409, R"({"code":"aborted","message":"lost the race"})"), StatusCode::ABORTED, "lost the race"},
      {response(409, R"({"code":"ABORTED","message":"lost the race"})"), StatusCode::UNKNOWN, "lost the race"},
      {response(409, R"({"code":"ok"})"), StatusCode::UNKNOWN, "409"},
      {response(400, R"({"code":"canceled","message":7})"), StatusCode::CANCELLED, "400"},
      {response(416, ""), StatusCode::OUT_OF_RANGE, "416"},
      {response(503, "busy"), StatusCode::UNAVAILABLE, "503"},
      {response(408, ""), StatusCode::UNAVAILABLE, "408"},
      {response(429, ""), StatusCode::UNAVAILABLE, "429"},
      {response(302, ""), StatusCode::UNKNOWN, "302"},
      {response(500, R"({"code":"unauthenticated","message":"who?"})"), StatusCode::UNAUTHENTICATED, "who?"},
  };
  for (const auto& c : cases) {
    auto status = refusal(c.response);
    EXPECT_EQ(status.code, c.code) << c.response.status;
    EXPECT_EQ(status.message, c.message) << c.response.status;
    // None of these rows has a header that is kept, so the metadata must stay empty.
    EXPECT_TRUE(status.metadata.empty());
  }
  // Only the back-off and the error code are carried over, the two keys the hold gate works from;
  // etag is dropped.
  auto held = refusal(response(503, "", {{"retry-after", "10"}, {"x-kest-error-code", "busy"}, {"etag", "x"}}));
  EXPECT_EQ(held.metadata, (StatusMetadata{{"retry-after", "10"}, {"x-kest-error-code", "busy"}}));
  // The body is complete, valid JSON that would give ABORTED, so the flag alone makes the refusal
  // ignore it. Transfer::on_body sets that flag when a body outgrows its limit.
  auto truncated = response(409, R"({"code":"aborted","message":"m"})");
  truncated.truncated = true;
  EXPECT_EQ(refusal(truncated).code, StatusCode::UNKNOWN);
}

TEST(UploadHeaders, TokensAndCleanValuesOnly) {
  using Headers = std::map<std::string, std::string>;
  // The flag tells whether the headers pass. Names must be tokens, so a space, a colon or an empty
  // name fails. Values may hold non-ASCII bytes but no control characters, since a line break
  // would start another header. Names that govern framing, host or connection are refused in any
  // letter case. The NUL row gives its length, as the string would otherwise end before that byte.
  const std::pair<Headers, bool> cases[] = {
      {{{"x-amz-acl", "private"}, {"Content-MD5", "abc=="}}, true},
      {{{"x-meta", "caf\xc3\xa9"}}, true},
      {{{"bad name", "v"}}, false},
      {{{"", "v"}}, false},
      {{{"x:y", "v"}}, false},
      {{{"x-a", "one\r\nHost: evil"}}, false},
      {{{"x-a", std::string("nul\0", 4)}}, false},
      {{{"x-a", "tab\there"}}, false},
      {{{"Content-Length", "1"}}, false},
      {{{"transfer-encoding", "chunked"}}, false},
      {{{"HOST", "evil"}}, false},
      {{{"Connection", "close"}}, false},
      {{{"Expect", "100-continue"}}, false},
  };
  for (const auto& [headers, ok] : cases) {
    auto checked = check_upload_headers(headers);
    EXPECT_EQ(bool(checked), ok) << headers.begin()->first;
    if (!checked) {
      EXPECT_EQ(checked.error().code, StatusCode::INVALID_ARGUMENT);
      // The refused value must not leak into the error text. As some values are just "v" or "1", a
      // new wording that contains such a character fails here as well.
      EXPECT_EQ(checked.error().message.find(headers.begin()->second), std::string::npos);
    }
  }
}

TEST(ClientInfo, VersionAndUserAgent) {
  struct Case {
    std::string app_version, agent;
  };
  // The app version is added after a plus sign only if it consists of digits and dots. Otherwise
  // it is left out whole, not trimmed: "2.3.1-beta" does not become "+2.3.1".
  const Case cases[] = {
      {"", "ksfs-fskit/0.1.0"},
      {"2.3.1", "ksfs-fskit/0.1.0+2.3.1"},
      {"2.3.1-beta", "ksfs-fskit/0.1.0"},
      {"2.3.1b", "ksfs-fskit/0.1.0"},
      {"2026.12", "ksfs-fskit/0.1.0+2026.12"},
  };
  for (const auto& c : cases) {
    ClientInfo info;
    info.app_version = c.app_version;
    EXPECT_EQ(user_agent(info), c.agent) << c.app_version;
  }
}

}  // namespace
}  // namespace ksfs_mount::remote::grpc
