#pragma once
// The configuration value: every record, key and default of config.toml. Plain data,
// built once by the loader (service layer), then shared read-only as an immutable
// snapshot. Field order is declaration order, which is also the order in which the
// default file is written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvu::config {

enum class RelayMode { StandardCopy, IoUring, LinuxSplice };      // "async", "io_uring", "splice"
enum class MotdMode { Local, Upstream };                          // "local", "upstream"
enum class StatusProtocol { Client, NegativeOne };                // "client", "negative_one"
enum class PingMode { Local, ZeroMs, Passthrough, Disconnect };   // "local", "zero_ms", "passthrough", "disconnect"
enum class FaviconMode { Json, Path, Passthrough, Remove };       // "json", "path", "passthrough", "remove"
enum class LogFormat { Pretty, Compact, Json };                   // "pretty", "compact", "json"
enum class LogFileMode { None, Rename, Compress };                // "none", "rename", "compress"
enum class ApiMode { Http, Mock };                                // "http", "mock"
enum class LogLevel { Error, Warn, Info, Debug, Trace, Off };     // "error", ..., "off"
enum class ProxyProtocolVersion { V1, V2 };                       // "v1", "v2"

// The file text of each enumeration value.
std::string_view to_string(RelayMode v) noexcept;
std::string_view to_string(MotdMode v) noexcept;
std::string_view to_string(StatusProtocol v) noexcept;
std::string_view to_string(PingMode v) noexcept;
std::string_view to_string(FaviconMode v) noexcept;
std::string_view to_string(LogFormat v) noexcept;
std::string_view to_string(LogFileMode v) noexcept;
std::string_view to_string(ApiMode v) noexcept;
std::string_view to_string(LogLevel v) noexcept;
std::string_view to_string(ProxyProtocolVersion v) noexcept;

// `logging.level`: one of the six level words (matched exactly), or any other text,
// kept verbatim as a free-form filter directive string.
struct LogLevelSetting {
  std::variant<LogLevel, std::string> value = LogLevel::Info;

  static LogLevelSetting from_text(std::string_view text);
  // The filter text: the level word, or the directive string verbatim.
  std::string filter_text() const;
  bool operator==(const LogLevelSetting&) const = default;
};

struct NetworkSocketConfig {
  std::string listen_addr = "0.0.0.0:25565";
  bool multipath_tcp = true;
  std::uint64_t first_packet_timeout_ms = 5000;
  bool tcp_nodelay = true;
  bool tcp_keepalive = true;
  std::optional<std::uint64_t> keepalive_secs = 30;
  std::optional<std::uint64_t> keepalive_interval_secs = 5;
  std::optional<std::uint32_t> keepalive_retries = 3;
  std::optional<std::uint64_t> recv_buffer_size;
  std::optional<std::uint64_t> send_buffer_size;
  bool reuse_address = true;
  bool reuse_port = true;
  std::uint32_t listen_backlog = 1024;
  bool tcp_fastopen = true;
  std::optional<std::uint32_t> tcp_fastopen_queue;
  bool tcp_quickack = true;
  std::optional<std::uint8_t> ip_tos = 184;
  std::optional<std::string> congestion_control;
  std::optional<std::string> bind_interface;
  std::optional<std::uint32_t> fwmark;
  std::optional<std::uint32_t> tcp_notsent_lowat = 16384;
  std::optional<std::uint32_t> so_busy_poll;
  bool operator==(const NetworkSocketConfig&) const = default;
};

struct RelayConfig {
  RelayMode mode = RelayMode::StandardCopy;
  bool operator==(const RelayConfig&) const = default;
};

struct BufferConfig {
  std::uint64_t relay_buffer_size = 65536;
  std::uint64_t io_uring_buffer_size = 65536;
  std::uint64_t splice_pipe_chunk_size = 65536;
  std::uint64_t packet_read_buffer_size = 16384;
  bool operator==(const BufferConfig&) const = default;
};

// `[network.proxy_protocol]`, absent by default (no PROXY header read or sent).
struct ProxyProtocolConfig {
  // Peers (CIDR networks or single addresses) whose connections must begin with a
  // PROXY header; nobody else's header is ever read as one.
  std::vector<std::string> trusted_proxies;
  // The header sent first on every upstream connection, when present.
  std::optional<ProxyProtocolVersion> send_to_upstream;
  bool operator==(const ProxyProtocolConfig&) const = default;
};

// `[network.limits]`, absent by default; an absent key is no limit.
struct LimitsConfig {
  std::optional<std::uint32_t> max_connections;
  std::optional<std::uint32_t> max_connections_per_ip;
  std::optional<std::uint32_t> new_connections_per_ip_per_sec;
  std::optional<std::uint32_t> new_connections_per_ip_burst;
  std::optional<std::uint32_t> max_pending_connections;
  std::optional<std::uint32_t> tracked_addresses;  // 65536 when absent
  bool operator==(const LimitsConfig&) const = default;
};

struct NetworkConfig {
  NetworkSocketConfig socket;
  RelayConfig relay;
  BufferConfig buffer;
  std::optional<ProxyProtocolConfig> proxy_protocol;
  std::optional<LimitsConfig> limits;
  bool operator==(const NetworkConfig&) const = default;
};

// The default status template: one line of 635 bytes holding placeholders.
// Both are constant-initialised, so configurations built during static
// initialisation of other files see them filled in.
extern constinit const std::string_view kDefaultLocalJson;
// The default server asked for status in upstream mode.
extern constinit const std::string_view kDefaultUpstreamAddr;

struct MotdFaviconConfig {
  FaviconMode mode = FaviconMode::Json;
  std::optional<std::string> path;
  std::optional<std::string> target_addr;
  bool operator==(const MotdFaviconConfig&) const = default;
};

struct MotdConfig {
  MotdMode mode = MotdMode::Local;
  std::string local_json{kDefaultLocalJson};
  std::string upstream_addr{kDefaultUpstreamAddr};
  StatusProtocol protocol = StatusProtocol::Client;
  PingMode ping_mode = PingMode::Local;
  std::optional<std::string> ping_target_addr;
  std::uint64_t upstream_ping_timeout_ms = 1500;
  // Time-to-live of the upstream status cache; absent: no cache.
  std::optional<std::uint64_t> upstream_cache_ms;
  MotdFaviconConfig favicon;
  bool operator==(const MotdConfig&) const = default;
};

struct LogFileConfig {
  std::string path = "data/logs/latest.log";
  LogFileMode mode = LogFileMode::Compress;
  bool operator==(const LogFileConfig&) const = default;
};

struct LoggingConfig {
  LogLevelSetting level;
  LogFormat format = LogFormat::Compact;
  bool async_enabled = true;
  std::uint64_t stats_log_interval_secs = 10;
  std::optional<LogFileConfig> file;
  bool operator==(const LoggingConfig&) const = default;
};

struct ApiConfig {
  ApiMode mode = ApiMode::Mock;
  std::optional<std::string> base_url;
  std::optional<std::string> bearer_token;
  std::optional<std::string> entry_node_key;
  std::uint64_t timeout_ms = 5000;
  std::uint64_t traffic_interval_ms = 5000;
  std::string mock_target_addr = "127.0.0.1:25565";
  std::optional<std::string> mock_rewrite_addr;
  std::string mock_connection_id_prefix = "KRVU";
  std::optional<std::string> mock_kick_reason;
  bool operator==(const ApiConfig&) const = default;
};

// `[shutdown]`: written to the file only when a key is present.
struct ShutdownConfig {
  // Absent: a signal shuts down at once and connections still running are cut.
  // Present: the listener closes at once and connections already accepted get up to
  // this long to end before the shutdown sequence runs.
  std::optional<std::uint64_t> drain_timeout_ms;
  bool operator==(const ShutdownConfig&) const = default;
};

// The optional metrics listener (`[metrics]`), absent from the default file: without
// `listen_addr` no listener is started.
struct MetricsConfig {
  std::optional<std::string> listen_addr;
  bool operator==(const MetricsConfig&) const = default;
};

struct VardelKorvuConfig {
  NetworkConfig network;
  MotdConfig motd;
  LoggingConfig logging;
  ApiConfig api;
  ShutdownConfig shutdown;
  MetricsConfig metrics;
  std::string config_path;  // set by the loader; never read from or written to the file
  bool operator==(const VardelKorvuConfig&) const = default;
};

}  // namespace korvu::config
