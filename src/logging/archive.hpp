#pragma once
// Archiving of the log file (at start-up, before a fresh file is opened, and at
// shutdown, after the file writer has stopped), and the file names involved.

#include <chrono>
#include <string>
#include <string_view>

#include "korvu/config.hpp"
#include "korvu/result.hpp"

namespace vardel_korvu::logging {

// Archives the file at `path`, named by the local time `now`, in the file's directory:
//  - "none": nothing;
//  - "rename": moved to "%Y-%m-%d_%H-%M-%S.log";
//  - "compress": written to "%Y-%m-%d_%H-%M-%S.log.gz" as one gzip member (no file
//    name, modification time 0, level 6), made durable, then the file is removed.
// A missing file is success. An existing archive is never overwritten: the name then
// gets "-1", "-2", ... before its extension. On failure the error names the step,
// the log file stays where it was and no partial archive is left behind.
korvu::Result<void> archive_log_file(const std::string& path, korvu::config::LogFileMode mode);
korvu::Result<void> archive_log_file(const std::string& path, korvu::config::LogFileMode mode,
                                     std::chrono::system_clock::time_point now);

// "dir/stem-<pid>.ext" beside `path`: the file written when `path` cannot be opened.
// Stem and extension are "latest" and "log" when the file name has none.
std::string fallback_log_path(std::string_view path, long pid);

}  // namespace vardel_korvu::logging
