#pragma once
// What the connection handler cannot know on its own and asks the service for: the
// legacy ping answer, the status answer and the join decision (ConnectionServices).
// The core defines this interface and the service implements it; everything else on
// the connection path (the upstream connect, the relay, finalization) is the core's.
//
// Also SharedState: the references every connection task holds on the process-wide
// state, which main owns and keeps alive until the runtime is torn down.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "korvu/inbound/limits.hpp"
#include "korvu/inbound/proxy_protocol.hpp"
#include "korvu/live_config.hpp"
#include "korvu/log.hpp"
#include "korvu/minecraft/frame.hpp"
#include "korvu/minecraft/packet_io.hpp"
#include "korvu/minecraft/protocol.hpp"
#include "korvu/minecraft/runtime_address.hpp"
#include "korvu/result.hpp"
#include "korvu/session/registry.hpp"
#include "korvu/session/report.hpp"
#include "korvu/session/session.hpp"
#include "korvu/session/traffic_sink.hpp"

namespace korvu::connection {

// What the control service needs to decide on a login.
struct JoinCheck {
  std::string player_name;
  std::string player_uuid;  // hyphenated lower case
  std::optional<boost::asio::ip::tcp::endpoint> peer_addr;
  std::string client_host;  // the handshake's server address, exactly as received
  std::int32_t protocol_version = 0;
  std::size_t login_start_bytes = 0;  // the Login Start's wire size
  std::int32_t online_count = 0;      // the registry's online counter, read once
};

struct JoinAllowed {
  minecraft::RuntimeAddress target_addr;
  std::optional<minecraft::RuntimeAddress> rewrite_addr;
  std::optional<std::string> connection_id;
};

struct JoinDenied {
  std::string kick_reason;
};

using JoinOutcome = std::variant<JoinAllowed, JoinDenied>;

// Everything the upstream path gets from the handler besides the client socket. The
// client's packet reader is not handed on: a client sends nothing after Login Start
// until the server answers, so it holds no bytes that would need forwarding.
struct UpstreamRequest {
  minecraft::Handshake handshake;
  minecraft::RawPacket login_start;  // forwarded unchanged in content
  // Bytes the player sent after the Login Start that were read along with it; they
  // follow the Login Start upstream.
  std::vector<std::uint8_t> client_leftover;
  JoinAllowed decision;
  std::string player_name;
  std::string player_uuid;
  std::chrono::steady_clock::time_point start;  // the handler's start instant
  inbound::ClientAddresses client;               // for the upstream's PROXY header
  inbound::AdmissionTicket* ticket = nullptr;     // released from "pending" when the relay starts
  // The options the client socket was tuned with at accept, if that succeeded.
  const config::NetworkSocketConfig* client_tuned_with = nullptr;
};

// The service's answers on the connection path. Every member is called from the
// connection's coroutine (on its strand) and must never block it. `span` is the
// connection's span `connection`: log inside it.
class ConnectionServices {
 public:
  virtual ~ConnectionServices() = default;

  // Answers a legacy 0xFE ping (the 0xFE byte is already consumed). `addresses` are
  // the client's (for an upstream's PROXY header).
  virtual boost::asio::awaitable<Result<void>> serve_legacy_ping(const log::Span& span,
                                                                 boost::asio::ip::tcp::socket& client,
                                                                 ConfigSnapshot config, std::int32_t online_count,
                                                                 const inbound::ClientAddresses& addresses) = 0;

  // Serves a status query: `reader` may already hold the status request. Every read
  // from the client is bounded by `network.socket.first_packet_timeout_ms`.
  virtual boost::asio::awaitable<Result<void>> serve_status(const log::Span& span,
                                                            boost::asio::ip::tcp::socket& client,
                                                            minecraft::PacketReader& reader,
                                                            const minecraft::Handshake& handshake,
                                                            ConfigSnapshot config,
                                                            const inbound::ClientAddresses& addresses) = 0;

  // Asks the control service about a login. An error closes the connection without
  // a reply; it is returned to finalization unchanged.
  virtual boost::asio::awaitable<Result<JoinOutcome>> check_join(const log::Span& span, JoinCheck check) = 0;
};

// The process-wide state a connection task works with. Copies share the referents,
// which must outlive every connection task (main keeps them until the runtime is
// gone).
struct SharedState {
  session::SessionRegistry& registry;
  LiveConfig& live_config;
  ConnectionServices& services;
  session::TrafficSink* traffic = nullptr;  // null: no traffic accounting
  inbound::InboundGuards* guards = nullptr;  // null: refusals after a PROXY header are only closed
};

}  // namespace korvu::connection
