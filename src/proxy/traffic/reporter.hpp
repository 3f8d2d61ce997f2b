#pragma once
// TrafficReporter: the registry of relayed connections that carry a connection id
// from the control service, with their live byte counters, and the closed report
// sent when one of them ends.
//
// It owns two maps:
// - `active`: connection id -> ActiveConnection (the session's cells, the player, the
//   counter values the traffic job reported last). Walked by the traffic job.
// - `closers`: connection id -> Closer, duplicates of the connection's two sockets.
//   Shutting them down ends the relay whatever engine carries it. The entry owns its
//   duplicates, so the sockets stay the same open sockets for as long as the entry
//   exists: a close order can never reach a descriptor number that the kernel has
//   meanwhile handed to another connection. The duplicates are closed when the entry
//   goes (finish, replacement by a later registration, or a close order).
//
// One instance per process, owned by the process state (which outlives the runtime)
// and used by reference from the connection tasks (through SharedState::traffic), the
// traffic job and the closed-report tasks. Every member function is safe to call from any
// thread concurrently. Inserts, removals and look-ups take only the map's per-entry
// lock; the traffic job's snapshot walk additionally excludes inserts and removals for
// the few instructions the walk takes (a walk over a concurrent_hash_map is not safe
// against concurrent changes). No lock is ever held across a suspension point.
//
// Closed reports run as tasks of their own on the executor given at construction.
// Log target: vardel_korvu::proxy::traffic::reporter.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "korvu/unique_fd.hpp"
#include "korvu/session/session.hpp"
#include "korvu/session/traffic_sink.hpp"
#include "proxy/api/service.hpp"

namespace vardel_korvu::traffic {

// Bytes relayed so far by the connections in `active`.
struct LiveBytes {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
};

// One relayed connection. Immutable once inserted, apart from the two reported
// values, which only the traffic job writes.
struct ActiveConnection {
  korvu::session::SessionRecord session;  // a copy: the connection's span and cells
  std::string cid;
  std::optional<std::string> player_name;
  std::optional<std::string> player_uuid;
  // The counter values the previous report cycle read.
  std::atomic<std::uint64_t> reported_upload{0};
  std::atomic<std::uint64_t> reported_download{0};

  // The live counters of the relay (atomic loads).
  std::uint64_t upload_total() const noexcept {
    return session.cells().upload.load(std::memory_order_relaxed);
  }
  std::uint64_t download_total() const noexcept {
    return session.cells().download.load(std::memory_order_relaxed);
  }
};

// Duplicates of a connection's sockets, owned by its `closers` entry.
struct Closer {
  korvu::UniqueFd client;
  korvu::UniqueFd upstream;

  // Shuts both sockets down in both directions; the results are ignored (a socket
  // that is already gone has nothing left to end).
  void shutdown_both() const noexcept;
};

class TrafficReporter final : public korvu::session::TrafficSink {
 public:
  // `executor` runs the closed-report tasks (the main runtime's executor). `api` must
  // outlive every task started on it.
  TrafficReporter(api::ApiService& api, boost::asio::any_io_executor executor);
  ~TrafficReporter() override;
  TrafficReporter(const TrafficReporter&) = delete;
  TrafficReporter& operator=(const TrafficReporter&) = delete;

  // Inserts the connection into `active` and its socket duplicates into `closers`,
  // replacing any entry under the same id, and logs "[TRAFFIC] registered connection"
  // inside the session's span. Cannot fail: when a socket cannot be duplicated
  // (descriptor limit) the connection is still tracked and reported, only a close
  // order cannot reach it, which is logged at WARN.
  void register_connection(const korvu::session::SessionRecord& session, const std::string& connection_id,
                           std::optional<std::string> player_name, std::optional<std::string> player_uuid,
                           int client_fd, int upstream_fd) override;

  // Removes the connection from `active` and `closers` and starts its closed report
  // (upload as the send count, download as the recv count) as a task of its own;
  // returns without waiting for it. An id that is not in `active` only logs a WARN
  // and reports nothing.
  void finish(const std::string& connection_id, std::uint64_t upload, std::uint64_t download) override;

  // The entries of `active` as they are now, in the map's order. Connections
  // registered or finished meanwhile may or may not be in it; an entry finished
  // after the snapshot stays valid for as long as the caller holds it.
  std::vector<std::shared_ptr<ActiveConnection>> snapshot() const;

  // The sum of the live counters of every connection in `active` (a snapshot walk).
  LiveBytes live_bytes() const;

  // Removes `connection_id` from `closers`. When there was an entry, shuts its sockets
  // down in both directions (which ends the relay; finalization then finishes the
  // connection as usual), closes the duplicates and returns true.
  bool close_connection(const std::string& connection_id);

  // Entries in `active` (clamped at 0: the count may lag behind concurrent changes).
  std::int64_t active_count() const noexcept;

 private:
  struct Maps;  // keeps oneTBB out of this header

  std::optional<std::shared_ptr<ActiveConnection>> take_active(const std::string& connection_id);

  api::ApiService& api_;
  boost::asio::any_io_executor executor_;
  std::unique_ptr<Maps> maps_;
  std::atomic<std::int64_t> active_count_{0};
  // Shared by inserts and removals of `active`, exclusive for the snapshot walk.
  mutable std::shared_mutex walk_mutex_;
};

// The "-" written for a missing player name or UUID.
std::string_view or_dash(const std::optional<std::string>& value) noexcept;

}  // namespace vardel_korvu::traffic
