/*
 * Remembers, per upstream address and port, that a Multipath TCP connect ended up as plain TCP, so
 * connects to that upstream skip Multipath TCP until kPlainFor after the last fallback.
 * try_multipath is asked before connecting, and record is called after a multipath connect. A
 * fallback adds or extends the entry, and a real multipath connection removes it. A mutex guards
 * the map, and the clock comes from the function given to the constructor.
 */
#include "korvu/network/multipath_memory.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "korvu/log.hpp"
#include "korvu/network/address.hpp"

namespace korvu::network {
namespace {

constexpr std::string_view kTarget = "korvu::network::socket";

#ifndef TCP_IS_MPTCP
#define TCP_IS_MPTCP 43  // Linux 5.16
#endif

// An upstream address as a fixed-size key: family, port, address bytes.
struct Key {
  // 19 bytes: a family tag, the big-endian port, then up to 16 address bytes, with IPv4 using 4
  // and leaving the rest zero.
  std::array<std::uint8_t, 19> bytes{};
  bool operator==(const Key&) const = default;
};

struct KeyHash {
  std::size_t operator()(const Key& key) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
  }
};

Key key_of(const boost::asio::ip::tcp::endpoint& endpoint) {
  Key key;
  const boost::asio::ip::address address = endpoint.address();
  key.bytes[0] = address.is_v4() ? 4 : 6;
  key.bytes[1] = static_cast<std::uint8_t>(endpoint.port() >> 8);
  key.bytes[2] = static_cast<std::uint8_t>(endpoint.port() & 0xFF);
  if (address.is_v4()) {
    const auto v4 = address.to_v4().to_bytes();
    std::memcpy(key.bytes.data() + 3, v4.data(), v4.size());
  } else {
    const auto v6 = address.to_v6().to_bytes();
    std::memcpy(key.bytes.data() + 3, v6.data(), v6.size());
  }
  return key;
}

}  // namespace

struct MultipathMemory::State {
  mutable std::mutex mutex;
  std::unordered_map<Key, Clock::time_point, KeyHash> plain_until;  // addresses that fell back
};

MultipathMemory::MultipathMemory(std::function<Clock::time_point()> now)
    : now_(std::move(now)), state_(std::make_unique<State>()) {}

MultipathMemory::~MultipathMemory() = default;

bool MultipathMemory::try_multipath(const boost::asio::ip::tcp::endpoint& upstream) {
  const Key key = key_of(upstream);
  const Clock::time_point now = now_();
  std::lock_guard lock(state_->mutex);
  const auto it = state_->plain_until.find(key);
  // An expired entry allows multipath again but stays in the map until record or a purge removes
  // it.
  return it == state_->plain_until.end() || now >= it->second;
}

void MultipathMemory::record(const boost::asio::ip::tcp::endpoint& upstream, bool fell_back) {
  const Key key = key_of(upstream);
  const Clock::time_point now = now_();
  bool changed = false;
  {
    std::lock_guard lock(state_->mutex);
    auto& map = state_->plain_until;
    const auto it = map.find(key);
    if (!fell_back) {
      if (it == map.end()) return;
      map.erase(it);
      changed = true;
    } else if (it != map.end()) {
      it->second = now + kPlainFor;  // tried again after the period: still plain
    } else {
      // Expired entries are purged only when the map is full. If it is still full, the address is
      // not remembered and keeps trying multipath.
      if (map.size() >= kMaxAddresses) std::erase_if(map, [now](const auto& entry) { return now >= entry.second; });
      if (map.size() >= kMaxAddresses) return;
      map.emplace(key, now + kPlainFor);
      changed = true;
    }
  }
  // Logging happens outside the lock, and extending an existing entry is not logged.
  if (!changed) return;
  const std::string address = format_socket_address(upstream.data());
  if (fell_back) {
    KLOG_DEBUG(kTarget, "upstream does not speak multipath tcp, using plain tcp for a while",
               {"upstream_addr", address},
               {"plain_tcp_secs", std::chrono::duration_cast<std::chrono::seconds>(kPlainFor).count()});
  } else {
    KLOG_DEBUG(kTarget, "upstream speaks multipath tcp again", {"upstream_addr", address});
  }
}

std::size_t MultipathMemory::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->plain_until.size();
}

MultipathMemory& multipath_memory() {
  // Built on first use; a function-local static is initialized once, even when first calls are
  // concurrent.
  static MultipathMemory memory;
  return memory;
}

bool multipath_fell_back(int fd) noexcept {
  // If getsockopt fails, for example where the option is unknown, no fallback is reported.
  int in_use = 1;
  socklen_t len = sizeof in_use;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_IS_MPTCP, &in_use, &len) != 0) return false;
  return in_use == 0;
}

}  // namespace korvu::network
