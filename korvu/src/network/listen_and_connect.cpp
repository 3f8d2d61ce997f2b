/*
 * Builds listening and outbound sockets in the order the kernel needs. Each starts as a
 * nonblocking socket and gets the options that must come before bind or connect. A listener is
 * then bound and set listening; an outbound socket starts its connect. The connect is left in
 * progress, and finish_outbound_connect reads its result once the socket is writable. Any failure
 * returns an error, and the UniqueFd closes the socket.
 */
#include "korvu/network/socket_options.hpp"

#include <cerrno>
#include <netinet/in.h>

#include "korvu/fd.hpp"
#include "korvu/log.hpp"
#include "option_steps.hpp"

namespace korvu::network {

Result<UniqueFd> open_listener(const sockaddr* addr, socklen_t addr_len,
                               const config::NetworkSocketConfig& config) {
  auto created = create_stream_socket(addr->sa_family, config.multipath_tcp, /*nonblocking=*/true);
  if (!created) return std::move(created).error();
  UniqueFd fd = std::move(created).value();

  if (auto r = detail::apply_listener_pre_bind_options(fd.get(), config); !r) {
    return std::move(r).error();
  }
  if (::bind(fd.get(), addr, addr_len) != 0) {
    return fd::os_error(errno, "bind " + format_socket_address(addr));
  }
  // The bound address as the kernel sees it, so that port 0 shows the port it got.
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  const sockaddr* shown = addr;
  // If getsockname fails, the configured address is logged instead.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0) {
    shown = reinterpret_cast<const sockaddr*>(&bound);
  }
  KLOG_INFO("korvu::network", "bound listener to socket address",
            {"listen_addr", format_socket_address(shown)}, {"multipath_tcp", config.multipath_tcp});

  // listen() takes an int; the kernel caps the backlog at net.core.somaxconn anyway.
  const int backlog = config.listen_backlog > static_cast<std::uint32_t>(INT32_MAX)
                          ? INT32_MAX
                          : static_cast<int>(config.listen_backlog);
  if (::listen(fd.get(), backlog) != 0) return fd::os_error(errno, "listen");

  // Runs after listen. Its failures only log a warning, except for a congestion name that contains
  // a NUL byte.
  if (auto r = apply_listener_options(fd.get(), config); !r) return std::move(r).error();
  return fd;
}

Result<UniqueFd> start_outbound_connect(const sockaddr* addr, socklen_t addr_len,
                                        const config::NetworkSocketConfig& config, bool multipath) {
  auto created = create_stream_socket(addr->sa_family, multipath, /*nonblocking=*/true);
  if (!created) return std::move(created).error();
  UniqueFd fd = std::move(created).value();

  if (auto r = detail::apply_outbound_pre_connect_options(fd.get(), config); !r) {
    return std::move(r).error();
  }
  // EINPROGRESS is the normal answer for a nonblocking socket; an immediate success also returns
  // the descriptor.
  if (::connect(fd.get(), addr, addr_len) != 0 && errno != EINPROGRESS) {
    return fd::os_error(errno, "connect");
  }
  return fd;
}

Result<void> finish_outbound_connect(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  // SO_ERROR holds the deferred connect result, and a nonzero value becomes the error.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    return fd::os_error(errno, "getsockopt SO_ERROR");
  }
  if (err != 0) return fd::os_error(err, "connect");
  return {};
}

}  // namespace korvu::network
