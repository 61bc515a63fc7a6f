#include "taluvo/base/url.hpp"

#include <gtest/gtest.h>

namespace url = taluvo::base::url;

TEST(Url, ReadsAddressesTheWayBrowsersDo) {
  struct Case {
    const char* in;
    const char* out;  // normalised form, or the error text
    bool loopback;
  };
  const Case cases[] = {
      {"HTTPS://Api.Example.COM:443/v1/", "https://api.example.com/v1/", false},
      {"http://127.1:8080/v1", "http://127.0.0.1:8080/v1", true},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/", true},
      {"http://2130706433/", "http://127.0.0.1/", true},
      {"http://0177.0.0.1/", "http://127.0.0.1/", true},
      {"http://%6c%6fcalhost:11434/", "http://localhost:11434/", true},
      {"http://a.localhost/", "http://a.localhost/", true},
      {"http://localhost.evil.com/", "http://localhost.evil.com/", false},
      {"http:\\\\127.0.0.1\\v1", "http://127.0.0.1/v1", true},
      {"http://h/a/../chat/./completions", "http://h/chat/completions", false},
      {"http://[0:0::01]:1/", "http://[::1]:1/", true},
      {"http://[::10]/", "http://[::10]/", false},
      {"http://128.0.0.1", "http://128.0.0.1/", false},
      {"http://h/p?q=1#f", "http://h/p?q=1#f", false},
      {"http://1.2.3.256/", "invalid IPv4 address", false},
      {"http://a.0x/", "invalid IPv4 address", false},
      {"http://h:65536/", "invalid port number", false},
      {"http://[zz]/", "invalid IPv6 address", false},
      {"http:h", "empty host", false},
      {"no scheme", "relative URL without a base", false},
  };
  for (const auto& c : cases) {
    auto u = url::parse(c.in);
    EXPECT_EQ(u ? u->to_string() : u.error(), c.out) << c.in;
    EXPECT_EQ(u && url::is_loopback(*u), c.loopback) << c.in;
  }
  auto with_user = url::parse("http://u:p@h/");
  ASSERT_TRUE(with_user);
  EXPECT_TRUE(with_user->has_userinfo);
  EXPECT_EQ(with_user->to_string(), "http://h/");
}
