#include "proxy/reload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "korvu/metrics/metrics.hpp"
#include "logging/logging.hpp"

namespace vardel_korvu::proxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary working directory for the watcher, which reads ".reload" and
// "config.toml" from the current directory; the previous one comes back at the end.
class WorkingDir {
 public:
  WorkingDir() : previous_(fs::current_path()) {
    char pattern[] = "/tmp/korvu-reload-XXXXXX";
    path_ = ::mkdtemp(pattern);
    fs::current_path(path_);
  }
  ~WorkingDir() {
    fs::current_path(previous_);
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

 private:
  fs::path previous_;
  fs::path path_;
};

// Sets the marker's modification time to `when` (whole seconds), creating it.
void touch_marker_at(time_t when) {
  std::ofstream(".reload", std::ios::app).close();
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, ".reload", times, 0), 0);
}

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// On a file system with whole-second times, two touches within one second leave the
// same modification time: one reload, and no other at the looks that follow.
TEST(ReloadWatcher, TwoTouchesWithTheSameTimeReloadOnce) {
  WorkingDir dir;
  std::ofstream("config.toml") << "[logging]\nlevel = \"info\"\n";
  korvu::LiveConfig live{korvu::config::VardelKorvuConfig{}};
  logging::FilterHandle filter;
  std::atomic<int> looks{0};
  auto& reloads = korvu::metrics::metrics().config_reloads[korvu::metrics::ReloadResult::Success];
  const std::uint64_t before = reloads.value();

  boost::asio::io_context ioc;
  auto work = boost::asio::make_work_guard(ioc);
  boost::asio::co_spawn(ioc, run_reload_watcher(live, filter, {5ms, [&looks] { ++looks; }}), boost::asio::detached);
  std::thread runner([&ioc] { ioc.run(); });

  ASSERT_TRUE(wait_until([&] { return looks >= 1; }));  // the watcher has its baseline
  const time_t when = ::time(nullptr) + 1;
  touch_marker_at(when);
  touch_marker_at(when);
  ASSERT_TRUE(wait_until([&] { return reloads.value() == before + 1; }));
  const int seen = looks;
  ASSERT_TRUE(wait_until([&] { return looks >= seen + 3; }));  // three more looks
  EXPECT_EQ(reloads.value(), before + 1);

  ioc.stop();
  runner.join();
}

}  // namespace
}  // namespace vardel_korvu::proxy
