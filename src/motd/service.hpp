#pragma once
// The status service: answers a modern server-list query (handshake next state 1)
// with a Status Response built from the local template or taken from an upstream
// server, then answers the client's ping as `motd.ping_mode` says. The connection
// ends afterwards; status connections are never relayed.
//
// Runs in the connection's coroutine, on its strand; only the template's placeholder
// search uses other threads. Owns nothing beyond the request: the client socket and
// reader belong to the connection handler, an upstream session lives for one request.
// Log target `vardel_korvu::motd::service`.

#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "korvu/config.hpp"
#include "korvu/live_config.hpp"
#include "korvu/log.hpp"
#include "korvu/minecraft/packet_io.hpp"
#include "korvu/minecraft/protocol.hpp"
#include "korvu/result.hpp"
#include "korvu/session/registry.hpp"
#include "motd/status_cache.hpp"

namespace vardel_korvu::motd {

// Largest status request and ping request (wire size) read from a client.
inline constexpr std::size_t kClientStatusLimit = 1024;

// What one status exchange did; logged at DEBUG as "[CONNECT/MOTD] status served to
// client" before serve_status completes.
struct StatusResult {
  korvu::config::MotdMode motd_mode = korvu::config::MotdMode::Local;
  korvu::config::PingMode ping_mode = korvu::config::PingMode::Local;
  std::size_t status_request_bytes = 0;  // the status request's canonical wire size
  std::size_t motd_response_bytes = 0;   // the Status Response frame written
  std::size_t ping_request_bytes = 0;    // 0 when no ping request was read
  std::size_t pong_bytes = 0;            // 0 when no pong was written
  std::optional<std::int64_t> pong_payload;
  std::optional<std::uint64_t> upstream_ping_ms;  // passthrough ping only
};

// What a status query needs beyond the request itself.
struct StatusOptions {
  // Sent before the handshake on every upstream status session: the PROXY header for
  // the client with `network.proxy_protocol.send_to_upstream`, else empty.
  korvu::minecraft::ByteSpan upstream_preamble;
  // In upstream mode with `motd.upstream_cache_ms`: the status JSON comes from the
  // cache, fetched from the upstream only on a miss. Null: no cache.
  UpstreamStatusCache* cache = nullptr;
};

// Serves one status query on `client`. `reader` is the client's reader (it may already
// hold the status request). The online count is read from `registry` when the
// template is rendered. `span` is the connection's span. Each read from the client
// (status request, ping request) is bounded by `network.socket.first_packet_timeout_ms`:
// "read status request timed out after <n>ms", "read ping request timed out after <n>ms".
//
// Errors end the exchange with nothing more written: the reader's and decoders'
// errors (a status request with a body is refused before any upstream connection),
// "missing upstream MOTD session", "missing MOTD favicon path", "missing MOTD ping
// target address", the upstream session's errors ("upstream status connection timed
// out", ...; nothing is sent to the client then), the favicon loader's, and the
// client write errors.
boost::asio::awaitable<korvu::Result<StatusResult>> serve_status(const korvu::log::Span& span,
                                                                 boost::asio::ip::tcp::socket& client,
                                                                 korvu::minecraft::PacketReader& reader,
                                                                 const korvu::minecraft::Handshake& handshake,
                                                                 korvu::ConfigSnapshot config,
                                                                 const korvu::session::SessionRegistry& registry,
                                                                 StatusOptions options = {});

}  // namespace vardel_korvu::motd
