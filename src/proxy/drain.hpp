#pragma once
// Draining on shutdown. Every connection task holds a ticket from the moment it is
// accepted until its coroutine frame is destroyed; once the listener has closed, the
// main routine waits until the last ticket is gone, the drain period has run out, or
// another shutdown signal arrives, whichever comes first.
//
// Tickets are taken and dropped on any runtime thread (each connection runs on its
// own strand). The wait runs in the main routine, on its strand; the last ticket to
// leave wakes it by posting to that strand. No lock is held across a suspension.
//
// Log target: `vardel_korvu::proxy`.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vardel_korvu::proxy {

class ConnectionDrain : public std::enable_shared_from_this<ConnectionDrain> {
 public:
  // Counts one running connection until destroyed. Move-only.
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<ConnectionDrain> drain) noexcept : drain_(std::move(drain)) {}
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket() {
      if (drain_) drain_->leave();
    }

   private:
    std::shared_ptr<ConnectionDrain> drain_;
  };

  // How a drain ended.
  enum class End { AllClosed, PeriodOver, Signal };

  Ticket enter();
  std::size_t running() const;

  // Waits, on the calling coroutine's strand, until no connection is running, `period`
  // has passed, or `signals` reports another signal. Logs one line when it starts and
  // one when it ends. Must not be called twice at once.
  boost::asio::awaitable<End> drain(boost::asio::signal_set& signals, std::chrono::milliseconds period);

 private:
  void leave();

  mutable std::mutex mutex_;
  std::size_t running_ = 0;
  // Set while a drain waits: the strand to wake when the count reaches zero.
  std::optional<boost::asio::any_io_executor> waiter_;
  // The waiting drain's timer; read and written on the waiter's strand only.
  boost::asio::steady_timer* timer_ = nullptr;
};

// A connection task that holds `ticket` for as long as its frame lives (to its end,
// or until the runtime destroys it).
boost::asio::awaitable<void> run_counted(ConnectionDrain::Ticket ticket, boost::asio::awaitable<void> task);

// The texts of `End` in the log's `reason` field: "all_closed", "timed_out",
// "second_signal".
const char* to_string(ConnectionDrain::End end) noexcept;

}  // namespace vardel_korvu::proxy
