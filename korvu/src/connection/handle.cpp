#include "korvu/connection/handle.hpp"

#include <algorithm>
#include <array>
#include <concepts>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "korvu/elapsed.hpp"
#include "korvu/minecraft/error.hpp"
#include "korvu/minecraft/protocol.hpp"
#include "korvu/network/address.hpp"
#include "korvu/runtime/deadline.hpp"
#include "korvu/connection/finalize.hpp"
#include "korvu/connection/proxy.hpp"
#include "korvu/metrics/metrics.hpp"

namespace korvu::connection {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using session::ConnectionOutcome;
using session::ConnectionReport;

constexpr std::string_view kTarget = "korvu::transport::handle";

Error timed_out(std::string_view what, std::uint64_t timeout_ms) {
  return runtime::timed_out(std::string(what) + " timed out after " + std::to_string(timeout_ms) + "ms");
}

awaitable<std::tuple<boost::system::error_code, std::size_t>> read_one_byte(tcp::socket& client, std::uint8_t& byte) {
  return client.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
}

Result<void> shutdown_send(tcp::socket& client) {
  boost::system::error_code ec;
  client.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Error::from_code(ec);
  return {};
}

// The player's UUID: the Login Start's, or the derived offline one.
std::string player_uuid_of(const minecraft::LoginStart& login) {
  if (login.player_uuid) return login.player_uuid->to_string();
  return minecraft::offline_player_uuid(login.username);
}

// The login path from the Login Start to the join decision: the request for the
// upstream path, or nothing when the player was turned away with a kick.
awaitable<Result<std::optional<UpstreamRequest>>> read_login(tcp::socket& client,
                                                             const inbound::ClientAddresses& addresses,
                                                             std::unique_ptr<minecraft::PacketReader> reader,
                                                             minecraft::Handshake handshake, Clock::time_point start,
                                                             const SharedState& shared,
                                                             const session::SessionRecord& session,
                                                             std::uint64_t timeout_ms) {
  const log::Span& span = session.span();
  session.set_phase(session::kPhaseLogin);

  // The Login Start gets the first frame's deadline too: a client that stops after
  // its handshake must not hold a connection and a task. Usually it came with the
  // handshake, and there is nothing to wait for.
  Result<std::optional<minecraft::RawPacket>, minecraft::ProtocolError> ready = reader->take_frame(kLoginStartLimit);
  if (!ready.ok()) co_return ready.error().to_error().context("read login start packet");
  if (!ready->has_value()) {
    auto frame = co_await runtime::socket_within(client, runtime::time_limit(timeout_ms),
                                                 reader->read_packet(client, kLoginStartLimit));
    if (!frame) co_return timed_out("read login start packet", timeout_ms);
    if (!frame->ok()) co_return frame->error().to_error().context("read login start packet");
    ready->emplace(std::move(*frame).value());
  }
  minecraft::RawPacket login_frame = std::move(**ready);
  KLOG_TRACE_IN(span, kTarget, "[CONNECT/LOGIN] read login start packet", {"elapsed_ms", elapsed_ms(start)});
  // The reader's work ends with the Login Start. What it read beyond goes upstream
  // with it; its chunk must not stay resident for the relay's life.
  minecraft::ByteSpan leftover = reader->pending();
  std::vector<std::uint8_t> client_leftover(leftover.begin(), leftover.end());
  reader.reset();

  if (login_frame.id != minecraft::LoginStart::kId) {
    co_return minecraft::ProtocolError::decode("invalid login packet id").to_error().context("decode login hello");
  }
  Result<minecraft::LoginStart, minecraft::ProtocolError> decoded = minecraft::decode_login_start(login_frame);
  if (!decoded.ok()) co_return decoded.error().to_error().context("decode login hello");
  minecraft::LoginStart login = std::move(decoded).value();

  std::string player_uuid = player_uuid_of(login);
  span.record("player_name", login.username);
  span.record("player_uuid", player_uuid);

  JoinCheck check;
  check.player_name = login.username;
  check.player_uuid = player_uuid;
  check.peer_addr = addresses.peer;
  check.client_host = handshake.server_address;
  check.protocol_version = handshake.protocol_version;
  check.login_start_bytes = login_frame.wire_size;
  check.online_count = shared.registry.online_count();
  session.cells().enter(metrics::Phase::ControlApiWait);
  Result<JoinOutcome> outcome = co_await shared.services.check_join(span, std::move(check));
  session.cells().enter(metrics::Phase::Login);
  if (!outcome.ok()) co_return std::move(outcome).error();

  if (auto* allowed = std::get_if<JoinAllowed>(&*outcome)) {
    co_return std::optional<UpstreamRequest>(UpstreamRequest{std::move(handshake), std::move(login_frame),
                                                             std::move(client_leftover), std::move(*allowed),
                                                             std::move(login.username), std::move(player_uuid),
                                                             start, addresses});
  }

  const std::string& kick_reason = std::get<JoinDenied>(*outcome).kick_reason;
  KLOG_INFO_IN(span, kTarget, "[CONNECT/LOGIN] player join denied", {"kick_reason", kick_reason});
  Result<minecraft::EncodedPacket, minecraft::ProtocolError> kick =
      minecraft::encode_login_disconnect(minecraft::kick_reason_json(kick_reason));
  if (!kick.ok()) co_return kick.error().to_error().context("build disconnect packet");
  if (Result<void> written = co_await runtime::write_all(client, asio::buffer(kick->data(), kick->size())); !written.ok()) {
    co_return std::move(written).error();
  }
  if (Result<void> shut = shutdown_send(client); !shut.ok()) co_return std::move(shut).error();
  KLOG_TRACE_IN(span, kTarget, "[CONNECT/LOGIN] rejected login with kick packet",
                {"login_start_bytes", login_frame.wire_size}, {"kick_packet_bytes", kick->size()});
  co_return std::optional<UpstreamRequest>{};
}

// A connection that goes on to log in: what the login path needs from the opening.
struct LoginHandOff {
  std::unique_ptr<minecraft::PacketReader> reader;
  minecraft::Handshake handshake;
  Clock::time_point start;
};

// How the opening of a connection ended: served here (or failed), or a login.
struct Opening {
  template <class T>
    requires std::constructible_from<ConnectionOutcome, T>
  Opening(T&& ended) : outcome(std::forward<T>(ended)) {}  // NOLINT: implicit on purpose
  Opening(LoginHandOff handoff) : outcome(session::HandledConnection{}), login(std::move(handoff)) {}

  ConnectionOutcome outcome;  // when `login` is empty
  std::optional<LoginHandOff> login;
};

// The first byte and the first frame: legacy ping, probe, status, or the hand-off to
// the login path. In a frame of its own, which a relaying connection no longer keeps.
awaitable<Opening> read_opening(tcp::socket& client, ConfigSnapshot& config, const SharedState& shared,
                                const session::SessionRecord& session, Admission* admission,
                                inbound::ClientAddresses& addresses) {
  const log::Span& span = session.span();
  const Clock::time_point start = Clock::now();
  KLOG_TRACE_IN(span, kTarget, "[CONNECT] connection handling started", {"elapsed_ms", elapsed_ms(start)});

  if (!config) config = shared.live_config.load();
  const std::chrono::milliseconds timeout = runtime::time_limit(config->network.socket.first_packet_timeout_ms);

  // A trusted front's header, and what of the client's stream was read with it.
  std::vector<std::uint8_t> early;
  if (admission && admission->proxy_header) {
    Result<inbound::ReceivedProxyHeader> received =
        co_await inbound::read_proxy_header(client, config->network.socket.first_packet_timeout_ms);
    if (!received) co_return std::move(received).error();
    const minecraft::ProxyHeader& header = received->header;
    // A LOCAL header (the front's own health check) keeps the socket's address.
    std::optional<minecraft::IpAddress> charged_to;
    if (header.command == minecraft::ProxyCommand::Proxy && header.has_addresses) {
      addresses.peer = inbound::to_tcp_endpoint(header.source);
      addresses.local = inbound::to_tcp_endpoint(header.destination);
      span.record("peer_addr", network::format_socket_address(addresses.peer->data()));
      charged_to = header.source.address;
    } else if (addresses.peer) {
      charged_to = inbound::to_ip_endpoint(*addresses.peer).address;
    }
    KLOG_TRACE_IN(span, kTarget, "[CONNECT] read PROXY protocol header", {"version", header.version},
                  {"header_bytes", header.size}, {"elapsed_ms", elapsed_ms(start)});
    if (admission->ticket && charged_to) {
      if (Result<void, inbound::RejectReason> charged = admission->ticket.attribute(*charged_to); !charged) {
        if (shared.guards) {
          shared.guards->refuse(charged.error(),
                                addresses.peer ? network::format_socket_address(addresses.peer->data()) : "");
        }
        admission->refused = true;
        co_return ConnectionReport::handled_locally();
      }
    }
    early = std::move(received->after);
  }

  std::uint8_t first_byte = 0;
  if (!early.empty()) {
    first_byte = early.front();
  } else {
    auto first = co_await runtime::socket_within(client, timeout, read_one_byte(client, first_byte));
    if (!first) co_return timed_out("read first byte", config->network.socket.first_packet_timeout_ms);
    if (auto [ec, n] = *first; ec || n == 0) {
      if (ec == asio::error::eof || (!ec && n == 0)) {
        co_return Error("early eof", make_error_code(IoKind::UnexpectedEof)).context("read first byte");
      }
      co_return Error::from_code(ec).context("read first byte");
    }
  }
  KLOG_TRACE_IN(span, kTarget, "[CONNECT] read first byte from client", {"elapsed_ms", elapsed_ms(start)},
                {"first_byte", first_byte});

  if (first_byte == 0xFE) {
    session.set_phase(session::kPhaseLocal);
    KLOG_DEBUG_IN(span, kTarget, "[CONNECT/MOTD] detected legacy ping (0xFE)");
    Result<void> served =
        co_await shared.services.serve_legacy_ping(span, client, config, shared.registry.online_count(), addresses);
    if (!served.ok()) co_return std::move(served).error().context("serve legacy ping");
    co_return ConnectionReport::handled_locally();
  }

  // On the heap, so that a login can let it go before the relay: a connection holds
  // it only while it reads its first frames. Made once a frame is on its way.
  std::unique_ptr<minecraft::PacketReader> reader(
      new (std::nothrow) minecraft::PacketReader(config->network.buffer.packet_read_buffer_size));
  if (!reader) co_return Error("allocate packet reader", std::make_error_code(std::errc::not_enough_memory));

  // The first frame gets a deadline of its own, counted from the first byte.
  if (early.empty()) {
    reader->seed({&first_byte, 1});
  } else {
    reader->seed({early.data(), early.size()});
  }
  auto frame = co_await runtime::socket_within(client, timeout, reader->read_packet(client, kHandshakeLimit));
  if (!frame) co_return timed_out("read handshake packet", config->network.socket.first_packet_timeout_ms);
  if (!frame->ok()) co_return frame->error().to_error().context("read handshake packet");
  const minecraft::RawPacket& first_frame = frame->value();

  if (first_frame.id == kProbePacketId) {
    if (Result<void> written = co_await runtime::write_all(client, asio::buffer(kProbeAnswer)); !written.ok()) {
      co_return std::move(written).error().context("write magic response");
    }
    if (Result<void> shut = shutdown_send(client); !shut.ok()) {
      co_return std::move(shut).error().context("shutdown magic stream");
    }
    co_return ConnectionReport::handled_locally();
  }

  Result<minecraft::Handshake, minecraft::ProtocolError> decoded = minecraft::decode_handshake(first_frame);
  if (!decoded.ok()) co_return decoded.error().to_error().context("decode handshake");
  minecraft::Handshake handshake = std::move(decoded).value();
  KLOG_TRACE_IN(span, kTarget, "[CONNECT] handshake packet decoded", {"protocol_version", handshake.protocol_version},
                {"next_state", static_cast<std::int32_t>(handshake.next_state)},
                {"original_host", handshake.server_address}, {"original_port", handshake.server_port},
                {"handshake_wire_bytes", first_frame.wire_size}, {"elapsed_ms", elapsed_ms(start)});

  if (handshake.next_state == minecraft::NextState::Status) {
    session.set_phase(session::kPhaseLocal);
    Result<void> served = co_await shared.services.serve_status(span, client, *reader, handshake, config, addresses);
    if (!served.ok()) co_return std::move(served).error().context("serve motd");
    co_return ConnectionReport::handled_locally();
  }

  co_return LoginHandOff{std::move(reader), std::move(handshake), start};
}

}  // namespace

awaitable<ConnectionOutcome> handle_connection(tcp::socket client, std::optional<tcp::endpoint> peer_addr,
                                               ConfigSnapshot config, const SharedState& shared,
                                               const session::SessionRecord& session, Admission* admission) {
  inbound::ClientAddresses addresses{std::move(peer_addr), std::nullopt};
  // The opening and the login up to the join decision each run in a frame of their
  // own: a relaying connection keeps only this one (and the upstream path's) alive.
  Opening opening = co_await read_opening(client, config, shared, session, admission, addresses);
  if (!opening.login) co_return std::move(opening.outcome);
  LoginHandOff& login = *opening.login;
  Result<std::optional<UpstreamRequest>> request =
      co_await read_login(client, addresses, std::move(login.reader), std::move(login.handshake), login.start, shared,
                          session, config->network.socket.first_packet_timeout_ms);
  if (!request.ok()) co_return std::move(request).error();
  if (!request->has_value()) co_return session::HandledConnection{};
  if (admission && admission->ticket) (*request)->ticket = &admission->ticket;
  if (admission && admission->tuned) (*request)->client_tuned_with = &config->network.socket;
  co_return session::to_outcome(
      co_await proxy_to_upstream(std::move(client), std::move(**request), shared, session));
}

awaitable<void> run_connection(AcceptedConnection accepted, SharedState shared) {
  const session::SessionRecord session(std::move(accepted.span));
  const Clock::time_point task_start = Clock::now();
  Admission admission{std::move(accepted.ticket), accepted.proxy_header, false, accepted.tuned};
  // The handler's frame, and with it the client socket (and an upstream socket, if
  // any), is gone by the end of this statement: finalization runs on a closed
  // connection.
  ConnectionOutcome outcome = co_await handle_connection(std::move(accepted.socket), std::move(accepted.peer_addr),
                                                         std::move(accepted.config), shared, session, &admission);
  admission.ticket.release();
  // A refusal by the limits was counted and logged as one; it is no connection to report.
  if (admission.refused) co_return;
  finalize_connection(std::move(outcome), task_start, session, shared.registry, shared.traffic);
}

}  // namespace korvu::connection
