#include "proxy/services.hpp"

#include <utility>

#include "korvu/metrics/metrics.hpp"
#include "motd/legacy.hpp"
#include "motd/service.hpp"

namespace vardel_korvu::proxy {

boost::asio::awaitable<korvu::Result<void>> ProxyServices::serve_legacy_ping(
    const korvu::log::Span& span, boost::asio::ip::tcp::socket& client, korvu::ConfigSnapshot config,
    std::int32_t online_count) {
  korvu::metrics::metrics().legacy_pings.inc();
  return motd::serve_legacy_ping(span, client, std::move(config), online_count);
}

boost::asio::awaitable<korvu::Result<void>> ProxyServices::serve_status(
    const korvu::log::Span& span, boost::asio::ip::tcp::socket& client, korvu::minecraft::PacketReader& reader,
    const korvu::minecraft::Handshake& handshake, korvu::ConfigSnapshot config) {
  namespace m = korvu::metrics;
  const auto mode_of = [](korvu::config::MotdMode mode) {
    return mode == korvu::config::MotdMode::Upstream ? m::StatusMode::Upstream : m::StatusMode::Local;
  };
  const m::StatusMode configured = mode_of(config->motd.mode);
  // The exchange's record is logged by the status service itself.
  korvu::Result<motd::StatusResult> served =
      co_await motd::serve_status(span, client, reader, handshake, std::move(config), registry_);
  if (!served) {
    m::metrics().status_requests.at(configured, m::StatusResult::Failed).inc();
    co_return std::move(served).error();
  }
  m::metrics().status_requests.at(mode_of(served->motd_mode), m::StatusResult::Answered).inc();
  if (served->ping_request_bytes > 0) {
    using korvu::config::PingMode;
    const m::PingMode ping = served->ping_mode == PingMode::ZeroMs        ? m::PingMode::ZeroMs
                             : served->ping_mode == PingMode::Passthrough ? m::PingMode::Passthrough
                             : served->ping_mode == PingMode::Disconnect  ? m::PingMode::Disconnect
                                                                          : m::PingMode::Local;
    m::metrics().pings[ping].inc();
  }
  co_return korvu::Result<void>();
}

boost::asio::awaitable<korvu::Result<korvu::transport::JoinOutcome>> ProxyServices::check_join(
    const korvu::log::Span& span, korvu::transport::JoinCheck check) {
  return proxy::check_join(span, std::move(check), hooks_);
}

}  // namespace vardel_korvu::proxy
