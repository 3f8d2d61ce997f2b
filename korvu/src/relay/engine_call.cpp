#include "engine_call.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <exception>

namespace korvu::relay::detail {
namespace {

namespace asio = boost::asio;

// How long the teardown of an io_context waits for the engines it abandoned to finish
// after their sockets were shut down.
constexpr auto kTeardownGrace = std::chrono::seconds(2);

}  // namespace

boost::asio::awaitable<std::optional<Result<RelayTraffic>>> ReplyReceiver::wait() && {
  SharedSockets sockets = std::move(sockets_);
  runtime::WaitHooks hooks;
  // Cancelling the relay, or tearing its runtime down, ends the engine through its
  // sockets; it then answers.
  hooks.on_cancel = [sockets] { sockets->shutdown_both(); };
  hooks.on_abandon = hooks.on_cancel;
  hooks.teardown_grace = kTeardownGrace;
  co_return co_await std::move(receiver_).wait(std::move(hooks));
}

std::pair<RelayReply, ReplyReceiver> make_reply_channel(SharedSockets sockets) {
  auto [sender, receiver] = runtime::make_completion<Result<RelayTraffic>>();
  return {std::move(sender), ReplyReceiver(std::move(receiver), std::move(sockets))};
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
