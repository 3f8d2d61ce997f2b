/*
 * Sets up process-wide logging and later tears down its file output. init_logging parses the level
 * text leniently and keeps the per-target directives for later reloads. It archives any leftover
 * log file, opens a fresh one and starts its writer, and chooses an async or direct console
 * writer. It then installs the filter and a Pipeline subscriber. Pipeline renders each event on
 * the emitting thread: a console line in the configured layout, plus a file line while the file
 * writer still accepts. A mutex-guarded Installed record keeps the console sink for flush_logs and
 * the exit hook, and LogGuard stops the file writer.
 */
#include "logging/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "logging/layout.hpp"
#include "logging/writers.hpp"

namespace vardel_korvu::logging {
namespace {

using korvu::Error;
using korvu::Result;

// What init_logging installed. Never destroyed: other threads may still log while
// static destructors run at exit.
struct Installed {
  std::mutex mutex;
  // Set only at the end of a successful init_logging, so a call that fails early leaves it false.
  bool installed = false;                // guarded by mutex
  std::shared_ptr<ConsoleSink> console;  // guarded by mutex
};

Installed& installed() {
  // A function-local static, so the first call's allocation is thread-safe under C++ static
  // initialisation.
  static Installed* state = new Installed;
  return *state;
}

// Drains the asynchronous console writer when the process exits normally.
void stop_console_at_exit() {
  // The pointer is copied under the lock and stop() runs after the lock is dropped, so draining
  // the writer never holds the mutex.
  std::shared_ptr<ConsoleSink> console;
  {
    std::lock_guard lock(installed().mutex);
    console = installed().console;
  }
  if (console) console->stop();
}

// Keeps the cause's error code; only the message gains the "I/O error: " prefix.
Error io_error(const Error& cause) { return Error("I/O error: " + cause.full(), cause.code()); }

}  // namespace

// ---- LogGuard ---------------------------------------------------------------------

LogGuard::LogGuard(std::shared_ptr<FileWriter> file, std::shared_ptr<ConsoleSink> console)
    : file_(std::move(file)), console_(std::move(console)) {}

// A moved-from guard holds null pointers, so its later release() does nothing.
LogGuard::LogGuard(LogGuard&&) noexcept = default;

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    // Releases what this guard holds before taking the other's, so a file writer held here is
    // drained and stopped rather than just dropped.
    release();
    file_ = std::move(other.file_);
    console_ = std::move(other.console_);
  }
  return *this;
}

LogGuard::~LogGuard() { release(); }

void LogGuard::release() {
  // The accepting() check means only a running writer is stopped and reported. A later release,
  // such as the destructor after an explicit release(), skips both once stop() has turned
  // accepting off.
  if (file_ && file_->accepting()) {
    file_->stop();
    // Dropping keeps a stalled disk from costing memory or latency; say that it happened.
    if (const std::uint64_t dropped = file_->dropped(); dropped > 0) {
      report_to_stderr("log file queue full: " + std::to_string(dropped) + " lines dropped");
    }
  }
  if (console_) console_->flush();
  // Only this guard's reference is dropped; the Pipeline and the Installed record still hold the
  // console.
  console_.reset();
}

// Still answers after release(), because release() never resets file_.
std::uint64_t LogGuard::dropped_lines() const { return file_ ? file_->dropped() : 0; }

// ---- FilterHandle -----------------------------------------------------------------

FilterHandle::FilterHandle(std::vector<korvu::log::Directive> target_directives)
    : target_directives_(std::move(target_directives)) {}

Result<void> FilterHandle::reload(std::string_view filter_text) const {
  auto filter = korvu::log::Filter::parse(filter_text);
  // Strict parse first: set_filter runs only on success, so a bad text leaves the current filter
  // in force.
  if (!filter.ok()) {
    const Error& cause = filter.error();
    return Error("invalid filter directive: " + cause.message(), cause.code());
  }
  korvu::log::set_filter(std::move(filter).value());
  return {};
}

std::string FilterHandle::reload_text(std::string_view base_level) const {
  std::string text(base_level);
  // Example: base "debug" with recorded relay=trace and inbound=off gives
  // "debug,korvu::relay=trace,korvu::inbound=off". With no recorded directives the base is
  // returned alone.
  for (const auto& d : target_directives_) {
    text += ',';
    text += korvu::log::to_string(d);
  }
  return text;
}

Result<void> FilterHandle::reload_with_level(const korvu::config::LogLevelSetting& level) const {
  return reload(reload_text(level.filter_text()));
}

// ---- Pipeline ---------------------------------------------------------------------

Pipeline::Pipeline(korvu::config::LogFormat format, std::string time_pattern,
                   std::shared_ptr<ConsoleSink> console, std::shared_ptr<FileWriter> file,
                   Clock clock)
    : format_(format),
      time_pattern_(std::move(time_pattern)),
      console_(std::move(console)),
      file_(std::move(file)),
      clock_(std::move(clock)) {}

void Pipeline::on_event(const korvu::log::Event& event) {
  try {
    // One timestamp per event, shared by the console and file renderings so both show the same
    // time.
    const TimePoint now = clock_ ? clock_() : std::chrono::system_clock::now();
    if (console_) {
      switch (format_) {
        case korvu::config::LogFormat::Compact:
          console_->write_line(render_compact(event, now, time_pattern_));
          break;
        case korvu::config::LogFormat::Pretty:
          console_->write_line(render_pretty(event, now));
          break;
        case korvu::config::LogFormat::Json:
          console_->write_line(render_json(event, now));
          break;
      }
    }
    // Once the file writer has stopped, events still reach the console but are no longer queued
    // for the file.
    if (file_ && file_->accepting()) file_->push(render_file_line(event, now));
  } catch (...) {
    // Logging never throws into the emitting code; an event that cannot be rendered
    // (out of memory) is lost.
  }
}

// ---- Initialisation ---------------------------------------------------------------

korvu::log::Filter build_start_filter(std::string_view filter_text,
                                      const std::function<void(std::string_view)>& report) {
  // Bad directives are skipped rather than failing start-up; each one is passed to report as a
  // single "ignoring `…`: …" line.
  return korvu::log::Filter::parse_lenient(
      filter_text, [&](std::string_view directive, std::string_view message) {
        std::string line = "ignoring `";
        line += directive;
        line += "`: ";
        line += message;
        report(line);
      });
}

Result<OpenedLogFile> open_log_file(const korvu::config::LogFileConfig& file) {
  const std::filesystem::path path(file.path);
  // A bare file name has no parent path, so no directory is created.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      return io_error(Error::from_code("create directory " + path.parent_path().string(), ec));
    }
  }
  // The leftover file is archived before the open, so the file opened below starts empty.
  if (auto archived = archive_log_file(file.path, file.mode); !archived.ok()) {
    return io_error(archived.error());
  }

  constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  OpenedLogFile opened;
  opened.path = file.path;
  opened.fd = ::open(opened.path.c_str(), kFlags, 0666);
  if (opened.fd < 0) {
    opened.path = fallback_log_path(file.path, static_cast<long>(::getpid()));
    opened.fd = ::open(opened.path.c_str(), kFlags, 0666);
    if (opened.fd < 0) {
      // errno is saved before the message string is built, because building it could overwrite
      // errno.
      const int err = errno;
      return io_error(Error::from_errno("open " + opened.path, err));
    }
  }
  return opened;
}

Result<LoggingInit> init_logging(const LogOptions& options) {
  Installed& state = installed();
  std::unique_lock lock(state.mutex);
  // The lock is held for the whole setup, so concurrent calls are serialised and only one can
  // install.
  if (state.installed) return Error("logging is already initialised");

  korvu::log::Filter filter = build_start_filter(options.level.filter_text(), report_to_stderr);
  std::vector<korvu::log::Directive> target_directives;
  // The base level is left out because reload_text adds a new one. For "info,korvu::relay=trace",
  // only relay=trace is recorded.
  for (const auto& d : filter.directives()) {
    if (!d.target.empty()) target_directives.push_back(d);
  }

  std::shared_ptr<FileWriter> file;
  if (options.file) {
    auto opened = open_log_file(*options.file);
    // Returning here installs nothing and leaves installed false.
    if (!opened.ok()) return std::move(opened).error();
    file = std::make_shared<FileWriter>(opened->fd, options.file_queue_capacity);
    // The writer is started before the subscriber is installed, so the first events can already be
    // pushed to it.
    file->start();
  }

  std::shared_ptr<ConsoleSink> console;
  if (options.async_enabled) {
    console = std::make_shared<AsyncConsoleWriter>(options.console_fd);
  } else {
    console = std::make_shared<DirectConsoleWriter>(options.console_fd);
  }

  // The filter is set before the subscriber, so the Pipeline only ever sees events under the
  // configured levels.
  korvu::log::set_filter(std::move(filter));
  korvu::log::set_subscriber(std::make_shared<Pipeline>(options.format, options.time_pattern,
                                                        console, file, options.clock));
  state.installed = true;
  state.console = console;
  // The static makes the atexit registration happen at most once per process.
  static const bool at_exit_registered = std::atexit(stop_console_at_exit) == 0;
  (void)at_exit_registered;

  LoggingInit init{std::nullopt, FilterHandle(std::move(target_directives))};
  // The console is moved only after state.console has copied it, so it stays shared.
  if (file) init.guard.emplace(std::move(file), std::move(console));
  return init;
}

void flush_logs() {
  std::shared_ptr<ConsoleSink> console;
  {
    std::lock_guard lock(installed().mutex);
    console = installed().console;
  }
  if (console) console->flush();
}

}  // namespace vardel_korvu::logging
