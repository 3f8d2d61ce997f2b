// Process entry: no arguments, no environment of our own. Exit status 0 after a
// graceful shutdown, 1 with one "error: " line when the main routine fails.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "korvu/runtime/runtime.hpp"
#include "proxy/run.hpp"
#include "proxy/state.hpp"

int main() {
  // A write to a peer that has gone away must fail with EPIPE, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Declared before the runtime, so that it is destroyed after it: the tasks the
  // runtime still holds at teardown refer to it.
  vardel_korvu::proxy::ProcessState state;
  std::unique_ptr<korvu::runtime::Runtime> runtime;
  try {
    runtime = std::make_unique<korvu::runtime::Runtime>();
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    std::abort();
  }

  korvu::Result<void> result = runtime->block_on(vardel_korvu::proxy::run_proxy(state));
  // Tear the runtime down: tasks still running (connections still relaying) are
  // destroyed here, which closes their sockets.
  runtime.reset();

  if (!result.ok()) {
    std::string line = "error: " + result.error().message() + "\n";
    std::fputs(line.c_str(), stderr);
    return 1;
  }
  return 0;
}
