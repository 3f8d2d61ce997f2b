#pragma once
// Awaiting one outbound connect attempt with every outbound socket option: the
// attempt sequence of start_outbound_connect, then the wait for the connect to
// complete, then apply_stream_options. Trying several addresses, deadlines and the
// log lines of the attempts belong to the caller (race it against a timer with ||;
// cancellation closes the half-open socket).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "korvu/config.hpp"
#include "korvu/result.hpp"

namespace korvu::network {

// A connected, non-blocking socket registered with `executor`, not yet given
// apply_stream_options, or the error of the attempt: socket creation, a fatal option,
// the connect itself ("Connection refused", origin "connect"). `config` must outlive the
// await.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> open_outbound(boost::asio::any_io_executor executor,
                                                                           boost::asio::ip::tcp::endpoint endpoint,
                                                                           const config::NetworkSocketConfig& config);

// open_outbound, then apply_stream_options on the connected socket (its error fails
// the attempt).
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_outbound(
    boost::asio::any_io_executor executor, boost::asio::ip::tcp::endpoint endpoint,
    config::NetworkSocketConfig config);

}  // namespace korvu::network
