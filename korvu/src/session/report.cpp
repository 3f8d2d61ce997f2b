/*
 * Formats a connection report as a Rust-style debug string and names relay modes. It also turns a
 * report result into an outcome and classifies errors that mean the peer went away.
 */
#include "korvu/session/report.hpp"

#include <utility>

namespace korvu::session {

std::string_view relay_mode_debug_name(RelayMode mode) noexcept {
  switch (mode) {
    case RelayMode::StandardCopy: return "StandardCopy";
    case RelayMode::IoUring: return "IoUring";
    case RelayMode::LinuxSplice: return "LinuxSplice";
  }
  // Reached only for a value outside the three listed modes, which is reported under the
  // StandardCopy name.
  return "StandardCopy";
}

namespace {

void append_optional_text(std::string& out, const std::optional<std::string>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(\"";
  for (const char c : *value) {
    // Quotes and backslashes get a leading backslash, so the text a"b prints as Some("a\"b").
    // Every other character, newlines included, passes through unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
}

}  // namespace

std::string debug_string(const ConnectionReport& report) {
  std::string out = "ConnectionReport { connection_traffic: ConnectionTraffic { upload_bytes: ";
  out += std::to_string(report.connection_traffic.upload_bytes);
  out += ", download_bytes: ";
  out += std::to_string(report.connection_traffic.download_bytes);
  out += " }, relay_mode: ";
  if (report.relay_mode) {
    out += "Some(";
    out += relay_mode_debug_name(*report.relay_mode);
    out += ')';
  } else {
    out += "None";
  }
  out += ", target_addr: ";
  append_optional_text(out, report.target_addr);
  out += ", rewrite_addr: ";
  append_optional_text(out, report.rewrite_addr);
  out += " }";
  return out;
}

std::string HandledConnection::debug_string() const {
  return "HandledConnection(" + session::debug_string(report) + ")";
}

ConnectionOutcome to_outcome(Result<ConnectionReport> result) {
  if (result.ok()) return std::move(result).value();
  return std::move(result).error();
}

// Connection reset, broken pipe and unexpected end of stream count as a disconnect. Every other
// kind, Other included, does not.
bool is_disconnect(const Error& error) noexcept {
  switch (error.io_kind()) {
    case IoKind::ConnectionReset:
    case IoKind::BrokenPipe:
    case IoKind::UnexpectedEof:
      return true;
    default:
      return false;
  }
}

}  // namespace korvu::session
