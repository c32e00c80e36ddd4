// The method table against the services the .proto files declare, and the call paths.
#include <gtest/gtest.h>

#include <set>

#include "ksfs_proto/methods.h"
#include "ksfs_proto/v1.h"

namespace ksfs_proto {
namespace {

// Walks the services in the .proto file that declares StatRequest and looks up a row for each
// method. That alone would miss a row with no declared method, so the distinct paths are counted
// too.
TEST(ProtoMethods, TableMatchesTheDeclaredServices) {
  const auto* file = v1::StatRequest::descriptor()->file();
  std::set<std::string> declared;
  for (int s = 0; s < file->service_count(); ++s) {
    const auto* service = file->service(s);
    for (int m = 0; m < service->method_count(); ++m) {
      const auto* method = service->method(m);
      declared.insert("/" + service->full_name() + "/" + method->name());
      auto row = find_method("/" + service->full_name() + "/" + method->name());
      ASSERT_TRUE(row) << method->full_name();
      EXPECT_EQ(row->service_name, service->full_name());
      EXPECT_EQ(row->request, method->input_type()->full_name());
      EXPECT_EQ(row->response, method->output_type()->full_name());
      EXPECT_EQ(row->kind == Kind::ServerStreaming, method->server_streaming());
      // Kind has no value for a client stream, so a row could not describe such a method.
      EXPECT_FALSE(method->client_streaming());
    }
  }
  EXPECT_EQ(file->service_count(), 4);
  // Each declared path found a row above, and different paths need different rows, so equal sizes
  // mean the table has no extra or repeated row.
  EXPECT_EQ(declared.size(), methods.size());
}

// Covers a prefix with a trailing slash, without one and empty, and both limits: 16 * 1048576 =
// 16777216 and 4 * 1048576 = 4194304.
TEST(ProtoMethods, PathsAndLimits) {
  struct Row {
    const char* path;
    const char* prefix;
    const char* call_path;
    std::uint64_t limit;
  };
  const Row rows[] = {
      {"/kest.ksfs.v1.FileService/Stat", "/api", "/api/kest.ksfs.v1.FileService/Stat", 16777216},
      {"/kest.ksfs.v1.FileService/ApplyEdits", "/api/", "/api/kest.ksfs.v1.FileService/ApplyEdits", 16777216},
      {"/kest.ksfs.v1.RepositoryService/GetRepository", "/api", "/api/kest.ksfs.v1.RepositoryService/GetRepository", 4194304},
      {"/kest.ksfs.v1.VersionService/Recover", "/api", "/api/kest.ksfs.v1.VersionService/Recover", 4194304},
      {"/kest.ksfs.v1.EventService/WatchRepository", "", "/kest.ksfs.v1.EventService/WatchRepository", 4194304},
  };
  for (const Row& row : rows) {
    auto method = find_method(row.path);
    ASSERT_TRUE(method) << row.path;
    EXPECT_EQ(api_path(row.prefix, *method), row.call_path);
    EXPECT_EQ(reply_limit_bytes(method->service), row.limit);
  }
  // Lookup takes the path without the API prefix, and "stat" is not "Stat".
  EXPECT_FALSE(find_method("/api/kest.ksfs.v1.FileService/Stat"));
  EXPECT_FALSE(find_method("/kest.ksfs.v1.FileService/stat"));
}


TEST(ProtoNumbering, ListedFieldsRunFromOneInDeclarationOrder) {
  // The messages whose fields carry no fixed numbers are numbered 1..N in the order
  // they are declared, each oneof member taking its own number.
  const google::protobuf::FileDescriptor* files[] = {v1::Binding::descriptor()->file(),
                                                     engine_v1::Caller::descriptor()->file()};
  int messages = 0;
  for (const auto* file : files) {
    // Visits top-level messages only. field(f) counts from 0 in declaration order, so the third
    // field, f = 2, must have number 3.
    for (int m = 0; m < file->message_type_count(); ++m) {
      const auto* message = file->message_type(m);
      ++messages;
      for (int f = 0; f < message->field_count(); ++f)
        EXPECT_EQ(message->field(f)->number(), f + 1) << message->full_name() << "." << message->field(f)->name();
    }
  }
  // Adding or removing a top-level message in the engine file means updating this count.
  EXPECT_EQ(engine_v1::Caller::descriptor()->file()->message_type_count(), 104);
  // A total above 104 shows that the file of Binding contributed messages too.
  EXPECT_GT(messages, 104);
}

}  // namespace
}  // namespace ksfs_proto
