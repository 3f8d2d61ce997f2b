/*
 * Implements the connection services by passing each request on to the status service or the join
 * hooks, adding metrics and an upstream PROXY header around them. Both status paths first decide
 * whether the request may open an upstream session, and build the header only in that case.
 * serve_status also takes the shared status cache from status_cache_for before awaiting the status
 * service. Afterwards it counts the outcome. Only status_cache_for touches cache_, cache_ttl_ms_
 * and cache_target_, and its lock is released before it returns, so no co_await ever runs under
 * cache_mutex_.
 */
#include "proxy/services.hpp"

#include <utility>
#include <vector>

#include "korvu/inbound/proxy_protocol.hpp"
#include "korvu/runtime/deadline.hpp"

#include "korvu/metrics/metrics.hpp"
#include "motd/legacy.hpp"
#include "motd/service.hpp"

namespace vardel_korvu::proxy {
namespace {

// Entries kept by the upstream status cache: one per (client protocol, handshake
// host) asked for; a flood of made-up hosts pushes the oldest out.
constexpr std::size_t kStatusCacheEntries = 1024;

// The client's PROXY header for upstream status sessions, when one is to be sent and
// the request can open one (`uses_upstream`): a status answered from the local
// template costs no header (nor the getsockname it may take).
std::vector<std::uint8_t> upstream_preamble(const korvu::config::VardelKorvuConfig& config, bool uses_upstream,
                                            const korvu::inbound::ClientAddresses& addresses,
                                            const boost::asio::ip::tcp::socket& client) {
  const auto& proxy = config.network.proxy_protocol;
  // An empty vector is the "no header" answer: the request cannot reach the upstream, or no header
  // is configured for it.
  if (!uses_upstream || !proxy || !proxy->send_to_upstream) return {};
  return korvu::inbound::upstream_proxy_header(*proxy->send_to_upstream, addresses, client);
}

}  // namespace

std::shared_ptr<motd::UpstreamStatusCache> ProxyServices::status_cache_for(
    const korvu::config::VardelKorvuConfig& config) {
  const auto& motd = config.motd;
  // Only upstream MOTD mode with a cache time set gets a cache; favicon or ping passthrough alone
  // never does.
  if (!motd.upstream_cache_ms || motd.mode != korvu::config::MotdMode::Upstream) return nullptr;
  const std::lock_guard lock(cache_mutex_);
  // A reload that changes the time (say 5000 to 10000 ms) or the upstream address builds a new,
  // empty cache. Requests still holding the old shared_ptr keep using it until they finish.
  if (!cache_ || cache_ttl_ms_ != *motd.upstream_cache_ms || cache_target_ != motd.upstream_addr) {
    cache_ = std::make_shared<motd::UpstreamStatusCache>(korvu::runtime::time_limit(*motd.upstream_cache_ms),
                                                         kStatusCacheEntries);
    cache_ttl_ms_ = *motd.upstream_cache_ms;
    cache_target_ = motd.upstream_addr;
  }
  // The copy is made under the lock, so a concurrent reload cannot free the cache between the
  // check and the return.
  return cache_;
}

boost::asio::awaitable<korvu::Result<void>> ProxyServices::serve_legacy_ping(
    const korvu::log::Span& span, boost::asio::ip::tcp::socket& client, korvu::ConfigSnapshot config,
    std::int32_t online_count, const korvu::inbound::ClientAddresses& addresses) {
  korvu::metrics::metrics().legacy_pings.inc();
  // Unlike serve_status, the legacy ping reaches the upstream only in upstream MOTD mode; favicon
  // and ping passthrough do not count here.
  const bool uses_upstream = config->motd.mode == korvu::config::MotdMode::Upstream;
  // Built before the next line moves `config` away, since the header reads it.
  const std::vector<std::uint8_t> preamble = upstream_preamble(*config, uses_upstream, addresses, client);
  co_return co_await motd::serve_legacy_ping(span, client, std::move(config), online_count, preamble);
}

boost::asio::awaitable<korvu::Result<void>> ProxyServices::serve_status(
    const korvu::log::Span& span, boost::asio::ip::tcp::socket& client, korvu::minecraft::PacketReader& reader,
    const korvu::minecraft::Handshake& handshake, korvu::ConfigSnapshot config,
    const korvu::inbound::ClientAddresses& addresses) {
  namespace m = korvu::metrics;
  const auto mode_of = [](korvu::config::MotdMode mode) {
    return mode == korvu::config::MotdMode::Upstream ? m::StatusMode::Upstream : m::StatusMode::Local;
  };
  // Captured before `config` is moved into the status service: a failure has no result to read the
  // mode from.
  const m::StatusMode configured = mode_of(config->motd.mode);
  // The exchange's record is logged by the status service itself.
  const auto& motd = config->motd;
  // Any of these three settings can make the status service open an upstream session, so each one
  // needs the header.
  const bool uses_upstream = motd.mode == korvu::config::MotdMode::Upstream ||
                             motd.favicon.mode == korvu::config::FaviconMode::Passthrough ||
                             motd.ping_mode == korvu::config::PingMode::Passthrough;
  const std::vector<std::uint8_t> preamble = upstream_preamble(*config, uses_upstream, addresses, client);
  // The local shared_ptr keeps this cache alive across the await below, while only a raw pointer
  // is handed to the status service.
  const std::shared_ptr<motd::UpstreamStatusCache> cache = status_cache_for(*config);
  korvu::Result<motd::StatusResult> served = co_await motd::serve_status(
      span, client, reader, handshake, std::move(config), registry_, motd::StatusOptions{preamble, cache.get()});
  if (!served) {
    // A failed exchange is counted under the configured mode.
    m::metrics().status_requests.at(configured, m::StatusResult::Failed).inc();
    co_return std::move(served).error();
  }
  // A successful one is counted under the mode reported in the result, not the configured one.
  m::metrics().status_requests.at(mode_of(served->motd_mode), m::StatusResult::Answered).inc();
  // Pings are counted only when the client actually sent a ping request after the status.
  if (served->ping_request_bytes > 0) {
    using korvu::config::PingMode;
    // Any ping mode other than the three named ones is counted as Local.
    const m::PingMode ping = served->ping_mode == PingMode::ZeroMs        ? m::PingMode::ZeroMs
                             : served->ping_mode == PingMode::Passthrough ? m::PingMode::Passthrough
                             : served->ping_mode == PingMode::Disconnect  ? m::PingMode::Disconnect
                                                                          : m::PingMode::Local;
    m::metrics().pings[ping].inc();
  }
  co_return korvu::Result<void>();
}

boost::asio::awaitable<korvu::Result<korvu::connection::JoinOutcome>> ProxyServices::check_join(
    const korvu::log::Span& span, korvu::connection::JoinCheck check) {
  // Returns the hooks' awaitable directly instead of awaiting it; hooks_ must stay alive until
  // that coroutine ends.
  return proxy::check_join(span, std::move(check), hooks_);
}

}  // namespace vardel_korvu::proxy
