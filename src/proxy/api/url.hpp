#pragma once
// Control-service URLs the way the WHATWG URL standard has them, for the "http" and
// "https" schemes: the base URL is parsed and the endpoints are resolved against it
// here, and libcurl is handed the resulting text. libcurl's own parser differs from
// the standard (it refuses a blank or a backslash in the path, keeps an upper-case
// host and an explicit default port, and sends non-ASCII bytes unencoded). Pure
// functions, no I/O.
//
// Hosts: DNS names (lower-cased; percent-escapes decoded), IPv4 addresses in every
// form the standard reads ("127.1", "0x7f.0.0.1", "2130706433"; written dotted), and
// bracketed IPv6 addresses (written in their shortest form). A host with non-ASCII
// characters (an internationalized domain name) is refused: give its "xn--" form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvu/result.hpp"

namespace vardel_korvu::api {

struct HttpUrl {
  std::string scheme;    // "http" or "https"
  std::string userinfo;  // "user:password@" percent-encoded, or empty
  std::string host;      // serialized: name, dotted IPv4 or "[v6]"
  std::optional<std::uint16_t> port;  // absent when none or the scheme's default
  std::vector<std::string> path;      // percent-encoded segments, at least one

  // scheme "://" userinfo host [":" port] "/" path; the query and fragment are
  // never kept.
  std::string href() const;
};

// True when `text` names the scheme "http" or "https" (any case, after the blanks and
// controls the standard strips); other URLs are not handled here.
bool is_http_url(std::string_view text);

// Parses an absolute http or https URL. Errors: "relative URL without a base",
// "unsupported scheme", "empty host", "invalid port number", "invalid IPv6 address",
// "invalid IPv4 address", "invalid domain character", "internationalized domain
// names are not supported". The base's query and fragment are read past.
korvu::Result<HttpUrl> parse_http_url(std::string_view text);

// Resolves the path-relative reference `reference` ("v2/open": no scheme, no leading
// slash, no query or fragment) against `base`: the base's last path segment is
// replaced, dot segments are resolved, the base's query and fragment are dropped.
HttpUrl resolve_relative_path(const HttpUrl& base, std::string_view reference);

}  // namespace vardel_korvu::api
