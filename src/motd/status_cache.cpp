#include "motd/status_cache.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vardel_korvu::motd {

namespace asio = boost::asio;
using korvu::Error;
using korvu::Result;

namespace {

using Key = std::pair<std::int32_t, std::string>;

// A waiting coroutine's completion handler, type-erased (handlers are move-only).
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Resumes the waiter on its own executor.
  virtual void complete(Result<UpstreamStatusCache::Json> result) = 0;
};

template <class Handler>
class WaiterFor final : public Waiter {
 public:
  explicit WaiterFor(Handler handler) : handler_(std::move(handler)) {}
  void complete(Result<UpstreamStatusCache::Json> result) override {
    auto ex = asio::get_associated_executor(handler_);
    asio::post(ex, [handler = std::move(handler_), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
  }

 private:
  Handler handler_;
};

}  // namespace

// One fetch under way. Shared by its leader and the cache's flight table; waiters
// reach it through the table. Its own lock orders "done" against new waiters.
struct UpstreamStatusCache::Flight {
  std::mutex mutex;
  std::optional<Result<Json>> result;  // set once, when done
  std::vector<std::unique_ptr<Waiter>> waiters;

  void finish(Result<Json> outcome) {
    std::vector<std::unique_ptr<Waiter>> woken;
    {
      std::lock_guard lock(mutex);
      if (result) return;
      result.emplace(outcome);
      woken.swap(waiters);
    }
    for (auto& waiter : woken) waiter->complete(outcome);
  }
};

struct UpstreamStatusCache::State {
  struct Entry {
    Json json;
    Clock::time_point expires;
  };
  mutable std::mutex mutex;
  std::map<Key, Entry> entries;
  std::deque<std::pair<Key, Clock::time_point>> order;  // insertion order = expiry order
  std::map<Key, std::shared_ptr<Flight>> flights;

  void erase_entry(const Key& key, Clock::time_point expires) {
    // A key stored again since has a later expiry: leave that entry alone.
    if (auto it = entries.find(key); it != entries.end() && it->second.expires == expires) entries.erase(it);
  }
  void store(Key key, Json json, Clock::time_point now, std::chrono::milliseconds ttl, std::size_t max_entries) {
    while (!order.empty() && (order.front().second <= now || entries.size() >= max_entries)) {
      erase_entry(order.front().first, order.front().second);
      order.pop_front();
    }
    if (max_entries == 0) return;
    const Clock::time_point expires = now + ttl;
    entries[key] = Entry{std::move(json), expires};
    order.emplace_back(std::move(key), expires);
  }
};

UpstreamStatusCache::UpstreamStatusCache(std::chrono::milliseconds ttl, std::size_t max_entries,
                                         std::function<Clock::time_point()> now)
    : ttl_(ttl), max_entries_(max_entries), now_(std::move(now)), state_(std::make_shared<State>()) {}

UpstreamStatusCache::~UpstreamStatusCache() = default;

std::size_t UpstreamStatusCache::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

asio::awaitable<Result<UpstreamStatusCache::Json>> UpstreamStatusCache::get(std::int32_t protocol,
                                                                            std::string_view host, Fetch fetch) {
  Key key(protocol, std::string(host));
  std::shared_ptr<Flight> flight;
  bool leader = false;
  Json hit;
  {
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->entries.find(key); it != state_->entries.end() && now_() < it->second.expires) {
      hit = it->second.json;
    } else if (auto it = state_->flights.find(key); it != state_->flights.end()) {
      flight = it->second;
    } else {
      flight = std::make_shared<Flight>();
      state_->flights.emplace(key, flight);
      leader = true;
    }
  }
  if (hit) co_return hit;

  if (!leader) {
    auto initiate = [flight](auto handler) {
      std::unique_lock lock(flight->mutex);
      if (flight->result) {
        Result<Json> result = *flight->result;
        lock.unlock();
        WaiterFor<decltype(handler)>(std::move(handler)).complete(std::move(result));
        return;
      }
      flight->waiters.push_back(std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler)));
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<Json>)>(
        std::move(initiate), asio::use_awaitable);
  }

  // The leader. Whatever ends this frame (the fetch's result, or the frame destroyed
  // while suspended in it) takes the flight out of the table and wakes its waiters.
  // A caller arriving after the flight left the table starts a fetch of its own (or
  // finds the stored JSON), never joins a finished one.
  struct Landing {
    std::shared_ptr<State> state;
    Key key;
    std::shared_ptr<Flight> flight;
    bool landed = false;

    void land(Result<Json> result, std::optional<std::pair<Clock::time_point, std::chrono::milliseconds>> store,
              std::size_t max_entries) {
      {
        std::lock_guard lock(state->mutex);
        if (store && result) state->store(key, *result, store->first, store->second, max_entries);
        if (auto it = state->flights.find(key); it != state->flights.end() && it->second == flight) {
          state->flights.erase(it);
        }
      }
      landed = true;
      flight->finish(std::move(result));
    }
    ~Landing() {
      if (!landed) land(Error("upstream status fetch abandoned"), std::nullopt, 0);
    }
  };
  Landing landing{state_, key, flight};

  Result<Json> result = co_await fetch();
  landing.land(result, std::make_pair(now_(), ttl_), max_entries_);
  co_return result;
}

}  // namespace vardel_korvu::motd
