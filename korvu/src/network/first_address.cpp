#include "korvu/network/first_address.hpp"

#include <system_error>

namespace korvu::network {

namespace asio = boost::asio;
using asio::ip::tcp;

// Tries the endpoints in order and returns the first socket that connects, reporting each failure
// to on_failure if one is set. With no endpoints it returns a fixed error; otherwise it returns
// the last failure.
asio::awaitable<Result<tcp::socket>> connect_first(const std::vector<tcp::endpoint>& endpoints, ConnectAttempt attempt,
                                                   AttemptFailed on_failure) {
  std::optional<Error> last_error;
  for (const tcp::endpoint& endpoint : endpoints) {
    Result<tcp::socket> connected = co_await attempt(endpoint);
    if (connected) co_return connected;
    if (on_failure) on_failure(endpoint, connected.error());
    // Cancellation ends the loop at once instead of trying the next address.
    if (connected.error().code() == std::errc::operation_canceled) {
      co_return std::move(connected).error();
    }
    last_error = std::move(connected).error();
  }
  if (last_error) co_return std::move(*last_error);
  co_return Error("no socket address resolved");
}

}  // namespace korvu::network
