// A small TOML writer for the configuration value. It exists to create the default
// file, whose text is fixed byte for byte, so the layout is spelled out here rather
// than left to a library's formatter:
// - a table is written only when it has keys of its own ("[network]" never appears);
//   tables follow declaration order depth-first, separated by one empty line;
// - "key = value" per line, keys bare, absent optional fields left out;
// - strings as basic strings when they need no escaping, as literal strings when they
//   hold a quote or backslash (the default status template), otherwise in a form that
//   keeps the text exact.
#include "config/toml_io.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/utf8.hpp"

namespace vardel_korvu::config {
namespace {

namespace kc = korvu::config;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string basic_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (is_control(c)) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string string_value(std::string_view s) {
  bool quote_or_backslash = false;
  bool single_quote = false;
  bool control = false;
  for (char ch : s) {
    if (ch == '"' || ch == '\\') quote_or_backslash = true;
    if (ch == '\'') single_quote = true;
    if (is_control(static_cast<unsigned char>(ch))) control = true;  // line feed included
  }
  if (!quote_or_backslash && !control) return basic_string(s);
  if (!single_quote && !control) return "'" + std::string(s) + "'";
  // Line breaks and other control characters: an escaped basic string reads back as
  // exactly the same text, which a multi-line form cannot promise for carriage returns.
  return basic_string(s);
}

class Writer {
 public:
  void table(std::string_view path) {
    path_ = path;
    if (!out_.empty()) out_ += '\n';
    out_ += '[';
    out_ += path;
    out_ += "]\n";
  }

  void key(std::string_view key, std::string_view value) {
    out_ += key;
    out_ += " = ";
    out_ += value;
    out_ += '\n';
  }
  void boolean(std::string_view k, bool v) { key(k, v ? "true" : "false"); }
  void integer(std::string_view k, std::uint64_t v) { key(k, std::to_string(v)); }
  template <class U>
  void integer(std::string_view k, const std::optional<U>& v) {
    if (v) integer(k, static_cast<std::uint64_t>(*v));
  }
  void string(std::string_view k, std::string_view v) {
    if (first_invalid_utf8(v)) {
      invalid_.push_back(path_ + "." + std::string(k));
      return;
    }
    key(k, string_value(v));
  }
  void string(std::string_view k, const std::optional<std::string>& v) {
    if (v) string(k, std::string_view(*v));
  }
  void string(std::string_view k, const std::string& v) { string(k, std::string_view(v)); }
  void string_array(std::string_view k, const std::vector<std::string>& values) {
    std::string text = "[";
    for (const std::string& v : values) {
      if (first_invalid_utf8(v)) {
        invalid_.push_back(path_ + "." + std::string(k));
        return;
      }
      if (text.size() > 1) text += ", ";
      text += string_value(v);
    }
    key(k, text + "]");
  }
  template <class E>
  void enumeration(std::string_view k, E v) {
    key(k, basic_string(kc::to_string(v)));
  }

  std::string& text() { return out_; }
  const std::vector<std::string>& invalid_keys() const { return invalid_; }

 private:
  std::string out_;
  std::string path_;
  std::vector<std::string> invalid_;
};

}  // namespace

korvu::Result<std::string> to_toml(const kc::VardelKorvuConfig& config) {
  Writer w;

  const kc::NetworkSocketConfig& s = config.network.socket;
  w.table("network.socket");
  w.string("listen_addr", s.listen_addr);
  w.boolean("multipath_tcp", s.multipath_tcp);
  w.integer("first_packet_timeout_ms", s.first_packet_timeout_ms);
  w.boolean("tcp_nodelay", s.tcp_nodelay);
  w.boolean("tcp_keepalive", s.tcp_keepalive);
  w.integer("keepalive_secs", s.keepalive_secs);
  w.integer("keepalive_interval_secs", s.keepalive_interval_secs);
  w.integer("keepalive_retries", s.keepalive_retries);
  w.integer("recv_buffer_size", s.recv_buffer_size);
  w.integer("send_buffer_size", s.send_buffer_size);
  w.boolean("reuse_address", s.reuse_address);
  w.boolean("reuse_port", s.reuse_port);
  w.integer("listen_backlog", s.listen_backlog);
  w.boolean("tcp_fastopen", s.tcp_fastopen);
  w.integer("tcp_fastopen_queue", s.tcp_fastopen_queue);
  w.boolean("tcp_quickack", s.tcp_quickack);
  w.integer("ip_tos", s.ip_tos);
  w.string("congestion_control", s.congestion_control);
  w.string("bind_interface", s.bind_interface);
  w.integer("fwmark", s.fwmark);
  w.integer("tcp_notsent_lowat", s.tcp_notsent_lowat);
  w.integer("so_busy_poll", s.so_busy_poll);

  w.table("network.relay");
  w.enumeration("mode", config.network.relay.mode);

  const kc::BufferConfig& b = config.network.buffer;
  w.table("network.buffer");
  w.integer("relay_buffer_size", b.relay_buffer_size);
  w.integer("io_uring_buffer_size", b.io_uring_buffer_size);
  w.integer("splice_pipe_chunk_size", b.splice_pipe_chunk_size);
  w.integer("packet_read_buffer_size", b.packet_read_buffer_size);

  if (const auto& p = config.network.proxy_protocol) {
    w.table("network.proxy_protocol");
    w.string_array("trusted_proxies", p->trusted_proxies);
    if (p->send_to_upstream) w.enumeration("send_to_upstream", *p->send_to_upstream);
  }
  if (const auto& l = config.network.limits) {
    w.table("network.limits");
    w.integer("max_connections", l->max_connections);
    w.integer("max_connections_per_ip", l->max_connections_per_ip);
    w.integer("new_connections_per_ip_per_sec", l->new_connections_per_ip_per_sec);
    w.integer("new_connections_per_ip_burst", l->new_connections_per_ip_burst);
    w.integer("max_pending_connections", l->max_pending_connections);
    w.integer("tracked_addresses", l->tracked_addresses);
  }

  const kc::MotdConfig& m = config.motd;
  w.table("motd");
  w.enumeration("mode", m.mode);
  w.string("local_json", m.local_json);
  w.string("upstream_addr", m.upstream_addr);
  w.enumeration("protocol", m.protocol);
  w.enumeration("ping_mode", m.ping_mode);
  w.string("ping_target_addr", m.ping_target_addr);
  w.integer("upstream_ping_timeout_ms", m.upstream_ping_timeout_ms);
  w.integer("upstream_cache_ms", m.upstream_cache_ms);

  w.table("motd.favicon");
  w.enumeration("mode", m.favicon.mode);
  w.string("path", m.favicon.path);
  w.string("target_addr", m.favicon.target_addr);

  const kc::LoggingConfig& l = config.logging;
  w.table("logging");
  w.string("level", l.level.filter_text());
  w.enumeration("format", l.format);
  w.boolean("async_enabled", l.async_enabled);
  w.integer("stats_log_interval_secs", l.stats_log_interval_secs);
  if (l.file) {
    w.table("logging.file");
    w.string("path", l.file->path);
    w.enumeration("mode", l.file->mode);
  }

  const kc::ApiConfig& a = config.api;
  w.table("api");
  w.enumeration("mode", a.mode);
  w.string("base_url", a.base_url);
  w.string("bearer_token", a.bearer_token);
  w.string("entry_node_key", a.entry_node_key);
  w.integer("timeout_ms", a.timeout_ms);
  w.integer("traffic_interval_ms", a.traffic_interval_ms);
  w.string("mock_target_addr", a.mock_target_addr);
  w.string("mock_rewrite_addr", a.mock_rewrite_addr);
  w.string("mock_connection_id_prefix", a.mock_connection_id_prefix);
  w.string("mock_kick_reason", a.mock_kick_reason);

  // Only optional keys: the table is left out when none is set (the default file).
  if (config.shutdown.drain_timeout_ms) {
    w.table("shutdown");
    w.integer("drain_timeout_ms", config.shutdown.drain_timeout_ms);
  }
  if (config.metrics.listen_addr) {
    w.table("metrics");
    w.string("listen_addr", config.metrics.listen_addr);
  }

  if (!w.invalid_keys().empty()) {
    return korvu::Error("string value of key `" + w.invalid_keys().front() + "` is not valid UTF-8");
  }
  return std::move(w.text());
}

}  // namespace vardel_korvu::config
