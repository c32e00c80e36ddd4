// The gateway client over a real channel to a loopback port that refuses: a call the
// channel cannot take ends UNKNOWN "Service was not ready: " with the stack's reason,
// and the connect wait fails.
#include "compute/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/files/fd.h"

namespace ksd::compute {
namespace {

using namespace std::chrono_literals;

// A loopback port nobody listens on.
int refused_port() {
  kest::files::Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return 0;
  return ntohs(address.sin_port);
}

TEST(GatewayClient, ACallTheChannelCannotTakeWasNotReady) {
  const int port = refused_port();
  ASSERT_NE(port, 0);
  auto client = NodeGatewayServiceClient::create({.gateway_url = "http://127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(client) << client.error().chain();
  EXPECT_FALSE(client->wait_connected());

  auto metadata = RequestMetadata::bearer("credential");
  ASSERT_TRUE(metadata);
  auto drive = client->drive(*metadata, 30000ms, v1::DriveRequest());
  ASSERT_FALSE(drive);
  EXPECT_EQ(drive.error().code, grpc::StatusCode::UNKNOWN) << drive.error().describe();
  EXPECT_TRUE(drive.error().message.starts_with("Service was not ready: ")) << drive.error().message;
  EXPECT_GT(drive.error().message.size(), std::string_view("Service was not ready: ").size());

  auto transfer = client->transfer(*metadata, v1::TransferRequest(), 60000ms);
  ASSERT_FALSE(transfer);
  EXPECT_EQ(transfer.error().code, grpc::StatusCode::UNKNOWN) << transfer.error().describe();
  EXPECT_TRUE(transfer.error().message.starts_with("Service was not ready: ")) << transfer.error().message;
}

}  // namespace
}  // namespace ksd::compute
