#include "soak/rules/listen_address.h"

#include <gtest/gtest.h>

namespace {

TEST(ListenAddress, Parse) {
  struct Case {
    std::string text;
    bool valid;
    std::string host;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:9810", true, "127.0.0.1", 9810},
      {":9810", true, "", 9810},
      {"localhost:1", true, "localhost", 1},
      {"[::1]:65535", true, "::1", 65535},
      {"[::]:9810", true, "::", 9810},
      {"127.0.0.1:0", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:099999", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"9810", false, "", 0},
      {"127.0.0.1:98a0", false, "", 0},
      {"127.0.0.1:+9810", false, "", 0},
      {"::1:9810", false, "", 0},
      {"[::1:9810", false, "", 0},
      {"[]:9810", false, "", 0},
      {"[host]:9810", false, "", 0},
      {"a b:9810", false, "", 0},
      {"http://x:9810", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    const auto parsed = soak::ParseListenAddress(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
  }
}

}  // namespace
