// Paged working-tree payloads and the confined child's request framing.
#include "compute/paging.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "compute/codec.h"

namespace ksd::compute {
namespace {

// A command whose encoding is `bytes` long.
v1::WorkingTreeCommand command_of_size(size_t bytes) {
  // The first guess makes the content itself `bytes` long, which overshoots by the surrounding
  // fields' overhead, and each pass takes the excess off. Shrinking the content can shorten a
  // length prefix and undershoot; the unsigned difference then wraps, and subtracting it adds the
  // shortfall back. The loop ends only on an exact match, so `bytes` must be a size that some
  // content length can give.
  v1::WorkingTreeCommand command;
  command.set_id("op");
  size_t content = bytes;
  for (;;) {
    command.mutable_file_operation()->mutable_write_file()->set_content(std::string(content, 'c'));
    const size_t size = encoded_len(command);
    if (size == bytes) return command;
    content -= size - bytes;
  }
}

// Serves `bytes` as pages the way the gateway answers page requests.
v1::TransferResponse page_of(const std::string& bytes, int64_t offset, const std::string& digest) {
  v1::TransferResponse answer;
  auto* page = answer.mutable_command_page()->mutable_page();
  // substr stops at the end of `bytes`, so the last page comes out short without a special case.
  page->set_data(bytes.substr(static_cast<size_t>(offset), kPageBytes));
  page->set_total_size(static_cast<int64_t>(bytes.size()));
  // The digest is the one of the whole payload, repeated on each page, not one of this page's
  // data.
  page->set_content_digest(digest);
  page->set_offset(offset);
  return answer;
}

TEST(Paging, DigestMatchesB3sum) {
  // The process id keeps two test runs on one machine from sharing a file.
  const auto file = std::filesystem::temp_directory_path() / ("ksd-b3-" + std::to_string(getpid()));
  const std::string bytes(1000000, 'z');
  // The unnamed stream is destroyed at the end of this statement, so the bytes are flushed and the
  // file closed before b3sum reads it.
  std::ofstream(file, std::ios::binary) << bytes;
  const auto out = file.string() + ".out";
  // The expected value comes from the b3sum program, which must be on the path; without it the
  // shell's status is not 0 and the test stops here.
  ASSERT_EQ(std::system(("b3sum --no-names " + file.string() + " > " + out).c_str()), 0);
  std::ifstream in(out);
  std::string expected;
  in >> expected;
  EXPECT_EQ(content_digest(bytes), "b3:" + expected);
  std::filesystem::remove(file);
  std::filesystem::remove(out);
}

TEST(Paging, CommandsArriveInWholePagesInOrder) {
  // With pages of 262144 bytes, 600000 takes two full pages and 75712 bytes more, 262144 fills one
  // page with no empty page after it, and 262145 leaves a single byte for a second page.
  for (size_t size : {size_t{600000}, size_t{262144}, size_t{262145}}) {
    SCOPED_TRACE(size);
    const v1::WorkingTreeCommand command = command_of_size(size);
    const std::string bytes = encode_to_string(command);
    v1::WorkingTreePayloadReference reference;
    reference.set_size_bytes(static_cast<int64_t>(bytes.size()));
    reference.set_content_digest(content_digest(bytes));
    auto pages = CommandPages::start(reference);
    ASSERT_TRUE(pages.has_value());
    std::vector<int64_t> offsets;
    while (!pages->complete()) {
      offsets.push_back(pages->next_offset());
      // The assembler dictates the offset to fetch, so the recorded offsets show its own order of
      // requests.
      ASSERT_TRUE(pages->add(page_of(bytes, pages->next_offset(), reference.content_digest())).has_value());
    }
    auto whole = pages->finish();
    ASSERT_TRUE(whole.has_value()) << whole.error().message();
    EXPECT_EQ(encode_to_string(*whole), bytes);
    if (size == 600000) {
      EXPECT_EQ(offsets, (std::vector<int64_t>{0, 262144, 524288}));
    } else if (size == 262144) {
      EXPECT_EQ(offsets, (std::vector<int64_t>{0}));
    } else {
      EXPECT_EQ(offsets, (std::vector<int64_t>{0, 262144}));
    }
  }
}

TEST(Paging, CommandFaultsHaveTheirCodes) {
  v1::WorkingTreePayloadReference reference;
  // Zero, a negative size and one byte over 256 MiB (268435456) are refused at the start, before a
  // page is asked for.
  for (int64_t size : {int64_t{0}, int64_t{-1}, int64_t{268435457}}) {
    reference.set_size_bytes(size);
    auto refused = CommandPages::start(reference);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "COMMAND_LIMIT");
  }
  // 300000 bytes need two pages, so the assemblers below are still incomplete after a first good
  // page.
  const std::string bytes = encode_to_string(command_of_size(300000));
  reference.set_size_bytes(static_cast<int64_t>(bytes.size()));
  reference.set_content_digest(content_digest(bytes));

  auto repeated = CommandPages::start(reference);
  ASSERT_TRUE(repeated->add(page_of(bytes, 0, reference.content_digest())).has_value());
  // After the first page the next offset is 262144, so a second page at offset 0 is out of order.
  auto again = repeated->add(page_of(bytes, 0, reference.content_digest()));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "TRANSFER_FAILED");

  auto empty = CommandPages::start(reference);
  // A response that carries no command page at all is a transfer fault, not an empty page.
  EXPECT_EQ(empty->add(v1::TransferResponse()).error().message(), "TRANSFER_FAILED");
  v1::TransferResponse short_page = page_of(bytes, 0, reference.content_digest());
  // One byte less than a full page while the total still says 300000: a page that is not the last
  // must be whole.
  short_page.mutable_command_page()->mutable_page()->mutable_data()->pop_back();
  EXPECT_EQ(empty->add(short_page).error().message(), "TRANSFER_FAILED");
  // The data is right here, but the page names another digest than the reference does.
  EXPECT_EQ(empty->add(page_of(bytes, 0, "b3:00")).error().message(), "TRANSFER_FAILED");

  std::string altered = bytes;
  // Flipping one bit keeps the size, and the pages still claim the referenced digest, so each add
  // succeeds and the fault shows only when finish hashes the joined bytes.
  altered.back() ^= 1;
  auto mismatch = CommandPages::start(reference);
  while (!mismatch->complete())
    ASSERT_TRUE(mismatch->add(page_of(altered, mismatch->next_offset(), reference.content_digest())).has_value());
  EXPECT_EQ(mismatch->finish().error().message(), "CHECKSUM_MISMATCH");
}

// A result whose encoding is `bytes` long.
v1::WorkingTreeResult result_of_size(size_t bytes) {
  // Finds the content length by the same correction as command_of_size, with the id and status
  // counted in the overhead.
  v1::WorkingTreeResult result;
  result.set_id("op");
  result.set_status("operated");
  size_t content = bytes;
  for (;;) {
    result.mutable_file_result()->set_content(std::string(content, 'r'));
    const size_t size = encoded_len(result);
    if (size == bytes) return result;
    content -= size - bytes;
  }
}

TEST(Paging, ResultsOverOnePageGoAsPagesWithAReference) {
  // A result of exactly one page still travels whole; paging starts one byte later.
  auto whole = plan_result(result_of_size(262144));
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(whole->whole.has_value());
  EXPECT_TRUE(whole->pages.empty());

  const v1::WorkingTreeResult big = result_of_size(262145);
  auto paged = plan_result(big);
  ASSERT_TRUE(paged.has_value());
  EXPECT_FALSE(paged->whole.has_value());
  ASSERT_EQ(paged->pages.size(), 2u);
  EXPECT_EQ(paged->pages[1].offset(), 262144);
  EXPECT_EQ(paged->pages[1].data().size(), 1u);
  const std::string joined = paged->pages[0].data() + paged->pages[1].data();
  EXPECT_EQ(joined, encode_to_string(big));
  // As with commands, a page's digest covers the joined payload rather than its own data.
  EXPECT_EQ(paged->pages[0].content_digest(), content_digest(joined));
  EXPECT_EQ(paged->pages[0].total_size(), 262145);
  // The reported result carries only the reference.
  EXPECT_EQ(paged->reference.payload_reference().size_bytes(), 262145);
  EXPECT_EQ(paged->reference.payload_reference().content_digest(), content_digest(joined));
  // With the reference cleared the encoding is empty, which proves that neither the id, the status
  // nor the content was left beside it.
  paged->reference.clear_payload_reference();
  EXPECT_EQ(encoded_len(paged->reference), 0u);
}

TEST(Paging, JailRequestsAreFramedAndLimited) {
  v1::ExecuteWorkingTree request;
  request.add_argv("ls");
  const std::string framed = frame_jail_request(request);
  const std::string encoding = encode_to_string(request);
  ASSERT_EQ(framed.size(), 4 + encoding.size());
  // The prefix is copied out as four bytes in the machine's own byte order, and it counts the
  // encoding without itself.
  uint32_t length;
  std::memcpy(&length, framed.data(), 4);
  EXPECT_EQ(length, encoding.size());
  EXPECT_EQ(framed.substr(4), encoding);
  // The limit of 72 KiB is inclusive: 73728 passes and 73729 is refused.
  EXPECT_TRUE(check_jail_request_length(73728).has_value());
  EXPECT_EQ(check_jail_request_length(73729).error().message(), "INVALID_COMMAND");
}

}  // namespace
}  // namespace ksd::compute
