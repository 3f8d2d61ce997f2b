#pragma once
// The graceful shutdown sequence, run once by the main routine after SIGINT or
// SIGTERM (the accept loop has already been dropped and the listener closed).

#include <optional>

#include "korvu/config.hpp"

namespace vardel_korvu::logging {
class LogGuard;
}

namespace vardel_korvu::proxy {

// Logs the shutdown lines, releases the log guard (flushing every queued line to the
// log file) and archives the active log file. An archiving failure is written to
// standard error and does not stop the sequence.
void graceful_shutdown(std::optional<logging::LogGuard>& guard,
                       const std::optional<korvu::config::LogFileConfig>& file);

}  // namespace vardel_korvu::proxy
