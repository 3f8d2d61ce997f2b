#pragma once
// Helpers for the traffic tests: a scripted in-process ApiService and socket pairs
// with bounded reads.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "korvu/unique_fd.hpp"
#include "proxy/api/service.hpp"

namespace vardel_korvu::traffic::testing {

// Records traffic and closed calls; answers traffic from a script. Thread-safe.
class StubApi final : public api::ApiService {
 public:
  struct Call {
    std::string cid;
    std::uint64_t send = 0;
    std::uint64_t recv = 0;
    bool operator==(const Call&) const = default;
  };

  explicit StubApi(bool mock = false) : mock_(mock) {}

  boost::asio::awaitable<korvu::Result<api::JoinDecision>> open(api::JoinRequest) override {
    co_return korvu::Error("not scripted");
  }

  boost::asio::awaitable<korvu::Result<std::vector<std::string>>> traffic(std::string cid, std::uint64_t send,
                                                                          std::uint64_t recv) override {
    korvu::Result<std::vector<std::string>> answer = std::vector<std::string>{};
    {
      std::lock_guard lock(mutex_);
      traffic_calls_.push_back({cid, send, recv});
      changed_.notify_all();
      if (failing_traffic_.count(cid) != 0) {
        answer = korvu::Error("traffic api request failed: connection refused");
      } else if (auto it = to_end_.find(cid); it != to_end_.end()) {
        answer = it->second;
      }
    }
    co_return answer;
  }

  boost::asio::awaitable<korvu::Result<void>> closed(std::string cid, std::uint64_t send,
                                                     std::uint64_t recv) override {
    bool fail = false;
    {
      std::lock_guard lock(mutex_);
      closed_calls_.push_back({cid, send, recv});
      changed_.notify_all();
      fail = fail_closed_;
    }
    if (fail) co_return korvu::Error("closed api request failed: connection refused");
    co_return korvu::Result<void>{};
  }

  bool is_mock() const noexcept override { return mock_; }

  // The answer to a traffic report of `cid`.
  void end_on_report(const std::string& cid, std::vector<std::string> ids) {
    std::lock_guard lock(mutex_);
    to_end_[cid] = std::move(ids);
  }
  void fail_traffic(const std::string& cid) {
    std::lock_guard lock(mutex_);
    failing_traffic_.insert(cid);
  }
  void fail_closed() {
    std::lock_guard lock(mutex_);
    fail_closed_ = true;
  }

  std::vector<Call> traffic_calls() const {
    std::lock_guard lock(mutex_);
    return traffic_calls_;
  }
  std::vector<Call> closed_calls() const {
    std::lock_guard lock(mutex_);
    return closed_calls_;
  }
  bool wait_for_traffic_calls(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return traffic_calls_.size() >= count; });
  }

 private:
  const bool mock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> traffic_calls_;
  std::vector<Call> closed_calls_;
  std::map<std::string, std::vector<std::string>> to_end_;
  std::set<std::string> failing_traffic_;
  bool fail_closed_ = false;
};

// A connected stream socket pair: `local` stands for the relay's socket, `peer` for
// the other end (a player or an upstream server).
struct SocketPair {
  korvu::UniqueFd local;
  korvu::UniqueFd peer;

  static SocketPair make() {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
    return {korvu::UniqueFd(fds[0]), korvu::UniqueFd(fds[1])};
  }
};

// Reads from `fd`, waiting at most `timeout`: the bytes read ("" at end of stream),
// or nullopt when nothing arrived in time or the read failed.
inline std::optional<std::string> read_some(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// Reads until end of stream (true) or until nothing arrives within `timeout`.
inline bool reads_to_eof(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  for (;;) {
    auto got = read_some(fd, timeout);
    if (!got) return false;
    if (got->empty()) return true;
  }
}

// True when nothing (not even end of stream) is readable right now.
inline bool nothing_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace vardel_korvu::traffic::testing
