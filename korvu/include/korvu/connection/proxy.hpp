#pragma once
// The upstream path of an allowed login: rewrites the player's handshake to name the
// address the control API chose, registers the session under its connection id,
// connects upstream, sends the rewritten handshake and the player's Login Start in
// one write, and hands both sockets to the relay. Log targets
// `korvu::connection::proxy` and (for the connect) `korvu::outbound`; every event is
// written inside the connection's span.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "korvu/result.hpp"
#include "korvu/session/report.hpp"
#include "korvu/session/session.hpp"
#include "korvu/connection/services.hpp"

namespace korvu::connection {

// Runs the upstream path to the end of the relay. Takes ownership of the client
// socket; the upstream socket is its own. Must run on the connection's strand.
// Uses shared.live_config (a fresh snapshot), shared.registry and, when the decision
// carries a connection id, shared.traffic (if set) to register the connection.
//
// Returns the relay's report (traffic, relay mode, target address, the address
// written into the handshake) or the first failure with its context:
//   "encode handshake", the session registry's error (unchanged),
//   "failed to connect to upstream <target>", "encode login start",
//   "write rewritten handshake + login start", "relay bidirectional".
// A session registered on the way stays registered until finalization removes it.
boost::asio::awaitable<Result<session::ConnectionReport>> proxy_to_upstream(boost::asio::ip::tcp::socket client,
                                                                            UpstreamRequest request,
                                                                            const SharedState& shared,
                                                                            const session::SessionRecord& session);

}  // namespace korvu::connection
