#include "proxy/services.hpp"

#include <utility>

#include "korvu/transport/proxy.hpp"

namespace vardel_korvu::proxy {

boost::asio::awaitable<korvu::Result<void>> ProxyServices::serve_legacy_ping(
    const korvu::log::Span& span, boost::asio::ip::tcp::socket& client, korvu::ConfigSnapshot config,
    std::int32_t online_count) {
  return status_.serve_legacy_ping(span, client, std::move(config), online_count);
}

boost::asio::awaitable<korvu::Result<void>> ProxyServices::serve_status(
    const korvu::log::Span& span, boost::asio::ip::tcp::socket& client, korvu::minecraft::PacketReader& reader,
    const korvu::minecraft::Handshake& handshake, korvu::ConfigSnapshot config) {
  return status_.serve_status(span, client, reader, handshake, std::move(config));
}

boost::asio::awaitable<korvu::Result<korvu::transport::JoinOutcome>> ProxyServices::check_join(
    const korvu::log::Span& span, korvu::transport::JoinCheck check) {
  return proxy::check_join(span, std::move(check), *hooks_);
}

boost::asio::awaitable<korvu::Result<korvu::session::ConnectionReport>> ProxyServices::proxy_to_upstream(
    boost::asio::ip::tcp::socket client, korvu::transport::UpstreamRequest request,
    const korvu::transport::SharedState& shared, const korvu::session::SessionRecord& session) {
  return korvu::transport::proxy_to_upstream(std::move(client), std::move(request), shared, session);
}

}  // namespace vardel_korvu::proxy
