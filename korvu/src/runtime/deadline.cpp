/*
 * Writes a whole buffer to a TCP socket from a coroutine and turns an error code into an Error
 * result.
 */
#include "korvu/runtime/deadline.hpp"

#include <boost/asio/write.hpp>

namespace korvu::runtime {

boost::asio::awaitable<Result<void>> write_all(boost::asio::ip::tcp::socket& stream,
                                               boost::asio::const_buffer bytes) {
  auto [ec, n] =
      co_await boost::asio::async_write(stream, bytes, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return Error::from_code(ec);
  // A short count with no error code is still reported, as an Other-kind I/O error.
  if (n != bytes.size()) co_return Error("failed to write whole buffer", make_error_code(IoKind::Other));
  co_return Result<void>();
}

}  // namespace korvu::runtime
