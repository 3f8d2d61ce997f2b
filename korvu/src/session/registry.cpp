/*
 * Keeps sessions in a concurrent hash map keyed by connection id, with atomic counters for online
 * sessions and for total traffic. Registering stores a registered copy of the record, overwriting
 * any entry with the same id. Removal succeeds only when the caller's record shares the stored
 * entry's cells, so an older record cannot remove a newer session that reuses its id.
 */
#include "korvu/session/registry.hpp"

#include <string>
#include <utility>

#include <oneapi/tbb/concurrent_hash_map.h>

namespace korvu::session {

struct SessionRegistry::Map {
  tbb::concurrent_hash_map<std::string, SessionRecord> entries;
};

SessionRegistry::SessionRegistry() : sessions_(std::make_unique<Map>()) {}
SessionRegistry::~SessionRegistry() = default;

Result<void> SessionRegistry::register_session(const SessionRecord& record, std::string target_addr) {
  const std::string* id = record.connection_id();
  if (id == nullptr) return Error("session must have connection_id");

  SessionRecord copy = record.registered_copy(std::move(target_addr));
  bool replaced_registered = false;
  {
    tbb::concurrent_hash_map<std::string, SessionRecord>::accessor entry;
    // insert returns false when the id is already present. The online counter then grows only if
    // the overwritten entry was not registered, so registering one id twice counts it once.
    if (!sessions_->entries.insert(entry, {*id, copy})) {
      replaced_registered = entry->second.registered();
      entry->second = std::move(copy);
    }
  }
  if (!replaced_registered) online_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

std::optional<SessionRecord> SessionRegistry::remove_session(std::string_view connection_id,
                                                             const SessionRecord& record) {
  std::optional<SessionRecord> removed;
  {
    tbb::concurrent_hash_map<std::string, SessionRecord>::accessor entry;
    // The accessor holds the entry's write lock, so the cells comparison and the erase see the
    // same entry with no change in between.
    if (!sessions_->entries.find(entry, std::string(connection_id))) return std::nullopt;
    if (entry->second.shared_cells() != record.shared_cells()) return std::nullopt;
    removed = std::move(entry->second);
    sessions_->entries.erase(entry);
  }
  if (removed->registered()) online_.fetch_sub(1, std::memory_order_relaxed);
  return removed;
}

std::size_t SessionRegistry::active_count() const noexcept { return sessions_->entries.size(); }

void SessionRegistry::add_totals(std::uint64_t upload_bytes, std::uint64_t download_bytes) noexcept {
  total_upload_.fetch_add(upload_bytes, std::memory_order_relaxed);
  total_download_.fetch_add(download_bytes, std::memory_order_relaxed);
}

}  // namespace korvu::session
