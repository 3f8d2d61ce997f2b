#pragma once
// Small helpers shared by the benchmark's fake upstream and load generator: loopback
// address parsing (the benchmark never leaves the machine), flag parsing, a
// monotonic clock, the descriptor limit. Header-only; used only by the bench/ executables.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace korvu::bench {

// A loopback socket address, IPv4 or IPv6.
struct LoopbackAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const noexcept { return storage.ss_family; }
};

inline bool parse_u64(std::string_view text, std::uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

inline bool parse_double(const std::string& text, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text.c_str(), &end);
  return errno == 0 && end != text.c_str() && *end == '\0';
}

// "127.0.0.1:25565", "[::1]:25565" or "localhost:25565". Anything that is not a
// loopback address is refused (nullopt with `why` set): the benchmark must not send
// load to another machine.
inline std::optional<LoopbackAddress> parse_loopback(std::string_view text, std::string& why) {
  std::string_view host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      why = "malformed address";
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      why = "address has no port";
      return std::nullopt;
    }
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  std::uint64_t port = 0;
  if (!parse_u64(port_text, port) || port == 0 || port > 65535) {
    why = "bad port";
    return std::nullopt;
  }
  std::string host_text(host == "localhost" ? std::string_view("127.0.0.1") : host);

  LoopbackAddress address;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host_text.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) {
      why = "refusing non-loopback target " + host_text;
      return std::nullopt;
    }
    auto* sin = reinterpret_cast<sockaddr_in*>(&address.storage);
    sin->sin_family = AF_INET;
    sin->sin_addr = v4;
    sin->sin_port = htons(static_cast<std::uint16_t>(port));
    address.length = sizeof(sockaddr_in);
    return address;
  }
  if (inet_pton(AF_INET6, host_text.c_str(), &v6) == 1) {
    bool mapped_loopback = IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    if (!IN6_IS_ADDR_LOOPBACK(&v6) && !mapped_loopback) {
      why = "refusing non-loopback target " + host_text;
      return std::nullopt;
    }
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = v6;
    sin6->sin6_port = htons(static_cast<std::uint16_t>(port));
    address.length = sizeof(sockaddr_in6);
    return address;
  }
  why = "not a numeric loopback address: " + host_text;
  return std::nullopt;
}

inline bool set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Prints "<program>: <what>: <strerror(errno)>" to stderr.
inline void print_errno(const char* program, const char* what) {
  std::fprintf(stderr, "%s: %s: %s\n", program, what, std::strerror(errno));
}

// Raises the soft RLIMIT_NOFILE to the hard limit (thousands of connections are
// opened) and returns the soft limit then in effect; 0 when it cannot be read.
inline std::uint64_t raise_nofile_limit(const char* program) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    print_errno(program, "getrlimit RLIMIT_NOFILE");
    return 0;
  }
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      print_errno(program, "setrlimit RLIMIT_NOFILE");
      getrlimit(RLIMIT_NOFILE, &limit);
    }
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace korvu::bench
