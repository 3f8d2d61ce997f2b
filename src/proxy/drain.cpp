#include "proxy/drain.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvu/log.hpp"

namespace vardel_korvu::proxy {
namespace {
constexpr const char* kTarget = "vardel_korvu::proxy";
}

ConnectionDrain::Ticket ConnectionDrain::enter() {
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  return Ticket(shared_from_this());
}

std::size_t ConnectionDrain::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void ConnectionDrain::leave() {
  std::lock_guard lock(mutex_);
  --running_;
  if (running_ == 0 && waiter_) {
    // The timer may not be waited on yet (the race below starts its branches by
    // posting them): moving its expiry into the past makes a wait that has begun end
    // now, and one that has not begun end as soon as it starts.
    boost::asio::post(*waiter_, [self = shared_from_this()] {
      if (self->timer_ != nullptr) self->timer_->expires_at(boost::asio::steady_timer::time_point::min());
    });
  }
}

boost::asio::awaitable<ConnectionDrain::End> ConnectionDrain::drain(boost::asio::signal_set& signals,
                                                                    std::chrono::milliseconds period) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, period);
  timer_ = &timer;
  std::size_t running_at_start = 0;
  {
    std::lock_guard lock(mutex_);
    waiter_ = executor;
    running_at_start = running_;
  }
  KLOG_INFO(kTarget, "draining connections before shutdown", {"connections", running_at_start},
            {"drain_timeout_ms", static_cast<std::uint64_t>(period.count())});

  bool signalled = false;
  if (running_at_start > 0) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto first = co_await (timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                           signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    signalled = first.index() == 1;
  }

  std::size_t still_running = 0;
  {
    std::lock_guard lock(mutex_);
    waiter_.reset();
    still_running = running_;
  }
  // A wake-up posted just before the reset may still run: it finds no timer.
  timer_ = nullptr;
  const End end = signalled ? End::Signal : still_running == 0 ? End::AllClosed : End::PeriodOver;
  KLOG_INFO(kTarget, "connection drain ended", {"reason", to_string(end)}, {"connections", still_running});
  co_return end;
}

boost::asio::awaitable<void> run_counted([[maybe_unused]] ConnectionDrain::Ticket ticket,
                                         boost::asio::awaitable<void> task) {
  // The ticket is a parameter of this frame: it lives exactly as long as the task.
  co_await std::move(task);
}

const char* to_string(ConnectionDrain::End end) noexcept {
  switch (end) {
    case ConnectionDrain::End::AllClosed: return "all_closed";
    case ConnectionDrain::End::PeriodOver: return "timed_out";
    case ConnectionDrain::End::Signal: return "second_signal";
  }
  return "all_closed";
}

}  // namespace vardel_korvu::proxy
