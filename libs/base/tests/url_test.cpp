/*
 * Checks a URL parser by its normalised output, its error texts and its loopback test. A table
 * covers single addresses, and a second test feeds the output back through the parser to show that
 * normalising is stable. Loopback is judged on the parsed URL, so different spellings of one host
 * must get the same answer.
 */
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
      // After the host only a port, a path, a query, a fragment or the end.
      {"http://127.0.0.1.evil.com/", "http://127.0.0.1.evil.com/", false},
      {"https://api:example.com/v9/", "invalid port number", false},
      {"http://localhost:.attacker.example", "invalid port number", false},
      {"http://localhost:/", "invalid port number", false},
      {"http://host:12ab/", "invalid port number", false},
      {"http://[::1]x/", "invalid URL", false},
      {"http://a@b@c/", "invalid URL", false},
      {"http://h%zz/", "invalid URL", false},
      {"http://%68%22/", "http://h%22/", false},
      {"http://localhost?q", "http://localhost/?q", true},
      {"http://localhost#f", "http://localhost/#f", true},
      {"mailto:a@b", "invalid URL", false},
  };
  for (const auto& c : cases) {
    auto u = url::parse(c.in);
    EXPECT_EQ(u ? u->to_string() : u.error(), c.out) << c.in;
    // A failed parse has no URL to ask about, so error rows carry false.
    EXPECT_EQ(u && url::is_loopback(*u), c.loopback) << c.in;
  }
  auto with_user = url::parse("http://u:p@h/");
  ASSERT_TRUE(with_user);
  // The flag is the trace of user information in the result: the written form leaves out "u:p@".
  EXPECT_TRUE(with_user->has_userinfo);
  EXPECT_EQ(with_user->to_string(), "http://h/");
}

// The first parse may change the text, as with "/a/../b" becoming "/b", but a second must change
// nothing more. Host and path are compared separately, so equal text can't hide a different split
// into parts.
TEST(Url, WritesBackWhatItReadsAsTheSameUrl) {
  for (const char* in : {"http://%C3%A9.example/", "http://h:8080/a/../b?x#y", "ws://[::1]:9/",
                         "http://0x7f.1/", "file:///etc/hosts"}) {
    auto first = url::parse(in);
    ASSERT_TRUE(first) << in;
    auto again = url::parse(first->to_string());
    ASSERT_TRUE(again) << in << " -> " << first->to_string();
    EXPECT_EQ(again->to_string(), first->to_string()) << in;
    EXPECT_EQ(again->host, first->host) << in;
    EXPECT_EQ(again->path, first->path) << in;
  }
}
