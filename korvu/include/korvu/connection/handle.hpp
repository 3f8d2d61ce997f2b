#pragma once
// The connection handler: what every accepted player connection runs. It reads the
// first byte and the first frame itself, under the first-packet timeout, and decides
// what the connection is: a legacy ping, an identification probe, a status query or
// a login, which goes through the join check to the upstream path. It never relays
// bytes itself, and it never sends an error text to the client: the only bytes it
// writes on its own are the probe answer and the kick packet.
//
// run_connection is the per-connection task the accept loop spawns: the handler,
// then finalization.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "korvu/inbound/accept_loop.hpp"
#include "korvu/inbound/limits.hpp"
#include "korvu/live_config.hpp"
#include "korvu/log.hpp"
#include "korvu/session/report.hpp"
#include "korvu/session/session.hpp"
#include "korvu/connection/services.hpp"

namespace korvu::connection {

// The identification probe: a first frame with this packet id is answered with
// kProbeAnswer and a half-close, before any handshake decoding. The value is the
// ASCII of "KRVU" negated; as a negative number its VarInt always takes five bytes
// (on the wire: 0xAB 0xD3 0xB6 0xA5 0x0B), so it cannot be
// mistaken for a handshake (id 0).
inline constexpr std::int32_t kProbePacketId = -0x4B525655;
inline constexpr std::string_view kProbeAnswer = "vardel-korvu";

// Frame size limits (canonical wire size).
inline constexpr std::size_t kHandshakeLimit = 4096;
inline constexpr std::size_t kLoginStartLimit = 1024;

// How a connection was admitted (see inbound::AcceptedConnection).
struct Admission {
  inbound::AdmissionTicket ticket;  // empty without limits
  bool proxy_header = false;        // a trusted front: a PROXY header comes first
  // Set when the limits refused the client a PROXY header named: the refusal is
  // counted and logged as such, and the connection is not finalized.
  bool refused = false;
  // The accept loop tuned the socket with the accept-time snapshot's options: at the
  // relay's start only TCP_QUICKACK needs setting again, unless a reload changed them.
  bool tuned = false;
};

// Runs one connection from its first byte to the hand-over. Owns the client socket
// (closed when the returned awaitable is destroyed, unless it was handed to the
// upstream path). `config` is the snapshot taken at accept; the login path takes a
// fresh one from shared.live_config. `shared`, `session` and `admission` (none: no
// limits, no PROXY header) must outlive the call; the ticket's connection stops
// counting as pending when its relay starts.
//
// A trusted front's PROXY header is read first (under the first-packet timeout); its
// source address becomes the client's address: the span's `peer_addr`, the join
// check's, the upstream's PROXY header.
// Must run on a strand of its own: it races reads against timers.
//
// Returns the report of a connection answered here (legacy ping, probe, status), the
// upstream path's report, HandledConnection for a refused login (kick sent), or the
// error that ended the connection, with its context chain.
boost::asio::awaitable<session::ConnectionOutcome> handle_connection(
    boost::asio::ip::tcp::socket client, std::optional<boost::asio::ip::tcp::endpoint> peer_addr,
    ConfigSnapshot config, const SharedState& shared, const session::SessionRecord& session,
    Admission* admission = nullptr);

// One accepted connection, as the accept loop hands it over.
using AcceptedConnection = inbound::AcceptedConnection;

// The per-connection task: creates the session (fresh cells, the connection span),
// runs handle_connection, closes the connection and finalizes it. Never fails.
// Spawn it on a strand of its own, with a completion handler that logs an escaped
// exception:
//   co_spawn(make_strand(ioc), run_connection(std::move(accepted), shared),
//            runtime::log_task_exit("connection"));
boost::asio::awaitable<void> run_connection(AcceptedConnection accepted, SharedState shared);

}  // namespace korvu::connection
