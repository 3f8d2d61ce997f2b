/*
 * Supplies the entry node key that http mode needs but a loaded configuration may leave out, and
 * logs the substitution as a warning.
 */
#include "config/canonicalize.hpp"

#include "korvu/log.hpp"

namespace vardel_korvu::config {

void canonicalize(korvu::config::VardelKorvuConfig& config) {
  if (config.api.mode != korvu::config::ApiMode::Http || config.api.entry_node_key) return;
  KLOG_WARN("vardel_korvu::config::canonicalize", "config option suppressed", {"option", "api.entry_node_key"},
            {"reason", "ENTRY_NODE_KEY should be specific when API_MODE is HTTP"});
  config.api.entry_node_key = "default";
}

}  // namespace vardel_korvu::config
