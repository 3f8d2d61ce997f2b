#pragma once
// The service's answers to the connection handler: the legacy ping and the status
// query from the status service, the join decision from the join hooks. One instance
// per process, owned by the process state; every member may run from many connection
// tasks at once.

#include "korvu/session/registry.hpp"
#include "korvu/transport/services.hpp"
#include "proxy/hooks.hpp"

namespace vardel_korvu::proxy {

class ProxyServices final : public korvu::transport::ConnectionServices {
 public:
  // Both must outlive the services: the registry gives the status template its
  // online count, the hooks answer the join checks.
  ProxyServices(const korvu::session::SessionRegistry& registry, const JoinHookContext& hooks)
      : registry_(registry), hooks_(hooks) {}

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

 private:
  const korvu::session::SessionRegistry& registry_;
  const JoinHookContext& hooks_;
};

}  // namespace vardel_korvu::proxy
