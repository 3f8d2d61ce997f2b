#pragma once
// Blocking peers for the core tests: the ends of loopback connections that a test
// drives by hand while the code under test holds the other ends. Every call is
// bounded by the socket's own time-outs (set_timeouts).

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvu::testing {

// `size` bytes whose pattern repeats only every few KiB, seeded so that two streams
// differ: a byte lost, duplicated or swapped shows.
inline std::string pattern(std::size_t size, std::uint8_t seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed + i / 4093) & 0xFF);
  return out;
}

// Receives and sends give up after 10 s.
inline void set_timeouts(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// False when the peer is gone or a send fails or times out.
inline bool send_all(int fd, std::string_view data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Exactly n bytes, or fewer when the stream ends or fails first.
inline std::string recv_exact(int fd, std::size_t n) {
  std::string out;
  std::vector<char> buffer(65536);
  while (out.size() < n) {
    const ssize_t got = ::recv(fd, buffer.data(), std::min(buffer.size(), n - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return out;
}

// Everything up to the end of stream; nullopt when the read fails or times out.
inline std::optional<std::string> recv_to_eof(int fd) {
  std::string out;
  std::vector<char> buffer(65536);
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got == 0) return out;
    if (got < 0) return std::nullopt;
    out.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

}  // namespace korvu::testing
