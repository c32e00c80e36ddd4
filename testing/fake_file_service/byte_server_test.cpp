// The byte server through a real HTTP client (libcurl): range GETs with ETags, HEAD,
// part PUTs, keep-alive, and each fault a test can choose.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <thread>

#include "byte_server.h"
#include "http_fetch.h"

namespace fake_file_service {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh server holding 1000 known bytes at /objects/a, and one curl handle whose
// reuse lets requests share a connection.
class ByteServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ByteServer::start();
    ASSERT_TRUE(started) << started.error().chain();
    server = std::move(*started);
    content.resize(1000);
    // Because 7 is odd, the values repeat just every 256 bytes, so a slice taken a few bytes off
    // does not match.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
    server->put("/objects/a", content);
    handle = curl_easy_init();
  }
  void TearDown() override { curl_easy_cleanup(handle); }

  std::string slice(std::size_t first, std::size_t count) const {
    return std::string(reinterpret_cast<const char*>(content.data()) + first, count);
  }

  std::unique_ptr<ByteServer> server;
  std::vector<std::uint8_t> content;
  CURL* handle = nullptr;
};

TEST_F(ByteServerTest, RangeGetsAndHead) {
  const std::string etag = ByteServer::etag_of(content);
  struct Row {
    const char* range;
    long code;
    std::size_t first;
    std::size_t count;
    const char* content_range;
  };
  const Row rows[] = {
      {nullptr, 200, 0, 1000, nullptr},
      {"bytes=0-99", 206, 0, 100, "bytes 0-99/1000"},
      {"bytes=900-", 206, 900, 100, "bytes 900-999/1000"},
      {"bytes=990-5000", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=1000-1001", 416, 0, 0, "bytes */1000"},
      {"bytes=x-1", 416, 0, 0, "bytes */1000"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> headers;
    if (row.range) headers.push_back(std::string("Range: ") + row.range);
    // The query must not affect the lookup, yet it stays in the logged target, which is checked at
    // the end.
    auto response = fetch(handle, "GET", server->url("/objects/a?sig=secret"), headers);
    ASSERT_EQ(response.result, CURLE_OK) << (row.range ? row.range : "whole");
    EXPECT_EQ(response.code, row.code);
    if (row.code == 416) {
      EXPECT_EQ(response.headers["content-range"], row.content_range);
      continue;
    }
    EXPECT_EQ(response.body, slice(row.first, row.count));
    EXPECT_EQ(response.headers["etag"], etag);
    if (row.content_range) {
      EXPECT_EQ(response.headers["content-range"], row.content_range);
    }
  }
  auto head = fetch(handle, "HEAD", server->url("/objects/a"));
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.headers["content-length"], "1000");
  EXPECT_EQ(head.headers["etag"], etag);
  EXPECT_EQ(fetch(handle, "GET", server->url("/objects/none")).code, 404);
  EXPECT_EQ(fetch(handle, "GET", server->url("/objects/a"), {"If-Match: \"other\""}).code, 412);
  EXPECT_EQ(fetch(handle, "GET", server->url("/objects/a"), {"If-Match: " + etag}).code, 200);

  auto requests = server->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, "/objects/a?sig=secret");
  // Requests are logged in the order sent, so index 1 is the second row of the table.
  EXPECT_EQ(requests[1].headers.at("range"), "bytes=0-99");
}

TEST_F(ByteServerTest, PutStoresPartsAndAnswersTheirEtag) {
  const std::string part = "part bytes";
  for (const std::string path : {"/upload/1", "/upload/2"}) {
    auto response = fetch(handle, "PUT", server->url(path + "?x=1"), {"Content-Type: application/octet-stream"}, &part);
    ASSERT_EQ(response.result, CURLE_OK);
    EXPECT_EQ(response.code, 200);
    auto stored = server->object(path);
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::string(stored->begin(), stored->end()), part);
    EXPECT_EQ(response.headers["etag"], ByteServer::etag_of(*stored));
  }
  // A large part goes through "Expect: 100-continue".
  const std::string large(3 * 1024 * 1024, 'z');
  auto response = fetch(handle, "PUT", server->url("/upload/3"), {}, &large);
  EXPECT_EQ(response.code, 200);
  EXPECT_EQ(server->object("/upload/3")->size(), large.size());
  EXPECT_EQ(server->requests().back().body.size(), large.size());
}

TEST_F(ByteServerTest, FaultsHitTheChosenRequestsOnly) {
  const std::string etag = ByteServer::etag_of(content);
  struct Row {
    Fault fault;
    long code;
    bool body_whole;
    bool etag_right;
  };
  // The two flags are compared just for codes below 400, so in the 403 and 412 rows they have no
  // effect.
  const Row rows[] = {
      {Fault::WholeBody, 200, true, true},
      {Fault::WrongEtag, 206, false, false},
      {Fault::Forbidden, 403, false, true},
      {Fault::PreconditionFailed, 412, false, true},
  };
  for (const Row& row : rows) {
    server->fault("/objects/a", row.fault);
    auto faulty = fetch(handle, "GET", server->url("/objects/a"), {"Range: bytes=10-19"});
    ASSERT_EQ(faulty.result, CURLE_OK);
    EXPECT_EQ(faulty.code, row.code);
    if (row.code < 400) {
      EXPECT_EQ(faulty.body, row.body_whole ? slice(0, 1000) : slice(10, 10));
      EXPECT_EQ(faulty.headers["etag"] == etag, row.etag_right);
    }
    auto healthy = fetch(handle, "GET", server->url("/objects/a"), {"Range: bytes=10-19"});
    EXPECT_EQ(healthy.code, 206) << "the fault lasts one request";
    EXPECT_EQ(healthy.body, slice(10, 10));
  }
  server->fault("/objects/a", Fault::ShortBody);
  auto cut = fetch(handle, "GET", server->url("/objects/a"));
  // The reply announces 1000 bytes and closes after 500, which curl reports as a partial file.
  EXPECT_EQ(cut.result, CURLE_PARTIAL_FILE);
  EXPECT_EQ(cut.body, slice(0, 500));

  const std::string part = "refused";
  server->fault("/upload/9", Fault::Forbidden);
  EXPECT_EQ(fetch(handle, "PUT", server->url("/upload/9"), {}, &part).code, 403);
  // The fault is answered before the body is read, so nothing may have been stored.
  EXPECT_FALSE(server->object("/upload/9"));
  server->fault("/upload/9", Fault::PreconditionFailed);
  EXPECT_EQ(fetch(handle, "PUT", server->url("/upload/9"), {}, &part).code, 412);
  server->fault("/upload/9", Fault::WrongEtag);
  auto wrong = fetch(handle, "PUT", server->url("/upload/9"), {}, &part);
  EXPECT_EQ(wrong.code, 200);
  // The fault falsifies the header alone; the object is stored, and its true ETag can be computed
  // from it.
  EXPECT_NE(wrong.headers["etag"], ByteServer::etag_of(*server->object("/upload/9")));
}

TEST_F(ByteServerTest, StallHoldsTheTransferUntilReleased) {
  server->fault("/objects/a", Fault::Stall);
  // The stall would last up to 60 s, so the 300 ms limit of the client is what ends this call,
  // after the first half has arrived.
  auto stalled = fetch(handle, "GET", server->url("/objects/a"), {}, nullptr, 300ms);
  EXPECT_EQ(stalled.result, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(stalled.body, slice(0, 500));

  server->fault("/upload/s", Fault::Stall);
  std::thread release([&] {
    // The GET above is request 1, so a count of 2 means the PUT has been logged. That happens just
    // before its stall begins, and a release that came too early would not end it; the sleep gives
    // the server time to get there.
    server->wait_for_requests(2, 5s);
    std::this_thread::sleep_for(100ms);
    server->release_stalls();
  });
  const std::string part(1024, 'p');
  CURL* other = curl_easy_init();
  // In curl's header syntax a name with nothing after the colon removes that header, so the upload
  // does not wait for a 100 reply. The server then closes without answering, which must surface as
  // an error, with nothing stored.
  auto upload = fetch(other, "PUT", server->url("/upload/s"), {"Expect:"}, &part, 5s);
  curl_easy_cleanup(other);
  release.join();
  EXPECT_NE(upload.result, CURLE_OK);
  EXPECT_FALSE(server->object("/upload/s"));
}

}  // namespace
}  // namespace fake_file_service
