#pragma once
// The service's implementation of the connection services: status and legacy ping
// from the status service, join checks from the join hooks, and the upstream path of
// the relay core. One instance per process, shared by every connection task.

#include <memory>

#include "korvu/transport/services.hpp"
#include "motd/service.hpp"
#include "proxy/hooks.hpp"

namespace vardel_korvu::proxy {

class ProxyServices final : public korvu::transport::ConnectionServices {
 public:
  ProxyServices(std::shared_ptr<const korvu::session::SessionRegistry> registry,
                std::shared_ptr<const JoinHookContext> hooks)
      : status_(std::move(registry)), hooks_(std::move(hooks)) {}

  boost::asio::awaitable<korvu::Result<void>> serve_legacy_ping(const korvu::log::Span& span,
                                                                boost::asio::ip::tcp::socket& client,
                                                                korvu::ConfigSnapshot config,
                                                                std::int32_t online_count) override;

  boost::asio::awaitable<korvu::Result<void>> serve_status(const korvu::log::Span& span,
                                                           boost::asio::ip::tcp::socket& client,
                                                           korvu::minecraft::PacketReader& reader,
                                                           const korvu::minecraft::Handshake& handshake,
                                                           korvu::ConfigSnapshot config) override;

  boost::asio::awaitable<korvu::Result<korvu::transport::JoinOutcome>> check_join(
      const korvu::log::Span& span, korvu::transport::JoinCheck check) override;

  boost::asio::awaitable<korvu::Result<korvu::session::ConnectionReport>> proxy_to_upstream(
      boost::asio::ip::tcp::socket client, korvu::transport::UpstreamRequest request,
      const korvu::transport::SharedState& shared, const korvu::session::SessionRecord& session) override;

 private:
  motd::StatusService status_;
  std::shared_ptr<const JoinHookContext> hooks_;
};

}  // namespace vardel_korvu::proxy
