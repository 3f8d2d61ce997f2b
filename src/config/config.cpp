#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "config/toml_io.hpp"
#include "config/utf8.hpp"
#include "korvu/network/cidr.hpp"

namespace vardel_korvu::config {
namespace {

namespace kc = korvu::config;

// Closes a descriptor on every path out of the function that opened it.
class FdGuard {
 public:
  explicit FdGuard(int fd) noexcept : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

korvu::Error io_error(int err) { return korvu::Error::from_code(std::error_code(err, std::system_category())); }

// Writes the default file. It is created exclusively: if a file appeared since the
// existence test (an operator saving theirs), it is left alone and read as it is.
korvu::Result<void> write_default_file(const std::filesystem::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return io_error(errno);
  }
  FdGuard guard(fd);
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // A half-written default file would be read as the operator's own on the next
      // start; remove what this call created.
      ::unlink(path.c_str());
      return io_error(err);
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// Reads the whole file. Opened non-blocking so that a FIFO in place of the file cannot
// stall start-up or a reload; anything but a regular file or a directory (which fails
// on read with EISDIR) is refused rather than read without end.
korvu::Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return io_error(errno);
  FdGuard guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_error(errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return korvu::Error("not a regular file");
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (auto offset = first_invalid_utf8(text)) {
    return korvu::Error("stream did not contain valid UTF-8 (invalid byte at offset " +
                        std::to_string(*offset) + ")");
  }
  return text;
}

// The optional keys for a relay facing the open internet. A zero limit would refuse
// every connection and a zero time-to-live would cache nothing: both are mistakes
// better reported at load than found in production.
korvu::Result<void> validate_edge(const kc::VardelKorvuConfig& config) {
  if (const auto& proxy = config.network.proxy_protocol) {
    if (auto networks = korvu::network::CidrSet::parse(proxy->trusted_proxies); !networks) {
      return korvu::Error("network.proxy_protocol.trusted_proxies: " + networks.error().message());
    }
  }
  if (const auto& l = config.network.limits) {
    const std::pair<std::string_view, std::optional<std::uint32_t>> limits[] = {
        {"max_connections", l->max_connections},
        {"max_connections_per_ip", l->max_connections_per_ip},
        {"new_connections_per_ip_per_sec", l->new_connections_per_ip_per_sec},
        {"new_connections_per_ip_burst", l->new_connections_per_ip_burst},
        {"max_pending_connections", l->max_pending_connections},
        {"tracked_addresses", l->tracked_addresses},
    };
    for (const auto& [key, value] : limits) {
      if (value == 0u) return korvu::Error("network.limits." + std::string(key) + " must be greater than 0");
    }
    if (l->new_connections_per_ip_burst && !l->new_connections_per_ip_per_sec) {
      return korvu::Error(
          "network.limits.new_connections_per_ip_burst requires network.limits.new_connections_per_ip_per_sec");
    }
  }
  if (config.motd.upstream_cache_ms == 0u) return korvu::Error("motd.upstream_cache_ms must be greater than 0");
  return {};
}

}  // namespace

korvu::Result<std::string> default_file_text() {
  auto toml = to_toml(kc::VardelKorvuConfig{});
  if (!toml) return std::move(toml).error();
  std::string text(kSchemaHeader);
  text += *toml;
  return text;
}

korvu::Result<void> validate(const kc::VardelKorvuConfig& config) {
  if (config.network.socket.listen_addr.empty()) {
    return korvu::Error("network.socket.listen_addr cannot be empty");
  }
  if (config.motd.local_json.empty()) return korvu::Error("motd.local_json cannot be empty");
  if (config.motd.upstream_addr.empty()) return korvu::Error("motd.upstream_addr cannot be empty");
  if (config.api.mock_target_addr.empty()) return korvu::Error("api.mock_target_addr cannot be empty");
  if (config.api.mode == kc::ApiMode::Http && !config.api.base_url) {
    return korvu::Error("api.base_url is required when api.mode is \"http\"");
  }
  if (config.motd.favicon.mode == kc::FaviconMode::Path && !config.motd.favicon.path) {
    return korvu::Error("motd.favicon.path is required when motd.favicon.mode is \"path\"");
  }
  const kc::BufferConfig& b = config.network.buffer;
  const std::pair<std::string_view, std::uint64_t> buffers[] = {
      {"relay_buffer_size", b.relay_buffer_size},
      {"io_uring_buffer_size", b.io_uring_buffer_size},
      {"splice_pipe_chunk_size", b.splice_pipe_chunk_size},
      {"packet_read_buffer_size", b.packet_read_buffer_size},
  };
  for (const auto& [key, size] : buffers) {
    if (size == 0) return korvu::Error("network.buffer." + std::string(key) + " must be greater than 0");
  }
  // A zero period would run the traffic job back to back, flooding the control
  // service and the log.
  if (config.api.traffic_interval_ms == 0) return korvu::Error("api.traffic_interval_ms must be greater than 0");
  if (auto edge = validate_edge(config); !edge.ok()) return edge;

  if (config.metrics.listen_addr && config.metrics.listen_addr->empty()) {
    return korvu::Error("metrics.listen_addr cannot be empty");
  }
  return {};
}

korvu::Result<kc::VardelKorvuConfig> load_config() { return load_config(std::filesystem::path(kConfigPath)); }

korvu::Result<kc::VardelKorvuConfig> load_config(const std::filesystem::path& path, MissingConfig missing) {
  const std::string shown = path.string();

  // Anything that makes the metadata unavailable counts as a missing file.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (missing == MissingConfig::Fail) {
      // With nothing to create, only a file that is really absent is "not found";
      // anything else (a permission error) fails below with the reading context.
      if (errno == ENOENT) return korvu::Error("config file " + shown + " not found");
    } else {
      const std::filesystem::path parent = path.parent_path();
      if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return korvu::Error::from_code(ec).context("failed to create config directory " + parent.string());
      }
      auto text = default_file_text();
      if (!text) return std::move(text).error().context("failed to serialize default config");
      if (auto written = write_default_file(path, *text); !written) {
        return std::move(written).error().context("failed to write default config " + shown);
      }
    }
  }

  auto text = read_file(path);
  if (!text) return std::move(text).error().context("failed to read config " + shown);

  auto parsed = parse_toml_config(*text, shown);
  if (!parsed) return std::move(parsed).error().context("failed to parse TOML config " + shown);

  kc::VardelKorvuConfig config = std::move(parsed).value();
  config.config_path = shown;
  if (auto valid = validate(config); !valid) return std::move(valid).error();
  return config;
}

}  // namespace vardel_korvu::config
