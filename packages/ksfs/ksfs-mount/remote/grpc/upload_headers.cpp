/*
 * Goes through the headers in map order and stops at the first one that breaks a rule: the name's
 * bytes are tested first, then the value's, then the lower-cased name against the reserved words.
 * A name enters an error message only after it has passed the token test, so the message for a bad
 * name leaves it out.
 */
#include "remote/grpc/upload_headers.h"

#include <array>
#include <cctype>
#include <string_view>

namespace ksfs_mount::remote::grpc {

namespace {

bool token_byte(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr std::array<std::string_view, 5> reserved = {"content-length", "transfer-encoding", "host", "connection",
                                                      "expect"};

}  // namespace

Outcome<void> check_upload_headers(const std::map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers) {
    bool token = !name.empty();
    // An empty name starts as false and stays false, so it is refused like "a b".
    for (unsigned char c : name) token = token && token_byte(c);
    if (!token) return failed(make_status(::grpc::StatusCode::INVALID_ARGUMENT, "an upload header name is not an HTTP token"));
    // Read as unsigned, bytes from 0x80 up pass; a tab (0x09) is refused.
    for (unsigned char c : value)
      if (c < 0x20 || c == 0x7F)
        return failed(make_status(::grpc::StatusCode::INVALID_ARGUMENT,
                                  "the upload header " + name + " has a control byte in its value"));
    // HTTP header names ignore case, so "Host" must match the lower-case word "host".
    std::string lower;
    for (unsigned char c : name) lower.push_back(static_cast<char>(std::tolower(c)));
    for (std::string_view word : reserved)
      if (lower == word)
        return failed(make_status(::grpc::StatusCode::INVALID_ARGUMENT,
                                  "the upload header " + name + " is set by the client itself"));
  }
  return {};
}

}  // namespace ksfs_mount::remote::grpc
