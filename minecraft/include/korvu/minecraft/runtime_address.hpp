#pragma once
// RuntimeAddress: an upstream address handed out at run time ("host:port" or
// "[ipv6]:port"), parsed but not resolved. Resolution happens where a socket is made.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "korvu/result.hpp"

namespace korvu::minecraft {

// Immutable and cheap to copy: copies share one reference-counted text.
class RuntimeAddress {
 public:
  RuntimeAddress() = default;

  // The name or address before the port separator, without the brackets of a
  // bracketed IPv6 literal. Points into text(): valid while this value (or a copy) lives.
  std::string_view host() const noexcept { return std::string_view(text()).substr(host_offset_, host_length_); }
  // The whole parsed input, unchanged (for resolution and for log fields).
  const std::string& text() const noexcept {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }
  std::uint16_t port() const noexcept { return port_; }

  friend bool operator==(const RuntimeAddress& a, const RuntimeAddress& b) noexcept {
    return a.text() == b.text() && a.host() == b.host() && a.port_ == b.port_;
  }

 private:
  friend Result<RuntimeAddress> parse_runtime_address(std::string_view input);
  RuntimeAddress(std::shared_ptr<const std::string> text, std::size_t host_offset, std::size_t host_length,
                 std::uint16_t port)
      : text_(std::move(text)), host_offset_(host_offset), host_length_(host_length), port_(port) {}

  std::shared_ptr<const std::string> text_;
  std::size_t host_offset_ = 0;
  std::size_t host_length_ = 0;
  std::uint16_t port_ = 0;
};

// Parses "host:port" or "[ipv6]:port" with the expression
//   ^(?:\[(?P<ipv6>.+?)\]|(?P<host>.+?)):(?P<port>\d+)$
// (Unicode-aware, compiled once per process): the last colon separates the port; the
// host is taken as written (no trimming). Errors (message only, no code):
//   "invalid runtime address format: <input> (expected host:port or [ipv6]:port)"
//     no match, including invalid UTF-8 input;
//   "invalid runtime address port: <input>"
//     port above 65535 or written with digits outside 0-9.
// Pure: no I/O, no resolution; safe from any thread.
Result<RuntimeAddress> parse_runtime_address(std::string_view input);

}  // namespace korvu::minecraft
