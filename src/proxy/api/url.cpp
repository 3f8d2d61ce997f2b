#include "proxy/api/url.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace vardel_korvu::api {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_slash(char c) { return c == '/' || c == '\\'; }
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The percent-encode sets of the standard that these URLs need.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_path_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
         c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

template <class InSet>
void append_encoded(std::string& out, std::string_view text, InSet in_set) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      fmt::format_to(std::back_inserter(out), "%{:02X}", c);
    } else {
      out += ch;
    }
  }
}

// What the standard removes before parsing: leading and trailing C0 controls and
// blanks, and every tab and line break anywhere.
std::string strip_input(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// The scheme before the first ":", lower-cased; nullopt when there is none.
std::optional<std::string> scheme_of(std::string_view input) {
  if (input.empty() || !is_alpha(input.front())) return std::nullopt;
  std::string scheme;
  for (char c : input) {
    if (c == ':') return scheme;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += lower(c);
  }
  return std::nullopt;
}

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_forbidden_domain_char(unsigned char c) {
  switch (c) {
    case ' ': case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@': case '[':
    case '\\': case ']': case '^': case '|':
      return true;
    default:
      return c <= 0x1F || c == 0x7F;
  }
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal; nullopt when
// it is not a number. Values beyond 32 bits saturate (they are out of range anyway).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit = 0;
    if (is_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    value = value > (std::uint64_t{1} << 40) ? value : value * radix + digit;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// A host whose last label is a number is an IPv4 address (or invalid).
bool ends_in_a_number(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

korvu::Result<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return korvu::Error("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return korvu::Error("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return korvu::Error("invalid IPv4 address");
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
    return korvu::Error("invalid IPv4 address");
  }
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// "[...]" written as the standard writes an IPv6 address: lower-case hexadecimal
// pieces, the first longest run of two or more zero pieces as "::".
korvu::Result<std::string> parse_ipv6(std::string_view inner) {
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, std::string(inner).c_str(), bytes.data()) != 1) {
    return korvu::Error("invalid IPv6 address");
  }
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  std::size_t compress = 8;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t run = 0;
    while (i + run < 8 && pieces[i + run] == 0) ++run;
    if (run > best) {
      best = run;
      compress = i;
    }
    i += run == 0 ? 1 : run;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == compress) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    fmt::format_to(std::back_inserter(out), "{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

korvu::Result<std::string> parse_host(std::string_view text) {
  if (text.starts_with('[')) {
    if (!text.ends_with(']')) return korvu::Error("invalid IPv6 address");
    return parse_ipv6(text.substr(1, text.size() - 2));
  }
  std::string domain = percent_decode(text);
  for (char& c : domain) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return korvu::Error("internationalized domain names are not supported");
    if (is_forbidden_domain_char(byte)) return korvu::Error("invalid domain character");
    c = lower(c);
  }
  if (domain.empty()) return korvu::Error("empty host");
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool is_single_dot(std::string_view segment) { return segment == "." || iequals(segment, "%2e"); }
bool is_double_dot(std::string_view segment) {
  return segment == ".." || iequals(segment, ".%2e") || iequals(segment, "%2e.") || iequals(segment, "%2e%2e");
}

// Appends the segments of `text` (no query or fragment) to `path`, resolving dot
// segments; "/" and "\" both separate segments.
void append_path(std::vector<std::string>& path, std::string_view text) {
  std::string segment;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool at_end = i == text.size();
    if (!at_end && !is_slash(text[i])) {
      append_encoded(segment, text.substr(i, 1), in_path_set);
      continue;
    }
    if (is_double_dot(segment)) {
      if (!path.empty()) path.pop_back();
      if (at_end) path.emplace_back();
    } else if (is_single_dot(segment)) {
      if (at_end) path.emplace_back();
    } else {
      path.push_back(std::move(segment));
    }
    segment.clear();
  }
}

}  // namespace

std::string HttpUrl::href() const {
  std::string out = scheme + "://" + userinfo + host;
  if (port) fmt::format_to(std::back_inserter(out), ":{}", *port);
  for (const std::string& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

bool is_http_url(std::string_view text) {
  const auto scheme = scheme_of(strip_input(text));
  return scheme == "http" || scheme == "https";
}

korvu::Result<HttpUrl> parse_http_url(std::string_view text) {
  const std::string input = strip_input(text);
  const auto scheme = scheme_of(input);
  if (!scheme) return korvu::Error("relative URL without a base");
  if (*scheme != "http" && *scheme != "https") return korvu::Error("unsupported scheme");
  HttpUrl url;
  url.scheme = *scheme;

  std::string_view rest = std::string_view(input).substr(scheme->size() + 1);
  while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  const std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  // Credentials: everything up to the last "@"; an earlier "@" belongs to them.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return korvu::Error("empty host");
    const std::size_t colon = credentials.find(':');
    std::string username;
    std::string password;
    append_encoded(username, credentials.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos) append_encoded(password, credentials.substr(colon + 1), in_userinfo_set);
    if (!username.empty() || !password.empty()) {
      url.userinfo = username;
      if (!password.empty()) url.userinfo += ":" + password;
      url.userinfo += '@';
    }
  }

  // Host and port: the port follows the first ":" outside brackets.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size() && colon == std::string_view::npos; ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) colon = i;
  }
  const std::string_view host_text = authority.substr(0, colon);
  if (host_text.empty()) return korvu::Error("empty host");
  if (colon != std::string_view::npos) {
    const std::string_view port_text = authority.substr(colon + 1);
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return korvu::Error("invalid port number");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return korvu::Error("invalid port number");
    }
    if (!port_text.empty() && port != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
  }
  auto host = parse_host(host_text);
  if (!host) return std::move(host).error();
  url.host = std::move(*host);

  // The path: after one leading slash, up to the query or fragment.
  if (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  append_path(url.path, rest.substr(0, rest.find_first_of("?#")));
  return url;
}

HttpUrl resolve_relative_path(const HttpUrl& base, std::string_view reference) {
  HttpUrl url = base;
  if (!url.path.empty()) url.path.pop_back();
  append_path(url.path, reference);
  return url;
}

}  // namespace vardel_korvu::api
