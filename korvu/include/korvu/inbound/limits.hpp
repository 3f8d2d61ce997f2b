#pragma once
// ConnectionLimits: admission control for accepted connections, before any work is
// done for them. It counts connections in progress (all phases) and those still
// before the relay ("pending": handshake, status, login, the control-API wait), in
// total and per client address (an IPv4 address, or the /64 of an IPv6 one), and
// keeps a token bucket of new connections per address.
//
// Thread-safe: one short lock per admission and per release, never held across a
// suspension point (there is none here); O(1) per connection. The per-address table
// is bounded by `tracked_addresses`: an address with no connection in progress is
// evicted least recently used first, forgetting its bucket (it comes back full). An
// address with connections in progress is never evicted, since its tickets still
// count against it; when every tracked address has one, a new address is admitted
// untracked (only the total limits apply to it), so that a wave of held connections
// from many addresses cannot lock out every new player.
//
// An AdmissionTicket holds the counts of one connection and releases them when
// destroyed. The limits object must outlive every ticket it issued.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "korvu/config.hpp"
#include "korvu/minecraft/ip_address.hpp"
#include "korvu/result.hpp"

namespace korvu::inbound {

// Every limit is optional; absent means unlimited.
struct LimitSettings {
  std::optional<std::uint32_t> max_connections;
  std::optional<std::uint32_t> max_connections_per_ip;
  std::optional<std::uint32_t> new_connections_per_ip_per_sec;  // token refill
  std::optional<std::uint32_t> new_connections_per_ip_burst;     // bucket size; the rate when absent
  std::optional<std::uint32_t> max_pending_connections;
  std::uint32_t tracked_addresses = 65536;

  bool operator==(const LimitSettings&) const = default;

  // The settings of `[network.limits]`; no table means no limit.
  static LimitSettings from_config(const std::optional<config::LimitsConfig>& limits);
};

// Why a connection was refused. The names are stable (log fields, metrics).
enum class RejectReason : std::uint8_t {
  MaxConnections,          // "max_connections"
  MaxConnectionsPerIp,     // "max_connections_per_ip"
  NewConnectionsPerIp,     // "new_connections_per_ip": the address's bucket is empty
  MaxPendingConnections,   // "max_pending_connections"
};
inline constexpr std::size_t kRejectReasonCount = 4;
std::string_view to_string(RejectReason reason) noexcept;

class ConnectionLimits;

// Move-only; an empty (moved-from or default) ticket holds nothing.
class AdmissionTicket {
 public:
  AdmissionTicket() = default;
  AdmissionTicket(AdmissionTicket&& other) noexcept;
  AdmissionTicket& operator=(AdmissionTicket&& other) noexcept;
  AdmissionTicket(const AdmissionTicket&) = delete;
  AdmissionTicket& operator=(const AdmissionTicket&) = delete;
  ~AdmissionTicket() { release(); }

  // Charges the per-address limits to `peer`, for a ticket admitted without an
  // address (a trusted front's connection, whose client is known only once its PROXY
  // header is read). On refusal the ticket keeps its total and pending counts; the
  // caller closes the connection and drops it. Must be called at most once, and
  // only on a ticket admitted without an address.
  Result<void, RejectReason> attribute(const minecraft::IpAddress& peer);

  // The connection has reached the relay: it no longer counts as pending. Idempotent.
  void start_relaying() noexcept;
  // Releases the counts now (as the destructor does).
  void release() noexcept;

  explicit operator bool() const noexcept { return limits_ != nullptr; }
  bool pending() const noexcept { return pending_; }

 private:
  friend class ConnectionLimits;
  struct Entry;
  AdmissionTicket(ConnectionLimits* limits, Entry* entry) noexcept : limits_(limits), entry_(entry) {}

  ConnectionLimits* limits_ = nullptr;
  Entry* entry_ = nullptr;  // the address's entry; nullptr when untracked
  bool pending_ = true;
};

class ConnectionLimits {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ConnectionLimits(LimitSettings settings, std::function<Clock::time_point()> now = Clock::now);
  ~ConnectionLimits();
  ConnectionLimits(const ConnectionLimits&) = delete;
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  // Admits a connection from `peer` (the client's address: the socket's, or the one
  // a trusted PROXY header gave) or says why not. Checks, in order: total, pending,
  // per address, bucket. A refused connection takes no token and no count.
  Result<AdmissionTicket, RejectReason> try_admit(const minecraft::IpAddress& peer);
  // The total and pending checks alone, for a connection whose client address is not
  // known yet (see AdmissionTicket::attribute).
  Result<AdmissionTicket, RejectReason> try_admit_unattributed();

  // New settings (a reload). Connections in progress keep their counts; lowered
  // limits apply to new admissions only. Entries above a lowered cap are evicted as
  // they become idle.
  void update(LimitSettings settings);

  // Counters, for logs and tests.
  std::size_t connections() const;
  std::size_t pending() const;
  std::size_t tracked_addresses() const;

 private:
  friend class AdmissionTicket;
  struct State;
  Result<AdmissionTicket, RejectReason> admit(const minecraft::IpAddress* peer);
  Result<void, RejectReason> attribute(AdmissionTicket::Entry*& entry, const minecraft::IpAddress& peer);
  void release(AdmissionTicket::Entry* entry, bool pending) noexcept;
  void relaying(AdmissionTicket::Entry* entry) noexcept;

  std::function<Clock::time_point()> now_;
  std::unique_ptr<State> state_;
};

// Warnings about refused connections that a flood cannot turn into a flood of log
// lines: a DEBUG line for each ("connection refused by limits", with the reason and
// the address) and a WARN at most once per second per reason ("connections refused
// by limits", with the reason and the count since the previous WARN). Thread-safe.
class RejectionLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RejectionLog(std::function<Clock::time_point()> now = Clock::now);
  ~RejectionLog();

  void note(RejectReason reason, std::string_view peer_addr);
  // The refusals counted but not yet warned about, for reason.
  std::uint64_t unreported(RejectReason reason) const;

 private:
  struct State;
  std::function<Clock::time_point()> now_;
  std::unique_ptr<State> state_;
};

}  // namespace korvu::inbound

namespace korvu::inbound {

// The listener's admission state: the limits and the log of refusals. One per
// process, owned with the process state: it outlives every connection, whose tickets
// it issued. Without `[network.limits]` the accept loop never asks it.
struct InboundGuards {
  ConnectionLimits limits{LimitSettings{}};
  RejectionLog rejections;

  // Counts a refusal by reason (metrics) and logs it (see RejectionLog).
  void refuse(RejectReason reason, std::string_view peer_addr);
};

}  // namespace korvu::inbound
