#pragma once
// The configuration reload watcher: once a second it looks at the modification time
// of the marker file ".reload"; when the marker is touched it reloads config.toml,
// rebuilds the log filter and publishes the new snapshot to connections accepted
// afterwards. Runs as one task on the main runtime until the runtime is torn down.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "korvu/live_config.hpp"
#include "korvu/result.hpp"

namespace vardel_korvu::logging {
class FilterHandle;
}

namespace vardel_korvu::proxy {

struct MarkerTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  auto operator<=>(const MarkerTime&) const = default;
};

// The marker's modification time, following symbolic links; (0, 0) when it is absent
// or unreadable.
MarkerTime marker_time(const std::string& path);

// One reload: load, canonicalize, rebuild the log filter, publish. On failure nothing
// is published and the error is returned (the caller logs "reload failed: ").
korvu::Result<void> reload_once(korvu::LiveConfig& live, logging::FilterHandle& filter);

// How often the watcher looks at the marker: the relay's once a second, shorter in
// tests, which also count the looks to know when "nothing happened" is settled.
struct ReloadWatch {
  std::chrono::milliseconds interval{1000};
  std::function<void()> looked;  // after each look at the marker; may be empty
};

// `live` and `filter` must outlive the watcher (the process state owns them).
boost::asio::awaitable<void> run_reload_watcher(korvu::LiveConfig& live, logging::FilterHandle& filter,
                                                ReloadWatch watch = {});

}  // namespace vardel_korvu::proxy
