#pragma once
// The service's answers to the connection handler: the legacy ping and the status
// query from the status service, the join decision from the join hooks. One instance
// per process, owned by the process state; every member may run from many connection
// tasks at once.
//
// It also keeps the upstream status cache (`motd.upstream_cache_ms`), one per cache
// setting and upstream address: a reload that changes either starts a fresh one.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "korvu/session/registry.hpp"
#include "korvu/connection/services.hpp"
#include "motd/status_cache.hpp"
#include "proxy/hooks.hpp"

namespace vardel_korvu::proxy {

class ProxyServices final : public korvu::connection::ConnectionServices {
 public:
  // Both must outlive the services: the registry gives the status template its
  // online count, the hooks answer the join checks.
  ProxyServices(const korvu::session::SessionRegistry& registry, const JoinHookContext& hooks)
      : registry_(registry), hooks_(hooks) {}

  boost::asio::awaitable<korvu::Result<void>> serve_legacy_ping(
      const korvu::log::Span& span, boost::asio::ip::tcp::socket& client, korvu::ConfigSnapshot config,
      std::int32_t online_count, const korvu::inbound::ClientAddresses& addresses) override;

  boost::asio::awaitable<korvu::Result<void>> serve_status(const korvu::log::Span& span,
                                                           boost::asio::ip::tcp::socket& client,
                                                           korvu::minecraft::PacketReader& reader,
                                                           const korvu::minecraft::Handshake& handshake,
                                                           korvu::ConfigSnapshot config,
                                                           const korvu::inbound::ClientAddresses& addresses) override;

  boost::asio::awaitable<korvu::Result<korvu::connection::JoinOutcome>> check_join(
      const korvu::log::Span& span, korvu::connection::JoinCheck check) override;

 private:
  // The cache for this configuration, or null when it has none (or is not in upstream
  // mode). Shared: requests under way keep the one they started with after a reload
  // has replaced it.
  std::shared_ptr<motd::UpstreamStatusCache> status_cache_for(const korvu::config::VardelKorvuConfig& config);

  const korvu::session::SessionRegistry& registry_;
  const JoinHookContext& hooks_;

  std::mutex cache_mutex_;  // guards the three below; never held across a suspension
  std::shared_ptr<motd::UpstreamStatusCache> cache_;
  std::uint64_t cache_ttl_ms_ = 0;
  std::string cache_target_;
};

}  // namespace vardel_korvu::proxy
