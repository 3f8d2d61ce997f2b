#include "motd/io.hpp"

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

Result<Endpoints> lookup_blocking(const std::string& host, std::uint16_t port) {
  Result<Endpoints> endpoints = korvu::network::resolve_host(host, port);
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

awaitable<void> run_lookup(std::shared_ptr<LookupState> state, std::string host, std::uint16_t port) {
  auto job = [host = std::move(host), port] { return lookup_blocking(host, port); };
  Result<Endpoints> answer = co_await korvu::runtime::spawn_blocking(std::move(job));
  state->answer.emplace(std::move(answer));
  state->done.cancel();
}

}  // namespace

awaitable<Result<Endpoints>> resolve(std::string host, std::uint16_t port) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<LookupState>(executor);
  asio::co_spawn(executor, run_lookup(state, std::move(host), port),
                 korvu::runtime::log_task_exit("status upstream lookup"));
  (void)co_await state->done.async_wait(asio::as_tuple(asio::use_awaitable));
  if (state->answer) co_return std::move(*state->answer);
  co_return Error::from_code(boost::system::error_code(asio::error::operation_aborted));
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
