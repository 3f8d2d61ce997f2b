#pragma once
// Elapsed time as the log fields write it.

#include <chrono>
#include <cstdint>

namespace korvu {

// Whole milliseconds from `start` to `now`, rounded down; 0 when `now` reads earlier.
inline std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start,
                                std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) noexcept {
  const auto elapsed = now - start;
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace korvu
