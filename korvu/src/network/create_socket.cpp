#include "korvu/network/socket_options.hpp"

#include <cerrno>
#include <netinet/in.h>

#include "korvu/fd.hpp"
#include "korvu/log.hpp"

namespace korvu::network {

namespace {

// The kernels without Multipath TCP answer one of these: ENOPROTOOPT when MPTCP is
// built but disabled (net.mptcp.enabled = 0), EPROTONOSUPPORT when it is not built,
// EINVAL on older kernels that do not know the protocol number at all.
bool is_missing_mptcp(int err) noexcept {
  return err == ENOPROTOOPT || err == EPROTONOSUPPORT || err == EINVAL;
}

}  // namespace

Result<UniqueFd> create_stream_socket(int family, bool multipath, bool nonblocking) {
  const int type = SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0);
  if (multipath) {
    const int fd = ::socket(family, type, kIpprotoMptcp);
    if (fd >= 0) {
      KLOG_TRACE("korvu::network::socket", "multipath tcp enabled");
      return UniqueFd(fd);
    }
    const int err = errno;
    if (!is_missing_mptcp(err)) return fd::os_error(err, "socket IPPROTO_MPTCP");
    KLOG_WARN("korvu::network::socket", "multipath tcp unavailable on this kernel, falling back to tcp",
              {"error", fd::error_text(err)});
  }
  const int fd = ::socket(family, type, IPPROTO_TCP);
  if (fd < 0) return fd::os_error(errno, "socket");
  return UniqueFd(fd);
}

}  // namespace korvu::network
