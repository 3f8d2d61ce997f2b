#include "engine_call.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvu::relay::detail {
namespace {

namespace asio = boost::asio;

using Answer = std::optional<Result<RelayTraffic>>;

// How long the teardown of an io_context waits for the engines it abandoned to finish
// after their sockets were shut down.
constexpr auto kTeardownGrace = std::chrono::seconds(2);

struct HandlerBase {
  virtual ~HandlerBase() = default;
  virtual void invoke(Answer answer) = 0;
};

template <class Handler>
struct HandlerImpl final : HandlerBase {
  explicit HandlerImpl(Handler h) : handler(std::move(h)) {}
  void invoke(Answer answer) override { std::move(handler)(std::move(answer)); }
  Handler handler;
};

class ReplyService;

}  // namespace

// The meeting point of one reply. The engine may answer before the coroutine has
// started waiting (the answer is then kept) or after (the handler is then posted).
class ReplySlot : public std::enable_shared_from_this<ReplySlot> {
 public:
  explicit ReplySlot(SharedSockets sockets) : sockets_(std::move(sockets)) {}

  void answer(Answer answer);

  template <class Handler>
  void wait(Handler handler);

  // The io_context is being destroyed: drop the waiting handler (without running it)
  // and shut the sockets down so that the engine ends. Returns the handler, to be
  // destroyed outside the lock.
  std::unique_ptr<HandlerBase> abandon();
  // Waits until the engine has answered (or dropped its end), at most until `deadline`.
  void wait_for_engine(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable engine_done_cv_;
  bool engine_done_ = false;
  bool abandoned_ = false;
  std::optional<Answer> early_answer_;
  std::unique_ptr<HandlerBase> handler_;
  asio::any_io_executor executor_;  // the handler's executor, tracking outstanding work
  ReplyService* service_ = nullptr;
  SharedSockets sockets_;
};

namespace {

// One per io_context: the replies its coroutines are waiting for. Its shutdown (the
// first step of the io_context's destruction, while every other service still works)
// abandons them.
class ReplyService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ReplyService(asio::execution_context& context) : asio::execution_context::service(context) {}

  void insert(std::shared_ptr<ReplySlot> slot) {
    std::lock_guard lock(mutex_);
    waiting_.insert(std::move(slot));
  }
  void erase(const std::shared_ptr<ReplySlot>& slot) {
    std::lock_guard lock(mutex_);
    waiting_.erase(slot);
  }

 private:
  void shutdown() override {
    std::unordered_set<std::shared_ptr<ReplySlot>> slots;
    {
      std::lock_guard lock(mutex_);
      slots.swap(waiting_);
    }
    for (const auto& slot : slots) {
      std::unique_ptr<HandlerBase> handler = slot->abandon();
      handler.reset();  // the coroutine's frames go with the io_context's other work
    }
    // The engines see their sockets shut down and end within moments; waiting for them
    // (bounded) keeps them from outliving the process's orderly teardown.
    const auto deadline = std::chrono::steady_clock::now() + kTeardownGrace;
    for (const auto& slot : slots) slot->wait_for_engine(deadline);
  }

  std::mutex mutex_;
  std::unordered_set<std::shared_ptr<ReplySlot>> waiting_;
};

}  // namespace

void ReplySlot::answer(Answer answer) {
  std::lock_guard lock(mutex_);
  engine_done_ = true;
  engine_done_cv_.notify_all();
  if (abandoned_) return;
  if (!handler_) {
    early_answer_.emplace(std::move(answer));
    return;
  }
  // Posted under the lock, and the posted function takes the lock before anything
  // else: until this thread is done with the executor, the io_context can neither run
  // the coroutine to its end nor be destroyed (its teardown abandons the waiting slots
  // under the same lock).
  asio::post(executor_, [handler = std::move(handler_), answer = std::move(answer), service = service_,
                         self = shared_from_this()]() mutable {
    { std::lock_guard sync(self->mutex_); }
    service->erase(self);
    handler->invoke(std::move(answer));
  });
  executor_ = asio::any_io_executor();  // the posted function now keeps the context busy
}

template <class Handler>
void ReplySlot::wait(Handler handler) {
  asio::any_io_executor executor = asio::get_associated_executor(handler);
  auto slot = asio::get_associated_cancellation_slot(handler);
  std::unique_lock lock(mutex_);
  if (early_answer_) {
    Answer answer = std::move(*early_answer_);
    early_answer_.reset();
    lock.unlock();
    asio::post(executor, [handler = std::move(handler), answer = std::move(answer)]() mutable {
      std::move(handler)(std::move(answer));
    });
    return;
  }
  if (slot.is_connected()) {
    // Cancelling the relay ends the engine through its sockets; it then answers.
    slot.assign([weak = weak_from_this()](asio::cancellation_type) {
      if (auto self = weak.lock()) self->sockets_->shutdown_both();
    });
  }
  auto& context = asio::query(executor, asio::execution::context);
  service_ = &asio::use_service<ReplyService>(context);
  executor_ = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  handler_ = std::make_unique<HandlerImpl<Handler>>(std::move(handler));
  service_->insert(shared_from_this());
}

std::unique_ptr<HandlerBase> ReplySlot::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  executor_ = asio::any_io_executor();
  if (handler_) sockets_->shutdown_both();
  return std::move(handler_);
}

void ReplySlot::wait_for_engine(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  engine_done_cv_.wait_until(lock, deadline, [this] { return engine_done_; });
}

// ---- RelayReply / ReplyReceiver ---------------------------------------------------------

RelayReply& RelayReply::operator=(RelayReply&& other) noexcept {
  if (this != &other) {
    if (slot_) slot_->answer(std::nullopt);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

RelayReply::~RelayReply() {
  if (slot_) slot_->answer(std::nullopt);
}

void RelayReply::send(Result<RelayTraffic> result) && {
  std::shared_ptr<ReplySlot> slot = std::move(slot_);
  if (slot) slot->answer(Answer(std::move(result)));
}

asio::awaitable<Answer> ReplyReceiver::wait() && {
  std::shared_ptr<ReplySlot> slot = std::move(slot_);
  auto initiate = [slot](auto handler) { slot->wait(std::move(handler)); };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Answer)>(std::move(initiate),
                                                                                       asio::use_awaitable);
}

std::pair<RelayReply, ReplyReceiver> make_reply_channel(SharedSockets sockets) {
  auto slot = std::make_shared<ReplySlot>(std::move(sockets));
  return {RelayReply(slot), ReplyReceiver(slot)};
}

// ---- sockets --------------------------------------------------------------------------

void EngineSockets::shutdown_both() const noexcept {
  if (client) ::shutdown(client.get(), SHUT_RDWR);
  if (upstream) ::shutdown(upstream.get(), SHUT_RDWR);
}

Result<SharedSockets> detach_sockets(asio::ip::tcp::socket& client, asio::ip::tcp::socket& upstream) {
  boost::system::error_code ec;
  UniqueFd client_fd(client.release(ec));
  if (ec) return Error::from_code(ec);
  UniqueFd upstream_fd(upstream.release(ec));
  if (ec) return Error::from_code(ec);
  return std::make_shared<const EngineSockets>(EngineSockets{std::move(client_fd), std::move(upstream_fd)});
}

Result<RelayTraffic> call_guarded(const std::string& panic_prefix, const std::function<Result<RelayTraffic>()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return Error(panic_prefix + e.what());
  } catch (...) {
    return Error(panic_prefix + "unknown exception");
  }
}

}  // namespace korvu::relay::detail
