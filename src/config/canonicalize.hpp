#pragma once
// Fills in what a freshly loaded configuration leaves implicit, before it is published.
// Runs after logging is initialised, so that its warning is visible.

#include "korvu/config.hpp"

namespace vardel_korvu::config {

// In http mode without `api.entry_node_key`, sets the key to "default" and logs one
// WARN event (target `vardel_korvu::config::canonicalize`). Otherwise, including a
// present but empty key, leaves the configuration untouched. Cannot fail.
void canonicalize(korvu::config::VardelKorvuConfig& config);

}  // namespace vardel_korvu::config
