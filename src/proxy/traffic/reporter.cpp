/*
 * Keeps two concurrent maps keyed by connection id: `active` holds the ActiveConnection entries
 * that get reported, and `closers` holds Closer entries that own duplicated sockets.
 * register_connection fills both maps. finish removes the id from both and spawns report_closed on
 * the executor; that task logs, calls the API's closed endpoint and counts the result.
 * close_connection removes only the closer and shuts its sockets down, so the relay ends and its
 * finalization calls finish. Inserts and removals in `active` hold walk_mutex_ shared, while
 * snapshot holds it exclusive, so a walk never overlaps those changes.
 */
#include "proxy/traffic/reporter.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <oneapi/tbb/concurrent_hash_map.h>

#include "korvu/fd.hpp"
#include "korvu/log.hpp"
#include "korvu/metrics/metrics.hpp"
#include "korvu/runtime/task.hpp"

namespace vardel_korvu::traffic {
namespace {

constexpr const char* kTarget = "vardel_korvu::proxy::traffic::reporter";

using ActiveMap = tbb::concurrent_hash_map<std::string, std::shared_ptr<ActiveConnection>>;
using CloserMap = tbb::concurrent_hash_map<std::string, std::shared_ptr<Closer>>;

// A close-on-exec duplicate of `fd`, or an empty owner with errno in `err`.
korvu::UniqueFd duplicate(int fd, int& err) {
  // A negative descriptor gives an empty owner and leaves `err` untouched, so registering with -1
  // produces no WARN.
  if (fd < 0) return {};
  korvu::Result<korvu::UniqueFd> dup = korvu::fd::duplicate(fd);
  if (!dup) {
    // Both calls in register_connection share one `err`, so when both duplications fail the
    // upstream's errno is the one logged.
    err = dup.error().code().value();
    return {};
  }
  return std::move(dup).value();
}

// Parameters are taken by value, so the coroutine frame owns its copies after finish returns and
// the entry is released.
boost::asio::awaitable<void> report_closed(api::ApiService& api, std::string cid,
                                           std::optional<std::string> player_name,
                                           std::optional<std::string> player_uuid, std::uint64_t upload_bytes,
                                           std::uint64_t download_bytes) {
  KLOG_INFO(kTarget, "[TRAFFIC] connection closed", {"cid", cid}, {"player_name", or_dash(player_name)},
            {"player_uuid", or_dash(player_uuid)}, {"upload_bytes", upload_bytes},
            {"download_bytes", download_bytes});
  auto reported = co_await api.closed(cid, upload_bytes, download_bytes);
  // The mock sends nothing: there is no report to count.
  if (!api.is_mock()) {
    // One counter per outcome: a successful `reported` increments Sent, a failed one increments
    // Failed.
    korvu::metrics::metrics()
        .closed_reports[reported ? korvu::metrics::ReportResult::Sent : korvu::metrics::ReportResult::Failed]
        .inc();
  }
  if (!reported) {
    KLOG_WARN(kTarget, "failed to report closed api event", {"error", reported.error().message()}, {"cid", cid});
  }
}

// A momentarily negative counter such as -1 reads as 0.
std::int64_t clamp(std::int64_t count) noexcept { return count < 0 ? 0 : count; }

}  // namespace

// The returned view points into `value` (or a literal), so the optional must outlive every use of
// the view.
std::string_view or_dash(const std::optional<std::string>& value) noexcept {
  return value ? std::string_view(*value) : std::string_view("-");
}

// shutdown acts on the socket, not on the descriptor, so shutting down a duplicate also ends reads
// and writes on the relay's own descriptor.
void Closer::shutdown_both() const noexcept {
  if (client) (void)::shutdown(client.get(), SHUT_RDWR);
  if (upstream) (void)::shutdown(upstream.get(), SHUT_RDWR);
}

struct TrafficReporter::Maps {
  ActiveMap active;
  CloserMap closers;
};

TrafficReporter::TrafficReporter(api::ApiService& api, boost::asio::any_io_executor executor)
    : api_(api), executor_(std::move(executor)), maps_(std::make_unique<Maps>()) {}

TrafficReporter::~TrafficReporter() = default;

// Relaxed load: the value may lag behind concurrent registrations and finishes.
std::int64_t TrafficReporter::active_count() const noexcept {
  return clamp(active_count_.load(std::memory_order_relaxed));
}

void TrafficReporter::register_connection(const korvu::session::SessionRecord& session,
                                          const std::string& connection_id,
                                          std::optional<std::string> player_name,
                                          std::optional<std::string> player_uuid, int client_fd,
                                          int upstream_fd) {
  // The entry and the duplicates are built before any lock is taken, so the dup system calls never
  // run under a map lock.
  auto entry = std::make_shared<ActiveConnection>(session, connection_id, std::move(player_name),
                                                  std::move(player_uuid));

  int dup_error = 0;
  auto closer = std::make_shared<Closer>();
  closer->client = duplicate(client_fd, dup_error);
  closer->upstream = duplicate(upstream_fd, dup_error);

  {
    // Shared, so registrations and removals proceed together and only wait while a snapshot walk
    // holds the lock exclusively.
    std::shared_lock walk(walk_mutex_);
    ActiveMap::accessor a;
    // insert returns true only for a new key, so re-registering an id replaces the entry without
    // changing the count; registering "dup" twice leaves it at 1.
    if (maps_->active.insert(a, connection_id)) active_count_.fetch_add(1, std::memory_order_relaxed);
    a->second = entry;
  }
  {
    CloserMap::accessor c;
    // `closers` is never walked, so it needs only the per-entry accessor and not walk_mutex_.
    maps_->closers.insert(c, connection_id);
    // A replaced entry's duplicates are closed here: that connection can no longer
    // be ended by id, exactly as it can no longer be reported by id.
    c->second = std::move(closer);
  }

  KLOG_INFO_IN(entry->session.span(), kTarget, "[TRAFFIC] registered connection", {"cid", connection_id},
               {"active", active_count()}, {"player_name", or_dash(entry->player_name)},
               {"player_uuid", or_dash(entry->player_uuid)});
  if (dup_error != 0) {
    KLOG_WARN_IN(entry->session.span(), kTarget, "[TRAFFIC] connection cannot be closed on request",
                 {"cid", connection_id}, {"error", std::string("dup socket: ") + std::strerror(dup_error)});
  }
}

// The write accessor is exclusive per key, so of two concurrent takers of one id only one gets the
// entry; the other finds nothing.
std::optional<std::shared_ptr<ActiveConnection>> TrafficReporter::take_active(const std::string& connection_id) {
  std::shared_lock walk(walk_mutex_);
  ActiveMap::accessor a;
  if (!maps_->active.find(a, connection_id)) return std::nullopt;
  std::shared_ptr<ActiveConnection> removed = std::move(a->second);
  maps_->active.erase(a);
  active_count_.fetch_sub(1, std::memory_order_relaxed);
  return removed;
}

void TrafficReporter::finish(const std::string& connection_id, std::uint64_t upload, std::uint64_t download) {
  // The lines of a registered connection are written inside its span, like the rest
  // of its finalization.
  std::shared_ptr<ActiveConnection> current;
  {
    ActiveMap::const_accessor a;
    // The shared_ptr is copied while the const accessor is held, and the accessor is released at
    // the end of the block.
    if (maps_->active.find(a, connection_id)) current = a->second;
  }
  // The span is copied out so it survives the entry's removal. An unregistered id gets a default
  // Span.
  const korvu::log::Span span = current ? current->session.span() : korvu::log::Span();
  current.reset();

  KLOG_INFO_IN(span, kTarget, "[TRAFFIC] finish requested", {"cid", connection_id},
               {"active_before", active_count()});
  auto removed = take_active(connection_id);
  if (!removed) {
    KLOG_WARN_IN(span, kTarget, "[TRAFFIC] finish could not find active connection", {"cid", connection_id},
                 {"active", active_count()});
    return;
  }
  // Erasing the closer closes its duplicates, so once the relay closes its own descriptors the
  // peers see end of stream.
  maps_->closers.erase(connection_id);
  KLOG_INFO_IN(span, kTarget, "[TRAFFIC] removed active connection", {"cid", connection_id},
               {"active_after", active_count()});

  // `removed` holds the entry until the function returns, and report_closed copies the fields it
  // needs.
  const ActiveConnection& entry = **removed;
  boost::asio::co_spawn(executor_,
                        report_closed(api_, connection_id, entry.player_name, entry.player_uuid, upload, download),
                        korvu::runtime::log_task_exit("closed report"));
}

// The exclusive lock keeps inserts and removals out while the map is iterated. The returned
// shared_ptrs keep the entries alive afterwards.
std::vector<std::shared_ptr<ActiveConnection>> TrafficReporter::snapshot() const {
  std::vector<std::shared_ptr<ActiveConnection>> out;
  std::unique_lock walk(walk_mutex_);
  out.reserve(maps_->active.size());
  for (const auto& [cid, entry] : maps_->active) out.push_back(entry);
  return out;
}

// Sums the live relay counters, not the reported values. Entries with 10+5 and 1 uploaded bytes
// give 16.
LiveBytes TrafficReporter::live_bytes() const {
  LiveBytes live;
  for (const auto& entry : snapshot()) {
    live.upload += entry->upload_total();
    live.download += entry->download_total();
  }
  return live;
}

// The closer is moved out and erased under the accessor, and shutdown runs after that lock is
// released. A second call for the same id returns false. The `active` entry stays until finish.
bool TrafficReporter::close_connection(const std::string& connection_id) {
  std::shared_ptr<Closer> closer;
  {
    CloserMap::accessor c;
    if (!maps_->closers.find(c, connection_id)) return false;
    closer = std::move(c->second);
    maps_->closers.erase(c);
  }
  if (closer) closer->shutdown_both();
  return true;
}

}  // namespace vardel_korvu::traffic
