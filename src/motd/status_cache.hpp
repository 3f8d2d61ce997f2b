#pragma once
// UpstreamStatusCache: the upstream status JSON kept for a short time per (client
// protocol, handshake host), so that a ping flood in upstream mode does not become
// a connection flood against the upstream.
//
// - The time-to-live is set when a response is stored and never extended by reads.
// - One fetch at a time per key: a miss while a fetch for the same key is under way
//   waits for that fetch and gets its result. A failed fetch is not stored; every
//   waiter gets the failure.
// - At most `max_entries` responses are kept; storing one more drops the oldest
//   (with one time-to-live for all, also the first to expire).
//
// Shared by every connection coroutine, on any thread: the map sits behind a mutex
// that is never held across a suspension point. A waiter resumes on its own
// executor. A waiter is not cancelled on its own: its wait ends with the fetch it
// joined, which the fetching connection bounds with the upstream time limit; if that
// connection's coroutine is destroyed mid-fetch, the waiters get an error at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvu/result.hpp"

namespace vardel_korvu::motd {

class UpstreamStatusCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Json = std::shared_ptr<const std::string>;
  // Fetches the upstream's status JSON; run by the first caller that misses.
  using Fetch = std::function<boost::asio::awaitable<korvu::Result<Json>>()>;

  UpstreamStatusCache(std::chrono::milliseconds ttl, std::size_t max_entries,
                      std::function<Clock::time_point()> now = Clock::now);
  ~UpstreamStatusCache();
  UpstreamStatusCache(const UpstreamStatusCache&) = delete;
  UpstreamStatusCache& operator=(const UpstreamStatusCache&) = delete;

  // The stored JSON for the key while it is fresh; otherwise the result of a fetch:
  // this caller's own `fetch`, or the one already under way for the key. The fetch's
  // error is returned unchanged; "upstream status fetch abandoned" when the
  // fetching coroutine was destroyed before its fetch completed.
  boost::asio::awaitable<korvu::Result<Json>> get(std::int32_t protocol, std::string_view host, Fetch fetch);

  std::size_t size() const;

 private:
  struct State;
  struct Flight;
  std::chrono::milliseconds ttl_;
  std::size_t max_entries_;
  std::function<Clock::time_point()> now_;
  std::shared_ptr<State> state_;
};

}  // namespace vardel_korvu::motd
