#include "motd/io.hpp"

#include <functional>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>

#include "korvu/network/address.hpp"
#include "korvu/runtime/spawn_blocking.hpp"
#include "korvu/runtime/task.hpp"

namespace vardel_korvu::motd::io {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using korvu::Error;
using korvu::Result;
using Endpoints = std::vector<tcp::endpoint>;

// Every lookup answers with at least one address or an error.
Result<Endpoints> non_empty(Result<Endpoints> endpoints) {
  if (endpoints.ok() && endpoints->empty()) return Error("could not resolve to any address");
  return endpoints;
}

// Where a lookup leaves its answer. The waiting coroutine and the lookup task run on
// the same strand, so neither needs a lock; the lookup cancels `done` to wake the
// waiter, and a waiter that left early leaves the answer to be dropped with the state.
struct LookupState {
  explicit LookupState(const asio::any_io_executor& executor)
      : done(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer done;
  std::optional<Result<Endpoints>> answer;
};

using LookupJob = std::function<Result<Endpoints>()>;

awaitable<void> run_lookup(std::shared_ptr<LookupState> state, LookupJob job) {
  Result<Endpoints> answer = co_await korvu::runtime::spawn_blocking(std::move(job));
  state->answer.emplace(std::move(answer));
  state->done.cancel();
}

// Runs the blocking `job` on the blocking pool; the wait is cancellable.
awaitable<Result<Endpoints>> lookup(LookupJob job) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<LookupState>(executor);
  asio::co_spawn(executor, run_lookup(state, std::move(job)), korvu::runtime::log_task_exit("status upstream lookup"));
  (void)co_await state->done.async_wait(asio::as_tuple(asio::use_awaitable));
  if (state->answer) co_return std::move(*state->answer);
  co_return Error::from_code(boost::system::error_code(asio::error::operation_aborted));
}

}  // namespace

// (The jobs are named locals: g++ 12 mishandles a capturing lambda temporary in a
// co_await expression.)
awaitable<Result<Endpoints>> resolve(std::string host, std::uint16_t port) {
  LookupJob job = [host = std::move(host), port] { return non_empty(korvu::network::resolve_host(host, port)); };
  co_return co_await lookup(std::move(job));
}

awaitable<Result<Endpoints>> resolve_address(std::string text) {
  LookupJob job = [text = std::move(text)] { return non_empty(korvu::network::resolve_socket_address(text)); };
  co_return co_await lookup(std::move(job));
}

awaitable<Result<tcp::socket>> connect_first(Endpoints endpoints) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::optional<Error> last;
  for (const tcp::endpoint& endpoint : endpoints) {
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return Error::from_code(ec);
    if (ec) {
      last = Error::from_code(ec);
      continue;
    }
    boost::system::error_code option_ec;
    socket.set_option(tcp::no_delay(true), option_ec);
    if (option_ec) co_return Error::from_code("set TCP_NODELAY", option_ec);
    co_return std::move(socket);
  }
  if (last) co_return std::move(*last);
  co_return Error("could not resolve to any address");
}

}  // namespace vardel_korvu::motd::io
