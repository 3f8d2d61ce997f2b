// Process entry. With no argument: the relay, exit status 0 after a graceful
// shutdown, 1 with one "error: " line when the main routine fails. `--check` tests
// config.toml without starting (0 valid, 1 with the same "error: " line), `--version`
// prints the name and version, anything else prints the usage and exits 2.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "korvu/runtime/runtime.hpp"
#include "proxy/check.hpp"
#include "proxy/run.hpp"
#include "proxy/state.hpp"

namespace {

constexpr const char* kUsage =
    "usage: vardel-korvu [--check | --version]\n"
    "  (no option)  run the relay with config.toml from the working directory\n"
    "  --check      validate config.toml in the working directory and exit\n"
    "  --version    print the name and version and exit\n";

int fail(const korvu::Error& error) {
  std::string line = "error: " + error.message() + "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

int run_relay() {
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

  if (!result.ok()) return fail(result.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return run_relay();
  const std::string_view option = argv[1];
  if (argc == 2 && option == "--version") {
    std::printf("vardel-korvu %s\n", KORVU_VERSION);
    return 0;
  }
  if (argc == 2 && option == "--check") {
    if (auto checked = vardel_korvu::proxy::check_config(); !checked.ok()) return fail(checked.error());
    std::printf("config.toml is valid\n");
    return 0;
  }
  std::fputs(kUsage, stderr);
  return 2;
}
