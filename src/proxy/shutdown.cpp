/*
 * Runs the shutdown sequence. The log guard is dropped first, so every queued line reaches the
 * file before it is archived. Archiving happens only when a log file is configured. A failure to
 * archive goes straight to standard error, because the file writer has already been released.
 */
#include "proxy/shutdown.hpp"

#include <cstdio>
#include <string>

#include "korvu/log.hpp"
#include "logging/logging.hpp"

namespace vardel_korvu::proxy {
namespace {
constexpr const char* kTarget = "vardel_korvu::proxy";
}

void graceful_shutdown(std::optional<logging::LogGuard>& guard,
                       const std::optional<korvu::config::LogFileConfig>& file) {
  KLOG_INFO(kTarget, "received shutdown signal, initiating graceful shutdown...");
  KLOG_INFO(kTarget, "flushing logs and compressing active log file...");
  // Must come before archiving, or lines still queued would miss the archived file.
  guard.reset();
  if (file) {
    if (auto archived = logging::archive_log_file(file->path, file->mode); !archived.ok()) {
      std::string line = "failed to rotate log file on shutdown: " + archived.error().full() + "\n";
      std::fputs(line.c_str(), stderr);
    }
  }
  KLOG_INFO(kTarget, "vardel-korvu shutdown complete");
  // The file writer is gone by now; the console still gets the last line.
  logging::flush_logs();
}

}  // namespace vardel_korvu::proxy
