#include "proxy/run.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/canonicalize.hpp"
#include "config/config.hpp"
#include "korvu/inbound/accept_loop.hpp"
#include "korvu/live_config.hpp"
#include "korvu/log.hpp"
#include "korvu/runtime/deadline.hpp"
#include "korvu/metrics/metrics.hpp"
#include "korvu/runtime/task.hpp"
#include "korvu/session/registry.hpp"
#include "korvu/connection/handle.hpp"
#include "korvu/connection/services.hpp"
#include "logging/logging.hpp"
#include "metrics/listener.hpp"
#include "proxy/api/service.hpp"
#include "proxy/drain.hpp"
#include "proxy/heap_trim.hpp"
#include "proxy/hooks.hpp"
#include "proxy/reload.hpp"
#include "proxy/services.hpp"
#include "proxy/state.hpp"
#include "proxy/traffic/background.hpp"
#include "proxy/traffic/reporter.hpp"
#include "proxy/shutdown.hpp"

namespace vardel_korvu::proxy {
namespace {

constexpr const char* kTarget = "vardel_korvu::proxy";

// Completes on the first SIGINT or SIGTERM. Both are installed before the wait
// begins; a process that cannot install them cannot be stopped cleanly at all. The
// set stays with the caller, which keeps the signals caught (a second one ends a
// drain) for as long as it holds the set.
boost::asio::awaitable<void> wait_for_shutdown_signal(boost::asio::signal_set& signals) {
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (!ec) signals.add(SIGTERM, ec);
  if (ec) {
    std::fputs("failed to install signal handler\n", stderr);
    std::abort();
  }
  co_await signals.async_wait(boost::asio::use_awaitable);
}

// Counters read at scrape time from the counts that exist anyway. Bytes relayed are
// the totals of finalized connections plus the live counters of the reported ones,
// so a long relay shows while it runs. The sources refer to the process state, which
// outlives the runtime and with it every scrape.
void install_metric_sources(const korvu::session::SessionRegistry& registry,
                            const traffic::TrafficReporter& reporter) {
  auto& bytes = korvu::metrics::metrics().relayed_bytes;
  auto source = [&registry, &reporter](bool upload) -> std::uint64_t {
    const auto live = reporter.live_bytes();
    return upload ? registry.total_upload() + live.upload : registry.total_download() + live.download;
  };
  bytes[korvu::metrics::Direction::Upload].install([source] { return source(true); });
  bytes[korvu::metrics::Direction::Download].install([source] { return source(false); });
  korvu::metrics::metrics().connections_accepted.install([] { return korvu::inbound::total_accepted_count(); });
}

}  // namespace

boost::asio::awaitable<korvu::Result<void>> run_proxy(ProcessState& state) {
  auto loaded = config::load_config();
  if (!loaded.ok()) co_return std::move(loaded).error();
  korvu::config::VardelKorvuConfig cfg = std::move(loaded).value();

  logging::LogOptions log_options{
      .level = cfg.logging.level,
      .format = cfg.logging.format,
      .async_enabled = cfg.logging.async_enabled,
      .time_pattern = "%H:%M:%S",
      .file = cfg.logging.file,
  };
  auto logging_init = logging::init_logging(log_options);
  if (!logging_init.ok()) co_return std::move(logging_init).error();
  std::optional<logging::LogGuard> log_guard = std::move(logging_init->guard);
  state.log_filter.emplace(std::move(logging_init->filter));

  KLOG_INFO(kTarget, "starting vardel-korvu proxy", {"version", kVersion});
  config::canonicalize(cfg);

  auto executor = co_await boost::asio::this_coro::executor;
  auto& ioc = static_cast<boost::asio::io_context&>(
      boost::asio::query(executor, boost::asio::execution::context));

  std::unique_ptr<metrics::MetricsListener> metrics_listener;
  if (cfg.metrics.listen_addr) {
    auto started = metrics::start_metrics_listener(ioc, *cfg.metrics.listen_addr, kVersion);
    if (!started.ok()) co_return std::move(started).error();
    metrics_listener = std::move(started).value();
  }

  auto api_service = api::build_api_service(cfg.api);
  if (!api_service.ok()) co_return std::move(api_service).error();
  state.api = std::move(api_service).value();
  state.traffic = std::make_unique<traffic::TrafficReporter>(*state.api, ioc.get_executor());
  state.traffic_job = traffic::start_traffic_job(ioc.get_executor(), *state.traffic, *state.api,
                                                 cfg.api.traffic_interval_ms);

  state.hooks.emplace(JoinHookContext{entry_node_key_of(cfg.api), *state.api});
  const auto log_file = cfg.logging.file;
  state.live_config.emplace(std::move(cfg));
  state.services.emplace(state.registry, *state.hooks);
  const korvu::connection::SharedState shared{
      .registry = state.registry,
      .live_config = *state.live_config,
      .services = *state.services,
      .traffic = state.traffic.get(),
      .guards = &state.guards,
  };

  install_metric_sources(state.registry, *state.traffic);

  // Freed connection memory inside the heap goes back to the kernel (see heap_trim.hpp).
  const HeapTrimmer heap_trimmer;

  auto watcher = [&state]() { return run_reload_watcher(*state.live_config, *state.log_filter); };
  boost::asio::co_spawn(executor, watcher, korvu::runtime::log_task_exit("reload watcher"));

  // Run loop: the accept loop against the shutdown signal. The accept loop only ever
  // ends with an error (a failed bind, a broken listener), which ends the process
  // without the graceful shutdown; the signal drops the accept loop, closing the
  // listener, while connections already running go on until the runtime is torn down
  // (with `shutdown.drain_timeout_ms`, until they end or the drain period is over).
  auto drain = std::make_shared<ConnectionDrain>();
  korvu::inbound::ConnectionTask task = [shared, drain](korvu::inbound::AcceptedConnection accepted) {
    return run_counted(drain->enter(), korvu::connection::run_connection(std::move(accepted), shared));
  };
  using namespace boost::asio::experimental::awaitable_operators;
  auto signals = std::make_optional<boost::asio::signal_set>(executor);
  auto first = co_await (korvu::inbound::serve_inbound(ioc, *state.live_config, state.guards, std::move(task)) ||
                         wait_for_shutdown_signal(*signals));
  // The accept loop has ended or was dropped with its listener: no longer ready.
  korvu::metrics::set_ready(false);
  if (first.index() == 0) {
    state.traffic_job.stop();
    co_return std::get<0>(std::move(first));
  }

  // With a drain period (the value in force now), connections already accepted may
  // end on their own first; the listener is closed already. Without one the signals
  // go back to their defaults at once, as before.
  if (auto period = state.live_config->load()->shutdown.drain_timeout_ms) {
    co_await drain->drain(*signals, korvu::runtime::time_limit(*period));
  }
  signals.reset();

  graceful_shutdown(log_guard, log_file);

  // Stop the traffic job now; connection tasks still running keep using the state
  // until the runtime is torn down.
  state.traffic_job.stop();
  co_return korvu::Result<void>{};
}

}  // namespace vardel_korvu::proxy
