#include "proxy/mod.hpp"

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
#include "korvu/metrics/metrics.hpp"
#include "korvu/runtime/task.hpp"
#include "korvu/session/registry.hpp"
#include "korvu/transport/handle.hpp"
#include "korvu/transport/services.hpp"
#include "logging/logging.hpp"
#include "metrics/listener.hpp"
#include "proxy/api/service.hpp"
#include "proxy/heap_trim.hpp"
#include "proxy/hooks.hpp"
#include "proxy/reload.hpp"
#include "proxy/services.hpp"
#include "proxy/traffic/background.hpp"
#include "proxy/traffic/reporter.hpp"
#include "proxy/shutdown.hpp"

namespace vardel_korvu::proxy {
namespace {

constexpr const char* kTarget = "vardel_korvu::proxy";

// Completes on the first SIGINT or SIGTERM. Both are installed before the wait
// begins; a process that cannot install them cannot be stopped cleanly at all.
boost::asio::awaitable<void> wait_for_shutdown_signal() {
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor);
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
// so a long relay shows while it runs. The sources hold no reference: the services
// go at shutdown as they always did.
void install_metric_sources(const std::shared_ptr<korvu::session::SessionRegistry>& registry,
                           const std::shared_ptr<traffic::TrafficReporter>& reporter) {
  auto& bytes = korvu::metrics::metrics().relayed_bytes;
  std::weak_ptr<korvu::session::SessionRegistry> weak_registry = registry;
  std::weak_ptr<traffic::TrafficReporter> weak_reporter = reporter;
  auto source = [weak_registry, weak_reporter](bool upload) -> std::uint64_t {
    std::uint64_t total = 0;
    if (auto r = weak_registry.lock()) total += upload ? r->total_upload() : r->total_download();
    if (auto t = weak_reporter.lock()) total += upload ? t->live_bytes().upload : t->live_bytes().download;
    return total;
  };
  bytes[korvu::metrics::Direction::Upload].install([source] { return source(true); });
  bytes[korvu::metrics::Direction::Download].install([source] { return source(false); });
  korvu::metrics::metrics().connections_accepted.install([] { return korvu::inbound::total_accepted_count(); });
}

}  // namespace

boost::asio::awaitable<korvu::Result<void>> run_proxy() {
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
  auto filter = std::make_shared<logging::FilterHandle>(std::move(logging_init->filter));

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
  std::shared_ptr<api::ApiService> api = std::move(api_service).value();
  auto reporter = std::make_shared<traffic::TrafficReporter>(api, ioc.get_executor());

  auto hooks = std::make_shared<JoinHookContext>();
  hooks->traffic_job = traffic::start_traffic_job(ioc.get_executor(), reporter, api, cfg.api.traffic_interval_ms);
  hooks->entry_node_key = entry_node_key_of(cfg.api);
  hooks->api = api;
  hooks->traffic = reporter;

  const auto log_file = cfg.logging.file;
  auto live = std::make_shared<korvu::LiveConfig>(std::move(cfg));
  auto registry = std::make_shared<korvu::session::SessionRegistry>();
  korvu::transport::SharedState shared{
      .registry = registry,
      .live_config = live,
      .services = std::make_shared<ProxyServices>(registry, hooks),
      .traffic = reporter,
  };

  install_metric_sources(registry, reporter);

  // Freed connection memory inside the heap goes back to the kernel (see heap_trim.hpp).
  const HeapTrimmer heap_trimmer;

  auto watcher = [live, filter]() { return run_reload_watcher(live, filter); };
  boost::asio::co_spawn(executor, watcher, korvu::runtime::log_task_exit("reload watcher"));

  // Run loop: the accept loop against the shutdown signal. The accept loop only ever
  // ends with an error (a failed bind, a broken listener), which ends the process
  // without the graceful shutdown; the signal drops the accept loop, closing the
  // listener, while connections already running go on until the runtime is torn down.
  korvu::inbound::ConnectionTask task = [shared](korvu::inbound::AcceptedConnection accepted) {
    return korvu::transport::run_connection(std::move(accepted), shared);
  };
  using namespace boost::asio::experimental::awaitable_operators;
  korvu::metrics::set_ready(true);
  auto first = co_await (korvu::inbound::serve_inbound(ioc, live, std::move(task)) ||
                         wait_for_shutdown_signal());
  korvu::metrics::set_ready(false);
  if (first.index() == 0) {
    hooks->traffic_job.stop();
    co_return std::get<0>(std::move(first));
  }

  graceful_shutdown(log_guard, log_file);

  // Release the traffic state: the job stops now; connection tasks still running keep
  // their references until the runtime is torn down.
  hooks->traffic_job.stop();
  co_return korvu::Result<void>{};
}

}  // namespace vardel_korvu::proxy
