#pragma once
// Option steps shared by the listener and outbound sequences (listen_and_connect.cpp)
// and implemented beside the other socket options (socket_options.cpp). Private to the
// network module.

#include "korvu/config.hpp"
#include "korvu/result.hpp"

namespace korvu::network::detail {

// SO_REUSEADDR, SO_REUSEPORT, SO_BINDTODEVICE and SO_MARK of a listener, before bind().
Result<void> apply_listener_pre_bind_options(int fd, const config::NetworkSocketConfig& config);

// SO_BINDTODEVICE, SO_MARK, TCP_CONGESTION and TCP_FASTOPEN_CONNECT of an outbound
// socket, before connect().
Result<void> apply_outbound_pre_connect_options(int fd, const config::NetworkSocketConfig& config);

}  // namespace korvu::network::detail
