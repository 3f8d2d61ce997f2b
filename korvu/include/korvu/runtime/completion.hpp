#pragma once
// A one-shot completion: a value handed from any thread (the blocking pool, an engine
// thread, the HTTP client's thread) to the one coroutine that awaits it.
//
//   auto [sender, receiver] = make_completion<Result<int>>();
//   start_work_elsewhere(std::move(sender));         // that thread: std::move(sender).complete(v)
//   std::optional<Result<int>> v = co_await std::move(receiver).wait();
//
// The sender may complete before or after the coroutine starts waiting. The coroutine
// resumes on its own executor; while it waits, its execution context counts
// outstanding work, so run() does not return under it.
//
// Safe when the awaiting side is gone: when the execution context of a waiting
// coroutine is destroyed, the wait is abandoned with the context's other pending work
// (the coroutine's frames are destroyed, as Asio does for its own operations) and a
// later complete() drops its value. No thread ever posts into a destroyed context.
//
// Thread-safety: complete() from any one thread; wait() from the coroutine.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvu::runtime {

// What a wait does beyond waiting.
struct WaitHooks {
  // Called (on the awaiting executor) when the awaiting coroutine is cancelled, for
  // example by a deadline raced with `||`. Unset: the wait ends at once without a
  // value, and a later value is dropped. Set: the wait goes on; the hook is expected
  // to make the producer complete soon (shut its sockets down, cancel its request).
  std::function<void()> on_cancel;
  // Called when the waiting coroutine's execution context is destroyed, so that the
  // producer ends (any thread, during the context's teardown).
  std::function<void()> on_abandon;
  // How long the context's teardown then waits for the producer to complete (zero:
  // not at all). Keeps threads that work on the abandoned coroutine's resources from
  // outliving an orderly teardown.
  std::chrono::milliseconds teardown_grace{0};
};

namespace completion_detail {

class Registry;

// The part of the shared state that does not depend on the value type
// (completion.cpp). Every member is guarded by mutex_.
class Core : public std::enable_shared_from_this<Core> {
 public:
  using Handler = boost::asio::any_completion_handler<void()>;

  Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  virtual ~Core();

  void wait(Handler handler, const boost::asio::any_io_executor& executor, WaitHooks hooks);
  // Producer done (with or without a value): wakes the waiter. `lock` holds mutex_.
  void settle(std::unique_lock<std::mutex>& lock);
  // True while a value is still wanted: neither cancelled nor abandoned.
  bool wants_value_locked() const noexcept { return !dropped_; }

  // The execution context is being destroyed (its service's shutdown).
  void abandon();
  void wait_for_producer(std::chrono::steady_clock::time_point deadline);
  std::chrono::milliseconds teardown_grace() const;

 protected:
  mutable std::mutex mutex_;

 private:
  void cancel();
  void wake_locked();

  std::condition_variable settled_cv_;
  bool settled_ = false;                            // the producer completed or let go
  bool dropped_ = false;                            // cancelled without a hook, or abandoned
  std::optional<Handler> handler_;
  boost::asio::any_io_executor executor_;  // the handler's, tracking outstanding work
  Registry* registry_ = nullptr;           // of the handler's execution context
  WaitHooks hooks_;
};

template <class T>
class State final : public Core {
 public:
  void complete(std::optional<T> value) {
    std::unique_lock lock(mutex_);
    if (value && wants_value_locked()) value_ = std::move(value);
    settle(lock);
  }
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::optional<T> value_;
};

}  // namespace completion_detail

// The producing side. Move-only; completing consumes it. Dropped without completing,
// it tells the waiting side that no value will come.
template <class T>
class CompletionSender {
 public:
  CompletionSender() = default;
  explicit CompletionSender(std::shared_ptr<completion_detail::State<T>> state) noexcept
      : state_(std::move(state)) {}
  CompletionSender(CompletionSender&&) noexcept = default;
  CompletionSender& operator=(CompletionSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  CompletionSender(const CompletionSender&) = delete;
  CompletionSender& operator=(const CompletionSender&) = delete;
  ~CompletionSender() { drop(); }

  // Hands `value` to the waiting coroutine. Any thread. Once the wait was cancelled or
  // abandoned, the value is dropped (here, on this thread).
  void complete(T value) && {
    if (auto state = std::move(state_)) state->complete(std::optional<T>(std::move(value)));
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  void drop() noexcept {
    if (auto state = std::move(state_)) state->complete(std::nullopt);
  }

  std::shared_ptr<completion_detail::State<T>> state_;
};

// The awaiting side.
template <class T>
class CompletionReceiver {
 public:
  explicit CompletionReceiver(std::shared_ptr<completion_detail::State<T>> state) noexcept
      : state_(std::move(state)) {}

  // The sender's value; nullopt when the sender let go without one, or when the wait
  // was cancelled and `hooks.on_cancel` is unset. Never throws.
  boost::asio::awaitable<std::optional<T>> wait(WaitHooks hooks = {}) && {
    std::shared_ptr<completion_detail::State<T>> state = std::move(state_);
    auto initiate = [state, hooks = std::move(hooks)](auto handler) mutable {
      boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
      state->wait(completion_detail::Core::Handler(std::move(handler)), executor, std::move(hooks));
    };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(std::move(initiate),
                                                                                      boost::asio::use_awaitable);
    co_return state->take();
  }

 private:
  std::shared_ptr<completion_detail::State<T>> state_;
};

template <class T>
std::pair<CompletionSender<T>, CompletionReceiver<T>> make_completion() {
  auto state = std::make_shared<completion_detail::State<T>>();
  return {CompletionSender<T>(state), CompletionReceiver<T>(state)};
}

}  // namespace korvu::runtime
