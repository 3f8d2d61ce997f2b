#include "motd/service.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "korvu/minecraft/error.hpp"
#include "korvu/minecraft/runtime_address.hpp"
#include "korvu/runtime/deadline.hpp"
#include "motd/context.hpp"
#include "motd/favicon.hpp"
#include "motd/io.hpp"
#include "motd/legacy.hpp"
#include "motd/status_json.hpp"
#include "motd/upstream.hpp"

namespace vardel_korvu::motd {
namespace {

namespace asio = boost::asio;
namespace mc = korvu::minecraft;
using asio::awaitable;
using asio::ip::tcp;
using korvu::Error;
using korvu::Result;
using korvu::config::FaviconMode;
using korvu::config::MotdMode;
using korvu::config::PingMode;

constexpr std::string_view kTarget = "vardel_korvu::motd::service";

std::string_view variant_name(MotdMode mode) {
  return mode == MotdMode::Upstream ? "Upstream" : "Local";
}

std::string_view variant_name(PingMode mode) {
  switch (mode) {
    case PingMode::Local: return "Local";
    case PingMode::ZeroMs: return "ZeroMs";
    case PingMode::Passthrough: return "Passthrough";
    case PingMode::Disconnect: return "Disconnect";
  }
  return "Local";
}

// The address an upstream session for this request goes to: the MOTD upstream in
// upstream mode, else the favicon source for a passed-through favicon, else the
// ping target.
const std::string& session_target_text(const korvu::config::MotdConfig& motd) {
  if (motd.mode == MotdMode::Upstream) return motd.upstream_addr;
  if (motd.favicon.mode == FaviconMode::Passthrough) {
    return motd.favicon.target_addr ? *motd.favicon.target_addr : motd.upstream_addr;
  }
  return motd.ping_target_addr ? *motd.ping_target_addr : motd.upstream_addr;
}

// A client read under the first-packet timeout: a client must not hold its
// connection by going quiet between the frames of its query.
awaitable<Result<mc::RawPacket>> read_client_frame(tcp::socket& client, mc::PacketReader& reader,
                                                   std::uint64_t limit_ms, std::string_view what) {
  // Usually the request came with the handshake: no read, no deadline to arm.
  Result<std::optional<mc::RawPacket>, mc::ProtocolError> ready = reader.take_frame(kClientStatusLimit);
  if (!ready) co_return ready.error().to_error();
  if (*ready) co_return std::move(**ready);
  auto frame = co_await korvu::runtime::socket_within(client, korvu::runtime::time_limit(limit_ms),
                                               reader.read_packet(client, kClientStatusLimit));
  if (!frame) {
    co_return korvu::runtime::timed_out(std::string(what) + " timed out after " + std::to_string(limit_ms) + "ms");
  }
  if (!*frame) co_return frame->error().to_error();
  co_return std::move(*frame).value();
}

awaitable<Result<std::int64_t>> read_ping_request(tcp::socket& client, mc::PacketReader& reader,
                                                  std::uint64_t limit_ms, StatusResult& result) {
  Result<mc::RawPacket> frame = co_await read_client_frame(client, reader, limit_ms, "read ping request");
  if (!frame) co_return std::move(frame).error();
  Result<std::int64_t, mc::ProtocolError> payload = mc::decode_ping_request(*frame);
  if (!payload) co_return payload.error().to_error();
  result.ping_request_bytes = frame->wire_size;
  co_return *payload;
}

// The upstream's status JSON for the cache: a session of this request's own, kept in
// `session` so that a passed-through ping can use it too.
awaitable<Result<std::shared_ptr<const std::string>>> fetch_for_cache(const std::string& target_text,
                                                                      std::chrono::milliseconds time_limit,
                                                                      const mc::Handshake& handshake,
                                                                      mc::ByteSpan request_bytes,
                                                                      mc::ByteSpan preamble,
                                                                      std::optional<UpstreamMotdSession>& session) {
  Result<mc::RuntimeAddress> target = mc::parse_runtime_address(target_text);
  if (!target) co_return Error("missing upstream MOTD session");
  Result<UpstreamMotdSession> opened = co_await open_upstream_session(std::move(*target), time_limit, handshake,
                                                                      request_bytes, /*fetch_status=*/true, preamble);
  if (!opened) co_return std::move(opened).error();
  session.emplace(std::move(*opened));
  co_return co_await session->status_json();
}

awaitable<Result<void>> write_pong(tcp::socket& client, std::int64_t payload, StatusResult& result) {
  Result<mc::EncodedPacket, mc::ProtocolError> pong = mc::encode_pong(payload);
  if (!pong) co_return pong.error().to_error();
  if (Result<void> written = co_await io::write_all(client, asio::buffer(pong->data(), pong->size())); !written) {
    co_return std::move(written).error();
  }
  result.pong_bytes = pong->size();
  result.pong_payload = payload;
  co_return Result<void>();
}

// The last local statuses this thread rendered. With the favicon taken from the
// template (or removed), a local status is a function of the configuration snapshot,
// the online count and the client's protocol version only, so a flood of status
// requests renders and patches it once per change instead of once per request.
struct CachedStatus {
  korvu::ConfigSnapshot config;  // held, so that the address cannot be reused
  std::int32_t online = 0;
  std::int32_t protocol = 0;
  std::shared_ptr<const std::string> json;
};
constexpr std::size_t kCachedStatuses = 4;
thread_local std::array<CachedStatus, kCachedStatuses> t_cached_statuses;
thread_local std::size_t t_next_cached_status = 0;

std::shared_ptr<const std::string> find_local_status(const korvu::ConfigSnapshot& config, std::int32_t online,
                                                     std::int32_t protocol) {
  for (const CachedStatus& entry : t_cached_statuses) {
    if (entry.json && entry.config == config && entry.online == online && entry.protocol == protocol) {
      return entry.json;
    }
  }
  return nullptr;
}

void remember_local_status(const korvu::ConfigSnapshot& config, std::int32_t online, std::int32_t protocol,
                           std::shared_ptr<const std::string> json) {
  t_cached_statuses[t_next_cached_status] = CachedStatus{config, online, protocol, std::move(json)};
  t_next_cached_status = (t_next_cached_status + 1) % kCachedStatuses;
}

}  // namespace

awaitable<Result<StatusResult>> serve_status(const korvu::log::Span& span, tcp::socket& client,
                                             mc::PacketReader& reader, const mc::Handshake& handshake,
                                             korvu::ConfigSnapshot config,
                                             const korvu::session::SessionRegistry& registry, StatusOptions options) {
  const korvu::config::MotdConfig& motd = config->motd;
  const std::chrono::milliseconds time_limit = io::time_limit(motd.upstream_ping_timeout_ms);
  StatusResult result;
  result.motd_mode = motd.mode;
  result.ping_mode = motd.ping_mode;

  const std::uint64_t read_limit_ms = config->network.socket.first_packet_timeout_ms;

  // 1. The status request: id 0 and nothing else, checked before any upstream work.
  Result<mc::RawPacket> request = co_await read_client_frame(client, reader, read_limit_ms, "read status request");
  if (!request) co_return std::move(request).error();
  if (auto decoded = mc::decode_status_request(*request); !decoded) co_return decoded.error().to_error();
  result.status_request_bytes = request->wire_size;
  Result<mc::EncodedPacket, mc::ProtocolError> request_bytes = request->to_wire_bytes();
  if (!request_bytes) co_return request_bytes.error().to_error();

  // 2-3. At most one upstream session, shared by the status JSON, the favicon and the
  // ping. An address that does not parse means no session; what needed it fails below.
  // With the cache, the status JSON is looked up first and a session is opened only
  // on a miss (or for a passed-through ping).
  std::optional<UpstreamMotdSession> session;
  const bool cached_json = options.cache != nullptr && motd.mode == MotdMode::Upstream;
  const bool needs_session = !cached_json && (motd.mode == MotdMode::Upstream ||
                                              motd.favicon.mode == FaviconMode::Passthrough ||
                                              motd.ping_mode == PingMode::Passthrough);
  if (needs_session) {
    if (Result<mc::RuntimeAddress> target = mc::parse_runtime_address(session_target_text(motd)); target) {
      Result<UpstreamMotdSession> opened =
          co_await open_upstream_session(std::move(*target), time_limit, handshake, request_bytes->span(),
                                         /*fetch_status=*/true, options.upstream_preamble);
      if (!opened) co_return std::move(opened).error();
      session.emplace(std::move(*opened));
    }
  }

  // 4-6. The status JSON: a local one comes from this thread's cache when it was
  // rendered for the same snapshot, online count and client protocol.
  const std::int32_t online = registry.online_count();
  const bool cacheable = motd.mode == MotdMode::Local &&
                         (motd.favicon.mode == FaviconMode::Json || motd.favicon.mode == FaviconMode::Remove);
  std::shared_ptr<const std::string> patched =
      cacheable ? find_local_status(config, online, handshake.protocol_version) : nullptr;
  if (!patched) {
    // 4. The base JSON.
    std::string rendered;
    std::string_view base_json;
    std::shared_ptr<const std::string> upstream_json;
    if (motd.mode == MotdMode::Local) {
      const StatusContext context = build_status_context(motd, config->network.relay.mode, online);
      base_json = render_template(motd.local_json, context, rendered);
    } else if (cached_json) {
      // (A named job: g++ 12 mishandles a capturing lambda temporary in a co_await.)
      UpstreamStatusCache::Fetch fetch = [&] {
        return fetch_for_cache(motd.upstream_addr, time_limit, handshake, request_bytes->span(),
                               options.upstream_preamble, session);
      };
      Result<std::shared_ptr<const std::string>> json =
          co_await options.cache->get(handshake.protocol_version, handshake.server_address, std::move(fetch));
      if (!json) co_return std::move(json).error();
      upstream_json = std::move(*json);
      base_json = *upstream_json;
    } else {
      if (!session) co_return Error("missing upstream MOTD session");
      Result<std::shared_ptr<const std::string>> json = co_await session->status_json();
      if (!json) co_return std::move(json).error();
      upstream_json = std::move(*json);
      base_json = *upstream_json;
    }

    // 5. The favicon input.
    std::optional<std::string> favicon_uri;
    std::optional<std::string_view> favicon_source;
    if (motd.favicon.mode == FaviconMode::Path) {
      if (!motd.favicon.path) co_return Error("missing MOTD favicon path");
      Result<std::string> uri = co_await load_favicon(*motd.favicon.path);
      if (!uri) co_return std::move(uri).error();
      favicon_uri = std::move(*uri);
    } else if (motd.favicon.mode == FaviconMode::Passthrough && (session || upstream_json)) {
      if (!upstream_json) {
        Result<std::shared_ptr<const std::string>> json = co_await session->status_json();
        if (!json) co_return std::move(json).error();
        upstream_json = std::move(*json);
      }
      favicon_source = *upstream_json;
    }

    // 6-7. Patch and encode.
    patched = std::make_shared<const std::string>(patch_status_json(
        base_json, motd.protocol, handshake.protocol_version, motd.favicon.mode, favicon_uri, favicon_source));
    if (cacheable) remember_local_status(config, online, handshake.protocol_version, patched);
  }
  Result<mc::EncodedPacket, mc::ProtocolError> response = mc::encode_status_response(*patched);
  if (!response) co_return response.error().to_error();
  result.motd_response_bytes = response->size();

  // 8. Write, and answer the ping.
  switch (motd.ping_mode) {
    case PingMode::ZeroMs: {
      // The pong goes out with the response, before the client has pinged; its ping
      // is never read.
      Result<mc::EncodedPacket, mc::ProtocolError> pong = mc::encode_pong(0);
      if (!pong) co_return pong.error().to_error();
      std::vector<std::uint8_t> both(response->begin(), response->end());
      both.insert(both.end(), pong->begin(), pong->end());
      if (Result<void> written = co_await io::write_all(client, asio::buffer(both)); !written) {
        co_return std::move(written).error();
      }
      result.pong_bytes = pong->size();
      result.pong_payload = 0;
      break;
    }
    case PingMode::Local: {
      if (Result<void> written = co_await io::write_all(client, asio::buffer(response->data(), response->size()));
          !written) {
        co_return std::move(written).error();
      }
      Result<std::int64_t> payload = co_await read_ping_request(client, reader, read_limit_ms, result);
      if (!payload) co_return std::move(payload).error();
      if (Result<void> pong = co_await write_pong(client, *payload, result); !pong) co_return std::move(pong).error();
      break;
    }
    case PingMode::Passthrough: {
      if (Result<void> written = co_await io::write_all(client, asio::buffer(response->data(), response->size()));
          !written) {
        co_return std::move(written).error();
      }
      Result<std::int64_t> payload = co_await read_ping_request(client, reader, read_limit_ms, result);
      if (!payload) co_return std::move(payload).error();
      if (!session) {
        const std::string& ping_target = motd.ping_target_addr ? *motd.ping_target_addr : motd.upstream_addr;
        Result<mc::RuntimeAddress> target = mc::parse_runtime_address(ping_target);
        if (!target) co_return Error("missing MOTD ping target address");
        Result<UpstreamMotdSession> opened =
            co_await open_upstream_session(std::move(*target), time_limit, handshake,
                                           mc::ByteSpan(mc::kStatusRequestFrame), /*fetch_status=*/false,
                                           options.upstream_preamble);
        if (!opened) co_return std::move(opened).error();
        session.emplace(std::move(*opened));
      }
      Result<UpstreamPong> upstream_pong = co_await session->ping(*payload);
      if (!upstream_pong) co_return std::move(upstream_pong).error();
      result.upstream_ping_ms = upstream_pong->elapsed_ms;
      if (Result<void> pong = co_await write_pong(client, upstream_pong->payload, result); !pong) {
        co_return std::move(pong).error();
      }
      break;
    }
    case PingMode::Disconnect: {
      if (Result<void> written = co_await io::write_all(client, asio::buffer(response->data(), response->size()));
          !written) {
        co_return std::move(written).error();
      }
      boost::system::error_code ec;
      client.shutdown(tcp::socket::shutdown_send, ec);
      if (ec) co_return Error::from_code("shutdown status stream", ec);
      break;
    }
  }

  // 9. Report; the session closes when this frame ends.
  KLOG_DEBUG_IN(span, kTarget, "[CONNECT/MOTD] status served to client", {"motd_mode", variant_name(result.motd_mode)},
                {"ping_mode", variant_name(result.ping_mode)}, {"status_request_bytes", result.status_request_bytes},
                {"motd_response_bytes", result.motd_response_bytes},
                {"ping_request_bytes", result.ping_request_bytes}, {"pong_bytes", result.pong_bytes},
                {"pong_payload", result.pong_payload ? korvu::log::FieldValue(*result.pong_payload)
                                                      : korvu::log::FieldValue()},
                {"upstream_ping_ms", result.upstream_ping_ms ? korvu::log::FieldValue(*result.upstream_ping_ms)
                                                              : korvu::log::FieldValue()});
  co_return result;
}

}  // namespace vardel_korvu::motd
