#pragma once
// UpstreamMotdSession: a short-lived connection to an upstream Minecraft server on
// which the relay plays the client's part of a status exchange, so that the status
// JSON, the favicon or the ping answer can come from that server.
//
// Owns the upstream socket and its packet reader; the socket is closed when the
// session is destroyed, at the end of the status request that opened it (at most one
// per request). Used by the connection's coroutine only, on its strand.
//
// Time limits: opening (resolve, connect, the request write and, when asked for, the
// reading of the status response) finishes within the limit given to
// open_upstream_session or fails with "upstream status connection timed out". The
// later reads are bounded by the same limit, so that an upstream that stops
// answering cannot hold the client's connection: "upstream status response timed
// out", "upstream status ping timed out".

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "korvu/minecraft/packet_io.hpp"
#include "korvu/minecraft/protocol.hpp"
#include "korvu/minecraft/runtime_address.hpp"
#include "korvu/minecraft/wire.hpp"
#include "korvu/result.hpp"

namespace vardel_korvu::motd {

// Largest status response (wire size) accepted from an upstream on the modern path.
inline constexpr std::size_t kUpstreamStatusLimit = 1024;
// Largest pong frame accepted from an upstream.
inline constexpr std::size_t kUpstreamPongLimit = 1024;
// Read chunk of the session's packet reader.
inline constexpr std::size_t kUpstreamReadChunk = 16384;

struct UpstreamPong {
  std::int64_t payload = 0;     // as the upstream returned it
  std::uint64_t elapsed_ms = 0; // from the ping write to the decoded pong, rounded down
};

class UpstreamMotdSession {
 public:
  UpstreamMotdSession(boost::asio::ip::tcp::socket stream, std::chrono::milliseconds time_limit);
  UpstreamMotdSession(UpstreamMotdSession&&) noexcept = default;
  UpstreamMotdSession& operator=(UpstreamMotdSession&&) noexcept = default;

  // The upstream's status JSON, reading its Status Response now when it has not been
  // read yet (limit kUpstreamStatusLimit). Reader and decoder errors unchanged.
  boost::asio::awaitable<korvu::Result<std::shared_ptr<const std::string>>> status_json();

  // Sends a ping with `payload` and waits for the pong. The status response that
  // answered the request bytes is read first if it has not been read yet.
  boost::asio::awaitable<korvu::Result<UpstreamPong>> ping(std::int64_t payload);

  bool has_status_json() const noexcept { return status_json_ != nullptr; }
  boost::asio::ip::tcp::socket& stream() noexcept { return stream_; }

 private:
  boost::asio::awaitable<korvu::Result<std::shared_ptr<const std::string>>> read_status_json();
  boost::asio::awaitable<korvu::Result<UpstreamPong>> exchange_ping(std::int64_t payload);

  boost::asio::ip::tcp::socket stream_;
  std::chrono::milliseconds time_limit_;
  std::unique_ptr<korvu::minecraft::PacketReader> reader_;
  std::shared_ptr<const std::string> status_json_;
};

// Opens a session to `target`: resolves it, connects (TCP_NODELAY), sends `preamble`
// (a PROXY header for the client, or nothing), the client's handshake rewritten to the target's host and port (protocol version and
// next state kept, a NUL-introduced suffix of the client's address kept) followed by
// `request_bytes` in one write, and with `fetch_status` reads the status response.
// `request_bytes` must stay valid until the returned awaitable completes.
// Errors: "upstream status connection timed out" when `time_limit` passes first,
// "could not resolve to any address", the connect and write errors unchanged, the
// handshake encoder's and the status reader's errors.
boost::asio::awaitable<korvu::Result<UpstreamMotdSession>> open_upstream_session(
    korvu::minecraft::RuntimeAddress target, std::chrono::milliseconds time_limit,
    korvu::minecraft::Handshake client_handshake, korvu::minecraft::ByteSpan request_bytes, bool fetch_status,
    korvu::minecraft::ByteSpan preamble = {});

}  // namespace vardel_korvu::motd
