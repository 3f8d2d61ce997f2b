#pragma once
// The service's logging pipeline: turns the `logging` configuration section into a
// level filter (replaceable at run time), a console output in one of three layouts,
// an optional JSON-lines log file written by a background thread, and the archiving
// of that file at start-up and shutdown.
//
// Start-up:  auto init = init_logging(options);       // once per process
// Reload:    init->filter.reload_with_level(new_cfg.logging.level);
// Shutdown:  guard.release();                          // file writer drained and stopped
//            archive_log_file(file.path, file.mode);   // then the file is archived

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvu/config.hpp"
#include "korvu/log.hpp"
#include "korvu/result.hpp"
#include "logging/archive.hpp"

namespace vardel_korvu::logging {

class ConsoleSink;
class FileWriter;

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct LogOptions {
  korvu::config::LogLevelSetting level;  // base of the filter text
  korvu::config::LogFormat format = korvu::config::LogFormat::Compact;
  bool async_enabled = true;  // console lines written by a background writer thread
  std::string time_pattern = "%H:%M:%S";  // strftime pattern of the compact layout
  std::optional<korvu::config::LogFileConfig> file;

  // Seams for tests; the service leaves them at their defaults.
  int console_fd = 1;  // not owned
  std::size_t file_queue_capacity = 128000;
  Clock clock{};  // empty: the system clock
};

// Returned by init_logging when a log file is written. Releasing it (release() or
// destruction) writes every line already queued for the file, stops the file writer
// thread and closes the file; lines emitted afterwards reach the console only. It
// also flushes the asynchronous console writer, and reports on standard error how
// many lines a full file queue dropped ("log file queue full: N lines dropped"), if
// any. Move-only.
class LogGuard {
 public:
  LogGuard(std::shared_ptr<FileWriter> file, std::shared_ptr<ConsoleSink> console);
  LogGuard(LogGuard&&) noexcept;
  LogGuard& operator=(LogGuard&&) noexcept;
  ~LogGuard();

  void release();
  // Lines the file writer dropped because its queue was full.
  std::uint64_t dropped_lines() const;

 private:
  std::shared_ptr<FileWriter> file_;
  std::shared_ptr<ConsoleSink> console_;
};

// Replaces the process-wide level filter. Remembers the per-target directives of the
// filter built at initialisation, so a reload can keep them. Safe to use from any
// thread; emitters are never blocked for longer than the swap.
class FilterHandle {
 public:
  explicit FilterHandle(std::vector<korvu::log::Directive> target_directives = {});

  // Strict: error "invalid filter directive: <message>" on the first bad directive,
  // and the filter in force stays.
  korvu::Result<void> reload(std::string_view filter_text) const;
  // `base_level`, then ",target=level" for every per-target directive recorded at
  // initialisation, in their order.
  std::string reload_text(std::string_view base_level) const;
  // reload(reload_text(level's filter text)).
  korvu::Result<void> reload_with_level(const korvu::config::LogLevelSetting& level) const;

  const std::vector<korvu::log::Directive>& target_directives() const noexcept {
    return target_directives_;
  }

 private:
  std::vector<korvu::log::Directive> target_directives_;
};

struct LoggingInit {
  std::optional<LogGuard> guard;  // present only with file output
  FilterHandle filter;
};

// Builds and installs the pipeline as the process-wide subscriber and filter.
// Errors: "I/O error: <cause>" when the log directory cannot be created or the
// start-up archiving fails (or neither the file nor its fallback can be opened);
// "logging is already initialised" on a second call after a successful one.
// Bad directives in the level setting are skipped, each with the line
// "ignoring `<directive>`: <message>" on standard error.
korvu::Result<LoggingInit> init_logging(const LogOptions& options);

// Waits (bounded) until the asynchronous console writer has written every line
// emitted so far. No-op before init_logging or in direct mode.
void flush_logs();

// ---- Building blocks, exposed for tests ------------------------------------------

// The start-up filter: lenient, reporting "ignoring `<directive>`: <message>".
korvu::log::Filter build_start_filter(std::string_view filter_text,
                                      const std::function<void(std::string_view)>& report);

struct OpenedLogFile {
  int fd = -1;       // owned by the caller; opened for appending
  std::string path;  // the configured path, or the process-id fallback beside it
};
// Creates the missing directories, archives a leftover file, then opens the
// configured file for appending, or its process-id fallback when it cannot be opened.
korvu::Result<OpenedLogFile> open_log_file(const korvu::config::LogFileConfig& file);

// The installed subscriber: renders each event for the console and, with file output,
// as a JSON line for the file writer. Runs on the emitting thread; never throws.
class Pipeline final : public korvu::log::Subscriber {
 public:
  Pipeline(korvu::config::LogFormat format, std::string time_pattern,
           std::shared_ptr<ConsoleSink> console, std::shared_ptr<FileWriter> file, Clock clock);
  void on_event(const korvu::log::Event& event) override;

 private:
  korvu::config::LogFormat format_;
  std::string time_pattern_;
  std::shared_ptr<ConsoleSink> console_;
  std::shared_ptr<FileWriter> file_;
  Clock clock_;
};

}  // namespace vardel_korvu::logging
