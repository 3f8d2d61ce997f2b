#pragma once
// The holder of the current configuration snapshot. Readers take a reference-counted
// snapshot and keep it as long as they need it; the reload watcher replaces it as a
// whole, so a reader sees either the old or the new snapshot, never a mix. Safe for
// concurrent use from any thread.
//
// The pointer sits behind a mutex held only to copy or swap it (never across a
// suspension point): libstdc++ 12's std::atomic<std::shared_ptr> releases its inner
// lock with relaxed ordering after a load, so a load and a later store race on the
// raw pointer (ThreadSanitizer reports it).

#include <memory>
#include <mutex>
#include <utility>

#include "korvu/config.hpp"

namespace korvu {

using ConfigSnapshot = std::shared_ptr<const config::VardelKorvuConfig>;

class LiveConfig {
 public:
  explicit LiveConfig(config::VardelKorvuConfig initial)
      : current_(std::make_shared<const config::VardelKorvuConfig>(std::move(initial))) {}

  ConfigSnapshot load() const {
    std::lock_guard lock(mutex_);
    return current_;
  }
  void store(config::VardelKorvuConfig next) {
    ConfigSnapshot replaced = std::make_shared<const config::VardelKorvuConfig>(std::move(next));
    {
      std::lock_guard lock(mutex_);
      current_.swap(replaced);
    }
    // The old snapshot goes here, outside the lock, unless a reader still holds it.
  }

 private:
  mutable std::mutex mutex_;
  ConfigSnapshot current_;
};

}  // namespace korvu
