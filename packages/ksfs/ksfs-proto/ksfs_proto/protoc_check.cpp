/*
 * Gives tests a second opinion on the wire format by running the protoc program, and builds
 * generated messages by type name. Encoding and decoding both go through one runner, which feeds
 * the input from a temporary file and collects standard output. Parsing from text starts from an
 * empty message of the named type. Failures are thrown as std::runtime_error.
 */
#include "ksfs_proto/protoc_check.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <unistd.h>

#include "base/encoding/hex.h"
#include "ksfs_proto/v1.h"

namespace ksfs_proto::testing {

namespace {

// The three .proto files every type of both packages is reachable from.
const char* const proto_files = "kest/ksfs/v1/records.proto kest/ksfs/v1/service.proto "
                                "kest/ksfs/v1/management.proto kest/ksfs/engine/v1/engine.proto";

std::string proto_root() {
  const char* source = std::getenv("KEST_SOURCE_DIR");
  if (source == nullptr) throw std::runtime_error("KEST_SOURCE_DIR is not set");
  return std::string(source) + "/proto";
}

// The popen pipe is used to read the output, so the input has to reach the command another way, as
// a redirected file.
std::string run(const std::string& command, const std::string& input) {
  char name[] = "/tmp/ksfs_proto_input_XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("cannot make a temporary file");
  ::close(fd);
  const std::string in = name;
  {
    // The inner scope closes the stream, which flushes the input before the command opens the
    // file.
    std::ofstream file(in, std::ios::binary);
    file << input;
  }
  FILE* pipe = ::popen((command + " < " + in).c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot start protoc");
  std::string output;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  // The output is read to its end first; pclose then waits for the command and returns its wait
  // status, nonzero for a failing exit code or a signal.
  int status = ::pclose(pipe);
  // Comes before the status check, so a failing protoc leaves no input file behind.
  std::remove(in.c_str());
  if (status != 0) throw std::runtime_error("protoc failed: " + command);
  return output;
}

}  // namespace

std::vector<std::uint8_t> protoc_encode(const std::string& type, const std::string& text) {
  std::string out = run("/usr/bin/protoc --encode=" + type + " -I " + proto_root() + " " + proto_files, text);
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

std::string protoc_decode(const std::string& type, const std::vector<std::uint8_t>& bytes) {
  return run("/usr/bin/protoc --decode=" + type + " -I " + proto_root() + " " + proto_files,
             std::string(bytes.begin(), bytes.end()));
}

std::unique_ptr<google::protobuf::Message> make(const std::string& type) {
  // Touch the generated code so that its descriptors are in the generated pool.
  (void)v1::StatRequest::descriptor();
  (void)engine_v1::Caller::descriptor();
  (void)v1::Binding::descriptor();
  const auto* descriptor = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  if (descriptor == nullptr) throw std::runtime_error("no message type " + type);
  const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
  // The factory keeps the prototype; New() makes a separate empty message that the caller owns.
  return std::unique_ptr<google::protobuf::Message>(prototype->New());
}

// Empty text is valid and gives a message with no field set.
std::unique_ptr<google::protobuf::Message> from_text(const std::string& type, const std::string& text) {
  auto message = make(type);
  if (!google::protobuf::TextFormat::ParseFromString(text, message.get()))
    throw std::runtime_error("bad text for " + type + ": " + text);
  return message;
}

std::string hex_of(const std::vector<std::uint8_t>& bytes) { return kest::encoding::hex(bytes); }

// Throws on text that unhex rejects, so a mistyped constant does not pass as other bytes.
std::vector<std::uint8_t> bytes_of(const std::string& hex) {
  auto bytes = kest::encoding::unhex(hex);
  if (!bytes) throw std::runtime_error("bad hex " + hex);
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace ksfs_proto::testing
