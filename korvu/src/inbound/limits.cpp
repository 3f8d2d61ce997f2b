/*
 * Decides whether a new inbound connection may start, and keeps the counts that decision needs
 * until the connection ends. `ConnectionLimits` holds, under one mutex, global counts of live and
 * pending connections plus a table of per-address entries, each with a concurrency count and a
 * token bucket. `admit` returns an `AdmissionTicket` that undoes its charges when released or
 * move-assigned over; `start_relaying` takes it out of the pending count early. Entries with
 * nothing in progress sit on an idle list that eviction takes from when the table reaches
 * `tracked_addresses`. `RejectionLog` and `InboundGuards::refuse` count refusals and rate-limit
 * the warning lines per reason.
 */
#include "korvu/inbound/limits.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "korvu/log.hpp"
#include "korvu/metrics/metrics.hpp"

namespace korvu::inbound {

namespace {

constexpr std::string_view kTarget = "korvu::inbound";

// IPv4 addresses as their IPv4-mapped IPv6 form; IPv6 addresses cut to their /64,
// the smallest network a single subscriber is usually given.
using Key = std::array<std::uint8_t, 16>;

// A peer given as IPv4-mapped IPv6 and the same peer given as plain IPv4 yield one key, since the
// address is unmapped first and then mapped back the same way. The family test uses the unmapped
// address, so only true IPv6 is cut to its /64; 2001:db8::1 and 2001:db8::2 share a key.
Key key_of(const minecraft::IpAddress& peer) noexcept {
  const minecraft::IpAddress address = peer.unmapped();
  Key key{};
  const minecraft::IpAddress mapped = address.mapped();
  std::copy(mapped.bytes().begin(), mapped.bytes().end(), key.begin());
  if (address.family() == minecraft::IpAddress::Family::V6) std::fill(key.begin() + 8, key.end(), 0);
  return key;
}

struct KeyHash {
  std::size_t operator()(const Key& key) const noexcept {
    std::uint64_t a;
    std::uint64_t b;
    // memcpy reads the two 8-byte halves without alignment or aliasing concerns.
    std::memcpy(&a, key.data(), 8);
    std::memcpy(&b, key.data() + 8, 8);
    // Mixes both halves (splitmix64 finaliser), so that IPv4 keys, which share their
    // first half, still spread.
    std::uint64_t h = a ^ (b * 0x9E3779B97F4A7C15ull);
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::size_t>(h ^ (h >> 31));
  }
};

}  // namespace

// Without a limits section every limit stays unset; `tracked_addresses` keeps its default unless
// configured.
LimitSettings LimitSettings::from_config(const std::optional<config::LimitsConfig>& limits) {
  LimitSettings s;
  if (!limits) return s;
  s.max_connections = limits->max_connections;
  s.max_connections_per_ip = limits->max_connections_per_ip;
  s.new_connections_per_ip_per_sec = limits->new_connections_per_ip_per_sec;
  s.new_connections_per_ip_burst = limits->new_connections_per_ip_burst;
  s.max_pending_connections = limits->max_pending_connections;
  if (limits->tracked_addresses) s.tracked_addresses = *limits->tracked_addresses;
  return s;
}

std::string_view to_string(RejectReason reason) noexcept {
  switch (reason) {
    case RejectReason::MaxConnections: return "max_connections";
    case RejectReason::MaxConnectionsPerIp: return "max_connections_per_ip";
    case RejectReason::NewConnectionsPerIp: return "new_connections_per_ip";
    case RejectReason::MaxPendingConnections: return "max_pending_connections";
  }
  return "unknown";
}

// One client address. Entries with no connection in progress sit on the idle list
// (intrusive, most recent first), from whose tail eviction takes.
struct AdmissionTicket::Entry {
  Key key{};
  // Tickets charged to this address and not yet released; while above zero the entry is off the
  // idle list and cannot be evicted.
  std::uint32_t in_progress = 0;
  // Token bucket for the per-address rate, refilled lazily from `refilled` on each charge.
  double tokens = 0;
  ConnectionLimits::Clock::time_point refilled{};
  Entry* newer = nullptr;
  Entry* older = nullptr;
  bool idle = false;
};

struct ConnectionLimits::State {
  using Entry = AdmissionTicket::Entry;

  // Guards every field below; tickets reach it through `release` and `relaying`.
  std::mutex mutex;
  LimitSettings settings;
  std::size_t connections = 0;
  std::size_t pending = 0;
  // Tickets keep `Entry*` into this map; unordered_map nodes do not move on rehash, so those
  // pointers stay valid until the entry is erased, which only happens to idle entries.
  std::unordered_map<Key, Entry, KeyHash> entries;
  Entry* idle_newest = nullptr;
  Entry* idle_oldest = nullptr;

  void link_idle(Entry* e) noexcept {
    e->idle = true;
    e->older = idle_newest;
    e->newer = nullptr;
    if (idle_newest) idle_newest->newer = e;
    idle_newest = e;
    if (!idle_oldest) idle_oldest = e;
  }
  // A missing neighbour means e was that end of the list, so the list's own end pointer is updated
  // instead.
  void unlink_idle(Entry* e) noexcept {
    (e->newer ? e->newer->older : idle_newest) = e->older;
    (e->older ? e->older->newer : idle_oldest) = e->newer;
    e->newer = e->older = nullptr;
    e->idle = false;
  }
  // A refused idle address becomes the newest idle entry, so recently active addresses are evicted
  // last.
  void touch(Entry* e) noexcept {
    if (e->idle && e != idle_newest) {
      unlink_idle(e);
      link_idle(e);
    }
  }

  bool tracks_addresses() const noexcept {
    return settings.max_connections_per_ip || settings.new_connections_per_ip_per_sec;
  }
  // Without an explicit burst the bucket holds one second of rate: rate 5 and no burst gives 5
  // tokens.
  double burst() const noexcept {
    const auto& s = settings;
    return static_cast<double>(s.new_connections_per_ip_burst.value_or(s.new_connections_per_ip_per_sec.value_or(0)));
  }

  // The per-address checks and charges of one new connection: the address's entry
  // (nullptr when untracked) or the reason for refusing it. Called with the lock held.
  Result<Entry*, RejectReason> charge(const minecraft::IpAddress& peer, Clock::time_point now) {
    // When the table is full of busy addresses, find_or_make gives nullptr and the connection is
    // admitted without per-address accounting rather than refused.
    Entry* e = tracks_addresses() ? find_or_make(key_of(peer), now) : nullptr;
    if (!e) return e;
    if (settings.max_connections_per_ip && e->in_progress >= *settings.max_connections_per_ip) {
      touch(e);
      return RejectReason::MaxConnectionsPerIp;
    }
    if (const auto rate = settings.new_connections_per_ip_per_sec) {
      // Example: rate 2, burst 4, 0.5 tokens left, 0.5 s elapsed: 0.5 + 1.0 = 1.5, one is taken,
      // 0.5 remain. Elapsed zero or negative leaves the bucket as it was.
      const double elapsed = std::chrono::duration<double>(now - e->refilled).count();
      if (elapsed > 0) {
        e->tokens = std::min(burst(), e->tokens + elapsed * *rate);
        e->refilled = now;
      }
      if (e->tokens < 1.0) {
        touch(e);
        return RejectReason::NewConnectionsPerIp;
      }
      e->tokens -= 1.0;
    }
    if (e->idle) unlink_idle(e);
    ++e->in_progress;
    return e;
  }

  // The entry for key, made (evicting idle entries above the cap) when new; nullptr
  // when the table is full of addresses with connections in progress.
  Entry* find_or_make(const Key& key, Clock::time_point now) {
    if (auto it = entries.find(key); it != entries.end()) return &it->second;
    // Evicts oldest idle entries until there is room. The key is copied so erase is not handed a
    // reference into the node it destroys.
    while (entries.size() >= settings.tracked_addresses && idle_oldest) {
      Entry* victim = idle_oldest;
      unlink_idle(victim);
      const Key victim_key = victim->key;
      entries.erase(victim_key);
    }
    if (entries.size() >= settings.tracked_addresses) return nullptr;
    Entry& e = entries[key];
    e.key = key;
    // A new address starts with a full bucket; it is linked idle so charge can unlink it like any
    // other entry.
    e.tokens = burst();
    e.refilled = now;
    link_idle(&e);
    return &e;
  }
};

ConnectionLimits::ConnectionLimits(LimitSettings settings, std::function<Clock::time_point()> now)
    : now_(std::move(now)), state_(std::make_unique<State>()) {
  state_->settings = std::move(settings);
}

ConnectionLimits::~ConnectionLimits() = default;

Result<AdmissionTicket, RejectReason> ConnectionLimits::try_admit(const minecraft::IpAddress& peer) {
  return admit(&peer);
}

Result<AdmissionTicket, RejectReason> ConnectionLimits::try_admit_unattributed() { return admit(nullptr); }

// Global limits are checked before the per-address charge, so a globally refused connection spends
// none of its address's tokens. A null peer is counted globally only.
Result<AdmissionTicket, RejectReason> ConnectionLimits::admit(const minecraft::IpAddress* peer) {
  State& s = *state_;
  const Clock::time_point now = now_();
  std::lock_guard lock(s.mutex);
  const LimitSettings& limits = s.settings;
  if (limits.max_connections && s.connections >= *limits.max_connections) return RejectReason::MaxConnections;
  if (limits.max_pending_connections && s.pending >= *limits.max_pending_connections) {
    return RejectReason::MaxPendingConnections;
  }
  State::Entry* e = nullptr;
  if (peer) {
    Result<State::Entry*, RejectReason> charged = s.charge(*peer, now);
    if (!charged.ok()) return charged.error();
    e = *charged;
  }
  ++s.connections;
  ++s.pending;
  return AdmissionTicket(this, e);
}

// Charges a ticket admitted without an address once the address is known; the global counts were
// already raised by admit.
Result<void, RejectReason> ConnectionLimits::attribute(AdmissionTicket::Entry*& entry, const minecraft::IpAddress& peer) {
  State& s = *state_;
  const Clock::time_point now = now_();
  std::lock_guard lock(s.mutex);
  assert(entry == nullptr);
  Result<State::Entry*, RejectReason> charged = s.charge(peer, now);
  if (!charged.ok()) return charged.error();
  entry = *charged;
  return {};
}

// New settings apply from the next charge; existing buckets keep their tokens, and a smaller
// `tracked_addresses` evicts only when the next new address arrives.
void ConnectionLimits::update(LimitSettings settings) {
  std::lock_guard lock(state_->mutex);
  state_->settings = std::move(settings);
}

// `pending` says whether the ticket still counted as pending; start_relaying may already have
// removed it.
void ConnectionLimits::release(AdmissionTicket::Entry* e, bool pending) noexcept {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  --s.connections;
  if (pending) --s.pending;
  if (e && --e->in_progress == 0) s.link_idle(e);
}

void ConnectionLimits::relaying(AdmissionTicket::Entry*) noexcept {
  std::lock_guard lock(state_->mutex);
  --state_->pending;
}

std::size_t ConnectionLimits::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::size_t ConnectionLimits::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending;
}

std::size_t ConnectionLimits::tracked_addresses() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

// The source keeps no `limits_`, so its own release does nothing.
AdmissionTicket::AdmissionTicket(AdmissionTicket&& other) noexcept
    : limits_(std::exchange(other.limits_, nullptr)), entry_(std::exchange(other.entry_, nullptr)),
      pending_(other.pending_) {}

// Releases whatever this ticket held before taking the other's charges.
AdmissionTicket& AdmissionTicket::operator=(AdmissionTicket&& other) noexcept {
  if (this != &other) {
    release();
    limits_ = std::exchange(other.limits_, nullptr);
    entry_ = std::exchange(other.entry_, nullptr);
    pending_ = other.pending_;
  }
  return *this;
}

// Precondition: the ticket came from admit; a default ticket has no limits to charge.
Result<void, RejectReason> AdmissionTicket::attribute(const minecraft::IpAddress& peer) {
  assert(limits_ != nullptr);
  return limits_->attribute(entry_, peer);
}

// `pending_` makes this take effect at most once per ticket.
void AdmissionTicket::start_relaying() noexcept {
  if (limits_ && pending_) {
    limits_->relaying(entry_);
    pending_ = false;
  }
}

// `limits_` is cleared before the call, so a second release, from the destructor or a move-assign,
// is a no-op.
void AdmissionTicket::release() noexcept {
  if (limits_) std::exchange(limits_, nullptr)->release(std::exchange(entry_, nullptr), pending_);
}

// ---- RejectionLog --------------------------------------------------------------

struct RejectionLog::State {
  // Sentinel for no warning yet, so the first refusal of a reason warns at once.
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
  struct PerReason {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::int64_t> last_warn_ns{kNever};
  };
  std::array<PerReason, kRejectReasonCount> reasons;
};

RejectionLog::RejectionLog(std::function<Clock::time_point()> now)
    : now_(std::move(now)), state_(std::make_unique<State>()) {}

RejectionLog::~RejectionLog() = default;

// Every refusal is logged at debug level; the warning comes at most once a second per reason and
// carries the count gathered since the last one, e.g. 50 refusals within a second give one warning
// with about 50.
void RejectionLog::note(RejectReason reason, std::string_view peer_addr) {
  KLOG_DEBUG(kTarget, "connection refused by limits", {"reason", to_string(reason)}, {"peer_addr", peer_addr});
  State::PerReason& r = state_->reasons[static_cast<std::size_t>(reason)];
  r.count.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch()).count();
  std::int64_t last = r.last_warn_ns.load(std::memory_order_relaxed);
  constexpr std::int64_t kPeriod = std::chrono::nanoseconds(std::chrono::seconds(1)).count();
  if (last != State::kNever && now - last < kPeriod) return;
  // One thread wins the period; the others' refusals are in the count it takes.
  if (!r.last_warn_ns.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  const std::uint64_t count = r.count.exchange(0, std::memory_order_relaxed);
  KLOG_WARN(kTarget, "connections refused by limits", {"reason", to_string(reason)}, {"count", count});
}

// Refusals of this reason counted since its last warning.
std::uint64_t RejectionLog::unreported(RejectReason reason) const {
  return state_->reasons[static_cast<std::size_t>(reason)].count.load(std::memory_order_relaxed);
}

void InboundGuards::refuse(RejectReason reason, std::string_view peer_addr) {
  // The reason is cast straight to a metrics index, so both enums must agree value for value.
  static_assert(static_cast<int>(RejectReason::MaxConnections) == static_cast<int>(metrics::LimitReason::MaxConnections) &&
                static_cast<int>(RejectReason::MaxConnectionsPerIp) ==
                    static_cast<int>(metrics::LimitReason::MaxConnectionsPerIp) &&
                static_cast<int>(RejectReason::NewConnectionsPerIp) ==
                    static_cast<int>(metrics::LimitReason::NewConnectionsPerIp) &&
                static_cast<int>(RejectReason::MaxPendingConnections) ==
                    static_cast<int>(metrics::LimitReason::MaxPendingConnections) &&
                kRejectReasonCount == metrics::kLimitReasons);
  metrics::metrics().limit_rejections[static_cast<metrics::LimitReason>(reason)].inc();
  rejections.note(reason, peer_addr);
}

}  // namespace korvu::inbound
