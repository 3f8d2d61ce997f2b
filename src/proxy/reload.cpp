/*
 * Polls a marker file's modification time on a timer and, when it moves strictly forward, reloads
 * the configuration, rebuilds the log filter and publishes the new snapshot. reload_once wraps
 * that step and counts a success or a failure. The watcher logs each failure and keeps polling.
 */
#include "proxy/reload.hpp"

#include <sys/stat.h>

#include <chrono>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/canonicalize.hpp"
#include "config/config.hpp"
#include "korvu/log.hpp"
#include "korvu/metrics/metrics.hpp"
#include "logging/logging.hpp"

namespace vardel_korvu::proxy {
namespace {

constexpr const char* kTarget = "vardel_korvu::proxy";
constexpr const char* kMarkerPath = ".reload";

}  // namespace

MarkerTime marker_time(const std::string& path) {
  struct stat st {};
  // A failed stat, including an absent marker, yields (0, 0), so a deleted marker compares as
  // earlier and never reloads.
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

namespace {

korvu::Result<void> load_and_publish(korvu::LiveConfig& live, logging::FilterHandle& filter) {
  auto loaded = config::load_config();
  if (!loaded.ok()) return std::move(loaded).error();
  auto next = std::move(loaded).value();
  config::canonicalize(next);
  // The filter is rebuilt before the store, so a level the filter rejects leaves the old snapshot
  // in force.
  if (auto rebuilt = filter.reload_with_level(next.logging.level); !rebuilt.ok()) {
    return std::move(rebuilt).error();
  }
  live.store(std::move(next));
  return {};
}

}  // namespace

korvu::Result<void> reload_once(korvu::LiveConfig& live, logging::FilterHandle& filter) {
  auto done = load_and_publish(live, filter);
  korvu::metrics::metrics()
      .config_reloads[done ? korvu::metrics::ReloadResult::Success : korvu::metrics::ReloadResult::Failure]
      .inc();
  return done;
}

boost::asio::awaitable<void> run_reload_watcher(korvu::LiveConfig& live, logging::FilterHandle& filter,
                                                ReloadWatch watch) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // The baseline is read before the first wait, so a marker already present at start does not
  // reload.
  MarkerTime last_seen = marker_time(kMarkerPath);
  for (;;) {
    timer.expires_after(watch.interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    MarkerTime now = marker_time(kMarkerPath);
    // The callback runs after every poll, whether or not a reload follows.
    if (watch.looked) watch.looked();
    // Only a strictly later time reloads: deleting the marker or moving its time
    // backwards never does.
    if (!(now > last_seen)) continue;
    last_seen = now;
    KLOG_INFO(kTarget, "detected .reload file touch, reloading...");
    if (auto done = reload_once(live, filter); !done.ok()) {
      std::string text = "reload failed: " + done.error().message();
      KLOG_WARN_DYN(kTarget, text);
    }
  }
}

}  // namespace vardel_korvu::proxy
