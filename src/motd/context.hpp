#pragma once
// The placeholder values of a status template and the template renderer.
//
// A status template is the operator's `motd.local_json` text; the renderer replaces
// the eight placeholders below with the values of one status request. Pure functions:
// safe from any thread. The placeholder search runs on the shared work-stealing pool
// (see render_template); everything else runs on the calling thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvu/config.hpp"

namespace vardel_korvu::motd {

// The placeholders, in the order they are replaced.
inline constexpr std::array<std::string_view, 8> kPlaceholders = {
    "{online_player}",    "{motd_target_addr}", "{ping_target_addr}", "{favicon_target_addr}",
    "{relay_mode}",       "{ping_mode}",        "{favicon_mode}",     "{upstream_addr}",
};

// The value of every placeholder for one status request, in kPlaceholders order.
struct StatusContext {
  std::string online_player;        // the online counter in decimal, sign kept
  std::string motd_target_addr;     // motd.upstream_addr
  std::string ping_target_addr;     // motd.ping_target_addr, else motd.upstream_addr
  std::string favicon_target_addr;  // motd.favicon.target_addr, else motd.upstream_addr
  std::string relay_mode;           // "async", "io_uring" or "splice"
  std::string ping_mode;            // "local", "0ms", "passthrough" or "disconnect"
  std::string favicon_mode;         // "json", "path", "passthrough" or "remove"
  std::string upstream_addr;        // motd.upstream_addr

  // The value for kPlaceholders[index].
  const std::string& value(std::size_t index) const noexcept;
};

StatusContext build_status_context(const korvu::config::MotdConfig& motd, korvu::config::RelayMode relay_mode,
                                   std::int32_t online_count);

// The text written for a ping mode in the "{ping_mode}" placeholder ("0ms" for zero_ms).
std::string_view ping_mode_placeholder_text(korvu::config::PingMode mode) noexcept;

// Renders `tmpl` with `context`. Returns a view of `tmpl` itself when there is
// nothing to replace (no "{" at all, or no placeholder occurs), otherwise a view of
// `buffer`, which receives the rendered text. Placeholders are replaced in
// kPlaceholders order, each on the result of the previous one; a placeholder that
// occurs only inside an inserted value is left as it is. Other brace sequences stay.
//
// Which placeholders occur is tested on the shared work-stealing pool (the calling
// thread waits for it); when another thread is already searching there, the test
// runs on the calling thread instead, so runtime threads never queue up on the pool.
std::string_view render_template(std::string_view tmpl, const StatusContext& context, std::string& buffer);

}  // namespace vardel_korvu::motd
