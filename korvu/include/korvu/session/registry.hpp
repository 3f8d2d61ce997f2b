#pragma once
// SessionRegistry: the process-wide registry of sessions that received a connection
// id from the control API, the online-player counter and the byte totals of every
// finalized connection.
//
// Shared by every connection task (one instance per process, held by reference
// counting). Registration and removal never take a registry-wide lock: the sessions
// map is a concurrent hash map whose per-entry locks are held only for the few
// instructions of one insert or erase (never across a suspension point), and the
// counters change by atomic read-modify-write only.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvu/result.hpp"
#include "korvu/session/session.hpp"

namespace korvu::session {

class SessionRegistry {
 public:
  SessionRegistry();
  ~SessionRegistry();
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  // Registers `record` under its connection id with `target_addr` as the target text.
  // An entry under the same id is replaced; the online counter rises unless the
  // replaced entry was already counted. Fails with "session must have connection_id"
  // when the record's id cell is empty, changing nothing.
  Result<void> register_session(const SessionRecord& record, std::string target_addr);

  // Removes the entry under `connection_id` if it belongs to `record`'s session (the
  // same cells) and returns it; the online counter falls by one when the removed entry
  // was registered. An entry that a later connection registered under the same id is
  // left alone: it is that connection's to remove.
  std::optional<SessionRecord> remove_session(std::string_view connection_id, const SessionRecord& record);

  // Entries in the sessions map.
  std::size_t active_count() const noexcept;
  // Players online: the number of registered entries (stale by a join or two while
  // registrations are under way).
  std::int32_t online_count() const noexcept { return online_.load(std::memory_order_relaxed); }

  // Adds a finalized connection's bytes to the totals.
  void add_totals(std::uint64_t upload_bytes, std::uint64_t download_bytes) noexcept;
  std::uint64_t total_upload() const noexcept { return total_upload_.load(std::memory_order_relaxed); }
  std::uint64_t total_download() const noexcept { return total_download_.load(std::memory_order_relaxed); }

 private:
  struct Map;  // keeps oneTBB out of this header
  std::unique_ptr<Map> sessions_;
  std::atomic<std::int32_t> online_{0};
  std::atomic<std::uint64_t> total_upload_{0};
  std::atomic<std::uint64_t> total_download_{0};
};

}  // namespace korvu::session
