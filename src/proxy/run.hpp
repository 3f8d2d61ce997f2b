#pragma once
// The proxy's main routine: loads the configuration, starts logging, builds the
// process state, starts the background jobs and runs until a shutdown signal.

#include <boost/asio/awaitable.hpp>

#include "korvu/result.hpp"

namespace vardel_korvu::proxy {

inline constexpr const char* kVersion = "0.0.0";

struct ProcessState;

// Runs on the runtime as its root task, filling `state` in start-up order; `state`
// must outlive the runtime. Returns success after a graceful shutdown, or the error
// that ended start-up or the accept loop.
boost::asio::awaitable<korvu::Result<void>> run_proxy(ProcessState& state);

}  // namespace vardel_korvu::proxy
