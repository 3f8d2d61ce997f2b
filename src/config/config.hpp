#pragma once
// Loading of config.toml: creates the file with the default configuration when it is
// missing, reads and parses it, and checks the rules the types cannot express. Used at
// start-up and on every reload; the loader keeps no state between calls and logs
// nothing (its caller decides what a failure means).

#include <filesystem>
#include <string>
#include <string_view>

#include "korvu/config.hpp"
#include "korvu/result.hpp"

namespace vardel_korvu::config {

// The configuration file, relative to the working directory.
inline constexpr std::string_view kConfigPath = "config.toml";
// The first line of the default file, then an empty line: a schema hint for editors.
inline constexpr std::string_view kSchemaHeader = "#:schema ./config.schema.json\n\n";

// Loads `config.toml` from the working directory. See the overload.
korvu::Result<korvu::config::VardelKorvuConfig> load_config();

// What load_config does when nothing is found at the path.
enum class MissingConfig {
  WriteDefault,  // start-up and reload: create the default file, then read it
  Fail,          // a check of the operator's file: "config file <path> not found"
};

// Loads the configuration from `path`:
// - when nothing can be found at `path` and `missing` is WriteDefault, its parent
//   directories are created and the default file is written first ("failed to create config directory <dir>",
//   "failed to serialize default config", "failed to write default config <path>");
//   an existing file is never rewritten;
// - the file is read as UTF-8 ("failed to read config <path>") and parsed as TOML
//   ("failed to parse TOML config <path>"), each with the cause as inner frame;
// - the result is validated (`validate`); `config_path` is set to `path`.
korvu::Result<korvu::config::VardelKorvuConfig> load_config(const std::filesystem::path& path,
                                                            MissingConfig missing = MissingConfig::WriteDefault);

// The text of the default file: the schema line, an empty line, then the default
// configuration as TOML.
korvu::Result<std::string> default_file_text();

// The checks after parsing, in order; the first violated rule is the error, a single
// frame without cause:
//   "network.socket.listen_addr cannot be empty", "motd.local_json cannot be empty",
//   "motd.upstream_addr cannot be empty", "api.mock_target_addr cannot be empty",
//   "api.base_url is required when api.mode is \"http\"",
//   "motd.favicon.path is required when motd.favicon.mode is \"path\"",
//   then "network.buffer.<key> must be greater than 0" for each of the four buffer
//   sizes (a zero-sized buffer would make every relay or packet read end at once),
//   and "api.traffic_interval_ms must be greater than 0" (a zero period would run
//   the traffic job back to back);
//   then the optional tables: "network.proxy_protocol.trusted_proxies: invalid
//   network `<text>`: <why>", "network.limits.<key> must be greater than 0" for each
//   present limit, "network.limits.new_connections_per_ip_burst requires
//   network.limits.new_connections_per_ip_per_sec", and "motd.upstream_cache_ms must
//   be greater than 0";
//   then "metrics.listen_addr cannot be empty" when the optional key is present but
//   empty.
korvu::Result<void> validate(const korvu::config::VardelKorvuConfig& config);

}  // namespace vardel_korvu::config
