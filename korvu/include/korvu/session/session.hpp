#pragma once
// A connection's session: the shared cells (connection id, phase, byte counters) and
// the session record that holds them together with the connection's log span.
//
// The cells are created once per accepted connection and shared by reference
// counting between the connection task's record, the registry's copy, the traffic
// reporter's entry and the relay, so they live as long as the last of those holders.
// Every cell is safe to read from any thread; the writers are described per cell.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvu/log.hpp"
#include "korvu/metrics/metrics.hpp"

namespace korvu::session {

// Values of the phase cell.
inline constexpr std::uint8_t kPhaseAccepted = 0;  // nothing decided yet
inline constexpr std::uint8_t kPhaseLocal = 1;     // status query or legacy ping, answered here
inline constexpr std::uint8_t kPhaseLogin = 2;     // login path (join, upstream, relay)

// A text cell that is empty until it is set once; after that it never changes, so a
// reader that saw it set may keep the pointer for as long as it holds the cell.
class ConnectionIdCell {
 public:
  ConnectionIdCell() = default;
  ConnectionIdCell(const ConnectionIdCell&) = delete;
  ConnectionIdCell& operator=(const ConnectionIdCell&) = delete;

  // Stores the id if the cell is still empty. Returns false, leaving the first value
  // in place, when it was already set (or is being set by another thread).
  bool set(std::string id);
  // The id, or nullptr while the cell is empty.
  const std::string* get() const noexcept {
    return state_.load(std::memory_order_acquire) == kSet ? &value_ : nullptr;
  }

 private:
  static constexpr std::uint8_t kEmpty = 0;
  static constexpr std::uint8_t kWriting = 1;
  static constexpr std::uint8_t kSet = 2;

  std::atomic<std::uint8_t> state_{kEmpty};
  std::string value_;
};

// The four cells of one connection.
//  - connection_id: set by the upstream path when the join decision carries an id;
//  - phase: written by the connection handler with relaxed stores (kPhase*);
//  - upload / download: bytes the relay delivered player -> upstream and
//    upstream -> player; written only by the relay, before finalization begins.
struct SessionCells {
  SessionCells() noexcept;
  ~SessionCells();
  SessionCells(const SessionCells&) = delete;
  SessionCells& operator=(const SessionCells&) = delete;

  // Moves the connection in the open-connections gauge: it counts there from its
  // cells' creation (handshake) until they go. Called by the connection's task only.
  void enter(metrics::Phase to) noexcept;

  ConnectionIdCell connection_id;
  std::atomic<std::uint8_t> phase{kPhaseAccepted};
  std::atomic<std::uint64_t> upload{0};
  std::atomic<std::uint64_t> download{0};
  std::atomic<metrics::Phase> open_phase{metrics::Phase::Handshake};
};

// One connection's session record: its span `connection` and its cells, plus the
// registry's view of it (target address, registered flag). Copying a record shares
// the span and the cells; it never makes cells of its own. The connection task's own
// record has no target address and is not registered; the registry holds a copy
// with both set.
class SessionRecord {
 public:
  // A new session with fresh cells (connection id empty, phase 0, counters 0).
  explicit SessionRecord(log::Span span = {});
  SessionRecord(log::Span span, std::shared_ptr<SessionCells> cells);

  const log::Span& span() const noexcept { return span_; }
  SessionCells& cells() const noexcept { return *cells_; }
  // The cells by reference count, for holders that outlive this record (the relay,
  // the traffic reporter).
  const std::shared_ptr<SessionCells>& shared_cells() const noexcept { return cells_; }

  // The connection id, or nullptr while none was given.
  const std::string* connection_id() const noexcept { return cells_->connection_id.get(); }
  std::uint8_t phase() const noexcept { return cells_->phase.load(std::memory_order_relaxed); }
  // Also moves the connection in the open-connections gauge (status or login).
  void set_phase(std::uint8_t phase) const noexcept;

  const std::optional<std::string>& target_addr() const noexcept { return target_addr_; }
  bool registered() const noexcept { return registered_; }

  // The registry's copy: same span and cells, with the target address and the
  // registered flag set.
  SessionRecord registered_copy(std::string target_addr) const;

 private:
  log::Span span_;
  std::shared_ptr<SessionCells> cells_;  // shared with every copy, the relay and the reporter
  std::optional<std::string> target_addr_;
  bool registered_ = false;
};

}  // namespace korvu::session
