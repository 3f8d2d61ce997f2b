#pragma once
// Log capture for tests: installs a subscriber that records every event (level,
// target, message, fields and the innermost span's name and fields, all as text) with the
// filter opened to TRACE, and restores "no subscriber" when destroyed. One capture at
// a time per process; events from any thread are recorded.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvu/log.hpp"

namespace korvu::testing {

struct LogLine {
  log::Level level = log::Level::Info;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::pair<std::string, std::string>> span_fields;
  // The innermost span's name; empty when the event was outside any span.
  std::string span_name;

  // The field's text, or nullopt when the event has no such field (or left it empty).
  std::optional<std::string> field(std::string_view name) const;
  std::optional<std::string> span_field(std::string_view name) const;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // Every line with this message, in order.
  std::vector<LogLine> with_message(std::string_view message) const;
  // The first line with this message.
  std::optional<LogLine> find(std::string_view message) const;
  // Every line from this target, in order.
  std::vector<LogLine> with_target(std::string_view target) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace korvu::testing
