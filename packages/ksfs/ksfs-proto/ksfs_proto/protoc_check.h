// Test helper: encodes and decodes messages with the independent protoc tool over the
// project's .proto files, and builds messages from text format. Tests only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

namespace ksfs_proto::testing {

// `protoc --encode=<type>` of the text-format `text`; the bytes protoc wrote.
std::vector<std::uint8_t> protoc_encode(const std::string& type, const std::string& text);
// `protoc --decode=<type>` of `bytes`; the text protoc printed.
std::string protoc_decode(const std::string& type, const std::vector<std::uint8_t>& bytes);
// A message of the full type name `type` (from the generated pool) parsed from text format.
std::unique_ptr<google::protobuf::Message> from_text(const std::string& type, const std::string& text);
// A new empty message of the full type name `type`.
std::unique_ptr<google::protobuf::Message> make(const std::string& type);

std::string hex_of(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> bytes_of(const std::string& hex);

}  // namespace ksfs_proto::testing
