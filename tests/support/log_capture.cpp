/*
 * Records log events for tests. Sink turns each event into a LogLine of plain strings and appends
 * it under its own mutex. LogCapture sets a Trace filter, installs the sink as the subscriber and
 * removes it on destruction. The query methods copy the record out first and filter the copy, so
 * they never hold the lock while matching.
 */
#include "support/log_capture.hpp"

namespace korvu::testing {
namespace {

std::string to_text(const log::FieldValue& v) {
  using Kind = log::FieldValue::Kind;
  switch (v.kind()) {
    case Kind::Str: return std::string(v.str());
    case Kind::I64: return std::to_string(v.i64());
    case Kind::U64: return std::to_string(v.u64());
    // std::to_string prints six decimals, so 1.5 becomes "1.500000".
    case Kind::F64: return std::to_string(v.f64());
    case Kind::Bool: return v.boolean() ? "true" : "false";
    case Kind::Empty: break;
  }
  return "";
}

// Exact, case-sensitive match, and the first match wins.
std::optional<std::string> lookup(const std::vector<std::pair<std::string, std::string>>& fields,
                                  std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace

class LogCapture::Sink : public log::Subscriber {
 public:
  void on_event(const log::Event& event) override {
    LogLine line;
    line.level = event.callsite.level();
    line.target = std::string(event.callsite.target());
    line.message = std::string(event.message());
    // An empty value is how an absent optional field is passed; outputs leave it out.
    for (const auto& f : event.fields) {
      if (f.value.kind() != log::FieldValue::Kind::Empty) line.fields.emplace_back(std::string(f.name), to_text(f.value));
    }
    // The span's fields are collected whenever a span pointer exists, but its name only when the
    // span tests true.
    if (event.span != nullptr) {
      if (*event.span) line.span_name = std::string(event.span->name());
      event.span->for_each_field(
          [&](const log::OwnedField& f) { line.span_fields.emplace_back(f.name, to_text(f.view())); });
    }
    // Formatting happens before locking, so the lock covers only the append.
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }

  mutable std::mutex mutex;
  std::vector<LogLine> lines;
};

std::optional<std::string> LogLine::field(std::string_view name) const { return lookup(fields, name); }
std::optional<std::string> LogLine::span_field(std::string_view name) const { return lookup(span_fields, name); }

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  // The destructor removes only the subscriber and leaves this filter in place.
  log::set_filter(log::Filter({{"", log::Level::Trace}}));
  log::set_subscriber(sink_);
}

LogCapture::~LogCapture() { log::set_subscriber(nullptr); }

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->lines;
}

// lines() returns a copy, so moving lines out of it leaves the record untouched.
std::vector<LogLine> LogCapture::with_message(std::string_view message) const {
  std::vector<LogLine> out;
  for (auto& line : lines()) {
    if (line.message == message) out.push_back(std::move(line));
  }
  return out;
}

std::optional<LogLine> LogCapture::find(std::string_view message) const {
  for (auto& line : lines()) {
    if (line.message == message) return line;
  }
  return std::nullopt;
}

std::vector<LogLine> LogCapture::with_target(std::string_view target) const {
  std::vector<LogLine> out;
  for (auto& line : lines()) {
    if (line.target == target) out.push_back(std::move(line));
  }
  return out;
}

// Empties the record only; the sink stays installed and keeps recording.
void LogCapture::clear() {
  std::lock_guard lock(sink_->mutex);
  sink_->lines.clear();
}

}  // namespace korvu::testing
