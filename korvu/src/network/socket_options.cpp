/*
 * Applies the configured socket options in four groups: listener options before bind, listener
 * options after listen, outbound options before connect, and stream options on each connected
 * socket. Each option is either fatal, returning an error that stops setup, or advisory, logging a
 * warning and going on. TCP Fast Open, congestion control, ToS, TCP_NOTSENT_LOWAT and SO_BUSY_POLL
 * are advisory. An embedded NUL in an interface or congestion name is rejected as invalid_argument
 * before any setsockopt.
 */
#include "korvu/network/socket_options.hpp"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include "korvu/fd.hpp"
#include "korvu/log.hpp"
#include "option_steps.hpp"

namespace korvu::network {

namespace {

constexpr std::string_view kTarget = "korvu::network::linux";

// The errno of a failed setsockopt with a 4-byte integer value, 0 on success.
int set_int_option(int fd, int level, int name, int value) noexcept {
  // errno is read right after the call, before logging or other calls can overwrite it.
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

// Turns the errno from set_int_option into an error naming what, for options whose refusal must
// stop setup.
Result<void> set_int_fatal(int fd, int level, int name, int value, const char* what) {
  if (const int err = set_int_option(fd, level, name, value); err != 0) {
    return fd::os_error(err, what);
  }
  return {};
}

Error invalid_input(const char* message) {
  return Error(message, std::make_error_code(std::errc::invalid_argument));
}

// Seconds values reach the kernel as int; larger ones are passed as INT32_MAX (and
// then refused by the kernel if out of its own range).
int capped_seconds(std::uint64_t secs) noexcept {
  // For example, 3000000000 seconds is passed as 2147483647.
  return static_cast<int>(std::min<std::uint64_t>(secs, std::numeric_limits<std::int32_t>::max()));
}

// Buffer sizes are passed as the low 32 bits of the configured value.
int low_32_bits(std::uint64_t value) noexcept {
  // For example, 4294971392 (2^32 + 4096) is passed as 4096.
  return static_cast<int>(static_cast<std::uint32_t>(value));
}

// TCP_CONGESTION takes the name's bytes without a terminator. 0 or the errno.
int set_congestion(int fd, const std::string& name) noexcept {
  // The length is passed explicitly, so callers check for NUL bytes first.
  return ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name.data(),
                      static_cast<socklen_t>(name.size())) == 0
             ? 0
             : errno;
}

bool has_nul(const std::string& text) noexcept { return text.find('\0') != std::string::npos; }

}  // namespace

Result<void> bind_to_device(int fd, const config::NetworkSocketConfig& config) {
  // With no configured interface there is nothing to do. Otherwise the name is passed with its
  // explicit length, as with TCP_CONGESTION.
  if (!config.bind_interface) return {};
  const std::string& name = *config.bind_interface;
  if (has_nul(name)) return invalid_input("bind_interface contains null byte");
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.data(),
                   static_cast<socklen_t>(name.size())) != 0) {
    return fd::os_error(errno, "setsockopt SO_BINDTODEVICE");
  }
  return {};
}

Result<void> apply_listener_options(int fd, const config::NetworkSocketConfig& config) {
  if (config.tcp_fastopen) {
    // An unset queue length uses kDefaultFastOpenQueue; a configured one is cast to int.
    const int queue = config.tcp_fastopen_queue ? static_cast<int>(*config.tcp_fastopen_queue)
                                                : kDefaultFastOpenQueue;
    if (const int err = set_int_option(fd, IPPROTO_TCP, TCP_FASTOPEN, queue); err != 0) {
      KLOG_WARN(kTarget, "failed to set TCP_FASTOPEN, continuing without TFO",
                {"error", fd::error_text(err)}, {"queue", queue});
    } else {
      KLOG_DEBUG(kTarget, "TCP Fast Open enabled on listener", {"queue", queue});
    }
  }
  if (config.congestion_control) {
    const std::string& algorithm = *config.congestion_control;
    // A NUL byte is fatal, even though a refused algorithm only warns.
    if (has_nul(algorithm)) return invalid_input("congestion_control contains null byte");
    if (const int err = set_congestion(fd, algorithm); err != 0) {
      KLOG_WARN(kTarget, "failed to set TCP_CONGESTION", {"error", fd::error_text(err)},
                {"algorithm", algorithm});
    } else {
      KLOG_DEBUG(kTarget, "set congestion control algorithm", {"algorithm", algorithm});
    }
  }
  return {};
}

Result<void> apply_stream_options(int fd, const config::NetworkSocketConfig& config) {
  // TCP_NODELAY and SO_KEEPALIVE are written both ways, so a false setting turns them off rather
  // than leaving the kernel's value.
  if (auto r = set_int_fatal(fd, IPPROTO_TCP, TCP_NODELAY, config.tcp_nodelay ? 1 : 0,
                             "setsockopt TCP_NODELAY");
      !r) {
    return r;
  }
  if (auto r = set_int_fatal(fd, SOL_SOCKET, SO_KEEPALIVE, config.tcp_keepalive ? 1 : 0,
                             "setsockopt SO_KEEPALIVE");
      !r) {
    return r;
  }
  // A zero idle time means "kernel defaults": none of the three tuning options is
  // touched then, whatever the interval and retry keys say.
  if (config.tcp_keepalive && config.keepalive_secs.value_or(0) != 0) {
    if (auto r = set_int_fatal(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "setsockopt SO_KEEPALIVE"); !r) {
      return r;
    }
    // The idle time goes through capped_seconds. Interval and retry count are set only when
    // non-zero, so zero keeps the kernel default for each.
    if (auto r = set_int_fatal(fd, IPPROTO_TCP, TCP_KEEPIDLE, capped_seconds(*config.keepalive_secs),
                               "setsockopt TCP_KEEPIDLE");
        !r) {
      return r;
    }
    if (config.keepalive_interval_secs.value_or(0) != 0) {
      if (auto r = set_int_fatal(fd, IPPROTO_TCP, TCP_KEEPINTVL,
                                 capped_seconds(*config.keepalive_interval_secs),
                                 "setsockopt TCP_KEEPINTVL");
          !r) {
        return r;
      }
    }
    if (config.keepalive_retries.value_or(0) != 0) {
      // The retry count is cast straight to int, without the cap the second values get.
      if (auto r = set_int_fatal(fd, IPPROTO_TCP, TCP_KEEPCNT,
                                 static_cast<int>(*config.keepalive_retries), "setsockopt TCP_KEEPCNT");
          !r) {
        return r;
      }
    }
  }
  // Only ever turned on, never off; see reapply_stream_options.
  if (config.tcp_quickack) {
    if (auto r = set_int_fatal(fd, IPPROTO_TCP, TCP_QUICKACK, 1, "setsockopt TCP_QUICKACK"); !r) {
      return r;
    }
  }
  // IP_TOS at the IPv4 level also on IPv6 sockets: it then marks the IPv4-mapped
  // traffic of a dual-stack socket; where the kernel refuses it, the socket is used
  // unmarked.
  if (config.ip_tos) {
    const int tos = *config.ip_tos;
    if (const int err = set_int_option(fd, IPPROTO_IP, IP_TOS, tos); err != 0) {
      KLOG_WARN(kTarget, "failed to set socket ToS", {"error", fd::error_text(err)}, {"tos", tos});
    }
  }
  if (config.tcp_notsent_lowat) {
    // Advisory: a refused low-water mark is logged with the configured value, and the socket is
    // used without it.
    const int wat = static_cast<int>(*config.tcp_notsent_lowat);
    if (const int err = set_int_option(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, wat); err != 0) {
      KLOG_WARN(kTarget, "failed to set TCP_NOTSENT_LOWAT", {"error", fd::error_text(err)},
                {"wat", *config.tcp_notsent_lowat});
    }
  }
  // Advisory, like ToS and TCP_NOTSENT_LOWAT.
  if (config.so_busy_poll) {
    const int usecs = static_cast<int>(*config.so_busy_poll);
    if (const int err = set_int_option(fd, SOL_SOCKET, SO_BUSY_POLL, usecs); err != 0) {
      KLOG_WARN(kTarget, "failed to set SO_BUSY_POLL", {"error", fd::error_text(err)},
                {"usecs", *config.so_busy_poll});
    }
  }
  // Unlike the options just above, a refused buffer size is fatal.
  if (config.recv_buffer_size) {
    if (auto r = set_int_fatal(fd, SOL_SOCKET, SO_RCVBUF, low_32_bits(*config.recv_buffer_size),
                               "setsockopt SO_RCVBUF");
        !r) {
      return r;
    }
  }
  if (config.send_buffer_size) {
    if (auto r = set_int_fatal(fd, SOL_SOCKET, SO_SNDBUF, low_32_bits(*config.send_buffer_size),
                               "setsockopt SO_SNDBUF");
        !r) {
      return r;
    }
  }
  return {};
}

// Only TCP_QUICKACK is reapplied, since the flag is not permanent on Linux. When it is disabled,
// this succeeds without a call.
Result<void> reapply_stream_options(int fd, const config::NetworkSocketConfig& config) {
  if (!config.tcp_quickack) return {};
  return set_int_fatal(fd, IPPROTO_TCP, TCP_QUICKACK, 1, "setsockopt TCP_QUICKACK");
}

namespace detail {

// The outbound-only tuning between socket creation and connect().
Result<void> apply_outbound_pre_connect_options(int fd, const config::NetworkSocketConfig& config) {
  // Interface and mark are set before connect so that the connect itself is routed by them. These
  // steps run once per outbound connection and log at trace level, where the listener steps use
  // debug.
  if (auto r = bind_to_device(fd, config); !r) return r;
  if (config.bind_interface) {
    KLOG_TRACE(kTarget, "bound outbound socket to network interface", {"interface", *config.bind_interface});
  }
  if (config.fwmark) {
    // A refused mark is fatal here, as it is on listeners.
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &*config.fwmark, sizeof *config.fwmark) != 0) {
      return fd::os_error(errno, "setsockopt SO_MARK");
    }
    KLOG_TRACE(kTarget, "set outbound socket fwmark", {"fwmark", *config.fwmark});
  }
  if (config.congestion_control) {
    const std::string& algorithm = *config.congestion_control;
    if (has_nul(algorithm)) return invalid_input("congestion_control contains null byte");
    if (const int err = set_congestion(fd, algorithm); err != 0) {
      KLOG_WARN(kTarget, "failed to set TCP_CONGESTION", {"error", fd::error_text(err)},
                {"algorithm", algorithm}, {"direction", "outbound"});
    } else {
      KLOG_DEBUG(kTarget, "set congestion control algorithm", {"algorithm", algorithm},
                 {"direction", "outbound"});
    }
  }
  // TCP_FASTOPEN_CONNECT is advisory: on failure the connect proceeds without it.
  if (config.tcp_fastopen) {
    if (const int err = set_int_option(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, 1); err != 0) {
      KLOG_WARN(kTarget, "failed to set TCP_FASTOPEN_CONNECT on outbound socket",
                {"error", fd::error_text(err)});
    } else {
      KLOG_TRACE(kTarget, "TCP Fast Open Connect enabled on outbound socket");
    }
  }
  return {};
}

// The listener-only steps between creation and bind().
Result<void> apply_listener_pre_bind_options(int fd, const config::NetworkSocketConfig& config) {
  // Reuse flags must be set before bind to affect it, and a refusal is fatal.
  if (config.reuse_address) {
    if (auto r = set_int_fatal(fd, SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt SO_REUSEADDR"); !r) return r;
  }
  if (config.reuse_port) {
    if (auto r = set_int_fatal(fd, SOL_SOCKET, SO_REUSEPORT, 1, "setsockopt SO_REUSEPORT"); !r) return r;
  }
  if (auto r = bind_to_device(fd, config); !r) return r;
  if (config.bind_interface) {
    KLOG_DEBUG(kTarget, "bound socket to network interface", {"interface", *config.bind_interface});
  }
  if (config.fwmark) {
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &*config.fwmark, sizeof *config.fwmark) != 0) {
      return fd::os_error(errno, "setsockopt SO_MARK");
    }
    KLOG_DEBUG(kTarget, "set socket fwmark for policy routing", {"fwmark", *config.fwmark});
  }
  return {};
}

}  // namespace detail

}  // namespace korvu::network
