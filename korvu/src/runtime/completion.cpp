#include "korvu/runtime/completion.hpp"

#include <unordered_set>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

namespace korvu::runtime::completion_detail {

namespace asio = boost::asio;

// One per execution context: the completions its coroutines are waiting for. The
// context's teardown shuts its services down in the reverse order of their creation,
// so this one always goes before the scheduler: while it abandons the waits, posting
// to the context is still safe, and once it is done no producer posts there again.
class Registry final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit Registry(asio::execution_context& context) : asio::execution_context::service(context) {}

  void insert(std::shared_ptr<Core> core) {
    std::lock_guard lock(mutex_);
    waiting_.insert(std::move(core));
  }
  void erase(const std::shared_ptr<Core>& core) {
    std::lock_guard lock(mutex_);
    waiting_.erase(core);
  }

 private:
  void shutdown() override {
    std::unordered_set<std::shared_ptr<Core>> cores;
    {
      std::lock_guard lock(mutex_);
      cores.swap(waiting_);
    }
    std::chrono::milliseconds grace{0};
    for (const auto& core : cores) {
      grace = std::max(grace, core->teardown_grace());
      core->abandon();
    }
    if (grace.count() == 0) return;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (const auto& core : cores) {
      if (core->teardown_grace().count() > 0) core->wait_for_producer(deadline);
    }
  }

  std::mutex mutex_;
  std::unordered_set<std::shared_ptr<Core>> waiting_;
};

Core::~Core() = default;

void Core::wait(Handler handler, const asio::any_io_executor& executor, WaitHooks hooks) {
  std::unique_lock lock(mutex_);
  if (settled_) {
    lock.unlock();
    asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(); });
    return;
  }
  hooks_ = std::move(hooks);
  // The type-erased handler keeps a cancellation state of its own between the caller's
  // slot and this one, so the cancellation handler goes on its slot.
  auto slot = handler.get_cancellation_slot();
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this()](asio::cancellation_type) {
      if (auto self = weak.lock()) self->cancel();
    });
  }
  registry_ = &asio::use_service<Registry>(asio::query(executor, asio::execution::context));
  executor_ = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  handler_.emplace(std::move(handler));
  registry_->insert(shared_from_this());
}

void Core::settle(std::unique_lock<std::mutex>& lock) {
  (void)lock;
  settled_ = true;
  settled_cv_.notify_all();
  if (handler_) wake_locked();
}

void Core::cancel() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    if (!handler_) return;  // already woken
    if (hooks_.on_cancel) {
      hook = hooks_.on_cancel;
    } else {
      dropped_ = true;
      wake_locked();
    }
  }
  // Outside the lock: a hook may take a lock of its producer's, which in turn may be
  // held while that producer completes.
  if (hook) hook();
}

void Core::wake_locked() {
  registry_->erase(shared_from_this());
  // Posted under the lock, and the posted function takes the lock before anything
  // else: until this thread is done with the executor (its tracked work released
  // below), the context can neither run the coroutine to its end nor be destroyed
  // (its teardown abandons the waits under the same lock).
  asio::post(executor_, [handler = std::move(*handler_), self = shared_from_this()]() mutable {
    { std::lock_guard sync(self->mutex_); }
    handler.get_cancellation_slot().clear();
    std::move(handler)();
  });
  handler_.reset();
  executor_ = asio::any_io_executor();  // the posted function keeps the context busy now
}

void Core::abandon() {
  std::optional<Handler> handler;
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    dropped_ = true;
    if (!handler_) return;  // woken: the posted resumption goes with the context's queue
    handler = std::move(handler_);
    handler_.reset();
    executor_ = asio::any_io_executor();
    hook = hooks_.on_abandon;
  }
  if (hook) hook();
  // Destroyed outside the lock: the coroutine's frames may hold the last reference to
  // objects whose destructors complete other waits.
  handler.reset();
}

void Core::wait_for_producer(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  settled_cv_.wait_until(lock, deadline, [this] { return settled_; });
}

std::chrono::milliseconds Core::teardown_grace() const {
  std::lock_guard lock(mutex_);
  return hooks_.teardown_grace;
}

}  // namespace korvu::runtime::completion_detail
