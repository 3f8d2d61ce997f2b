#include "korvu/connection/proxy.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "korvu/elapsed.hpp"
#include "korvu/minecraft/small_vector.hpp"
#include "korvu/network/socket_options.hpp"
#include "korvu/outbound/connect.hpp"
#include "korvu/relay/relay.hpp"
#include "korvu/metrics/metrics.hpp"

namespace korvu::connection {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "korvu::transport::proxy";

// The rewritten handshake and the Login Start leave together; both fit inline in
// the normal case.
using FirstWrite = minecraft::SmallByteVector<512>;

// The upstream of a relay, and the addresses its report names.
struct OpenedUpstream {
  tcp::socket upstream;
  std::string target_text;
  std::string rewrite_text;
};

// Every step before the relay: registration, connect, first write, options. Runs in
// a frame of its own that ends before the relay starts, so a relaying connection
// does not keep this one's locals alive.
awaitable<Result<OpenedUpstream>> open_upstream(tcp::socket& client, UpstreamRequest request,
                                                const SharedState& shared, const session::SessionRecord& session,
                                                const ConfigSnapshot& config) {
  const log::Span& span = session.span();
  const JoinAllowed& decision = request.decision;
  const minecraft::RuntimeAddress& target = decision.target_addr;
  const minecraft::RuntimeAddress& handshake_addr = decision.rewrite_addr ? *decision.rewrite_addr : target;

  const minecraft::Handshake rewritten = request.handshake.with_address(handshake_addr.host(), handshake_addr.port());

  if (decision.connection_id) {
    const std::string& connection_id = *decision.connection_id;
    span.record("connection_id", connection_id);
    session.cells().connection_id.set(connection_id);
    if (Result<void> registered = shared.registry.register_session(session, target.text()); !registered) {
      co_return std::move(registered).error();
    }
    KLOG_TRACE_IN(span, kTarget, "[CONNECT/OUTBOUND] registered connection", {"connection_id", connection_id},
                  {"active_remaining", shared.registry.active_count()});
  }

  Result<minecraft::EncodedPacket, minecraft::ProtocolError> handshake_frame = minecraft::encode_handshake(rewritten);
  if (!handshake_frame) co_return handshake_frame.error().to_error().context("encode handshake");
  KLOG_TRACE_IN(span, kTarget, "[CONNECT/OUTBOUND] rewrote handshake and connecting upstream",
                {"rewrite_addr", handshake_addr.text()}, {"rewritten_handshake_bytes", handshake_frame->size()},
                {"target_addr", target.text()}, {"elapsed_ms", elapsed_ms(request.start)});

  Result<tcp::socket> connected = co_await outbound::connect_upstream(target, config->network.socket, span);
  if (!connected) co_return std::move(connected).error().context("failed to connect to upstream " + target.text());
  tcp::socket upstream = std::move(connected).value();
  KLOG_INFO_IN(span, kTarget, "[CONNECT/OUTBOUND] upstream connected", {"target_addr", target.text()});

  if (decision.connection_id && shared.traffic) {
    shared.traffic->register_connection(session, *decision.connection_id, request.player_name, request.player_uuid,
                                        client.native_handle(), upstream.native_handle());
  }

  Result<minecraft::EncodedPacket, minecraft::ProtocolError> login_frame = request.login_start.to_wire_bytes();
  if (!login_frame) co_return login_frame.error().to_error().context("encode login start");

  // With `send_to_upstream`, the upstream learns the player's address from a PROXY
  // header ahead of everything else.
  std::vector<std::uint8_t> proxy_header;
  if (const auto& proxy = config->network.proxy_protocol; proxy && proxy->send_to_upstream) {
    proxy_header = inbound::upstream_proxy_header(*proxy->send_to_upstream, request.client, client);
  }

  FirstWrite first_write;
  first_write.reserve(proxy_header.size() + handshake_frame->size() + login_frame->size() +
                      request.client_leftover.size());
  first_write.append({proxy_header.data(), proxy_header.size()});
  first_write.append(handshake_frame->span());
  first_write.append(login_frame->span());
  // What the player sent after its Login Start and the reader already took from the
  // socket: the upstream gets it next, as if relayed.
  first_write.append({request.client_leftover.data(), request.client_leftover.size()});
  auto [write_ec, written] = co_await asio::async_write(upstream, asio::buffer(first_write.data(), first_write.size()),
                                                        asio::as_tuple(asio::use_awaitable));
  if (write_ec || written != first_write.size()) {
    Error error = write_ec ? Error::from_code(write_ec)
                           : Error("failed to write whole buffer", make_error_code(IoKind::Other));
    co_return std::move(error).context("write rewritten handshake + login start");
  }

  // Options once more on both sockets; a failure here does not stop the relay. The
  // upstream socket was tuned with this very snapshot when it connected, and so was
  // the client at accept unless a reload changed the options since (or they failed).
  const bool client_tuned = request.client_tuned_with && *request.client_tuned_with == config->network.socket;
  if (client_tuned) {
    (void)network::reapply_stream_options(client.native_handle(), config->network.socket);
  } else {
    (void)network::apply_stream_options(client.native_handle(), config->network.socket);
  }
  (void)network::reapply_stream_options(upstream.native_handle(), config->network.socket);
  co_return OpenedUpstream{std::move(upstream), target.text(), handshake_addr.text()};
}

}  // namespace

awaitable<Result<session::ConnectionReport>> proxy_to_upstream(tcp::socket client, UpstreamRequest request,
                                                               const SharedState& shared,
                                                               const session::SessionRecord& session) {
  const ConfigSnapshot config = shared.live_config.load();
  inbound::AdmissionTicket* const request_ticket = request.ticket;
  Result<OpenedUpstream> opened = co_await open_upstream(client, std::move(request), shared, session, config);
  if (!opened) co_return std::move(opened).error();

  const config::RelayMode mode = config->network.relay.mode;
  KLOG_TRACE_IN(session.span(), kTarget, "[CONNECT/RELAY] starting bidirectional relay",
                {"relay_mode", config::to_string(mode)});

  session.cells().enter(metrics::Phase::Relaying);
  if (request_ticket) request_ticket->start_relaying();
  Result<relay::RelayTraffic> relayed =
      co_await relay::relay_bidirectional(std::move(client), std::move(opened->upstream), *config,
                                          relay::RelayCounters::of(session.shared_cells()), session.span());
  if (!relayed) co_return std::move(relayed).error().context("relay bidirectional");

  session::ConnectionReport report;
  report.connection_traffic = *relayed;
  report.relay_mode = mode;
  report.target_addr = std::move(opened->target_text);
  report.rewrite_addr = std::move(opened->rewrite_text);
  co_return report;
}

}  // namespace korvu::connection
