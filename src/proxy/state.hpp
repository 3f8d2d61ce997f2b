#pragma once
// ProcessState: the process-wide state of one run, in one object. The main routine
// fills it in start-up order; `main` owns it and destroys it only after the runtime
// has been torn down, so every task on the runtime (connections, the reload watcher,
// the traffic job, closed reports) may hold plain references into it. Members are
// destroyed in reverse order: each one only refers to those declared above it.

#include <memory>
#include <optional>

#include "korvu/inbound/limits.hpp"
#include "korvu/live_config.hpp"
#include "korvu/session/registry.hpp"
#include "logging/logging.hpp"
#include "proxy/api/service.hpp"
#include "proxy/hooks.hpp"
#include "proxy/services.hpp"
#include "proxy/traffic/background.hpp"
#include "proxy/traffic/reporter.hpp"

namespace vardel_korvu::proxy {

struct ProcessState {
  std::optional<logging::FilterHandle> log_filter;
  std::unique_ptr<api::ApiService> api;
  std::unique_ptr<traffic::TrafficReporter> traffic;
  // Stopped by the main routine before the runtime goes (releasing it posts to the
  // job's strand).
  traffic::TrafficJobHandle traffic_job;
  std::optional<korvu::LiveConfig> live_config;
  korvu::session::SessionRegistry registry;
  // The listener's limits: every connection's admission ticket refers to them.
  korvu::inbound::InboundGuards guards;
  std::optional<JoinHookContext> hooks;
  std::optional<ProxyServices> services;
};

}  // namespace vardel_korvu::proxy
