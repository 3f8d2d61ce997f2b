/*
 * Holds the built-in defaults for the local status template and the upstream address, turns each
 * configuration enum into the lowercase text that names it, and maps log level text back to a
 * setting. Each to_string switch names every listed enumerator, and the return after it runs only
 * for a value outside them, giving a fallback name. LogLevelSetting::from_text and filter_text
 * form a round trip: the six named levels become enum values and any other text is kept verbatim
 * as a filter string.
 */
#include "korvu/config.hpp"

namespace korvu::config {

// The backslash sequences are JSON escapes and belong to the text. `{online_player}`
// stands where a number is expected, so the template only becomes valid JSON once the
// status service has filled in its placeholders.
constinit const std::string_view kDefaultLocalJson =
    R"json({"version":{"name":"\u00a7bvardel-korvu \u00a77status","protocol":-1},"players":{"max":100,"online":{online_player},"sample":[{"name":"\u00a77mode \u00a78> \u00a7f{relay_mode}","id":"00000000-0000-0000-0000-000000000001"},{"name":"\u00a77ping \u00a78> \u00a7b{ping_mode}","id":"00000000-0000-0000-0000-000000000002"},{"name":"\u00a77target \u00a78> \u00a7f{motd_target_addr}","id":"00000000-0000-0000-0000-000000000003"}]},"description":{"text":"\u00a7bvardel-korvu \u00a78\u00bb \u00a7fclean minecraft relay\n\u00a77online \u00a7f{online_player} \u00a78| \u00a77favicon \u00a7f{favicon_mode} \u00a78| \u00a77ping \u00a7b{ping_mode}"}})json";

constinit const std::string_view kDefaultUpstreamAddr = "mc.hypixel.net:25565";

// StandardCopy is "async" here, the configuration's name, unlike the "StandardCopy" that
// relay_mode_debug_name writes into log fields.
std::string_view to_string(RelayMode v) noexcept {
  switch (v) {
    case RelayMode::StandardCopy: return "async";
    case RelayMode::IoUring: return "io_uring";
    case RelayMode::LinuxSplice: return "splice";
  }
  return "async";
}

std::string_view to_string(MotdMode v) noexcept {
  switch (v) {
    case MotdMode::Local: return "local";
    case MotdMode::Upstream: return "upstream";
  }
  return "local";
}

std::string_view to_string(StatusProtocol v) noexcept {
  switch (v) {
    case StatusProtocol::Client: return "client";
    case StatusProtocol::NegativeOne: return "negative_one";
  }
  return "client";
}

std::string_view to_string(PingMode v) noexcept {
  switch (v) {
    case PingMode::Local: return "local";
    case PingMode::ZeroMs: return "zero_ms";
    case PingMode::Passthrough: return "passthrough";
    case PingMode::Disconnect: return "disconnect";
  }
  return "local";
}

std::string_view to_string(FaviconMode v) noexcept {
  switch (v) {
    case FaviconMode::Json: return "json";
    case FaviconMode::Path: return "path";
    case FaviconMode::Passthrough: return "passthrough";
    case FaviconMode::Remove: return "remove";
  }
  return "json";
}

std::string_view to_string(LogFormat v) noexcept {
  switch (v) {
    case LogFormat::Pretty: return "pretty";
    case LogFormat::Compact: return "compact";
    case LogFormat::Json: return "json";
  }
  // The out-of-range fallback is "compact", not the first enumerator's name; the fallbacks of the
  // two enums below likewise name their last value.
  return "compact";
}

std::string_view to_string(LogFileMode v) noexcept {
  switch (v) {
    case LogFileMode::None: return "none";
    case LogFileMode::Rename: return "rename";
    case LogFileMode::Compress: return "compress";
  }
  return "compress";
}

std::string_view to_string(ApiMode v) noexcept {
  switch (v) {
    case ApiMode::Http: return "http";
    case ApiMode::Mock: return "mock";
  }
  return "mock";
}

std::string_view to_string(ProxyProtocolVersion v) noexcept {
  switch (v) {
    case ProxyProtocolVersion::V1: return "v1";
    case ProxyProtocolVersion::V2: return "v2";
  }
  // No fallback name here: an out-of-range version gives an empty view.
  return "";
}

std::string_view to_string(LogLevel v) noexcept {
  switch (v) {
    case LogLevel::Error: return "error";
    case LogLevel::Warn: return "warn";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
    case LogLevel::Trace: return "trace";
    case LogLevel::Off: return "off";
  }
  return "info";
}

// Matches exactly and case-sensitively against the six names: "debug" becomes LogLevel::Debug,
// while "Debug" or any other text stays a raw string.
LogLevelSetting LogLevelSetting::from_text(std::string_view text) {
  static constexpr LogLevel kLevels[] = {LogLevel::Error, LogLevel::Warn,  LogLevel::Info,
                                         LogLevel::Debug, LogLevel::Trace, LogLevel::Off};
  for (LogLevel level : kLevels) {
    if (text == to_string(level)) return LogLevelSetting{level};
  }
  return LogLevelSetting{std::string(text)};
}

std::string LogLevelSetting::filter_text() const {
  // A named level prints back as its name and a raw string comes back unchanged, so
  // from_text(t).filter_text() equals t for every t.
  if (const auto* level = std::get_if<LogLevel>(&value)) return std::string(to_string(*level));
  return std::get<std::string>(value);
}

}  // namespace korvu::config
