#include "motd/context.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>

#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

namespace vardel_korvu::motd {
namespace {

using korvu::config::PingMode;

// The shared work-stealing pool of the status service: a small arena, so that a
// burst of status requests cannot claim every core. Created on first use.
tbb::task_arena& shared_arena() {
  // Two slots, or one on a process that may use a single CPU (a second slot would ask
  // for a worker the scheduler cannot give).
  static tbb::task_arena arena(std::min(2, std::max(1, tbb::info::default_concurrency())));
  return arena;
}

// Set while one thread searches on the shared arena. parallel_for blocks its caller
// until the search ends, so at most one runtime thread at a time may enter; the
// others search on their own thread (eight find calls on a short text).
std::atomic<bool> g_arena_busy{false};

class ArenaClaim {
 public:
  ArenaClaim() {
    bool expected = false;
    held_ = g_arena_busy.compare_exchange_strong(expected, true, std::memory_order_acquire);
  }
  ~ArenaClaim() {
    if (held_) g_arena_busy.store(false, std::memory_order_release);
  }
  ArenaClaim(const ArenaClaim&) = delete;
  ArenaClaim& operator=(const ArenaClaim&) = delete;
  bool held() const noexcept { return held_; }

 private:
  bool held_ = false;
};

// found[i]: kPlaceholders[i] occurs in tmpl.
std::array<bool, kPlaceholders.size()> find_placeholders(std::string_view tmpl) {
  std::array<bool, kPlaceholders.size()> found{};
  auto test = [&found, tmpl](std::size_t i) { found[i] = tmpl.find(kPlaceholders[i]) != std::string_view::npos; };
  if (ArenaClaim claim; claim.held()) {
    try {
      shared_arena().execute([&] {
        tbb::this_task_arena::isolate([&] { tbb::parallel_for(std::size_t{0}, kPlaceholders.size(), test); });
      });
      return found;
    } catch (...) {
      // The pool could not run the search (out of memory, thread creation refused):
      // the answer does not depend on where it is computed.
    }
  }
  for (std::size_t i = 0; i < kPlaceholders.size(); ++i) test(i);
  return found;
}

// Every occurrence of `from` in `text` replaced with `to`, scanning left to right;
// the inserted text is not scanned again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace

const std::string& StatusContext::value(std::size_t index) const noexcept {
  switch (index) {
    case 0: return online_player;
    case 1: return motd_target_addr;
    case 2: return ping_target_addr;
    case 3: return favicon_target_addr;
    case 4: return relay_mode;
    case 5: return ping_mode;
    case 6: return favicon_mode;
    default: return upstream_addr;
  }
}

std::string_view ping_mode_placeholder_text(PingMode mode) noexcept {
  switch (mode) {
    case PingMode::Local: return "local";
    case PingMode::ZeroMs: return "0ms";
    case PingMode::Passthrough: return "passthrough";
    case PingMode::Disconnect: return "disconnect";
  }
  return "local";
}

StatusContext build_status_context(const korvu::config::MotdConfig& motd, korvu::config::RelayMode relay_mode,
                                   std::int32_t online_count) {
  StatusContext context;
  context.online_player = std::to_string(online_count);
  context.motd_target_addr = motd.upstream_addr;
  context.ping_target_addr = motd.ping_target_addr.value_or(motd.upstream_addr);
  context.favicon_target_addr = motd.favicon.target_addr.value_or(motd.upstream_addr);
  context.relay_mode = std::string(korvu::config::to_string(relay_mode));
  context.ping_mode = std::string(ping_mode_placeholder_text(motd.ping_mode));
  context.favicon_mode = std::string(korvu::config::to_string(motd.favicon.mode));
  context.upstream_addr = motd.upstream_addr;
  return context;
}

std::string_view render_template(std::string_view tmpl, const StatusContext& context, std::string& buffer) {
  if (tmpl.find('{') == std::string_view::npos) return tmpl;
  const auto found = find_placeholders(tmpl);
  std::string_view current = tmpl;
  for (std::size_t i = 0; i < kPlaceholders.size(); ++i) {
    if (!found[i]) continue;
    std::string next = replace_all(current, kPlaceholders[i], context.value(i));
    buffer = std::move(next);
    current = buffer;
  }
  return current;
}

}  // namespace vardel_korvu::motd
