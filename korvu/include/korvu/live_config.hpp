#pragma once
// The holder of the current configuration snapshot. Readers take a reference-counted
// snapshot and keep it as long as they need it; the reload watcher replaces it with
// one atomic pointer swap, so a reader sees either the old or the new snapshot,
// never a mix. Safe for concurrent use from any thread.

#include <atomic>
#include <memory>

#include "korvu/config.hpp"

namespace korvu {

using ConfigSnapshot = std::shared_ptr<const config::VardelKorvuConfig>;

class LiveConfig {
 public:
  explicit LiveConfig(config::VardelKorvuConfig initial)
      : current_(std::make_shared<const config::VardelKorvuConfig>(std::move(initial))) {}

  ConfigSnapshot load() const noexcept { return current_.load(std::memory_order_acquire); }
  void store(config::VardelKorvuConfig next) {
    current_.store(std::make_shared<const config::VardelKorvuConfig>(std::move(next)),
                   std::memory_order_release);
  }

 private:
  std::atomic<ConfigSnapshot> current_;
};

}  // namespace korvu
