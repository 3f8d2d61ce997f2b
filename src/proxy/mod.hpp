#pragma once
// The proxy's main routine: loads the configuration, starts logging, builds the
// shared services, starts the background jobs and runs until a shutdown signal.

#include <boost/asio/awaitable.hpp>

#include "korvu/result.hpp"

namespace vardel_korvu::proxy {

inline constexpr const char* kVersion = "0.0.0";

// Runs on the runtime as its root task. Returns success after a graceful shutdown,
// or the error that ended start-up or the accept loop.
boost::asio::awaitable<korvu::Result<void>> run_proxy();

}  // namespace vardel_korvu::proxy
