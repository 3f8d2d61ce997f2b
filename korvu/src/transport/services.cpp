/*
 * Default bodies for the connection services. Legacy ping succeeds without writing anything, while
 * status, join checks and upstream proxying each fail at once with an error naming the unavailable
 * service.
 */
#include "korvu/transport/services.hpp"

#include <utility>

namespace korvu::transport {

boost::asio::awaitable<Result<void>> ConnectionServices::serve_legacy_ping(const log::Span&, boost::asio::ip::tcp::socket&,
                                                                           ConfigSnapshot, std::int32_t) {
  co_return Result<void>();
}

boost::asio::awaitable<Result<void>> ConnectionServices::serve_status(const log::Span&, boost::asio::ip::tcp::socket&,
                                                                      minecraft::PacketReader&,
                                                                      const minecraft::Handshake&, ConfigSnapshot) {
  co_return Error("status service unavailable");
}

boost::asio::awaitable<Result<JoinOutcome>> ConnectionServices::check_join(const log::Span&, JoinCheck) {
  co_return Error("join service unavailable");
}

// The client socket is taken by value, so it moves into the coroutine frame and is closed when
// that frame ends, unused.
boost::asio::awaitable<Result<session::ConnectionReport>> ConnectionServices::proxy_to_upstream(
    boost::asio::ip::tcp::socket, UpstreamRequest, const SharedState&, const session::SessionRecord&) {
  co_return Error("upstream path unavailable");
}

}  // namespace korvu::transport
