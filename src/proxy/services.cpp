#include "proxy/services.hpp"

#include <utility>

#include "motd/legacy.hpp"
#include "motd/service.hpp"

namespace vardel_korvu::proxy {

boost::asio::awaitable<korvu::Result<void>> ProxyServices::serve_legacy_ping(
    const korvu::log::Span& span, boost::asio::ip::tcp::socket& client, korvu::ConfigSnapshot config,
    std::int32_t online_count) {
  return motd::serve_legacy_ping(span, client, std::move(config), online_count);
}

boost::asio::awaitable<korvu::Result<void>> ProxyServices::serve_status(
    const korvu::log::Span& span, boost::asio::ip::tcp::socket& client, korvu::minecraft::PacketReader& reader,
    const korvu::minecraft::Handshake& handshake, korvu::ConfigSnapshot config) {
  // The exchange's record is logged by the status service itself.
  korvu::Result<motd::StatusResult> served =
      co_await motd::serve_status(span, client, reader, handshake, std::move(config), registry_);
  if (!served) co_return std::move(served).error();
  co_return korvu::Result<void>();
}

boost::asio::awaitable<korvu::Result<korvu::transport::JoinOutcome>> ProxyServices::check_join(
    const korvu::log::Span& span, korvu::transport::JoinCheck check) {
  return proxy::check_join(span, std::move(check), hooks_);
}

}  // namespace vardel_korvu::proxy
