/*
 * Turns text into Boost.Asio TCP endpoints and sockaddrs back into text. parse_socket_address
 * accepts only numeric forms, "a.b.c.d:port" and "[v6%scope]:port". resolve_socket_address tries
 * that first; otherwise it splits the port off the last colon and hands the host to getaddrinfo
 * through resolve_host. Every endpoint is built by copying a filled sockaddr into the endpoint's
 * storage, and format_socket_address writes IPv6 back in the same bracketed form.
 */
#include "korvu/network/address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace korvu::network {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A decimal 0-65535, digits only.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // The limit is checked after every digit, so a long run of digits stops before the 32-bit sum
  // can overflow. Leading zeros pass, so "080" is 80, while "65536" fails on its last digit.
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// A decimal 32-bit scope id.
std::optional<std::uint32_t> parse_scope_id(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // A 64-bit sum checked after each digit cannot overflow, since before the check it is at most
  // UINT32_MAX * 10 + 9.
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

tcp::endpoint endpoint_from(const sockaddr* addr, socklen_t len) {
  tcp::endpoint ep;
  // len must fit the endpoint's storage; callers pass only sizeof sockaddr_in or sizeof
  // sockaddr_in6.
  std::memcpy(ep.data(), addr, len);
  ep.resize(len);
  return ep;
}

Error invalid_input(const char* message) {
  return Error(message, std::make_error_code(std::errc::invalid_argument));
}

}  // namespace

std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // Needs ']' followed by ':', so "[::1]" without a port is rejected here and "[::1]:" is
    // rejected by parse_port.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view host = text.substr(1, close - 1);
    const auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    std::uint32_t scope = 0;
    // Only a numeric scope after '%' is accepted: "[fe80::1%2]:25565" gives scope 2, while an
    // interface name fails.
    if (const auto percent = host.find('%'); percent != std::string_view::npos) {
      const auto parsed = parse_scope_id(host.substr(percent + 1));
      if (!parsed) return std::nullopt;
      scope = *parsed;
      host = host.substr(0, percent);
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(*port);
    v6.sin6_scope_id = scope;
    if (::inet_pton(AF_INET6, std::string(host).c_str(), &v6.sin6_addr) != 1) return std::nullopt;
    return endpoint_from(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
  }
  // Splits at the last colon, so for unbracketed IPv6 text the remaining host is one that
  // inet_pton rejects for AF_INET.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(*port);
  if (::inet_pton(AF_INET, std::string(text.substr(0, colon)).c_str(), &v4.sin_addr) != 1) {
    return std::nullopt;
  }
  return endpoint_from(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
}

Result<std::vector<tcp::endpoint>> resolve_socket_address(std::string_view text) {
  if (auto literal = parse_socket_address(text)) return std::vector<tcp::endpoint>{*literal};

  // Reached only for non-literal text. The port is split at the last colon as in the literal path,
  // and both format errors carry invalid_argument.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid_input("invalid socket address");
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return invalid_input("invalid port value");
  return resolve_host(std::string(text.substr(0, colon)), *port);
}

Result<std::vector<tcp::endpoint>> resolve_host(const std::string& host, std::uint16_t port) {
  // getaddrinfo would silently resolve only the part before the NUL.
  if (host.find('\0') != std::string::npos) return invalid_input("host name contains null byte");

  addrinfo hints{};
  // Only the socket type is set, so the family stays unspecified and both IPv4 and IPv6 answers
  // come back, each once rather than once per socket type. No service is passed, so the port is
  // written into each entry below.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return Error::from_errno("failed to lookup address information", errno);
    return Error(std::string("failed to lookup address information: ") + ::gai_strerror(rc));
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(raw, &::freeaddrinfo);

  std::vector<tcp::endpoint> out;
  // Entries of other families, or with an address length too short for their struct, are skipped,
  // so a successful lookup can still return an empty vector.
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in v4;
      std::memcpy(&v4, ai->ai_addr, sizeof v4);
      v4.sin_port = htons(port);
      out.push_back(endpoint_from(reinterpret_cast<const sockaddr*>(&v4), sizeof v4));
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 v6;
      std::memcpy(&v6, ai->ai_addr, sizeof v6);
      v6.sin6_port = htons(port);
      out.push_back(endpoint_from(reinterpret_cast<const sockaddr*>(&v6), sizeof v6));
    }
  }
  return out;
}

std::string format_socket_address(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(addr);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ':' + std::to_string(ntohs(v4->sin_port));
  }
  if (addr->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(addr);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    std::string out = "[";
    out += text;
    // A zero scope is left out, giving "[::1]:80". A family other than IPv4 or IPv6 yields "?".
    if (v6->sin6_scope_id != 0) out += '%' + std::to_string(v6->sin6_scope_id);
    out += "]:";
    out += std::to_string(ntohs(v6->sin6_port));
    return out;
  }
  return "?";
}

}  // namespace korvu::network
