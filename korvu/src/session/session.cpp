/*
 * Holds per-connection state shared by all copies of a session record: a write-once connection id,
 * a phase, and the open-connections gauge that currently counts the connection. The cells start in
 * the Handshake gauge, move between gauges on phase changes, and leave the last gauge when
 * destroyed.
 */
#include "korvu/session/session.hpp"

#include <utility>

namespace korvu::session {

bool ConnectionIdCell::set(std::string id) {
  std::uint8_t expected = kEmpty;
  // Only the first caller moves the state from empty to writing; later or concurrent calls return
  // false. Readers can rely on the value once kSet is stored with release order.
  if (!state_.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) return false;
  value_ = std::move(id);
  state_.store(kSet, std::memory_order_release);
  return true;
}

SessionCells::SessionCells() noexcept { metrics::metrics().connections_open[metrics::Phase::Handshake].inc(); }

SessionCells::~SessionCells() {
  metrics::metrics().connections_open[open_phase.load(std::memory_order_relaxed)].dec();
}

void SessionCells::enter(metrics::Phase to) noexcept {
  const metrics::Phase from = open_phase.exchange(to, std::memory_order_relaxed);
  if (from == to) return;
  auto& open = metrics::metrics().connections_open;
  open[from].dec();
  open[to].inc();
}

void SessionRecord::set_phase(std::uint8_t phase) const noexcept {
  cells_->phase.store(phase, std::memory_order_relaxed);
  if (phase == kPhaseLocal) cells_->enter(metrics::Phase::Status);
  if (phase == kPhaseLogin) cells_->enter(metrics::Phase::Login);
}

SessionRecord::SessionRecord(log::Span span) : SessionRecord(std::move(span), std::make_shared<SessionCells>()) {}

SessionRecord::SessionRecord(log::Span span, std::shared_ptr<SessionCells> cells)
    : span_(std::move(span)), cells_(std::move(cells)) {}

SessionRecord SessionRecord::registered_copy(std::string target_addr) const {
  SessionRecord copy = *this;
  copy.target_addr_ = std::move(target_addr);
  copy.registered_ = true;
  return copy;
}

}  // namespace korvu::session
