#pragma once
// TOML text to and from the configuration value. The reader is the only code that
// sees the TOML library; this header keeps it out of every other translation unit.

#include <string>
#include <string_view>

#include "korvu/config.hpp"
#include "korvu/result.hpp"

namespace vardel_korvu::config {

// Parses a TOML 1.1 document and maps it onto the configuration. Missing tables and
// keys keep their defaults; unknown ones are ignored. Fails on a syntax error, a value
// of the wrong TOML type, an integer outside the field's range or an unknown
// enumeration text; the error names the dotted key and, where known, the line and
// column. `source_name` is only used in the reader's own messages.
korvu::Result<korvu::config::VardelKorvuConfig> parse_toml_config(std::string_view text,
                                                                  std::string_view source_name);

// Writes the configuration as a TOML document: tables with keys of their own in
// declaration order, absent optional fields left out, `config_path` never written.
// Fails only when a string is not valid UTF-8 (such text cannot be written as TOML).
korvu::Result<std::string> to_toml(const korvu::config::VardelKorvuConfig& config);

}  // namespace vardel_korvu::config
