#include "proxy/api/url.hpp"

#include <gtest/gtest.h>

namespace vardel_korvu::api {
namespace {

// Expected values from Node's WHATWG URL parser: new URL("v2/open", base).href, or
// nullptr where the base does not parse. Regenerate with url_test_cases.mjs.
TEST(HttpUrl, ResolvesEndpointsLikeTheWhatwgParser) {
  struct Case {
    const char* base;
    const char* open;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/api/", "http://127.0.0.1:8080/api/v2/open"},
      {"http://127.0.0.1:8080/api", "http://127.0.0.1:8080/v2/open"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v2/open"},
      {"https://control.example/api/?q=1#frag", "https://control.example/api/v2/open"},
      {"HTTP://LOCALHOST:80/API/", "http://localhost/API/v2/open"},
      {"https://Control.Example:443/x/", "https://control.example/x/v2/open"},
      {"https://h:0443/", "https://h/v2/open"},
      {"http://h:8443/", "http://h:8443/v2/open"},
      {"http://h:/a/", "http://h/a/v2/open"},
      {"http://host:9000/my api/", "http://host:9000/my%20api/v2/open"},
      {"http://host:9000\\api\\", "http://host:9000/api/v2/open"},
      {"http://host/a/b/../c/./d/", "http://host/a/c/d/v2/open"},
      {"http://host/a/%2e%2E/b/.%2e/c/", "http://host/c/v2/open"},
      {"http://host/ünï/😀/", "http://host/%C3%BCn%C3%AF/%F0%9F%98%80/v2/open"},
      {"http://host/\"<>`{}|^'[]/", "http://host/%22%3C%3E%60%7B%7D|^'[]/v2/open"},
      {"http://host/%41%zz/", "http://host/%41%zz/v2/open"},
      {"http://host/a?b/c/", "http://host/v2/open"},
      {"http://host/a#b/c/", "http://host/v2/open"},
      {"  http://host/api/\t\n ", "http://host/api/v2/open"},
      {"http://ho\nst/api/", "http://host/api/v2/open"},
      {"http:host/api/", "http://host/api/v2/open"},
      {"http:/\\/host//api//", "http://host//api//v2/open"},
      {"http://user:pa:ss@host/api/", "http://user:pa%3Ass@host/api/v2/open"},
      {"http://us er@h@host/api/", "http://us%20er%40h@host/api/v2/open"},
      {"http://:pass@host/", "http://:pass@host/v2/open"},
      {"http://@host/", "http://host/v2/open"},
      {"http://[::1]:8080/api/", "http://[::1]:8080/api/v2/open"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/v2/open"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/v2/open"},
      {"http://[::ffff:192.0.2.1]/", "http://[::ffff:c000:201]/v2/open"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/v2/open"},
      {"http://0x7f.1/", "http://127.0.0.1/v2/open"},
      {"http://2130706433/", "http://127.0.0.1/v2/open"},
      {"http://127.0.0.1./", "http://127.0.0.1/v2/open"},
      {"http://017.0.0.1/", "http://15.0.0.1/v2/open"},
      {"http://1.2.3.4.5/", nullptr},
      {"http://256.0.0.1/", nullptr},
      {"http://1.2.3.09/", nullptr},
      {"http://foo.09/", nullptr},
      {"http://foo.0x/", nullptr},
      {"http://ex%41mple.com/", "http://example.com/v2/open"},
      {"http://exa mple.com/", nullptr},
      {"http://host%2f/", nullptr},
      {"http://xn--mnchen-3ya.de/", "http://xn--mnchen-3ya.de/v2/open"},
      {"http:///", nullptr},
      {"http://:80/", nullptr},
      {"http://host:65536/", nullptr},
      {"http://host:12a/", nullptr},
      {"http://[::1/", nullptr},
      {"http://[::g]/", nullptr},
      {"http://host/api/..", "http://host/v2/open"},
      {"http://host/.", "http://host/v2/open"},
      {"http://host", "http://host/v2/open"},
      {"not a url", nullptr},
      {"/relative/", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto base = parse_http_url(c.base);
    if (c.open == nullptr) {
      EXPECT_FALSE(base.ok()) << base->href();
      continue;
    }
    ASSERT_TRUE(base.ok()) << base.error().full();
    EXPECT_EQ(resolve_relative_path(*base, "v2/open").href(), c.open);
  }
}

TEST(HttpUrl, RefusesInternationalizedDomainNamesAndOtherSchemes) {
  auto idn = parse_http_url("http://m\u00fcnchen.de/");
  ASSERT_FALSE(idn.ok());
  EXPECT_EQ(idn.error().message(), "internationalized domain names are not supported");
  auto escaped = parse_http_url("http://m%C3%BCnchen.de/");
  ASSERT_FALSE(escaped.ok());
  EXPECT_EQ(escaped.error().message(), "internationalized domain names are not supported");

  EXPECT_TRUE(is_http_url(" HTTPS://h/"));
  EXPECT_FALSE(is_http_url("ftp://h/"));
  EXPECT_FALSE(is_http_url("not a url"));
  EXPECT_EQ(parse_http_url("ftp://h/").error().message(), "unsupported scheme");
}

}  // namespace
}  // namespace vardel_korvu::api
