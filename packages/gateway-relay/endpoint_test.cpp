#include "endpoint.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kest_gateway {
namespace {

TEST(EndpointTest, AcceptsOriginsAndRefusesTheRestWithTheirTexts) {
  const std::string origin = "inference endpoint must be an origin without credentials";
  const std::string tls = "inference requires HTTPS except on loopback or the Docker development API";
  struct Case {
    std::string text;
    bool docker;
    std::string error;  // empty: accepted; otherwise the start of the error chain
  };
  const Case cases[] = {
      {"https://gateway.example.com", false, ""},
      {"https://gateway.example.com/", false, ""},
      {"https://gateway.example.com:8443/", false, ""},
      {"http://localhost:8080/", false, ""},
      {"http://127.0.0.2:9000", false, ""},
      {"http://[::1]:9000/", false, ""},
      {"http://gateway.example.com/", false, tls},
      {"http://128.0.0.1/", false, tls},
      {std::string(docker_development_address), false, tls},
      {std::string(docker_development_address), true, ""},
      {std::string(docker_development_address) + "/", true, tls},
      {"https://user:secret@gateway.example.com/", false, origin},
      {"https://user@gateway.example.com/", false, origin},
      {"https://gateway.example.com/v1", false, origin},
      {"https://gateway.example.com/?q=1", false, origin},
      {"https://gateway.example.com/#top", false, origin},
      {"not a url", false, "invalid inference endpoint"},
      {"https://", false, "invalid inference endpoint"},
  };
  for (const Case& c : cases) {
    if (c.docker)
      ::setenv("KEST_DOCKER_DEV", "1", 1);
    else
      ::unsetenv("KEST_DOCKER_DEV");
    auto result = validate_endpoint(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.text << ": " << result.error().chain();
    } else {
      ASSERT_FALSE(result) << c.text;
      EXPECT_TRUE(result.error().chain().starts_with(c.error)) << c.text << ": " << result.error().chain();
      EXPECT_EQ(result.error().chain().find("secret"), std::string::npos);
    }
  }
  ::unsetenv("KEST_DOCKER_DEV");
}

}  // namespace
}  // namespace kest_gateway
