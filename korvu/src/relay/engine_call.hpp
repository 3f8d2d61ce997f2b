#pragma once
// What the kernel relay engines (io_uring, splice) share: the hand-over of a
// connection's two sockets away from the reactor, running a relay on a thread of its
// own (korvu/thread.hpp), and the reply channel on which an engine answers the
// connection's coroutine.
//
// The engines never run on a runtime thread or on the blocking pool: a relay lasts as
// long as a player stays connected, and parking it on the capped pool would make the
// next login's name resolution wait behind it. The coroutine awaits the reply without
// occupying any thread; the engine posts the answer to the coroutine's executor.
//
// Ownership: EngineSockets owns the two relayed sockets. It is shared between the
// awaiting coroutine and the engine, so the descriptors stay open (and their numbers
// cannot be reused) until the last of the two lets go; engines borrow the numbers.
// The coroutine side uses them only to shut the sockets down when the relay is
// cancelled or the runtime is torn down, which ends every engine.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "korvu/unique_fd.hpp"
#include "korvu/relay/relay.hpp"
#include "korvu/result.hpp"
#include "korvu/runtime/completion.hpp"
#include "korvu/thread.hpp"

namespace korvu::relay::detail {

struct EngineSockets {
  UniqueFd client;
  UniqueFd upstream;

  // shutdown(SHUT_RDWR) on both sockets. Safe from any thread while the object lives.
  void shutdown_both() const noexcept;
};
using SharedSockets = std::shared_ptr<const EngineSockets>;

// Takes both sockets away from the reactor. Fails with the error of the release; a
// socket already released is closed.
Result<SharedSockets> detach_sockets(boost::asio::ip::tcp::socket& client, boost::asio::ip::tcp::socket& upstream);

// ---- reply channel ------------------------------------------------------------------

// The engine's end of a reply channel (runtime/completion.hpp): complete() hands the
// relay's result to the waiting coroutine from any thread; dropped unanswered, it
// tells the waiting side that no answer will come. After a runtime teardown the result
// is dropped.
using RelayReply = runtime::CompletionSender<Result<RelayTraffic>>;

// The coroutine's end of a reply channel.
class ReplyReceiver {
 public:
  ReplyReceiver(runtime::CompletionReceiver<Result<RelayTraffic>> receiver, SharedSockets sockets) noexcept
      : receiver_(std::move(receiver)), sockets_(std::move(sockets)) {}

  // Awaits the engine's answer; nullopt when the engine dropped its end unanswered.
  // Cancellation of the awaiting coroutine, and the destruction of its io_context,
  // shut both sockets down, so the engine ends and answers promptly. While waiting,
  // the io_context counts outstanding work.
  boost::asio::awaitable<std::optional<Result<RelayTraffic>>> wait() &&;

 private:
  runtime::CompletionReceiver<Result<RelayTraffic>> receiver_;
  SharedSockets sockets_;
};

// A reply channel for a relay over `sockets`.
std::pair<RelayReply, ReplyReceiver> make_reply_channel(SharedSockets sockets);

// Runs `body` on a detached thread of its own named `thread_name` and awaits its
// result. An exception escaping `body` becomes `panic_prefix` + its text. Fails with
// "spawn <thread_name> thread: <reason>" when the thread cannot be started.
template <class Body>
boost::asio::awaitable<Result<RelayTraffic>> run_on_own_thread(SharedSockets sockets, std::string thread_name,
                                                               std::string panic_prefix, Body body);

Result<RelayTraffic> call_guarded(const std::string& panic_prefix, const std::function<Result<RelayTraffic>()>& body);

template <class Body>
boost::asio::awaitable<Result<RelayTraffic>> run_on_own_thread(SharedSockets sockets, std::string thread_name,
                                                               std::string panic_prefix, Body body) {
  auto [reply, receiver] = make_reply_channel(std::move(sockets));
  auto job = [reply = std::move(reply), panic_prefix = std::move(panic_prefix),
              body = std::function<Result<RelayTraffic>()>(std::move(body))]() mutable {
    Result<RelayTraffic> result = call_guarded(panic_prefix, body);
    body = nullptr;  // release what the engine holds before the coroutine resumes
    std::move(reply).complete(std::move(result));
  };
  Result<NamedThread> thread = NamedThread::spawn(thread_name, std::move(job));
  if (!thread) co_return std::move(thread).error();
  thread->detach();
  std::optional<Result<RelayTraffic>> answer = co_await std::move(receiver).wait();
  if (!answer) co_return Error(thread_name + " thread ended without a result");
  co_return std::move(*answer);
}

}  // namespace korvu::relay::detail
