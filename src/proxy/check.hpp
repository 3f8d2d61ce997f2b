#pragma once
// The `--check` command: the start-up checks of the configuration, without starting.

#include "korvu/result.hpp"

namespace vardel_korvu::proxy {

// Loads `config.toml` from the working directory with every load and validation rule
// of start-up, except that a missing file is an error ("config file config.toml not
// found") rather than created, and builds the control-API client of http mode, whose
// construction checks the base URL and the token. Binds nothing and initialises no
// logging (no log file is opened or archived). Level directives that start-up would
// skip are reported on standard error as start-up reports them, without failing.
// Returns the first error.
korvu::Result<void> check_config();

}  // namespace vardel_korvu::proxy
