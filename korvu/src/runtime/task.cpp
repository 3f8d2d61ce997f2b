/*
 * Logs an exception that escaped a task. It includes the message when the exception derives from
 * std::exception and only the task name otherwise, and it never throws.
 */
#include "korvu/runtime/task.hpp"

#include <stdexcept>

#include "korvu/log.hpp"

namespace korvu::runtime {

void log_escaped_exception(const char* task, std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    KLOG_ERROR("korvu::runtime", "task ended with an exception", {"task", task}, {"error", e.what()});
  } catch (...) {
    KLOG_ERROR("korvu::runtime", "task ended with an exception", {"task", task});
  }
}

}  // namespace korvu::runtime
