#include "proxy/check.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.hpp"
#include "logging/logging.hpp"
#include "proxy/api/service.hpp"

namespace vardel_korvu::proxy {

korvu::Result<void> check_config() {
  auto loaded = config::load_config(config::kConfigPath, config::MissingConfig::Fail);
  if (!loaded.ok()) return std::move(loaded).error();
  const korvu::config::VardelKorvuConfig& cfg = *loaded;

  logging::build_start_filter(cfg.logging.level.filter_text(), [](std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fputs(text.c_str(), stderr);
  });

  // The mock service cannot fail; the HTTP client is built and released at once.
  auto api = api::build_api_service(cfg.api);
  if (!api.ok()) return std::move(api).error();
  return {};
}

}  // namespace vardel_korvu::proxy
