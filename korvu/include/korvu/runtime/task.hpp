#pragma once
// Completion handler for spawned tasks: an exception escaping a task is a bug, and
// is logged rather than silently swallowed.

#include <exception>

namespace korvu::runtime {

void log_escaped_exception(const char* task, std::exception_ptr error) noexcept;

struct TaskExitLogger {
  const char* task;
  void operator()(std::exception_ptr error) const noexcept {
    if (error) log_escaped_exception(task, error);
  }
};

inline TaskExitLogger log_task_exit(const char* task) noexcept { return {task}; }

}  // namespace korvu::runtime
