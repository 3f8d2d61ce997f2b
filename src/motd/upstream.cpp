/*
 * Opens a status connection to an upstream Minecraft server and reads its answers, each step
 * bounded by a time limit. open_upstream_session wraps open_unbounded in io::within: it resolves
 * the target, connects to the first endpoint that accepts, sends the preamble, the rewritten
 * handshake and the client's request bytes in one write, and can read the status response before
 * returning the session. The session keeps the status JSON in status_json_, so status_json() reads
 * the socket only until a read succeeds. exchange_ping reads that response first when it is still
 * unread, so the status frame is never taken for the pong. One packet reader serves every read of
 * the session.
 */
#include "motd/upstream.hpp"

#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>

#include "korvu/minecraft/error.hpp"
#include "motd/io.hpp"

namespace vardel_korvu::motd {
namespace {

namespace asio = boost::asio;
namespace mc = korvu::minecraft;
using asio::awaitable;
using asio::ip::tcp;
using korvu::Error;
using korvu::Result;
using Clock = std::chrono::steady_clock;

// Everything open_upstream_session does, without its time limit.
awaitable<Result<UpstreamMotdSession>> open_unbounded(const mc::RuntimeAddress& target,
                                                      std::chrono::milliseconds time_limit,
                                                      const mc::Handshake& client_handshake,
                                                      mc::ByteSpan request_bytes, bool fetch_status,
                                                      mc::ByteSpan preamble) {
  Result<std::vector<tcp::endpoint>> endpoints = co_await io::resolve(std::string(target.host()), target.port());
  if (!endpoints) co_return std::move(endpoints).error();
  Result<tcp::socket> connected = co_await io::connect_first(std::move(*endpoints));
  if (!connected) co_return std::move(connected).error();
  // The session keeps the same time limit for its later status and ping reads.
  UpstreamMotdSession session(std::move(*connected), time_limit);

  Result<mc::EncodedPacket, mc::ProtocolError> handshake =
      mc::encode_handshake(client_handshake.with_address(target.host(), target.port()));
  if (!handshake) co_return handshake.error().to_error().context("encode upstream handshake");
  // The preamble must come first, since the upstream reads it before the handshake; the client's
  // request bytes follow the handshake unchanged.
  std::vector<std::uint8_t> request(preamble.begin(), preamble.end());
  request.insert(request.end(), handshake->begin(), handshake->end());
  request.insert(request.end(), request_bytes.begin(), request_bytes.end());
  if (Result<void> written = co_await io::write_all(session.stream(), asio::buffer(request)); !written) {
    co_return std::move(written).error();
  }

  // Reading the status here makes a slow or bad response fail the open within the same limit; the
  // JSON stays cached in the session.
  if (fetch_status) {
    Result<std::shared_ptr<const std::string>> status = co_await session.status_json();
    if (!status) co_return std::move(status).error();
  }
  co_return std::move(session);
}

}  // namespace

UpstreamMotdSession::UpstreamMotdSession(tcp::socket stream, std::chrono::milliseconds time_limit)
    : stream_(std::move(stream)),
      time_limit_(time_limit),
      reader_(std::make_unique<mc::PacketReader>(kUpstreamReadChunk)) {}

awaitable<Result<std::shared_ptr<const std::string>>> UpstreamMotdSession::read_status_json() {
  Result<mc::RawPacket, mc::ProtocolError> frame = co_await reader_->read_packet(stream_, kUpstreamStatusLimit);
  if (!frame) co_return frame.error().to_error();
  Result<std::string, mc::ProtocolError> json = mc::decode_status_response(*frame);
  if (!json) co_return json.error().to_error();
  // Only a successful read is cached, so after a failure the next call reads the socket again.
  status_json_ = std::make_shared<const std::string>(std::move(*json));
  co_return status_json_;
}

awaitable<Result<std::shared_ptr<const std::string>>> UpstreamMotdSession::status_json() {
  // A cached response costs no I/O and no time limit.
  if (status_json_) co_return status_json_;
  auto read = co_await io::within(time_limit_, read_status_json());
  // An empty result from within means the limit ran out before the read finished.
  if (!read) co_return io::timed_out("upstream status response timed out");
  co_return std::move(*read);
}

awaitable<Result<UpstreamPong>> UpstreamMotdSession::exchange_ping(std::int64_t payload) {
  // The status read here has no limit of its own: ping's within bounds the read and the exchange
  // together.
  if (!status_json_) {
    Result<std::shared_ptr<const std::string>> status = co_await read_status_json();
    if (!status) co_return std::move(status).error();
  }
  // Timing starts after the status read, so the measured time covers only the ping round trip.
  const Clock::time_point start = Clock::now();
  // Ping Request and Pong Response share one layout: id 1 and an 8-byte payload.
  Result<mc::EncodedPacket, mc::ProtocolError> ping = mc::encode_pong(payload);
  if (!ping) co_return ping.error().to_error();
  if (Result<void> written = co_await io::write_all(stream_, asio::buffer(ping->data(), ping->size())); !written) {
    co_return std::move(written).error();
  }
  Result<mc::RawPacket, mc::ProtocolError> frame = co_await reader_->read_packet(stream_, kUpstreamPongLimit);
  if (!frame) co_return frame.error().to_error();
  // The reply is decoded with the ping decoder because both packets share one layout; the echoed
  // payload is returned as received and is not compared with `payload` here.
  Result<std::int64_t, mc::ProtocolError> echoed = mc::decode_ping_request(*frame);
  if (!echoed) co_return echoed.error().to_error();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // duration_cast truncates, so a round trip under one millisecond reports 0.
  co_return UpstreamPong{*echoed, elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0};
}

awaitable<Result<UpstreamPong>> UpstreamMotdSession::ping(std::int64_t payload) {
  auto pong = co_await io::within(time_limit_, exchange_ping(payload));
  if (!pong) co_return io::timed_out("upstream status ping timed out");
  co_return std::move(*pong);
}

awaitable<Result<UpstreamMotdSession>> open_upstream_session(mc::RuntimeAddress target,
                                                             std::chrono::milliseconds time_limit,
                                                             mc::Handshake client_handshake,
                                                             mc::ByteSpan request_bytes, bool fetch_status,
                                                             mc::ByteSpan preamble) {
  // One limit covers resolve, connect, write and the optional status read together.
  auto opened = co_await io::within(
      time_limit, open_unbounded(target, time_limit, client_handshake, request_bytes, fetch_status, preamble));
  if (!opened) co_return io::timed_out("upstream status connection timed out");
  co_return std::move(*opened);
}

}  // namespace vardel_korvu::motd
