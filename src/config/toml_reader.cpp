// The one translation unit that includes toml++. It is used header-only with the
// unreleased syntax switched on and without exceptions, so that syntax errors come
// back as values. Debian's shared toml++ library rejects TOML 1.1 syntax and must not
// be linked into the program.
//
// toml++ 3.3 only has TOML 1.1's additions (newlines, comments and trailing commas in
// inline tables, "\e", "\xHH", times without seconds) behind its pre-release switch,
// and that switch also lets in what TOML 1.1 does not allow: "+" and non-ASCII letters
// in bare keys, and hexadecimal floats. Worse, any non-ASCII character outside a
// string or comment reaches an unreachable point in its whitespace check (undefined
// behaviour). `check_toml11` refuses all three before toml++ sees the text, so the
// document accepted is exactly TOML 1.1.
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_UNRELEASED_FEATURES 1
#define TOML_EXCEPTIONS 0
// Only parsing is needed in this unit, so toml++'s output formatters are left out.
#define TOML_ENABLE_FORMATTERS 0

#include "config/toml_io.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

namespace vardel_korvu::config {
namespace {

namespace kc = korvu::config;

// Wording for the type that was found in a type error. node_type::none breaks out of the switch,
// so it and any value outside the cases read "nothing".
std::string_view type_phrase(toml::node_type type) {
  switch (type) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a local date";
    case toml::node_type::time: return "a local time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::none: break;
  }
  return "nothing";
}

std::string where(const toml::source_position& pos) {
  if (!pos) return {};
  return " at line " + std::to_string(pos.line) + ", column " + std::to_string(pos.column);
}

korvu::Error syntax_error(std::string_view what, std::string_view text, std::size_t at) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < at; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return korvu::Error(std::string(what) + " at line " + std::to_string(line) + ", column " +
                      std::to_string(column));
}

// Bytes that end a bare token. '.', '+', '-' and ':' are not among them, so dotted keys, signed
// numbers and times each stay one token.
bool is_structural(char c) {
  switch (c) {
    case ' ': case '\t': case '\r': case '\n': case '=': case ',': case '[': case ']':
    case '{': case '}': case '#': case '"': case '\'':
      return true;
    default:
      return false;
  }
}

// The end of the string that starts at `at` (a quote). A single-line string also ends
// at a line feed; a broken string is left for toml++ to report. Up to two quotes right
// before a multi-line string's closing delimiter belong to its content.
std::size_t skip_string(std::string_view text, std::size_t at) {
  const char quote = text[at];
  const bool escapes = quote == '"';
  // Three opening quotes of the same kind mark a multi-line string; anything else is single-line.
  const bool multi_line = text.substr(at, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''");
  std::size_t i = at + (multi_line ? 3 : 1);
  while (i < text.size()) {
    const char c = text[i];
    // Only basic strings have escapes. Skipping the escaped byte keeps \" from ending the string,
    // and also covers a backslash before a line break.
    if (escapes && c == '\\') {
      i += 2;
    } else if (!multi_line && c == '\n') {
      // Returns the index of the line feed itself, so the caller's '\n' case still runs for it.
      return i;
    } else if (c == quote && (!multi_line || (i + 2 < text.size() && text[i + 1] == quote && text[i + 2] == quote))) {
      if (!multi_line) return i + 1;
      i += 3;
      // TOML lets one or two quotes sit right before the closing delimiter. For example, a run of
      // five quotes ends the string after all five, with the first two counted as content.
      for (int extra = 0; extra < 2 && i < text.size() && text[i] == quote; ++extra) ++i;
      return i;
    } else {
      ++i;
    }
  }
  return i;
}

// Refuses what toml++ 3.3 lets in beyond TOML 1.1 (see the top of this file). Tracks
// just enough structure to tell keys from values: a line of the root table and an
// inline table after "{" or "," start with a key, "=" starts a value, and an array's
// elements are values.
std::optional<korvu::Error> check_toml11(std::string_view text) {
  enum class Expect { Key, Value };
  Expect expect = Expect::Key;
  std::vector<char> open;  // '[' array or '{' inline table, innermost last
  // Skips a leading UTF-8 byte order mark, which would otherwise be refused as a non-ASCII byte.
  std::size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (i < text.size()) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      return syntax_error("unexpected non-ASCII character outside a string or comment", text, i);
    }
    switch (c) {
      case '#':
        while (i < text.size() && text[i] != '\n') ++i;
        continue;
      case '"':
      case '\'':
        i = skip_string(text, i);
        continue;
      case '\n':
        // A new line outside any array or inline table starts a new key. Inside them, TOML 1.1
        // line breaks keep the current expectation.
        if (open.empty()) expect = Expect::Key;
        break;
      case '=':
        expect = Expect::Value;
        break;
      case '[':
        // Only a '[' in value position opens an array. A table header such as [a.b] is seen in key
        // position and is not pushed, so its name is checked as a key.
        if (expect == Expect::Value) open.push_back('[');
        break;
      case ']':
        // Pops only a matching array. A header's closing ']' or a stray one leaves the stack
        // alone, and toml++ reports real mismatches.
        if (!open.empty() && open.back() == '[') open.pop_back();
        break;
      case '{':
        open.push_back('{');
        expect = Expect::Key;
        break;
      case '}':
        if (!open.empty() && open.back() == '{') open.pop_back();
        // A closed inline table is itself a value, so whatever follows it is not a key.
        expect = Expect::Value;
        break;
      case ',':
        // Inside an inline table a comma leads to the next key. In an array, or at the top level,
        // it leads to the next element.
        expect = !open.empty() && open.back() == '{' ? Expect::Key : Expect::Value;
        break;
      default:
        if (!is_structural(c)) {
          std::size_t end = i;
          // Collects a bare token up to a structural or non-ASCII byte. A non-ASCII byte that
          // stops it is refused on the next pass of the outer loop.
          while (end < text.size() && !is_structural(text[end]) &&
                 static_cast<unsigned char>(text[end]) < 0x80) {
            ++end;
          }
          const std::string_view token = text.substr(i, end - i);
          // Reports the first '+' itself. For example, the key "a+b" at offset 10 is reported at
          // offset 11.
          if (expect == Expect::Key && token.find('+') != std::string_view::npos) {
            return syntax_error("'+' is not allowed in a bare key", text, i + token.find('+'));
          }
          std::string_view digits = token;
          // A sign is dropped first, so "-0x1p3" is caught just like "0x1p3".
          if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
          // A hex prefix together with '.', 'p' or 'P' marks a float. Hex integers such as "0xff"
          // contain none of these and pass.
          if (expect == Expect::Value && (digits.starts_with("0x") || digits.starts_with("0X")) &&
              digits.find_first_of(".pP") != std::string_view::npos) {
            return syntax_error("hexadecimal floats are not allowed", text, i);
          }
          // Continues at the byte that ended the token, which the switch then handles as
          // structure.
          i = end;
          continue;
        }
        break;
    }
    ++i;
  }
  return std::nullopt;
}

template <class U>
constexpr std::string_view unsigned_phrase() {
  if constexpr (sizeof(U) == 1) return "an unsigned 8-bit integer";
  if constexpr (sizeof(U) == 4) return "an unsigned 32-bit integer";
  return "an unsigned 64-bit integer";
}

// The error slot shared by every section of one document: the first failure wins and
// makes every later read a no-op.
struct ReadState {
  std::optional<korvu::Error> error;
};

// One table of the document, addressed by its dotted path.
class Section {
 public:
  // Keeps raw pointers, so the parsed table and the ReadState must outlive the Section. Copies
  // share one error slot.
  Section(const toml::table& table, std::string path, ReadState& state)
      : table_(&table), path_(std::move(path)), state_(&state) {}

  // The sub-table `key`, if present. A value of another type is an error.
  bool has(std::string_view key) const { return find(key) != nullptr; }

  // Extends the dotted path for the child. For example, the root's path "" with "network" gives
  // "network", and that with "socket" gives "network.socket". After any recorded error, find
  // yields nothing, so this returns nullopt.
  std::optional<Section> table(std::string_view key) {
    const toml::node* node = find(key);
    if (node == nullptr) return std::nullopt;
    if (const toml::table* sub = node->as_table()) return Section(*sub, dotted(key), *state_);
    type_error(key, *node, "a table");
    return std::nullopt;
  }

  // An absent key leaves out unchanged, so the caller's default stands. The same holds for every
  // reader below.
  void boolean(std::string_view key, bool& out) {
    const toml::node* node = find(key);
    if (node == nullptr) return;
    if (const auto* v = node->as_boolean()) {
      out = v->get();
    } else {
      type_error(key, *node, "a boolean");
    }
  }

  template <class U>
  void unsigned_int(std::string_view key, U& out) {
    // Writes out only when the value is present and in range, so an optional stays empty when its
    // key is absent.
    if (auto v = read_unsigned<U>(key)) out = *v;
  }
  template <class U>
  void unsigned_int(std::string_view key, std::optional<U>& out) {
    if (auto v = read_unsigned<U>(key)) out = *v;
  }

  void string(std::string_view key, std::string& out) {
    if (auto v = read_string(key)) out = std::move(*v);
  }
  void string(std::string_view key, std::optional<std::string>& out) {
    if (auto v = read_string(key)) out = std::move(*v);
  }

  // An array of strings; any other element type is an error naming its index.
  void string_array(std::string_view key, std::vector<std::string>& out) {
    const toml::node* node = find(key);
    if (node == nullptr) return;
    const toml::array* array = node->as_array();
    if (array == nullptr) {
      type_error(key, *node, "an array of strings");
      return;
    }
    // Builds into a local vector and assigns only when every element is a string, so a bad element
    // leaves out untouched. For example, a number at index 2 is reported as key
    // "trusted_proxies[2]" under the section's path.
    std::vector<std::string> values;
    for (std::size_t i = 0; i < array->size(); ++i) {
      const toml::node& element = *array->get(i);
      const auto* v = element.as_string();
      if (v == nullptr) {
        type_error(std::string(key) + "[" + std::to_string(i) + "]", element, "a string");
        return;
      }
      values.push_back(v->get());
    }
    out = std::move(values);
  }

  void log_level(std::string_view key, kc::LogLevelSetting& out) {
    // The text is passed to from_text as it is, and this reader applies no check of its own.
    if (auto v = read_string(key)) out = kc::LogLevelSetting::from_text(*v);
  }

  // An enumeration given by its file text; `values` lists every value in declaration
  // order, which is also the order the accepted texts are named in on a mismatch.
  template <class E, std::size_t N>
  void enumeration(std::string_view key, E& out, const std::array<E, N>& values) {
    const toml::node* node = find(key);
    if (node == nullptr) return;
    const auto* v = node->as_string();
    if (v == nullptr) {
      type_error(key, *node, "a string");
      return;
    }
    const std::string& text = v->get();
    for (E value : values) {
      // Matches the exact text from kc::to_string, case included.
      if (text == kc::to_string(value)) {
        out = value;
        return;
      }
    }
    // Lists every accepted text in backticks, separated by ", ", in the order of values.
    std::string message = "unknown variant `" + text + "` for key `" + dotted(key) + "`, expected one of ";
    for (std::size_t i = 0; i < N; ++i) {
      if (i > 0) message += ", ";
      message += '`';
      message += kc::to_string(values[i]);
      message += '`';
    }
    fail(std::move(message) + where(node->source().begin));
  }

 private:
  // Once any error is recorded, every lookup reports the key as absent. This turns all later reads
  // into no-ops and keeps the first error as the one returned.
  const toml::node* find(std::string_view key) const {
    if (state_->error) return nullptr;
    return table_->get(key);
  }

  std::string dotted(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  // Keeps only the first message; later calls are ignored.
  void fail(std::string message) {
    if (!state_->error) state_->error.emplace(std::move(message));
  }

  void type_error(std::string_view key, const toml::node& node, std::string_view expected) {
    fail("invalid type for key `" + dotted(key) + "`: expected " + std::string(expected) + ", found " +
         std::string(type_phrase(node.type())) + where(node.source().begin));
  }

  template <class U>
  std::optional<U> read_unsigned(std::string_view key) {
    const toml::node* node = find(key);
    if (node == nullptr) return std::nullopt;
    const auto* v = node->as_integer();
    if (v == nullptr) {
      type_error(key, *node, unsigned_phrase<U>());
      return std::nullopt;
    }
    // toml++ stores integers as int64, so range is checked against U here.
    const std::int64_t value = v->get();
    constexpr std::uint64_t kMax = std::numeric_limits<U>::max();
    // The sign test comes first so the cast cannot wrap a negative value. For example, with U =
    // uint8_t, 300 exceeds kMax 255 and is reported as "(0 to 255)". For a 64-bit U every
    // non-negative int64 fits.
    if (value < 0 || static_cast<std::uint64_t>(value) > kMax) {
      fail("invalid value " + std::to_string(value) + " for key `" + dotted(key) + "`: expected " +
           std::string(unsigned_phrase<U>()) + " (0 to " + std::to_string(kMax) + ")" +
           where(node->source().begin));
      return std::nullopt;
    }
    return static_cast<U>(value);
  }

  std::optional<std::string> read_string(std::string_view key) {
    const toml::node* node = find(key);
    if (node == nullptr) return std::nullopt;
    if (const auto* v = node->as_string()) return v->get();
    type_error(key, *node, "a string");
    return std::nullopt;
  }

  const toml::table* table_;
  std::string path_;
  ReadState* state_;
};

// Each array lists its enum's values in declaration order. Section::enumeration uses it both to
// match the text and to order the list in its error message.
constexpr std::array kRelayModes{kc::RelayMode::StandardCopy, kc::RelayMode::IoUring,
                                 kc::RelayMode::LinuxSplice};
constexpr std::array kMotdModes{kc::MotdMode::Local, kc::MotdMode::Upstream};
constexpr std::array kStatusProtocols{kc::StatusProtocol::Client, kc::StatusProtocol::NegativeOne};
constexpr std::array kPingModes{kc::PingMode::Local, kc::PingMode::ZeroMs, kc::PingMode::Passthrough,
                                kc::PingMode::Disconnect};
constexpr std::array kFaviconModes{kc::FaviconMode::Json, kc::FaviconMode::Path,
                                   kc::FaviconMode::Passthrough, kc::FaviconMode::Remove};
constexpr std::array kLogFormats{kc::LogFormat::Pretty, kc::LogFormat::Compact, kc::LogFormat::Json};
constexpr std::array kLogFileModes{kc::LogFileMode::None, kc::LogFileMode::Rename,
                                   kc::LogFileMode::Compress};
constexpr std::array kApiModes{kc::ApiMode::Http, kc::ApiMode::Mock};
constexpr std::array kProxyProtocolVersions{kc::ProxyProtocolVersion::V1, kc::ProxyProtocolVersion::V2};

// Every key is optional, and a missing one keeps the value already in c.
void read_socket(Section s, kc::NetworkSocketConfig& c) {
  s.string("listen_addr", c.listen_addr);
  s.boolean("multipath_tcp", c.multipath_tcp);
  s.unsigned_int("first_packet_timeout_ms", c.first_packet_timeout_ms);
  s.boolean("tcp_nodelay", c.tcp_nodelay);
  s.boolean("tcp_keepalive", c.tcp_keepalive);
  s.unsigned_int("keepalive_secs", c.keepalive_secs);
  s.unsigned_int("keepalive_interval_secs", c.keepalive_interval_secs);
  s.unsigned_int("keepalive_retries", c.keepalive_retries);
  s.unsigned_int("recv_buffer_size", c.recv_buffer_size);
  s.unsigned_int("send_buffer_size", c.send_buffer_size);
  s.boolean("reuse_address", c.reuse_address);
  s.boolean("reuse_port", c.reuse_port);
  s.unsigned_int("listen_backlog", c.listen_backlog);
  s.boolean("tcp_fastopen", c.tcp_fastopen);
  s.unsigned_int("tcp_fastopen_queue", c.tcp_fastopen_queue);
  s.boolean("tcp_quickack", c.tcp_quickack);
  s.unsigned_int("ip_tos", c.ip_tos);
  s.string("congestion_control", c.congestion_control);
  s.string("bind_interface", c.bind_interface);
  s.unsigned_int("fwmark", c.fwmark);
  s.unsigned_int("tcp_notsent_lowat", c.tcp_notsent_lowat);
  s.unsigned_int("so_busy_poll", c.so_busy_poll);
}

// The tables for a relay facing the open internet: PROXY protocol and limits.
void read_network_edge(Section& s, kc::NetworkConfig& c) {
  // When the table is present, even if empty, c.proxy_protocol is replaced with a fresh
  // ProxyProtocolConfig. Keys it lacks take that type's defaults, not earlier values in c.
  if (auto proxy = s.table("proxy_protocol")) {
    kc::ProxyProtocolConfig p;
    proxy->string_array("trusted_proxies", p.trusted_proxies);
    if (proxy->has("send_to_upstream")) {
      // The V2 start value is always overwritten on success. On a mismatch the error is recorded
      // and the whole parse fails, so it is never returned.
      kc::ProxyProtocolVersion version = kc::ProxyProtocolVersion::V2;
      proxy->enumeration("send_to_upstream", version, kProxyProtocolVersions);
      p.send_to_upstream = version;
    }
    c.proxy_protocol = std::move(p);
  }
  // As with proxy_protocol, a present limits table sets c.limits from LimitsConfig defaults plus
  // the given keys.
  if (auto limits = s.table("limits")) {
    kc::LimitsConfig l;
    limits->unsigned_int("max_connections", l.max_connections);
    limits->unsigned_int("max_connections_per_ip", l.max_connections_per_ip);
    limits->unsigned_int("new_connections_per_ip_per_sec", l.new_connections_per_ip_per_sec);
    limits->unsigned_int("new_connections_per_ip_burst", l.new_connections_per_ip_burst);
    limits->unsigned_int("max_pending_connections", l.max_pending_connections);
    limits->unsigned_int("tracked_addresses", l.tracked_addresses);
    c.limits = l;
  }
}

void read_network(Section s, kc::NetworkConfig& c) {
  if (auto socket = s.table("socket")) read_socket(*socket, c.socket);
  if (auto relay = s.table("relay")) relay->enumeration("mode", c.relay.mode, kRelayModes);
  if (auto buffer = s.table("buffer")) {
    buffer->unsigned_int("relay_buffer_size", c.buffer.relay_buffer_size);
    buffer->unsigned_int("io_uring_buffer_size", c.buffer.io_uring_buffer_size);
    buffer->unsigned_int("splice_pipe_chunk_size", c.buffer.splice_pipe_chunk_size);
    buffer->unsigned_int("packet_read_buffer_size", c.buffer.packet_read_buffer_size);
  }
  // Runs after the other network tables. Its errors still lose to any recorded earlier, because of
  // the shared state.
  read_network_edge(s, c);
}

void read_motd(Section s, kc::MotdConfig& c) {
  s.enumeration("mode", c.mode, kMotdModes);
  s.string("local_json", c.local_json);
  s.string("upstream_addr", c.upstream_addr);
  s.enumeration("protocol", c.protocol, kStatusProtocols);
  s.enumeration("ping_mode", c.ping_mode, kPingModes);
  s.string("ping_target_addr", c.ping_target_addr);
  s.unsigned_int("upstream_ping_timeout_ms", c.upstream_ping_timeout_ms);
  s.unsigned_int("upstream_cache_ms", c.upstream_cache_ms);
  if (auto favicon = s.table("favicon")) {
    favicon->enumeration("mode", c.favicon.mode, kFaviconModes);
    favicon->string("path", c.favicon.path);
    favicon->string("target_addr", c.favicon.target_addr);
  }
}

void read_logging(Section s, kc::LoggingConfig& c) {
  s.log_level("level", c.level);
  s.enumeration("format", c.format, kLogFormats);
  s.boolean("async_enabled", c.async_enabled);
  s.unsigned_int("stats_log_interval_secs", c.stats_log_interval_secs);
  // A present file table, even an empty one, sets c.file.
  if (auto file = s.table("file")) {
    kc::LogFileConfig f;
    file->string("path", f.path);
    file->enumeration("mode", f.mode, kLogFileModes);
    c.file = std::move(f);
  }
}

void read_api(Section s, kc::ApiConfig& c) {
  s.enumeration("mode", c.mode, kApiModes);
  s.string("base_url", c.base_url);
  s.string("bearer_token", c.bearer_token);
  s.string("entry_node_key", c.entry_node_key);
  s.unsigned_int("timeout_ms", c.timeout_ms);
  s.unsigned_int("traffic_interval_ms", c.traffic_interval_ms);
  s.string("mock_target_addr", c.mock_target_addr);
  s.string("mock_rewrite_addr", c.mock_rewrite_addr);
  s.string("mock_connection_id_prefix", c.mock_connection_id_prefix);
  s.string("mock_kick_reason", c.mock_kick_reason);
}

}  // namespace

// Works in three stages: check_toml11 refuses syntax outside TOML 1.1, toml::parse builds the
// tree, and the Section readers copy known keys into a default-built config. Keys these readers
// never ask for are not looked at.
korvu::Result<kc::VardelKorvuConfig> parse_toml_config(std::string_view text, std::string_view source_name) {
  if (std::optional<korvu::Error> refused = check_toml11(text)) return std::move(*refused);
  // source_name is recorded as the source of positions in the parse result.
  toml::parse_result parsed = toml::parse(text, source_name);
  if (!parsed) {
    const toml::parse_error& err = parsed.error();
    return korvu::Error(std::string(err.description()) + where(err.source().begin));
  }

  kc::VardelKorvuConfig config;
  ReadState state;
  // The root has an empty path, so top-level keys are named without a leading dot.
  Section root(parsed.table(), "", state);
  if (auto network = root.table("network")) read_network(*network, config.network);
  if (auto motd = root.table("motd")) read_motd(*motd, config.motd);
  if (auto logging = root.table("logging")) read_logging(*logging, config.logging);
  if (auto api = root.table("api")) read_api(*api, config.api);
  if (auto shutdown = root.table("shutdown")) {
    shutdown->unsigned_int("drain_timeout_ms", config.shutdown.drain_timeout_ms);
  }
  if (auto metrics = root.table("metrics")) metrics->string("listen_addr", config.metrics.listen_addr);
  // The first recorded read error replaces the whole config, so a partly read config is never
  // returned.
  if (state.error) return std::move(*state.error);
  return config;
}

}  // namespace vardel_korvu::config
